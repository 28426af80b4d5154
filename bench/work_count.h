// How much simulation work a record's p-value cost, recovered from the
// p-value itself and the record's samplers, so that the product needs no
// counters of its own.
//
// calculate_pvalue() returns (hits + 1) / (simulations + 1), computed in
// double from two integers. Either every simulation ran (simulations = max,
// hits <= max_hits), or the run stopped at hit max_hits + 1 after k <= max
// simulations. As rationals the two cases never meet: (k + 1)(h + 1) =
// (max_hits + 2)(max + 1) would need k + 1 > max + 1. At the tool's sizes
// they also differ by far more than rounding, so each candidate is checked
// by recomputing the exact expression rather than trusting a quotient.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>

#include "stats/trajectory_test.h"

namespace tp::bench {

// The number of simulations behind p, or nothing when no admissible count
// reproduces p exactly (a sign that the p-value was not made as assumed).
inline std::optional<std::int64_t> simulations_from_pvalue(
    double p, std::int32_t max_simulations, std::int32_t max_hits) {
  if (!(p > 0.0) || !(p <= 1.0)) return std::nullopt;
  const double full = p * static_cast<double>(max_simulations + 1);
  const auto h = static_cast<std::int64_t>(std::llround(full)) - 1;
  if (h >= 0 && h <= max_hits && monte_carlo_pvalue(h, max_simulations) == p)
    return max_simulations;
  const double stop_hits = static_cast<double>(max_hits) + 1.0;
  const auto k =
      static_cast<std::int64_t>(std::llround((stop_hits + 1.0) / p)) - 1;
  if (k >= max_hits + 1 && k <= max_simulations &&
      monte_carlo_pvalue(max_hits + 1, k) == p)
    return k;
  return std::nullopt;
}

// Engine words one simulation of the trajectory draws.
inline std::int64_t words_per_simulation(std::span<const Sample> trajectory) {
  const BinomialTrajectoryGenerator generator(trajectory);
  std::int64_t words = 0;
  for (const BinomialAltGenerator& g : generator.alt_generators)
    if (g.sampler.uses_engine()) words += 2;
  return words;
}

}  // namespace tp::bench
