#include "stats/fast_pvalue.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "base/assert.h"
#include "random/draw_kernel.h"

namespace tp {

namespace {

constexpr std::size_t max_mask_words = 4;  // samples scored by band masks

// What score_block reports for simulations it decides without their
// statistic: values that is_hit takes for what they are.
constexpr double not_a_hit = -std::numeric_limits<double>::infinity();
constexpr double a_hit = std::numeric_limits<double>::infinity();

// A simulation's statistic from its samples outside their bands (the bits
// of `outside`, in sample order; x holds its draws by slot). With `split`,
// the split sums decide it wherever they lie clear of the observed
// statistic; otherwise, and for the few that tie, the outside terms are
// summed in sample order as calculate_LRT sums them.
double outside_statistic(const RecordPlan& plan, const TermCache& cache,
                         const TermCache::Entry& e, const std::int32_t* x,
                         const std::uint64_t* outside, std::size_t words,
                         bool split) {
  if (!(e.p0 > 0.0)) return 0.0;
  if (split) {
    double c = 0.0;
    double w1 = 0.0;
    double w2 = 0.0;
    for (std::size_t w = 0; w < words; ++w) {
      for (std::uint64_t m = outside[w]; m != 0; m &= m - 1) {
        const std::size_t j =
            w * 64 + static_cast<std::size_t>(std::countr_zero(m));
        const lrt::Split t = cache.split(j, x[plan.slot[j]]);
        c += t.c;
        w1 += t.w1;
        w2 += t.w2;
      }
    }
    const double sum = c - w1 * e.log_p0 - w2 * e.log_q0;
    if (sum < cache.split_below()) return not_a_hit;
    if (sum > cache.split_above()) return a_hit;
  }
  double statistic = 0.0;
  for (std::size_t w = 0; w < words; ++w) {
    for (std::uint64_t m = outside[w]; m != 0; m &= m - 1) {
      const std::size_t j =
          w * 64 + static_cast<std::size_t>(std::countr_zero(m));
      const lrt::Terms t = lrt::outside_terms(
          x[plan.slot[j]], plan.observed[j].depth, e.p0, e.q0);
      statistic += t.first;
      statistic += t.second;
    }
  }
  return statistic;
}

double readable_statistic(const RecordPlan& plan, BlockScratch& scratch,
                          const std::int32_t* x) {
  for (std::size_t j = 0; j < scratch.simulated.size(); ++j)
    scratch.simulated[j].alt = x[plan.slot[j]];
  return calculate_LRT(scratch.simulated);
}

// A group of rows from `first`, as the readable code scores them.
void readable_statistics(const RecordPlan& plan, BlockScratch& scratch,
                         std::size_t first, double* out) {
  for (std::size_t q = 0; q < score_group; ++q)
    out[q] = readable_statistic(plan, scratch,
                                &scratch.draws[(first + q) * plan.stride]);
}

// A group of simulations at once, their samples outside their bands found
// by comparing whole numbers for all of them together where the bounds
// allow, one band at a time otherwise.
void cached_statistics(const RecordPlan& plan, TermCache& cache,
                       BlockScratch& scratch, std::size_t first, double* out) {
  const TermCache::Entry* entries[score_group];
  bool narrow =
      plan.every_sample_draws && plan.mask_lanes <= 64 * max_mask_words;
  bool complete = true;
  for (std::size_t q = 0; q < score_group; ++q) {
    entries[q] = cache.entry_for(scratch.totals[first + q]);
    complete = complete && entries[q] != nullptr;
    narrow = narrow && entries[q] != nullptr && entries[q]->narrow;
  }
  if (!complete) {
    // The cache is full: score this group as the readable code does.
    readable_statistics(plan, scratch, first, out);
    return;
  }
  const bool split = scratch.gate != GatePolicy::never;
  const std::int32_t* draws = &scratch.draws[first * plan.stride];
  if (narrow) {
    const std::size_t words = (plan.mask_lanes + 63) / 64;
    const std::int32_t* lower[score_group];
    const std::int32_t* upper[score_group];
    for (std::size_t q = 0; q < score_group; ++q) {
      lower[q] = entries[q]->lower;
      upper[q] = entries[q]->upper;
    }
    std::uint64_t masks[score_group * max_mask_words];
    outside_masks(draws, plan.stride, lower, upper, score_group,
                  plan.mask_lanes, masks);
    for (std::size_t q = 0; q < score_group; ++q)
      out[q] =
          outside_statistic(plan, cache, *entries[q], draws + q * plan.stride,
                            masks + q * words, words, split);
    return;
  }
  const std::size_t informative = plan.observed.size();
  const std::size_t words = (informative + 63) / 64;
  std::uint64_t* outside = scratch.outside.data();
  for (std::size_t q = 0; q < score_group; ++q) {
    const TermCache::Entry& e = *entries[q];
    const std::int32_t* x = draws + q * plan.stride;
    std::fill_n(outside, words, 0);
    for (std::size_t j = 0; j < informative; ++j)
      outside[j / 64] |= std::uint64_t{e.bands[j].outside(x[plan.slot[j]])}
                         << (j % 64);
    out[q] = outside_statistic(plan, cache, e, x, outside, words, split);
  }
}

// The statistics of the first `rows` rows of scratch, a whole number of
// groups, to out[0, rows).
void score_groups(const RecordPlan& plan, TermCache& cache,
                  BlockScratch& scratch, std::size_t rows, double* out) {
  for (std::size_t first = 0; first < rows; first += score_group) {
    if (plan.cached)
      cached_statistics(plan, cache, scratch, first, out + first);
    else
      readable_statistics(plan, scratch, first, out + first);
  }
}

// The statistics of the first `count` rows of scratch (their draws and
// totals), to statistics[rows[r]]. Rows are scored a group at a time: the
// last group is filled up with copies of the last row.
void score_rows(const RecordPlan& plan, TermCache& cache, BlockScratch& scratch,
                std::size_t count, double* statistics) {
  if (count == 0) return;
  const std::size_t filled =
      (count + score_group - 1) / score_group * score_group;
  const std::int32_t* last = &scratch.draws[(count - 1) * plan.stride];
  for (std::size_t r = count; r < filled; ++r) {
    std::memcpy(&scratch.draws[r * plan.stride], last,
                plan.stride * sizeof(std::int32_t));
    scratch.totals[r] = scratch.totals[count - 1];
  }
  score_groups(plan, cache, scratch, filled, scratch.scored.data());
  for (std::size_t r = 0; r < count; ++r)
    statistics[scratch.rows[r]] = scratch.scored[r];
}

// The record's simulations whose words all lie below their cuts are not
// hits: only the others are drawn, one at a time, and scored.
void score_past_cuts(const RecordPlan& plan, TermCache& cache,
                     BlockScratch& scratch, const std::uint32_t* words,
                     std::size_t simulations, double* statistics) {
  std::uint64_t beyond = plan.draws.beyond_cuts(words, simulations);
  std::fill(statistics, statistics + simulations, not_a_hit);
  const auto span = static_cast<std::size_t>(plan.words_per_simulation);
  std::size_t count = 0;
  for (; beyond != 0; beyond &= beyond - 1) {
    const auto q = static_cast<std::size_t>(std::countr_zero(beyond));
    plan.draws.draw(words + q * span, 1, &scratch.draws[count * plan.stride],
                    plan.stride, &scratch.totals[count]);
    scratch.rows[count++] = q;
  }
  score_rows(plan, cache, scratch, count, statistics);
}

bool within_ranges(const RecordGate& gate, const std::int32_t* x,
                   std::size_t samplers) noexcept {
  const std::int32_t* low = gate.range_lowest();
  const std::int32_t* high = gate.range_highest();
  bool inside = true;
  for (std::size_t d = 0; d < samplers; ++d)
    inside &= low[d] <= x[d] && x[d] <= high[d];
  return inside;
}

// Drawn simulations whose total the bounds decide, for draws in their
// tables' ranges or for words below their cuts, are not hits; the others
// are moved up, in order, and scored.
void score_undecided(const RecordPlan& plan, const RecordGate& gate,
                     TermCache& cache, BlockScratch& scratch,
                     const std::uint32_t* words, std::size_t simulations,
                     double* statistics) {
  const std::size_t samplers = plan.draws.samplers();
  const std::uint64_t beyond = plan.draws.beyond_cuts(words, simulations);
  std::size_t count = 0;
  for (std::size_t q = 0; q < simulations; ++q) {
    const std::int32_t* x = &scratch.draws[q * plan.stride];
    const std::int64_t total = scratch.totals[q];
    const std::uint8_t decides = gate.total_decides(total);
    if (((decides & RecordGate::cuts) != 0 && (beyond >> q & 1) == 0) ||
        ((decides & RecordGate::ranges) != 0 &&
         within_ranges(gate, x, samplers))) {
      statistics[q] = not_a_hit;
      continue;
    }
    if (count != q) {
      std::memcpy(&scratch.draws[count * plan.stride], x,
                  plan.stride * sizeof(std::int32_t));
      scratch.totals[count] = total;
    }
    scratch.rows[count++] = q;
  }
  score_rows(plan, cache, scratch, count, statistics);
}

}  // namespace

void BlockScratch::prepare(const RecordPlan& plan) {
  totals.resize(plan.block);
  // The band masks read a few slots past the last simulation's.
  draws.assign(plan.block * plan.stride + 8, 0);
  simulated = plan.observed;
  outside.resize((plan.observed.size() + 63) / 64);
  rows.resize(plan.block);
  scored.resize(plan.block);
}

std::size_t block_words(const RecordPlan& plan) noexcept {
  return plan.block * static_cast<std::size_t>(plan.words_per_simulation) +
         2 * draw_lanes;
}

void score_block(const RecordPlan& plan, TermCache& cache,
                 BlockScratch& scratch, const std::uint32_t* words,
                 double* statistics) {
  score_block(plan, cache, scratch, words, plan.block, statistics);
}

void score_block(const RecordPlan& plan, TermCache& cache,
                 BlockScratch& scratch, const std::uint32_t* words,
                 std::size_t simulations, double* statistics) {
  TP_ASSERT(simulations > 0 && simulations <= plan.block &&
            simulations % score_group == 0);
  const RecordGate* gate = nullptr;
  if (plan.gate && scratch.gate != GatePolicy::never)
    gate = cache.gate(scratch.gate == GatePolicy::always || scratch.few_hits);
  if (gate != nullptr && gate->cuts_decide()) {
    score_past_cuts(plan, cache, scratch, words, simulations, statistics);
    return;
  }
  plan.draws.draw(words, simulations, scratch.draws.data(), plan.stride,
                  scratch.totals.data());
  if (gate != nullptr && gate->any_total_decides()) {
    score_undecided(plan, *gate, cache, scratch, words, simulations,
                    statistics);
    return;
  }
  score_groups(plan, cache, scratch, simulations, statistics);
}

void score_drawn(const RecordPlan& plan, TermCache& cache,
                 BlockScratch& scratch, double* statistics) {
  score_groups(plan, cache, scratch, plan.block, statistics);
}

double unsimulated_pvalue(const RecordPlan& plan, std::int32_t max_simulations,
                          std::int32_t max_hits,
                          std::uint64_t& words) noexcept {
  TP_ASSERT(plan.outcome != Outcome::simulated);
  std::int64_t simulations = 0;
  const bool hit = plan.outcome == Outcome::all_hits || plan.constant_hit;
  const double p =
      constant_outcome_pvalue(hit, max_simulations, max_hits, simulations);
  // A constant record draws nothing; an all-hit one skips the words its
  // simulations would have drawn.
  words =
      plan.outcome == Outcome::all_hits
          ? static_cast<std::uint64_t>(simulations) * plan.words_per_simulation
          : 0;
  return p;
}

bool SimulationContext::prepare(std::span<const Sample> trajectory,
                                GatePolicy gate) {
  plan.build(trajectory);
  if (plan.outcome != Outcome::simulated) return false;
  cache.reset(plan);
  scratch.prepare(plan);
  scratch.gate = gate;
  statistics.resize(plan.block);
  return true;
}

void SimulationContext::prepare_for(const RecordPlan& shared) {
  scratch.prepare(shared);
  statistics.resize(shared.block);
}

void SimulationContext::release_plan_over(std::size_t kept) {
  if (plan.bytes() > kept) {
    RecordPlan none;
    std::swap(plan, none);
  }
}

std::size_t SimulationContext::bytes() const noexcept {
  const auto of = [](const auto& v) { return v.capacity() * sizeof(v[0]); };
  return plan.bytes() + of(scratch.draws) + of(scratch.totals) +
         of(scratch.simulated) + of(scratch.outside) + of(scratch.rows) +
         of(scratch.scored) + of(statistics);
}

double PvalueCalculator::calculate(std::span<const Sample> trajectory,
                                   std::int32_t max_simulations,
                                   std::int32_t max_hits) {
  SimulationContext& c = context_;
  if (!c.prepare(trajectory, gate_)) {
    std::uint64_t words = 0;
    const double p =
        unsimulated_pvalue(c.plan, max_simulations, max_hits, words);
    words_.consume(words);
    return p;
  }
  SimulationProgress progress;
  c.run(words_, progress, max_simulations, max_hits,
        [](const SimulationProgress&) { return false; });
  return monte_carlo_pvalue(progress.hits, progress.simulations);
}

}  // namespace tp
