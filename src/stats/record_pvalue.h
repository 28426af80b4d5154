// The p-value of a record that draws from its own stream (record_stream.h)
// rather than the run's engine: the same test, the same fast path and the
// same exactness, with word w of the simulations being word w of the
// record's stream, so that the result depends on the record alone.
//
// Contract:
// - record_pvalue() is calculate_pvalue() with the engine's words replaced
//   by the record's: simulation s reads words [s W, (s + 1) W) of the
//   stream, W = plan.words_per_simulation, each draw two consecutive ones.
// - score_range() gives which of a range of simulations are hits, from the
//   range's own words, so that a record's simulations can be cut into
//   ranges scored on several threads at once (each with its own scratch
//   and words, sharing the plan and the term cache, as score_block allows)
//   and read in order afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "random/record_stream.h"
#include "stats/fast_pvalue.h"

namespace tp {

// Simulations of a range, at most: the hit bits of one fit in four words.
inline constexpr std::size_t range_simulations = 256;

struct RangeHits {
  std::uint64_t bits[range_simulations / 64] = {};  // bit s: simulation s
  bool hit(std::size_t s) const noexcept {
    return (bits[s / 64] >> (s % 64)) & 1u;
  }
};

// Simulations [first, first + count) of the record `context` is prepared
// for (count at most range_simulations), scored at their words of
// `stream`; `few_hits` as BlockScratch::few_hits for all of them (speed
// only). `scratch` and `statistics` are the calling thread's, prepared for
// the plan.
RangeHits score_range(const RecordPlan& plan, TermCache& cache,
                      BlockScratch& scratch, std::span<double> statistics,
                      RecordWords& words, const ArsStream& stream,
                      std::int64_t first, std::size_t count, bool few_hits);

// Counts a range's hits into `progress` in order, up to the stop (hits
// past max_hits); returns true at the stop.
bool count_range(const RangeHits& range, std::size_t count,
                 SimulationProgress& progress, std::int32_t max_hits) noexcept;

// The record's p-value on one thread; `words` is the thread's buffer.
double record_pvalue(SimulationContext& context, RecordWords& words,
                     const ArsStream& stream,
                     std::span<const Sample> trajectory,
                     std::int32_t max_simulations, std::int32_t max_hits);

}  // namespace tp
