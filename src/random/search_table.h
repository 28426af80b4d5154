// A branch-free form of BinomialSampler::search for one sampler.
//
// Every step of the search subtracts a fixed probability from u, and
// rounding is monotone, so the unit values for which the search has ended
// by step k form an interval [0, t_k) with t_k non-decreasing in k. With
// those thresholds found exactly once, a draw's result is values[c] where c
// is the number of thresholds at or below the unit value: the same result
// as the search, bit for bit. A unit value at or past the last threshold
// (c == size) must fall back to the search itself.
#pragma once

#include <cstddef>
#include <cstdint>

#include "random/binomial_sampler.h"

namespace tp {

inline constexpr std::size_t search_table_capacity = 64;

// Fills thresholds[0..n) and values[0..n) and returns n >= 1, stopping when
// the remaining probability is negligible, when no unit value can pass the
// next threshold, or at `capacity` (at most search_table_capacity).
// Requires sampler.uses_engine().
std::size_t build_search_table(const BinomialSampler& sampler,
                               double* thresholds, std::int32_t* values,
                               std::size_t capacity) noexcept;

}  // namespace tp
