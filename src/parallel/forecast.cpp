/*
 * Both forecasts stretch one padded hit rate over the simulations still to come, one to bet on a
 * full run, the other to estimate the way to a stop.
 */
#include "parallel/forecast.h"

#include <algorithm>
#include <cmath>

namespace tp {

namespace {

double cautious_rate(std::int32_t hits, std::int64_t simulations) noexcept {
  // The added hit keeps the rate above zero, so simulations_to_stop can divide by it even with no
  // hits.
  return static_cast<double>(hits + 1) /
         static_cast<double>(std::max<std::int64_t>(simulations, 1));
}

}  // namespace

bool probably_full(std::int32_t hits, std::int64_t simulations,
                   std::int64_t limit, std::int32_t max_hits,
                   std::int64_t needed) noexcept {
  if (simulations < needed || simulations <= 0 || simulations >= limit)
    return false;
  const double expected = cautious_rate(hits, simulations) *
                          static_cast<double>(limit - simulations);
  // With 0 hits in 256 of 10000, expected is 9744 / 256, about 38.1, and the sum about 56.6: the
  // bet is made from max_hits 56 on.
  return static_cast<double>(hits) + expected + 3.0 * std::sqrt(expected) <
         static_cast<double>(max_hits) + 1.0;
}

double simulations_to_stop(std::int32_t hits, std::int64_t simulations,
                           std::int64_t limit, std::int32_t max_hits) noexcept {
  const double to_stop = static_cast<double>(max_hits + 1 - hits) /
                         cautious_rate(hits, simulations);
  return std::min(to_stop, static_cast<double>(limit - simulations));
}

}  // namespace tp
