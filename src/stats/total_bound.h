// Exact non-hit decisions: upper bounds on the statistic of every
// simulation whose counts lie in given boxes, per simulated total, and what
// they decide for one record.
//
// A sample outside its band adds
//   g(x) = x ln(x / (n p0)) + (n - x) ln((n - x) / (n q0)) >= 0,
// one inside adds 0, and g >= 0 there too; so a simulation's statistic is
// at most the sum of g over all its samples. Split
//   g(x) = c(x) - x ln p0 - (n - x) ln q0,
//   c(x) = x ln(x / n) + (n - x) ln(1 - x / n),
// where c is convex and does not depend on p0. The counts of a simulation
// sum to its total T, which fixes p0 (T / D, capped; D the depth sum), so
//   statistic <= sum_j c_j(x_j) - T ln p0 - (D - T) ln q0.
// With each count in a box [l_j, h_j], a convex c_j lies below its chord
// there, and the sum of the c_j is at most their sum at the lower ends
// plus the chords' slopes taken greedily, steepest first, until the
// budget T - sum l_j is spent (a fractional knapsack). That part is a
// concave, piecewise linear function of T, built once per set of boxes; a
// total then costs a search and, below the cap, two logarithms.
//
// Rounding: the statistic and the bound are both sums of a few terms per
// sample, each computed to within a few units in the last place of its
// weight times its logarithm. The bound adds that error explicitly, from
// the box ends and the depths (margin(), gate_rounding_bound), not as a
// fixed slack, so that it stays a bound at every depth: a computed
// statistic never exceeds at(T). A total of 0 has p0 = 0 and the
// statistic 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "stats/record_plan.h"

namespace tp {

// -T ln p0 - (D - T) ln q0 for the null frequency p0 (and q0 = 1 - p0) that
// a simulated total T >= 1 gives over the depth sum D, as the statistic
// computes it.
double frequency_part(std::int64_t total, double depth_sum) noexcept;

// A bound on the rounding between a computed statistic of k = `samples`
// samples of depths summing to `depth_sum`, with counts in boxes whose
// upper ends sum to `high_sum`, and the bound at() computes for its total
// (derived in total_bound.cpp, as split_rounding_bound in record_plan.h).
double gate_rounding_bound(std::size_t samples, double depth_sum,
                           double high_sum) noexcept;

class TotalBound {
 public:
  // Samples of depths n_j (informative samples, in order, each finite and
  // at least its box's upper end) with whole counts in [low_j, high_j],
  // 0 <= low_j <= high_j; depth_sum is the sum of the depths, in order.
  void build(std::span<const double> depths, std::span<const std::int32_t> low,
             std::span<const std::int32_t> high, double depth_sum);

  // The totals the boxes allow.
  std::int64_t lowest() const noexcept { return lowest_; }
  std::int64_t highest() const noexcept { return highest_; }

  // For lowest() <= total <= highest(): no computed statistic of samples
  // with counts in their boxes that sum to `total` exceeds it.
  double at(std::int64_t total) const noexcept {
    if (total == 0) return 0.0;
    return counts_part(total) + frequency_part(total, depth_sum_) + margin_;
  }
  // at() given frequency_part(total, depth sum).
  double at(std::int64_t total, double frequency) const noexcept {
    if (total == 0) return 0.0;
    return counts_part(total) + frequency + margin_;
  }

  // The greedy bound on the sum of c_j for counts summing to `total`.
  double counts_part(std::int64_t total) const noexcept;

  // The rounding allowance included in at().
  double margin() const noexcept { return margin_; }

 private:
  struct Step {
    std::int64_t end;  // budget spent once this step is taken whole
    double before;     // the sum the steps before it add
    double slope;
  };
  std::vector<Step> steps_;  // steepest first
  double base_ = 0.0;        // sum of c_j at the lower ends
  std::int64_t lowest_ = 0;
  std::int64_t highest_ = 0;
  double depth_sum_ = 0.0;
  double margin_ = 0.0;
};

// What the bounds decide for one record's simulations. Built once per
// record (the term cache builds it when first asked), then only read.
class RecordGate {
 public:
  // Requires plan.gate.
  void build(const RecordPlan& plan);

  // No simulation whose words all lie below their samplers' cut words
  // (DrawTables::cut_word) is a hit: only the others need drawing.
  bool cuts_decide() const noexcept { return cuts_decide_; }

  // Per simulated total: whether no simulation of this total is a hit
  // whose draws all lie in their tables' ranges (DrawTables::lowest,
  // highest: bit ranges), or whose words all lie below their cuts (bit
  // cuts, also set where ranges is).
  static constexpr std::uint8_t ranges = 1;
  static constexpr std::uint8_t cuts = 2;
  std::uint8_t total_decides(std::int64_t total) const noexcept {
    const auto i = static_cast<std::uint64_t>(total - first_total_);
    return i < decided_.size() ? decided_[static_cast<std::size_t>(i)] : 0;
  }
  bool any_total_decides() const noexcept { return any_total_; }

  // The ranges' boxes, per drawing sampler, for the check that goes with
  // total_decides().
  const std::int32_t* range_lowest() const noexcept { return lowest_.data(); }
  const std::int32_t* range_highest() const noexcept { return highest_.data(); }

 private:
  TotalBound cuts_;
  TotalBound ranges_;
  bool cuts_decide_ = false;
  bool any_total_ = false;
  std::int64_t first_total_ = 0;
  std::vector<std::uint8_t> decided_;  // per total from first_total_
  std::vector<std::int32_t> lowest_;   // per drawing sampler
  std::vector<std::int32_t> highest_;
  // Scratch for building: per informative sample.
  std::vector<double> depths_;
  std::vector<std::int32_t> low_;
  std::vector<std::int32_t> high_;
};

}  // namespace tp
