/*
 * Scores how far samples stray from one shared, capped frequency, and estimates a p-value by
 * simulation. calculate_pvalue() builds a generator from the input, scores its observed samples,
 * then redraws the counts and rescores them until a limit is met. Each simulated set is scored
 * against a frequency pooled from its own counts, not the generator's null_frequency.
 */
#include "trajectory_test.h"

#include <cmath>
#include <limits>

#include "stats/lrt_terms.h"

namespace tp {

std::int32_t trials_from_depth(double depth) noexcept {
  constexpr double two_31 = 2147483648.0;
  if (std::isnan(depth)) return 0;
  // The range checks come before the cast because converting an out-of-range double to int32 is
  // undefined; 2147483647.5 passes them and truncates to 2147483647, which still fits.
  if (depth >= two_31) return std::numeric_limits<std::int32_t>::max();
  if (depth <= -two_31) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(depth);
}

// The order of every operation below is fixed: p-values must reproduce to
// the last bit, so sums run in list order and the weights are n * f and
// n * (1 - f), not x and n - x.
double capped_pooled_frequency(std::span<const Sample> samples) noexcept {
  double alt_sum = 0.0;
  double depth_sum = 0.0;
  for (const Sample& s : samples) {
    alt_sum += s.alt;
    depth_sum += s.depth;
  }
  const double p = alt_sum / depth_sum;
  return p > null_frequency_cap ? null_frequency_cap : p;
}

double calculate_LRT(std::span<const Sample> samples) noexcept {
  const double p0 = capped_pooled_frequency(samples);
  // An empty list pools to 0 / 0, not a number, which p0 <= 0.0 would not catch.
  if (samples.empty() || p0 <= 0.0) return 0.0;

  const double q0 = 1.0 - p0;
  double statistic = 0.0;
  for (const Sample& s : samples) {
    if (!lrt::band(s.depth, p0, q0).outside(s.alt)) continue;
    const lrt::Terms terms = lrt::outside_terms(s.alt, s.depth, p0, q0);
    // Added one at a time: summing the pair first could round differently.
    statistic += terms.first;
    statistic += terms.second;
  }
  return statistic;
}

BinomialTrajectoryGenerator::BinomialTrajectoryGenerator(
    std::span<const Sample> input)
    // Over all samples, zero-depth ones included.
    : null_frequency(capped_pooled_frequency(input)) {
  trajectory.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    const Sample& s = input[i];
    trajectory.push_back(s);
    // Skipped samples stay in trajectory only, so index j means the same sample in observed,
    // simulated and alt_generators, and informative_indices[j] leads back to its place in
    // trajectory.
    if (!is_informative(s)) continue;
    informative_indices.push_back(static_cast<std::int32_t>(i));
    observed.push_back(s);
    simulated.push_back(s);
    alt_generators.emplace_back(trials_from_depth(s.depth), null_frequency);
  }
}

std::span<const Sample> BinomialTrajectoryGenerator::generate(
    Engine& engine) noexcept {
  for (std::size_t j = 0; j < alt_generators.size(); ++j) {
    const double draw = static_cast<double>(alt_generators[j].generate(engine));
    simulated[j].alt = draw;
    trajectory[static_cast<std::size_t>(informative_indices[j])].alt = draw;
  }
  // The span views simulated, so the next call overwrites it.
  return simulated;
}

double calculate_pvalue(Engine& engine, std::span<const Sample> trajectory,
                        std::int32_t max_simulations, std::int32_t max_hits) {
  BinomialTrajectoryGenerator generator(trajectory);
  const double observed = calculate_LRT(generator.observed);
  std::int32_t hits = 0;
  std::int32_t simulations = 0;
  while (simulations < max_simulations) {
    const std::span<const Sample> simulated = generator.generate(engine);
    ++simulations;
    // A tie counts as a hit.
    if (calculate_LRT(simulated) >= observed) ++hits;
    // With max_hits 10 the loop stops at the 11th hit; if that is simulation 40, the result is 12
    // / 41.
    if (hits > max_hits) break;
  }
  return monte_carlo_pvalue(hits, simulations);
}

}  // namespace tp
