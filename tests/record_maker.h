// Test records drawn with their own generator, so that the cases do not
// depend on the engine under test: background noise, no alt at all,
// rising and transient mutations, high background, and mutations of them
// into values outside the model.
#pragma once

#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "stats/trajectory_test.h"

namespace tp::test {

// A name made of a prefix and a number. Appended, not "r" + to_string: GCC
// 12 misreads that as an overlapping copy (-Wrestrict).
inline std::string named(const char* prefix, long number) {
  std::string name = prefix;
  name += std::to_string(number);
  return name;
}

// Kinds: 0 background, 1 absent, 2 rising, 3 transient, 4 high background.
class RecordMaker {
 public:
  explicit RecordMaker(std::uint64_t seed) : rng_(seed) {}

  using Trajectory = std::vector<Sample>;

  Trajectory make(int kind, int points) {
    std::uniform_real_distribution<double> unit(0, 1);
    const double mean_depth =
        unit(rng_) < 0.05 ? 1000 + 4000 * unit(rng_) : 60 + 190 * unit(rng_);
    const double zero_share = 0.3 * unit(rng_);
    const double base = 0.0002 + 0.0038 * unit(rng_);
    const double high = 0.01 + 0.04 * unit(rng_);
    const int bump = static_cast<int>(unit(rng_) * points);
    Trajectory t;
    for (int i = 0; i < points; ++i) {
      double f = 0;
      switch (kind) {
        case 0:
          f = base;
          break;
        case 1:
          f = 0;
          break;
        case 2:
          f = 0.001 + 0.5 / (1 + std::exp(-(i - points / 2.0)));
          break;
        case 3:
          f = (i >= bump && i < bump + 3) ? 0.1 : 0.001;
          break;
        default:
          f = high;
          break;
      }
      std::gamma_distribution<double> spread(4, mean_depth / 4);
      const double depth =
          unit(rng_) < zero_share ? 0 : std::round(spread(rng_));
      std::binomial_distribution<int> alt(static_cast<int>(depth), f);
      t.push_back({static_cast<double>(alt(rng_)), depth});
    }
    return t;
  }

  // Replaces a few values by edge values, or by other counts.
  Trajectory mutate(Trajectory t) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    static const double edges[] = {0,    -0.0,  1,    0.5,      0.999,     -1,
                                   -250, 3e9,   1e38, -3e9,     nan,       inf,
                                   -inf, 1e-45, 99.7, 16777216, 2147483647};
    std::uniform_int_distribution<std::size_t> pick(0, std::size(edges) - 1);
    std::uniform_int_distribution<int> count(0, 3);
    if (t.empty()) return t;
    std::uniform_int_distribution<std::size_t> where(0, t.size() - 1);
    for (int m = count(rng_); m >= 0; --m) {
      Sample& s = t[where(rng_)];
      const int what = count(rng_);
      if (what == 0) s.alt = edges[pick(rng_)];
      if (what == 1) s.depth = edges[pick(rng_)];
      if (what == 2) s.alt = s.depth + 1 + count(rng_);  // alt above depth
      if (what == 3) s = {static_cast<double>(count(rng_) + 1), 0};
    }
    return t;
  }

 private:
  std::mt19937_64 rng_;
};

}  // namespace tp::test
