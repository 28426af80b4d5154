// The per-sample pieces of the likelihood-ratio statistic, shared by the
// readable calculate_LRT and the optimised simulation so that both evaluate
// the same expressions in the same order.
#pragma once

#include <cmath>

#include "stats/trajectory_test.h"

namespace tp::lrt {

// The tolerance band around the expected count of a sample of depth n under
// p0 (q0 = 1 - p0): a count x is outside when lower > x or x > cap.
// Comparisons with not-a-number are false, so a not-a-number bound leaves
// the sample inside.
struct Band {
  double lower;
  double cap;

  bool outside(double x) const noexcept { return lower > x || x > cap; }
};

inline Band band(double n, double p0, double q0) noexcept {
  const double mu = n * p0;
  const double sigma = std::sqrt(q0 * mu);
  double lower = std::floor(mu) - band_margin;
  if (mu - sigma < lower) lower = mu - sigma;
  if (lower < 0.0) lower = 0.0;
  double upper = std::ceil(mu) + band_margin;
  if (mu + sigma > upper) upper = mu + sigma;
  double cap = upper;
  if (n < cap) cap = n;
  return {lower, cap};
}

// The two terms a sample outside the band adds, in this order; a term that
// does not apply is -0.0, which leaves any sum unchanged bit for bit.
struct Terms {
  double first;
  double second;
};

inline Terms outside_terms(double x, double n, double p0, double q0) noexcept {
  const double f = x / n;
  Terms t{-0.0, -0.0};
  if (f > 0.0) t.first = std::log(f / p0) * (n * f);
  if (f < 1.0) t.second = std::log((1.0 - f) / q0) * (n * (1.0 - f));
  return t;
}

// A sample's two terms split at the null frequency: with w1 = n f and
// w2 = n (1 - f), computed as outside_terms computes them, first + second
// is c - w1 ln p0 - w2 ln q0 up to rounding, and none of c, w1, w2
// depends on p0. A part that does not apply (f = 0, f = 1) is 0.
struct Split {
  double c;
  double w1;
  double w2;
};

inline Split split_terms(double x, double n) noexcept {
  const double f = x / n;
  Split s{0.0, 0.0, 0.0};
  if (f > 0.0) {
    s.w1 = n * f;
    s.c = std::log(f) * s.w1;
  }
  if (f < 1.0) {
    s.w2 = n * (1.0 - f);
    s.c += std::log(1.0 - f) * s.w2;
  }
  return s;
}

}  // namespace tp::lrt
