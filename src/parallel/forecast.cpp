#include "parallel/forecast.h"

#include <cmath>

namespace tp {

bool probably_full(std::int32_t hits, std::int64_t simulations,
                   std::int64_t limit, std::int32_t max_hits,
                   std::int64_t needed) noexcept {
  if (simulations < needed || simulations <= 0 || simulations >= limit)
    return false;
  const double rate =
      static_cast<double>(hits + 1) / static_cast<double>(simulations);
  const double expected = rate * static_cast<double>(limit - simulations);
  return static_cast<double>(hits) + expected + 3.0 * std::sqrt(expected) <
         static_cast<double>(max_hits) + 1.0;
}

}  // namespace tp
