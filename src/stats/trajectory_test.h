// The trajectory test: a band-limited binomial likelihood-ratio statistic
// against a low common null frequency, and its Monte Carlo p-value by
// parametric bootstrap with early stopping.
//
// Contract:
// - calculate_LRT() is a pure function of its samples: no allocation, no
//   side effects. Callers pass informative samples (depth not 0).
// - calculate_pvalue() returns (hits + 1) / (simulations + 1), a value in
//   [1 / (max_simulations + 1), 1], and advances the engine by exactly the
//   words its simulations drew: every simulation makes one draw per
//   informative sample, in sample order, each consuming two engine words or
//   none (see binomial_sampler.h). The caller's engine therefore fixes the
//   result, and the order in which records are tested matters.
// - Values outside the model (negative, fractional, infinite or not-a-number
//   counts) never cause undefined behaviour; their results follow from the
//   arithmetic as written.
// - Nothing here prints, throws or reads global state.
//
// These functions are the readable definition of the test. The driver runs
// an optimised equivalent (fast_pvalue.h) that gives bit-identical results.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "random/binomial_sampler.h"
#include "table/sample.h"

namespace tp {

inline constexpr double null_frequency_cap = 0.01;
inline constexpr double band_margin = 0.5;

// Informative: depth not 0. A not-a-number depth counts as informative.
inline bool is_informative(const Sample& s) noexcept { return s.depth != 0.0; }

// Trials for a depth: truncation toward zero, saturating at the int32 range;
// not a number gives 0 trials.
std::int32_t trials_from_depth(double depth) noexcept;

// Sum of alt over sum of depth, in list order from 0, replaced by the cap
// when larger; a not-a-number quotient stays not a number.
double capped_pooled_frequency(std::span<const Sample> samples) noexcept;

double calculate_LRT(std::span<const Sample> samples) noexcept;

// The p-value of `hits` hits in `simulations` simulations; every path that
// reports one goes through here, so that all round the same quotient.
inline double monte_carlo_pvalue(std::int64_t hits,
                                 std::int64_t simulations) noexcept {
  return static_cast<double>(hits + 1) / static_cast<double>(simulations + 1);
}

struct BinomialAltGenerator {
  std::int32_t depth;
  double frequency;
  BinomialSampler sampler;

  BinomialAltGenerator(std::int32_t trials, double probability) noexcept
      : depth(trials), frequency(probability), sampler(trials, probability) {}

  std::int32_t generate(Engine& engine) const noexcept {
    return sampler.draw(engine);
  }
};

struct BinomialTrajectoryGenerator {
  std::vector<Sample> trajectory;
  std::vector<Sample> observed;
  std::vector<Sample> simulated;
  double null_frequency;
  std::vector<std::int32_t> informative_indices;
  std::vector<BinomialAltGenerator> alt_generators;

  explicit BinomialTrajectoryGenerator(std::span<const Sample> input);

  // One simulation under the null model; allocates nothing.
  std::span<const Sample> generate(Engine& engine) noexcept;
};

double calculate_pvalue(Engine& engine, std::span<const Sample> trajectory,
                        std::int32_t max_simulations, std::int32_t max_hits);

}  // namespace tp
