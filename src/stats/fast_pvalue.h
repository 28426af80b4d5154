// The p-value calculation the driver runs: the same results as
// calculate_pvalue, bit for bit, and the same engine words consumed.
//
// Contract:
// - PvalueCalculator::calculate() is calculate_pvalue() for the engine the
//   calculator holds; records must be given in run order.
// - Threads: a PvalueCalculator belongs to one thread. score_block() may run
//   on any number of threads at once for one record, each with its own
//   BlockScratch, sharing the record's RecordPlan (read only) and TermCache.
// - Memory: a calculator holds one record's plan, its term cache (bounded,
//   see term_cache.h) and a block of draws; nothing grows with the number of
//   records. Once its buffers have grown to the longest record, it
//   allocates nothing.
//
// Where the time goes in the readable version, and what replaces it here:
// - each draw walks the search with a division per step: exact thresholds
//   per sampler, compared as whole numbers against the draw's two words,
//   several samplers at a time (draw_kernel.h);
// - the statistic of a simulation recomputes the band and two logarithms
//   per sample outside it: bands are cached per simulated total, and per
//   (sample, count) the parts of its terms that do not depend on the total
//   (term_cache.h); samples inside their band add nothing and are skipped.
//   The sums of those parts, with ln p0 and ln q0 of the total, give the
//   statistic to within a proven rounding margin (RecordPlan::
//   split_margin), which decides nearly every simulation against the
//   observed statistic; only those within the margin are summed term by
//   term, in sample order;
// - records whose simulations all turn out the same need none
//   (record_plan.h: Outcome);
// - most simulations of a record that runs long are not hits, and bounds
//   prove it for most of them without their statistic (total_bound.h):
//   per simulated total, once drawn, or for the whole record, when every
//   simulation whose words lie below their samplers' cuts is proven not to
//   be a hit; then a block's words are only compared with the cuts, and
//   only the few simulations past a cut are drawn and scored.
// Records with values outside the model take the same block loop with the
// readable statistic.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "random/binomial_sampler.h"
#include "random/word_stream.h"
#include "stats/record_plan.h"
#include "stats/term_cache.h"
#include "stats/trajectory_test.h"

namespace tp {

// When score_block decides simulations by bounds.
enum class GatePolicy {
  // Once the caller says the record's simulations so far show few hits
  // (BlockScratch::few_hits): building the bounds costs about half as much
  // as the rest of a record's set-up (13 us for 40 samples here, mostly
  // logarithms), which pays only for records that run long.
  automatic,
  // From the first block, whatever the hits (tests, benchmarks).
  always,
  // Never: every simulation drawn and its statistic summed term by term,
  // nothing decided by bounds or split sums (tests, benchmarks).
  never,
};

// Whether a record whose in-order scan has found `hits` hits in its first
// `simulations` simulations has shown few enough to be worth its bounds:
// what a caller sets BlockScratch::few_hits from.
inline bool few_hits_so_far(std::int64_t simulations,
                            std::int64_t hits) noexcept {
  return simulations >= 64 && hits * 16 <= simulations;
}

// One thread's working memory for scoring blocks of simulations.
struct BlockScratch {
  // Sizes the buffers for blocks of `plan`.
  void prepare(const RecordPlan& plan);

  // Set by the caller before each score_block: whether the record's
  // simulations scanned so far show few hits (few_hits_so_far). Only speed
  // depends on it; a wrong hint costs time, never a result. Threads that
  // share one record's simulations take it from the record's in-order scan,
  // few_hits_so_far(scanned, hits), whatever the first simulation of the
  // range they score.
  bool few_hits = false;
  // For tests and benchmarks; callers leave it automatic.
  GatePolicy gate = GatePolicy::automatic;

  std::vector<std::int32_t> draws;  // [s * plan.stride + slot]
  std::vector<std::int64_t> totals;
  std::vector<Sample> simulated;       // for the readable statistic
  std::vector<std::uint64_t> outside;  // one simulation's samples outside
  std::vector<std::size_t> rows;       // the simulation of each scored row
  std::vector<double> scored;          // their statistics
};

// Words a block of `plan` reads: plan.block simulations and the few words
// past them the draw kernel may read.
std::size_t block_words(const RecordPlan& plan) noexcept;

// The statistics of plan.block simulations, in order, from their engine
// words (block_words(plan) of them, starting at the block's first word):
// statistics[q] is a hit of the observed statistic (is_hit) exactly when
// simulation q's statistic is. A simulation that the bounds or its split
// sums decide is reported by a value of the same outcome (now -infinity
// for a non-hit, +infinity for a hit), not by its statistic: callers test
// statistics with is_hit only. Every other one is its statistic; with
// GatePolicy::never, all are. `cache` must have been reset for `plan`.
void score_block(const RecordPlan& plan, TermCache& cache,
                 BlockScratch& scratch, const std::uint32_t* words,
                 double* statistics);

// The same for the first `simulations` of the block only, a multiple of
// score_group from score_group to plan.block: statistics[0, simulations)
// are written, and the words past those simulations' (and the few the draw
// kernel may read) are not used.
void score_block(const RecordPlan& plan, TermCache& cache,
                 BlockScratch& scratch, const std::uint32_t* words,
                 std::size_t simulations, double* statistics);

// The scoring half of score_block without bounds: the statistics of the
// plan.block simulations whose draws and totals `scratch` already holds
// (DrawTables::draw), as score_block scores them. The program always
// scores with score_block; this lets a benchmark time the scoring apart
// from the draws (bench/micro_bench.cpp).
void score_drawn(const RecordPlan& plan, TermCache& cache,
                 BlockScratch& scratch, double* statistics);

// Hits a simulation statistic counts: ties are hits, not-a-number is not.
inline bool is_hit(double statistic, double observed) noexcept {
  return statistic >= observed;
}

// The p-value of a record whose plan needs no simulations (an outcome
// other than Outcome::simulated), and in `words` the engine words its
// count of simulations consumes.
double unsimulated_pvalue(const RecordPlan& plan, std::int32_t max_simulations,
                          std::int32_t max_hits, std::uint64_t& words) noexcept;

// Simulations worth scoring next: a whole block, unless the hits so far
// foretell the stop within fewer. A record stops inside its last block,
// and the simulations scored past the stop are thrown away: half a block
// per record, on average, which is a few percent of the work of records
// that stop early. A shorter block costs the next one's call when the
// stop comes later than foretold, nothing else.
inline std::size_t block_for(std::size_t block, std::int64_t simulations,
                             std::int32_t hits,
                             std::int32_t max_hits) noexcept {
  if (hits == 0 || simulations == 0) return block;
  const std::int64_t needed = std::int64_t{max_hits} + 1 - hits;
  // The simulations that many hits take at the rate so far, rounded up.
  const std::int64_t foretold = (needed * simulations + hits - 1) / hits;
  const std::int64_t groups =
      (foretold + std::int64_t{score_group} - 1) / std::int64_t{score_group};
  return static_cast<std::size_t>(std::min<std::int64_t>(
      static_cast<std::int64_t>(block), groups * std::int64_t{score_group}));
}

// How far a record's simulations have got, in order.
struct SimulationProgress {
  std::int64_t simulations = 0;
  std::int32_t hits = 0;
};

// The one loop over a simulated record's blocks: from `progress` on, at
// the place of `words` (peek(n), consume(n) as WordStream), until the
// record stops (hits past max_hits) or reaches max_simulations, in which
// case it returns true; or until pause(progress), asked before each block,
// says to stop there, when it returns false with the words of the
// simulations counted so far consumed and no more. `cache` must have been
// reset for `plan`, `scratch` prepared for it, `statistics` hold
// plan.block values. Blocks (cut short where the hits foretell the stop:
// block_for) are scanned in order, so the words of simulations past the
// stopping point are never consumed.
template <class Words, class Pause>
bool run_simulations(const RecordPlan& plan, TermCache& cache,
                     BlockScratch& scratch, double* statistics, Words& words,
                     SimulationProgress& progress, std::int32_t max_simulations,
                     std::int32_t max_hits, Pause&& pause) {
  const std::size_t block = plan.block;
  const double observed = plan.observed_statistic;
  const std::uint64_t record_words = plan.words_per_simulation;
  while (progress.simulations < max_simulations) {
    if (pause(progress)) return false;
    const auto wanted = std::min<std::size_t>(
        block_for(block, progress.simulations, progress.hits, max_hits),
        static_cast<std::size_t>(max_simulations - progress.simulations));
    scratch.few_hits = few_hits_so_far(progress.simulations, progress.hits);
    score_block(plan, cache, scratch, words.peek(block_words(plan)),
                (wanted + score_group - 1) / score_group * score_group,
                statistics);
    for (std::size_t s = 0; s < wanted; ++s) {
      ++progress.simulations;
      if (is_hit(statistics[s], observed)) ++progress.hits;
      if (progress.hits > max_hits) {
        words.consume((s + 1) * record_words);
        return true;
      }
    }
    words.consume(wanted * record_words);
  }
  return true;
}

// One thread's means of simulating one record at a time, whichever words
// the record draws: its plan, its term cache, scratch and a block of
// statistics. Every calculation of a record (the calculator's, and each
// worker's of a threaded run) starts with prepare().
struct SimulationContext {
  explicit SimulationContext(std::size_t cache_bytes = std::size_t{8} << 20,
                             ByteCount* bytes = nullptr)
      : cache(cache_bytes, bytes) {}

  // Builds the plan of `trajectory`; when the record is to be simulated
  // (plan.outcome is Outcome::simulated), readies the cache, the scratch
  // (with `gate`) and the statistics for it and returns true.
  bool prepare(std::span<const Sample> trajectory, GatePolicy gate);
  // Readies the scratch and the statistics for blocks of `shared`, another
  // context's plan, read with that context's cache (score_block allows
  // it): a team's member on a long record.
  void prepare_for(const RecordPlan& shared);

  // run_simulations for the prepared record.
  template <class Words, class Pause>
  bool run(Words& words, SimulationProgress& progress,
           std::int32_t max_simulations, std::int32_t max_hits, Pause&& pause) {
    return run_simulations(plan, cache, scratch, statistics.data(), words,
                           progress, max_simulations, max_hits,
                           std::forward<Pause>(pause));
  }

  // After a record: a plan holding more than `kept` bytes gives its memory
  // back (a long record's would otherwise stay for the rest of the run).
  void release_plan_over(std::size_t kept);
  // What the plan, the scratch and the statistics hold (the cache counts
  // its own bytes).
  std::size_t bytes() const noexcept;

  RecordPlan plan;
  TermCache cache;
  BlockScratch scratch;
  std::vector<double> statistics;
};

class PvalueCalculator {
 public:
  explicit PvalueCalculator(Engine::result_type seed,
                            GatePolicy gate = GatePolicy::automatic)
      : words_(seed), gate_(gate) {}

  double calculate(std::span<const Sample> trajectory,
                   std::int32_t max_simulations, std::int32_t max_hits);

  std::uint64_t words_consumed() const noexcept { return words_.offset(); }

 private:
  WordStream words_;
  GatePolicy gate_;
  SimulationContext context_;
};

}  // namespace tp
