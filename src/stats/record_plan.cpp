#include "stats/record_plan.h"

#include <algorithm>
#include <cmath>

namespace tp {

namespace {

// Simulations per block, and a bound on the words a block draws, so that a
// block's words and draws stay in the first levels of cache.
constexpr std::size_t block_simulations = 32;
constexpr std::size_t block_words_limit = std::size_t{1} << 16;
// Longer entries than this make a cache of many frequencies too large to
// pay: such records are scored directly.
constexpr std::size_t cached_row_limit = std::size_t{1} << 15;

// Finite, non-negative counts with depths below 2^31: the values for which
// every simulated statistic is a sum of non-negative terms over whole-number
// counts, also after rounding. Past 2^31 the trials saturate, the simulated
// counts fall far below their depths, 1 - f and q0 round to 1, and a sample
// below its band can add a negative term.
bool within_model(std::span<const Sample> trajectory) noexcept {
  for (const Sample& s : trajectory)
    if (!(std::isfinite(s.alt) && s.alt >= 0 && s.depth >= 0 &&
          s.depth < 2147483648.0))
      return false;
  return true;
}

}  // namespace

// Both sums start from the same f, weights w1 = n f, w2 = n (1 - f), p0
// and q0, and approximate R, the sum over the samples outside their bands
// of w1 (ln f - ln p0) + w2 (ln(1 - f) - ln q0) in exact arithmetic. With
// u = 2^-53 and a logarithm within one ulp: within the model, f >= 2^-31
// where the first term applies, 1 - f >= 2^-53 where the second does,
// p0 >= 1 / D and q0 >= 0.99, so every logarithm either sum takes, and
// each difference of two, is at most L = 40 + ln D in size; and the
// weights of k samples sum to at most D (1 + 3u).
// - Term by term: a term is within w u (3 L + 2) of w times its real
//   logarithm (the quotient, the logarithm, the product), and the 2k of
//   them are summed in order: at most D u (L (3 + 2.05 k) + 2) from R.
// - Split: c is within (w1 + w2) u (4 L + 1) of its real value; C, W1 and
//   W2 are sums of k terms; ln p0 and ln q0 are within an ulp; the two
//   products and two differences round once each: at most
//   D u (L (2.05 k + 11.3) + 1) from R.
// Their sum, for k up to every sample, with a little to spare for the
// depth sum's own rounding. The gate's bound on whole simulations takes
// its margin by the same reckoning (total_bound.cpp,
// gate_rounding_bound).
double split_rounding_bound(std::size_t samples, double depth_sum) noexcept {
  const double m = static_cast<double>(samples);
  const double logs = 40.0 + std::log(std::max(depth_sum, 1.0));
  return 0x1p-53 * (depth_sum * 1.001) * ((4.2 * m + 16.0) * logs + 4.0);
}

double constant_outcome_pvalue(bool hit, std::int32_t max_simulations,
                               std::int32_t max_hits,
                               std::int64_t& simulations) noexcept {
  // The loop's count in closed form: a limit of 10^9 would otherwise be
  // counted out one by one for each such record. The loop stops at the
  // first simulation whose count of hits is past max_hits: with every one
  // a hit, at max_hits + 1; with none, at the first when max_hits is below
  // 0, else never before the limit.
  const std::int64_t limit = std::max<std::int64_t>(max_simulations, 0);
  const std::int64_t stop =
      hit ? std::max<std::int64_t>(std::int64_t{max_hits} + 1, 1)
          : (max_hits < 0 ? 1 : limit);
  const std::int64_t made = std::min(limit, stop);
  simulations = made;
  return monte_carlo_pvalue(hit ? made : 0, made);
}

std::size_t RecordPlan::bytes() const noexcept {
  const auto of = [](const auto& v) { return v.capacity() * sizeof(v[0]); };
  return of(observed) + of(depths) + of(trials) + draws.bytes() + of(slot) +
         of(row_start) + of(row_first) + of(row_length) + of(samplers_);
}

void RecordPlan::build(std::span<const Sample> trajectory) {
  null_frequency = capped_pooled_frequency(trajectory);
  observed.clear();
  depths.clear();
  trials.clear();
  depth_sum = 0.0;
  const bool frequency_draws = null_frequency > 0.0 && null_frequency < 1.0;
  // A sampler draws exactly when BinomialSampler::uses_engine() would say
  // so; the samplers themselves (lgamma, exp) are built only for records
  // that are simulated.
  std::size_t drawing = 0;
  for (const Sample& s : trajectory) {
    if (!is_informative(s)) continue;
    observed.push_back(s);
    depths.push_back(s.depth);
    depth_sum += s.depth;
    trials.push_back(trials_from_depth(s.depth));
    if (frequency_draws && trials.back() > 0) ++drawing;
  }
  observed_statistic = calculate_LRT(observed);
  words_per_simulation = 2 * drawing;

  if (drawing == 0) {
    gate = false;
    outcome = Outcome::constant;
    std::vector<Sample> simulated = observed;
    for (std::size_t j = 0; j < simulated.size(); ++j)
      simulated[j].alt = trials[j] > 0 && null_frequency >= 1.0 ? trials[j] : 0;
    constant_hit = calculate_LRT(simulated) >= observed_statistic;
    return;
  }
  const bool model = within_model(trajectory);
  gate = false;
  if (model && observed_statistic == 0.0) {
    outcome = Outcome::all_hits;
    return;
  }
  outcome = Outcome::simulated;

  samplers_.clear();
  for (const std::int32_t n : trials)
    if (frequency_draws && n > 0) samplers_.emplace_back(n, null_frequency);
  draws.build(samplers_);
  const std::size_t informative = trials.size();
  const std::size_t lanes = draws.lanes();
  block = std::max<std::size_t>(
      score_group,
      std::min(block_simulations, block_words_limit / (2 * drawing)) /
          score_group * score_group);

  // A simulation's draws: one slot per lane, plus a last slot that stays 0
  // for the samples that never draw.
  stride = lanes + 1;
  every_sample_draws = drawing == informative;
  mask_lanes = (lanes + 7) / 8 * 8;
  slot.assign(informative, lanes);
  row_first.assign(informative, 0);
  row_length.assign(informative, 1);
  max_total = 0;
  for (std::size_t j = 0, d = 0; j < informative; ++j) {
    if (!(frequency_draws && trials[j] > 0)) continue;
    slot[j] = d;
    // A slot pair per count a table can return; counts beyond (from the
    // fallback search) are computed when they occur.
    row_first[j] = draws.lowest(d);
    row_length[j] = draws.highest(d) - draws.lowest(d) + 1;
    max_total += trials[j];
    ++d;
  }
  row_start.resize(informative);
  row_total = 0;
  for (std::size_t j = 0; j < informative; ++j) {
    row_start[j] = row_total;
    row_total += static_cast<std::size_t>(row_length[j]);
  }
  // Whole-number totals stay exact in a double sum below 2^53.
  cached = model && static_cast<double>(drawing) * 2147483647.0 < 0x1p53 &&
           row_total <= cached_row_limit;
  gate =
      cached && observed_statistic > 0.0 && std::isfinite(observed_statistic);
  split_margin = split_rounding_bound(informative, depth_sum);
}

}  // namespace tp
