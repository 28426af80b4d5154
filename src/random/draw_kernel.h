// The draws of one simulation at once: the inner loop of the optimised
// simulation, vectorised across the samplers of a record. Compiled twice
// (baseline x86-64 and AVX2) with the choice made at run time; both do the
// same whole-number comparisons and arithmetic, so they agree exactly.
//
// A unit value is fl(w2 * 2^32 + w1) * 2^-64, a monotone function of the
// 64-bit number W = w2 * 2^32 + w1, which is how the two words lie in
// memory. So "threshold t at or below the unit value" is "W >= W_t" for a
// whole number W_t found once per threshold (threshold_word), and a draw
// needs no floating point at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "random/binomial_sampler.h"

namespace tp {

inline constexpr std::size_t draw_lanes = 4;

// The compiled variants of the kernels: `best` is the one this processor
// runs fastest and what the program uses; the others exist so that tests
// and benchmarks can run each variant on any machine that supports it.
enum class KernelVariant { best, baseline, avx2 };

bool kernel_supported(KernelVariant variant) noexcept;

// A draw's result is the value its search tries at position c, where c is
// the number of its table's thresholds at or below its unit value. For a
// probability of at most 1/2 the search tries the mode m, then m - 1,
// m + 1, m - 2, ... until it reaches 0, then every value upward: position
// c holds m + c/2 (c even) or m - (c + 1)/2 (c odd) below 2m, and c itself
// from 2m on.
inline std::int64_t value_at_position(std::int64_t c, std::int64_t mode) {
  if (c >= 2 * mode) return c;
  return (c & 1) ? mode - (c + 1) / 2 : mode + c / 2;
}

// The smallest W whose unit value is at or above t, or 2^64 (returned as
// 0 with `never` set) when no W reaches it.
std::uint64_t threshold_word(double t, bool& never) noexcept;

// Thresholds as the kernel compares them: (W_t - 1) with its top bit
// flipped, so that a signed comparison W' > key means W >= W_t. A threshold
// every W passes is counted in `base` instead; one no W passes is padding.
inline constexpr std::int64_t never_key = INT64_MAX;

struct DrawPlan {
  std::size_t groups;         // of draw_lanes samplers, the last padded
  const std::size_t* rounds;  // per group: keys compared per lane
  const std::int64_t* keys;   // per group, [k * draw_lanes + lane]
  const std::int64_t* modes;  // per sampler, padded with 0
  const std::int64_t* sizes;  // per sampler: table size; padded with -1
  const std::int64_t* bases;  // per sampler
  // Per group: every mode is 0, so each value is its position.
  const std::uint8_t* counted_values;
};

// For `simulations` simulations of 2 * samplers words each, writes each
// draw's result to out[s * stride + d] and the sum of a simulation's draws
// to totals[s]. A draw past its table is written as -1 (and summed as -1);
// the return value tells whether there was any: the caller completes those
// with the search itself. Reads up to 2 * draw_lanes words past the last
// simulation's words (they must be readable; they are not used).
bool draw_simulations(const DrawPlan& plan, const std::uint32_t* words,
                      std::size_t samplers, std::size_t simulations,
                      std::int32_t* out, std::size_t stride,
                      std::int64_t* totals) noexcept;

// The baseline variant, whatever the processor: for tests.
bool draw_simulations_baseline(const DrawPlan& plan, const std::uint32_t* words,
                               std::size_t samplers, std::size_t simulations,
                               std::int32_t* out, std::size_t stride,
                               std::int64_t* totals) noexcept;

// Bit j of masks[j / 64] tells whether count x[j] lies outside its band,
// that is lower[j] > x[j] or x[j] > upper[j] (whole-number bounds), for j
// below `lanes`, a multiple of 8; masks needs lanes / 64 words, rounded up.
void outside_masks(const std::int32_t* x, const std::int32_t* lower,
                   const std::int32_t* upper, std::size_t lanes,
                   std::uint64_t* masks,
                   KernelVariant variant = KernelVariant::best) noexcept;

// The kernel's tables for the drawing samplers of one record. Built once
// per record, then only read: any number of threads may draw from one
// DrawTables at once.
class DrawTables {
 public:
  // Rebuilds the tables for these samplers, each of which must use the
  // engine; storage is reused, so a steady run allocates nothing.
  void build(std::span<const BinomialSampler> samplers);

  std::size_t samplers() const noexcept { return samplers_.size(); }

  // Slots a simulation's draws occupy: samplers() rounded up to whole
  // groups of draw_lanes. The slots past samplers() are written as 0.
  std::size_t lanes() const noexcept { return plan_.groups * draw_lanes; }

  // The values a draw of sampler d takes without the fallback search lie
  // in [lowest(d), highest(d)]; the search may return any other value.
  std::int32_t lowest(std::size_t d) const noexcept { return lowest_[d]; }
  std::int32_t highest(std::size_t d) const noexcept { return highest_[d]; }

  // Draws `simulations` simulations of 2 * samplers() words each, in order:
  // sampler d's draw of simulation s goes to out[s * stride + d] (lanes()
  // slots written per simulation) and the sum of a simulation's draws to
  // totals[s]. The results are exactly BinomialSampler::search's on the
  // unit value of each draw's two words. Reads up to 2 * draw_lanes words
  // past the last simulation's words (they must be readable; they are not
  // used).
  // `variant` must be supported (kernel_supported).
  void draw(const std::uint32_t* words, std::size_t simulations,
            std::int32_t* out, std::size_t stride, std::int64_t* totals,
            KernelVariant variant = KernelVariant::best) const noexcept;

 private:
  std::vector<BinomialSampler> samplers_;
  std::vector<double> thresholds_;    // [d * search_table_capacity + k]
  std::vector<std::int32_t> values_;  // [d * search_table_capacity + k]
  std::vector<std::int32_t> lowest_;
  std::vector<std::int32_t> highest_;
  // Whether sampler d's table values follow value_at_position; the draws
  // of a sampler whose values do not are all made by its search.
  std::vector<std::uint8_t> regular_;
  bool all_regular_ = true;
  std::vector<std::int64_t> keys_;
  std::vector<std::size_t> rounds_;
  std::vector<std::int64_t> modes_;
  std::vector<std::int64_t> sizes_;
  std::vector<std::int64_t> bases_;
  std::vector<std::uint8_t> counted_values_;
  DrawPlan plan_{};
};

}  // namespace tp
