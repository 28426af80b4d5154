#include "stats/total_bound.h"

#include <algorithm>
#include <cmath>

#include "stats/trajectory_test.h"

namespace tp {

namespace {

// c(x) = x ln(x / n) + (n - x) ln(1 - x / n), with 0 ln 0 = 0.
double entropy_part(double x, double n) noexcept {
  double c = 0.0;
  if (x > 0.0) c += x * std::log(x / n);
  if (x < n) c += (n - x) * std::log1p(-x / n);
  return c;
}

}  // namespace

double frequency_part(std::int64_t total, double depth_sum) noexcept {
  const double t = static_cast<double>(total);
  double p0 = t / depth_sum;
  if (p0 > null_frequency_cap) p0 = null_frequency_cap;
  const double q0 = 1.0 - p0;
  return -(t * std::log(p0)) - (depth_sum - t) * std::log(q0);
}

void TotalBound::build(std::span<const double> depths,
                       std::span<const std::int32_t> low,
                       std::span<const std::int32_t> high, double depth_sum) {
  depth_sum_ = depth_sum;
  steps_.clear();
  base_ = 0.0;
  lowest_ = 0;
  highest_ = 0;
  double high_sum = 0.0;
  for (std::size_t j = 0; j < depths.size(); ++j) {
    const double n = depths[j];
    const double l = low[j];
    const double h = high[j];
    lowest_ += low[j];
    highest_ += high[j];
    high_sum += h;
    const double at_low = entropy_part(l, n);
    base_ += at_low;
    if (high[j] > low[j]) {
      // `before` holds the step's whole rise until the steps are ordered.
      const double rise = entropy_part(h, n) - at_low;
      steps_.push_back({std::int64_t{high[j]} - low[j], rise, rise / (h - l)});
    }
  }
  std::sort(steps_.begin(), steps_.end(),
            [](const Step& a, const Step& b) { return a.slope > b.slope; });
  std::int64_t end = 0;
  double before = 0.0;
  for (Step& s : steps_) {
    const double rise = s.before;
    end += s.end;
    s.end = end;
    s.before = before;
    before += rise;
  }
  margin_ = gate_rounding_bound(depths.size(), depth_sum, high_sum);
}

// The statistic S of counts x_j in the boxes summing to T >= 1, and at(T),
// both computed, against exact sums, for the same p0 and q0 (the
// statistic's: T / D capped at 0.01, over the depth sum D in sample order,
// so that p0 >= 1 / D and q0 >= 0.99), as the split statistic's margin is
// derived (record_plan.cpp, split_rounding_bound). With u = 2^-53, k
// samples, H = sum of h_j >= T and the logarithms within one ulp: every
// logarithm of a first term (ln(f / p0), ln(x / n)) is at most
// A = 1 + ln D in size; a second term's weight times its logarithm is at
// most 0.38 n, and c_j is at most n_j in size.
// - The statistic: a first term is within x u (4 A + 3) of x ln(x / (n p0))
//   (the quotients, the weight, the logarithm, the product), a second
//   within u (x (A + 2) + 3.6 n) (1 - f's error, relative u f / (1 - f),
//   costs its weight x u and its logarithm x u A); the 2k terms are summed
//   in order, at most 2.01 k u (A H + 0.38 D) more. The terms inside the
//   bands it leaves out add at least -n u each (p0 + q0 is 1 within u).
// - The frequency part: T A u for ln p0, as much for its product, the
//   depth sum's own rounding ((k - 1) u D times |ln q0| <= 0.0101) and the
//   rest, at most u (4 A H + 0.0101 (k + 3) D).
// - The counts part: each entropy_part(x, n) is within u (x (2 A + 2) +
//   3 n); base_ sums k of them, at most k u D more; a chord's rise takes
//   two, its slope rounds once, and slopes that rounding puts out of order
//   cost at most their rises' errors again, so the chords are within
//   u ((12 A + 12) H + 21 D); `before` adds k u D, the last step and at()'s
//   three additions 2 u (2 D + A H) and 4 u D.
// Together at most u ((2.01 k + 25) A H + 19 H + (2.78 k + 35) D); twice
// that, for the terms of second order in u and to spare.
double gate_rounding_bound(std::size_t samples, double depth_sum,
                           double high_sum) noexcept {
  const double k = static_cast<double>(samples);
  const double a = 1.0 + std::log(std::max(depth_sum, 1.0));
  return 0x1p-52 *
         ((2.1 * k + 45.0) * a * high_sum + (2.8 * k + 36.0) * depth_sum);
}

double TotalBound::counts_part(std::int64_t total) const noexcept {
  const std::int64_t budget = std::min(total, highest_) - lowest_;
  if (budget <= 0 || steps_.empty()) return base_;
  // The first step not taken whole, or the last one.
  const auto s = std::lower_bound(
      steps_.begin(), steps_.end(), budget,
      [](const Step& step, std::int64_t b) { return step.end < b; });
  const std::int64_t start = s == steps_.begin() ? 0 : (s - 1)->end;
  return base_ + s->before + s->slope * static_cast<double>(budget - start);
}

void RecordGate::build(const RecordPlan& plan) {
  const std::size_t informative = plan.observed.size();
  const DrawTables& draws = plan.draws;
  depths_.resize(informative);
  low_.resize(informative);
  high_.resize(informative);
  lowest_.resize(draws.samplers());
  highest_.resize(draws.samplers());
  for (std::size_t d = 0; d < draws.samplers(); ++d) {
    lowest_[d] = draws.lowest(d);
    highest_[d] = draws.highest(d);
  }
  // The cuts' boxes, then the ranges'; samples that never draw count 0.
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t j = 0; j < informative; ++j) {
      depths_[j] = plan.observed[j].depth;
      const std::size_t d = plan.slot[j];
      if (d >= draws.samplers()) {
        low_[j] = high_[j] = 0;
      } else if (pass == 0) {
        low_[j] = draws.cut_lowest(d);
        high_[j] = draws.cut_highest(d);
      } else {
        low_[j] = lowest_[d];
        high_[j] = highest_[d];
      }
    }
    (pass == 0 ? cuts_ : ranges_).build(depths_, low_, high_, plan.depth_sum);
  }

  const double observed = plan.observed_statistic;
  first_total_ = ranges_.lowest();
  decided_.assign(
      static_cast<std::size_t>(ranges_.highest() - first_total_ + 1), 0);
  cuts_decide_ = true;
  any_total_ = false;
  for (std::int64_t t = ranges_.lowest(); t <= ranges_.highest(); ++t) {
    const double frequency = t == 0 ? 0.0 : frequency_part(t, plan.depth_sum);
    std::uint8_t decided = 0;
    if (ranges_.at(t, frequency) < observed) decided = ranges | cuts;
    if (t >= cuts_.lowest() && t <= cuts_.highest()) {
      if (cuts_.at(t, frequency) < observed)
        decided |= cuts;
      else
        cuts_decide_ = false;
    }
    decided_[static_cast<std::size_t>(t - first_total_)] = decided;
    any_total_ = any_total_ || decided != 0;
  }
}

}  // namespace tp
