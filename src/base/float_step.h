// One step to the neighbouring double, as std::nextafter takes it, without
// its library call: the search tables' thresholds are located by stepping
// ulp by ulp, which made the call a visible part of a record's set-up.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace tp {

// std::nextafter(v, 0.0) for v > 0 (finite or not).
inline double step_down(double v) noexcept {
  if (v > 0.0)
    return std::bit_cast<double>(std::bit_cast<std::uint64_t>(v) - 1);
  return std::nextafter(v, 0.0);
}

// std::nextafter(v, +infinity). For 0 <= v < infinity with the sign bit
// clear, the next double up is the next bit pattern.
inline double step_up(double v) noexcept {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const auto bits = std::bit_cast<std::uint64_t>(v);
  if (bits < std::bit_cast<std::uint64_t>(inf))
    return std::bit_cast<double>(bits + 1);
  return std::nextafter(v, inf);
}

}  // namespace tp
