// The null model solved exactly, for tiny trajectories: the probability q
// that a simulated statistic reaches the observed one, summed over every
// outcome from exact binomial probabilities, and the mean and variance of
// the early-stopping p-value for that q. The oracle of the tests that hold
// the Monte Carlo p-values, of either stream mode, to the model.
#pragma once

#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "stats/trajectory_test.h"

namespace tp::test {

using tp::Sample;

inline double log_binomial_pmf(double k, double n, double p) {
  return std::lgamma(n + 1) - std::lgamma(k + 1) - std::lgamma(n - k + 1) +
         k * std::log(p) + (n - k) * std::log1p(-p);
}

inline double hit_probability(const std::vector<Sample>& t) {
  const tp::BinomialTrajectoryGenerator g(t);
  const double observed = tp::calculate_LRT(g.observed);
  const double p = g.null_frequency;
  std::vector<Sample> outcome = g.observed;
  double total = 0;
  // Odometer over every combination of counts.
  std::vector<int> x(outcome.size(), 0);
  for (;;) {
    double log_prob = 0;
    for (std::size_t j = 0; j < x.size(); ++j) {
      outcome[j].alt = x[j];
      log_prob += log_binomial_pmf(x[j], outcome[j].depth, p);
    }
    if (tp::calculate_LRT(outcome) >= observed) total += std::exp(log_prob);
    std::size_t j = 0;
    while (j < x.size() && ++x[j] > static_cast<int>(outcome[j].depth))
      x[j++] = 0;
    if (j == x.size()) break;
  }
  return total;
}

// E[(hits + 1) / (simulations + 1)] and its variance for hit probability q.
inline std::pair<double, double> estimate_moments(double q, int max_simulations,
                                                  int max_hits) {
  double mean = 0, square = 0;
  const double lq = std::log(q), l1q = std::log1p(-q);
  for (int k = max_hits + 1; k <= max_simulations; ++k) {
    // P(the 101st hit comes at simulation k): a negative binomial.
    const double lp = std::lgamma(k) - std::lgamma(max_hits + 1.0) -
                      std::lgamma(k - max_hits) + (max_hits + 1) * lq +
                      (k - max_hits - 1) * l1q;
    const double v = (max_hits + 2.0) / (k + 1);
    mean += std::exp(lp) * v;
    square += std::exp(lp) * v * v;
  }
  for (int h = 0; h <= max_hits; ++h) {
    const double lp = log_binomial_pmf(h, max_simulations, q);
    const double v = (h + 1.0) / (max_simulations + 1);
    mean += std::exp(lp) * v;
    square += std::exp(lp) * v * v;
  }
  return {mean, square - mean * mean};
}

}  // namespace tp::test
