// The p-value calculation the driver runs: the same results as
// calculate_pvalue, bit for bit, and the same engine words consumed, with
// the run's engine output held in a WordStream.
//
// Where the time goes in the readable version, and what replaces it here:
// - each draw walks the search with a division per step: a table of exact
//   thresholds per sampler (search_table.h), compared as whole numbers
//   against the draw's two words, four samplers at a time (draw_kernel.h);
// - the statistic of a simulation recomputes the band and two logarithms
//   per sample outside it: the simulated null frequency depends only on the
//   simulated total, so bands and terms are cached per total; samples
//   inside their band add nothing and are skipped, the others add their
//   cached terms in sample order;
// - a record whose observed statistic is 0 and whose values are all finite
//   and non-negative, with depths below 2^31, needs no simulation: every
//   simulated statistic is a sum of terms n KL(f, p0) >= 0, so the first
//   max_hits + 1 simulations are all hits; only their engine words are
//   skipped;
// - a record without samplers that draw simulates the same trajectory every
//   time: one statistic decides every simulation.
// Records with values outside the model take the same block loop with the
// readable statistic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "random/binomial_sampler.h"
#include "random/draw_kernel.h"
#include "random/search_table.h"
#include "random/word_stream.h"
#include "stats/lrt_terms.h"
#include "stats/trajectory_test.h"

namespace tp {

class PvalueCalculator {
 public:
  explicit PvalueCalculator(Engine::result_type seed) : words_(seed) {}

  // calculate_pvalue(engine, trajectory, max_simulations, max_hits) for the
  // engine this calculator holds; allocates nothing once its buffers have
  // grown to the longest record.
  double calculate(std::span<const Sample> trajectory,
                   std::int32_t max_simulations, std::int32_t max_hits);

  std::uint64_t words_consumed() const noexcept { return words_.consumed(); }

 private:
  struct Entry {
    double p0;
    double q0;
    std::size_t terms;   // offset of this entry's term rows in term_pool_
    std::size_t bands;   // offset of its per-sample bands in band_pool_
    std::size_t bounds;  // offset of its whole-number bounds in bound_pool_
    bool narrow;         // every bound fits the whole-number form
  };

  static constexpr std::size_t group = 8;  // simulations scored together

  void prepare_tables(double null_frequency);
  void clear_cache();
  void draw_block(const std::uint32_t* words);
  double plain_statistic(std::size_t simulation);
  double masked_statistic(const Entry& e, const std::int32_t* x);
  void cached_statistics(std::size_t first, double* out);
  lrt::Terms rare_terms(const Entry& e, std::size_t j, std::int32_t x,
                        double* terms);
  std::size_t entry_for(std::int64_t total);
  std::size_t find_entry(std::int64_t total);

  WordStream words_;

  // Per record: informative samples, in order.
  std::vector<Sample> observed_;
  std::vector<Sample> simulated_;
  std::vector<std::int32_t> trials_;
  double depth_sum_ = 0;

  // Per record: samplers that draw from the engine, and where their draws go.
  std::vector<BinomialSampler> samplers_;
  std::vector<std::size_t> sampler_sample_;  // informative index per sampler
  std::vector<double> table_thresholds_;     // [d * capacity + k]
  std::vector<std::int32_t> values_;         // [d * capacity + k]
  std::vector<std::int32_t> table_size_;
  // The kernel's tables and where each informative sample's draw lands.
  std::vector<std::int64_t> keys_;
  std::vector<std::size_t> rounds_;
  std::vector<std::int64_t> modes_;
  std::vector<std::int64_t> sizes_;
  std::vector<std::int64_t> bases_;
  std::vector<std::uint8_t> counted_values_;  // per group: all modes 0
  std::vector<bool> regular_;                 // values follow value_at_position
  bool all_regular_ = true;
  DrawPlan plan_{};
  std::size_t stride_ = 0;           // draws per simulation, with the 0 slot
  std::vector<std::size_t> source_;  // per informative sample: its slot
  std::size_t block_ = 0;            // simulations drawn at once

  // Per block: [s * stride_ + d], and each simulation's total.
  std::vector<std::int32_t> draws_;
  std::vector<std::int64_t> totals_;

  // Per record: bands and terms cached per simulated null frequency.
  std::vector<std::size_t> row_start_;   // offset of sample j's row
  std::vector<std::int32_t> row_first_;  // the count its row starts at
  std::vector<std::int32_t> row_length_;
  std::size_t row_total_ = 0;
  // Allocated once at its limit and left uninitialised, so that only the
  // part in use is ever touched.
  std::unique_ptr<double[]> term_pool_;
  std::size_t term_pool_used_ = 0;
  std::vector<lrt::Band> band_pool_;
  // Per entry: lower bounds, then upper bounds, as whole numbers for the
  // counts, one per lane of mask_lanes_: a count x is outside when
  // lower > x or x > upper.
  std::vector<std::int32_t> bound_pool_;
  bool dense_ = false;  // every informative sample draws: slot j is sample j
  std::size_t mask_lanes_ = 0;
  std::vector<Entry> entries_;
  std::vector<std::int32_t> slot_entry_;  // open addressing on p0; -1 empty
  std::vector<std::uint64_t> slot_key_;
  std::vector<std::int32_t> by_total_;     // entry per small total; -1 none
  std::vector<std::int64_t> totals_seen_;  // those set in by_total_
  std::uint64_t cache_generation_ = 0;
};

}  // namespace tp
