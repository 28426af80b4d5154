// The draws of a block of simulations at once: the inner loop of the
// optimised simulation. Vectorised across simulations, and compiled twice
// (baseline x86-64 and AVX2) with the choice made at run time; both do the
// same exact comparisons and whole-number arithmetic, so they agree.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tp {

inline constexpr std::size_t draw_block_lanes = 8;

// A draw's result is the value its search tries at position c, where c is
// the number of its table's thresholds at or below its unit value. For a
// probability of at most 1/2 the search tries the mode m, then m - 1,
// m + 1, m - 2, ... until it reaches 0, then every value upward: position c
// holds m + c/2 (c even) or m - (c + 1)/2 (c odd) below 2m, and c itself
// from 2m on.
inline std::int64_t value_at_position(std::int64_t c, std::int64_t mode) {
  if (c >= 2 * mode) return c;
  return (c & 1) ? mode - (c + 1) / 2 : mode + c / 2;
}

struct DrawBlock {
  std::size_t samplers;        // samplers that draw, in draw order
  std::size_t rounds;          // thresholds compared per draw
  const double* thresholds;    // [d * rounds + k], padded past each table
                               // with a value no unit value reaches
  const std::int64_t* modes;   // per sampler
  const std::int64_t* sizes;   // per sampler: thresholds in its table
  const std::size_t* rows;     // per sampler: its row in counts
  const std::uint32_t* words;  // 2 * samplers words per simulation
  std::size_t simulations;     // a multiple of draw_block_lanes
  double* units;               // out: [d * simulations + s]
  std::int32_t* counts;        // out: [rows[d] * simulations + s]
  std::int64_t* totals;        // in and out: per simulation, += its draws
};

// Writes each draw's unit value and result; a draw past its table (c equal
// to its size) is written as -1 and added to the total as -1, and the
// return value tells whether there was any: the caller completes those
// with the search itself.
bool draw_block(const DrawBlock& block) noexcept;

// The baseline variant, whatever the processor: for tests.
bool draw_block_baseline(const DrawBlock& block) noexcept;

}  // namespace tp
