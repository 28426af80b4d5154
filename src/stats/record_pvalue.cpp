/*
 * Turns simulations into hit bits and hit bits into a stopping point, as two separate steps.
 * score_range looks only at its own range and ignores the stop; count_range finds it, so ranges
 * must reach it in ascending order with one progress carried across them. record_pvalue uses
 * neither, running the whole record through run_simulations.
 */
#include "stats/record_pvalue.h"

#include <algorithm>

#include "base/assert.h"

namespace tp {

RangeHits score_range(const RecordPlan& plan, TermCache& cache,
                      BlockScratch& scratch, std::span<double> statistics,
                      RecordWords& words, const ArsStream& stream,
                      std::int64_t first, std::size_t count, bool few_hits) {
  TP_ASSERT(count <= range_simulations);
  TP_ASSERT(statistics.size() >= plan.block);
  RangeHits out;
  const std::uint64_t per = plan.words_per_simulation;
  words.seek(stream, static_cast<std::uint64_t>(first) * per);
  scratch.few_hits = few_hits;
  for (std::size_t done = 0; done < count;) {
    const std::size_t n = std::min(plan.block, count - done);
    // Rounded up to whole groups: 20 simulations left are scored as 24. plan.block is a multiple
    // of score_group, so this never exceeds the block that statistics has room for.
    score_block(plan, cache, scratch, words.peek(block_words(plan)),
                (n + score_group - 1) / score_group * score_group,
                statistics.data());
    for (std::size_t s = 0; s < n; ++s)
      if (is_hit(statistics[s], plan.observed_statistic))
        out.bits[(done + s) / 64] |= std::uint64_t{1} << ((done + s) % 64);
    // Padding simulations are not consumed, so the next block starts at its own first word.
    words.consume(n * per);
    done += n;
  }
  return out;
}

bool count_range(const RangeHits& range, std::size_t count,
                 SimulationProgress& progress, std::int32_t max_hits) noexcept {
  for (std::size_t s = 0; s < count; ++s) {
    ++progress.simulations;
    // The stopping hit is itself counted: with max_hits 2, the third hit returns with hits at 3.
    if (range.hit(s) && ++progress.hits > max_hits) return true;
  }
  return false;
}

double record_pvalue(SimulationContext& context, RecordWords& words,
                     const ArsStream& stream,
                     std::span<const Sample> trajectory,
                     std::int32_t max_simulations, std::int32_t max_hits) {
  SimulationContext& c = context;
  if (!c.prepare(trajectory, GatePolicy::automatic)) {
    std::uint64_t unused = 0;
    return unsimulated_pvalue(c.plan, max_simulations, max_hits, unused);
  }
  words.start(stream);
  SimulationProgress progress;
  run_simulations(c.plan, c.cache, c.scratch, c.statistics.data(), words,
                  progress, max_simulations, max_hits,
                  [](const SimulationProgress&) { return false; });
  return monte_carlo_pvalue(progress.hits, progress.simulations);
}

}  // namespace tp
