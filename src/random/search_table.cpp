#include "search_table.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/float_step.h"

namespace tp {

namespace {

// u after the first `count` subtractions, exactly as the search forms it.
double remaining(double unit, double mode_probability, const double* steps,
                 std::size_t count) noexcept {
  double u = unit - mode_probability;
  for (std::size_t i = 0; i < count; ++i) u = u - steps[i];
  return u;
}

// The smallest double v with remaining(v) >= 0, starting from an estimate
// that is within a few ulps of it. Returns +infinity when it cannot be
// located within the step budget; the table then ends before it.
double exact_threshold(double estimate, double mode_probability,
                       const double* steps, std::size_t count) noexcept {
  constexpr int budget = 256;
  double v = std::max(estimate, 0.0);
  if (remaining(v, mode_probability, steps, count) >= 0) {
    for (int i = 0; i < budget; ++i) {
      if (v == 0.0) return v;
      const double below = step_down(v);
      if (!(remaining(below, mode_probability, steps, count) >= 0)) return v;
      v = below;
    }
  } else {
    for (int i = 0; i < budget; ++i) {
      v = v < 2.0 ? step_up(v) : std::nextafter(v, 2.0);
      if (remaining(v, mode_probability, steps, count) >= 0) return v;
    }
  }
  return INFINITY;
}

}  // namespace

std::size_t build_search_table(const BinomialSampler& sampler,
                               double* thresholds, std::int32_t* values,
                               std::size_t capacity) noexcept {
  // Past this cumulative probability a fallback to the search is rare
  // enough not to matter (a few draws in ten thousand), while each further
  // threshold costs every draw a comparison.
  constexpr double enough = 1.0 - 0x1p-12;
  capacity = std::min(capacity, search_table_capacity);
  const BinomialParameters& p = sampler.parameters();
  std::array<double, search_table_capacity> steps;
  thresholds[0] = p.mode_probability;  // u = v - mode_probability < 0
  values[0] = p.mode;
  std::size_t size = 1;
  double estimate = p.mode_probability;
  if (!(estimate < enough) || capacity == 1) return size;
  sampler.walk([&](double probability, std::int32_t value) {
    steps[size - 1] = probability;
    estimate = estimate + probability;
    const double t =
        exact_threshold(estimate, p.mode_probability, steps.data(), size);
    if (t == INFINITY) return true;
    thresholds[size] = std::max(thresholds[size - 1], t);
    values[size] = value;
    ++size;
    return size == capacity || !(estimate < enough) ||
           thresholds[size - 1] > 1.0;
  });
  return size;
}

}  // namespace tp
