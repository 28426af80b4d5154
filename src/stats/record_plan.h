// What the simulations of one record need to know about it, worked out once
// before its first simulation. A plan does not depend on the engine's
// position, so it can be built ahead, on any thread. Once built it is only
// read, but for the guides of its draw tables, which a record that runs
// long has built by the first draw due, under a lock (DrawTables): any
// number of threads may share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "random/binomial_sampler.h"
#include "random/draw_kernel.h"
#include "stats/trajectory_test.h"

namespace tp {

// How a record's simulations turn out.
enum class Outcome {
  // No sampler draws: every simulation yields the same trajectory, so one
  // statistic decides every simulation, and no engine word is used.
  constant,
  // The observed statistic is 0 and every value is inside the model: every
  // simulated statistic is a sum of terms n KL(f, p0) >= 0, so every
  // simulation is a hit; only the engine words are skipped.
  all_hits,
  // The simulations must be drawn and scored.
  simulated,
};

// Simulations scored together; blocks are whole multiples of it.
inline constexpr std::size_t score_group = 8;

struct RecordPlan {
  // Storage is reused: a plan built again allocates only where the new
  // record needs more than an earlier one did.
  void build(std::span<const Sample> trajectory);

  // Bytes the plan holds, storage kept from earlier records included.
  std::size_t bytes() const noexcept;

  // The informative samples, in order, and their trials.
  std::vector<Sample> observed;
  std::vector<double> depths;  // theirs, side by side for the band kernel
  std::vector<std::int32_t> trials;
  double depth_sum = 0.0;
  double null_frequency = 0.0;  // the generator's: over all samples
  double observed_statistic = 0.0;

  Outcome outcome = Outcome::simulated;
  bool constant_hit = false;  // for Outcome::constant
  // Engine words one simulation draws: two per sampler that uses them.
  std::uint64_t words_per_simulation = 0;

  // Outcome::simulated only from here on.
  DrawTables draws;
  // Per informative sample: its slot in a simulation's draws; samples whose
  // draw is fixed at 0 all read the last slot, which stays 0.
  std::vector<std::size_t> slot;
  std::size_t stride = 0;           // slots per simulation
  bool every_sample_draws = false;  // slot j is sample j
  std::size_t block = 0;            // simulations drawn at once
  // Whether the statistic comes from the term cache (term_cache.h) or is
  // computed as calculate_LRT does.
  bool cached = false;
  // Whether bounds may decide simulations unseen (total_bound.h): cached
  // records, whose simulated statistics are sums of non-negative terms,
  // with an observed statistic above 0.
  bool gate = false;

  // The cache's layout: sample j's split terms for counts row_first[j]
  // onwards, row_length[j] of them, start at row_start[j] of the record's
  // rows.
  std::vector<std::size_t> row_start;
  std::vector<std::int32_t> row_first;
  std::vector<std::int32_t> row_length;
  std::size_t row_total = 0;  // count slots of all rows

  // Cached records: a simulation is decided from the sums C, W1, W2 of the
  // split terms (lrt::Split) of its samples outside their bands, where
  // C - W1 ln p0 - W2 ln q0 lies further than split_margin from the
  // observed statistic (term_cache.h); in between its statistic is summed
  // term by term. split_margin bounds the difference between the two sums
  // for any simulation of the record (split_rounding_bound).
  double split_margin = 0.0;
  // Samples compared by whole-number band masks: informative samples padded
  // to a multiple of 8.
  std::size_t mask_lanes = 0;
  // The largest simulated total: the sum of the drawing samples' trials.
  std::int64_t max_total = 0;

 private:
  std::vector<BinomialSampler> samplers_;  // scratch for building draws
};

// A bound on the difference between a simulation's statistic as summed
// term by term and C - W1 ln p0 - W2 ln q0 from its split terms, for
// records within the model of `samples` informative samples whose depths
// sum to `depth_sum` (derived in record_plan.cpp; the gate's margin,
// gate_rounding_bound in total_bound.h, is derived alike).
double split_rounding_bound(std::size_t samples, double depth_sum) noexcept;

// The p-value of a record whose simulations all have the same outcome, and
// the number of simulations the count runs to.
double constant_outcome_pvalue(bool hit, std::int32_t max_simulations,
                               std::int32_t max_hits,
                               std::int64_t& simulations) noexcept;

}  // namespace tp
