#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "stats/trajectory_test.h"

namespace {

using tp::calculate_LRT;
using tp::Sample;

struct Case {
  const char* what;
  std::vector<Sample> samples;
  double expected;
  double tolerance;
};

TEST(Statistic, WorkedExamples) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"empty list", {}, 0.0, 0.0},
      {"no alt at all", {{0, 100}, {0, 250}}, 0.0, 0.0},
      {"capped pooled frequency, above the band",
       {{5, 100}},
       std::log(5.0) * 5 + std::log(0.95 / 0.99) * 95,
       1e-12},
      {"capped example is about 4.1291", {{5, 100}}, 4.1291, 5e-5},
      {"inside the band", {{1, 100}}, 0.0, 0.0},
      {"one below (f = 0) and one above",
       {{0, 500}, {10, 500}},
       std::log(1 / 0.99) * 500 + std::log(2.0) * 10 +
           std::log(0.98 / 0.99) * 490,
       1e-12},
      {"below-and-above example is about 6.9820",
       {{0, 500}, {10, 500}},
       6.9820,
       5e-5},
      {"f = 1 adds only its first term",
       {{3, 3}, {0, 1000}},
       std::log(1 / (3.0 / 1003)) * 3 + std::log(1 / (1 - 3.0 / 1003)) * 1000,
       1e-9},
      {"negative pooled frequency", {{-3, 100}, {1, 100}}, 0.0, 0.0},
      {"not-a-number alt leaves every sample inside",
       {{nan, 100}, {5, 100}},
       0.0,
       0.0},
      {"infinite depth gives p0 = 0", {{5, inf}, {5, 100}}, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    const double got = calculate_LRT(c.samples);
    if (c.tolerance == 0.0)
      EXPECT_EQ(got, c.expected) << c.what;
    else
      EXPECT_NEAR(got, c.expected, c.tolerance) << c.what;
  }
}

// The band's ends belong to the band. Sample A fixes p0 at the cap on its
// own and with B added, so B changes the statistic only when it is outside.
TEST(Statistic, BandEndsAreInside) {
  const Sample a{50, 1000};
  const double base = calculate_LRT(std::vector<Sample>{a});
  ASSERT_GT(base, 0.0);
  const double mu = 100 * 0.01;
  const double sigma = std::sqrt((1 - 0.01) * mu);
  const double lower = mu - sigma;  // below floor(mu) - 0.5 here
  const double cap = mu + sigma;    // above ceil(mu) + 0.5 here
  ASSERT_LT(lower, std::floor(mu) - 0.5);
  ASSERT_GT(cap, std::ceil(mu) + 0.5);
  struct BandCase {
    double x;
    bool outside;
  };
  const BandCase cases[] = {
      {lower, false},
      {std::nextafter(lower, 0.0), true},
      {cap, false},
      {std::nextafter(cap, 2.0), true},
  };
  for (const BandCase& c : cases) {
    const double got = calculate_LRT(std::vector<Sample>{a, {c.x, 100}});
    if (c.outside)
      EXPECT_GT(got, base) << c.x;
    else
      EXPECT_EQ(got, base) << c.x;
  }
}

TEST(Statistic, CapNeverExceedsTheDepth) {
  // mu + sigma is above n = 1 here, so the cap is the depth itself: x = 1
  // is inside, and the sample adds nothing.
  EXPECT_EQ(calculate_LRT(std::vector<Sample>{{1, 1}, {200, 20000}}),
            calculate_LRT(std::vector<Sample>{{200, 20000}}));
}

TEST(Statistic, WeightsAreDepthTimesFrequency) {
  // n * (x / n) and n * (1 - x / n) differ from x and n - x in the last bit
  // for these values, so a sum weighted by counts would not reproduce.
  const double x = 16, n = 49;
  ASSERT_NE(n * (x / n), x);
  ASSERT_NE(n * (1 - x / n), n - x);
  const std::vector<Sample> samples{{x, n}, {0, 4000}};
  const double pooled = (0.0 + x + 0) / (0.0 + n + 4000);
  ASSERT_LT(pooled, tp::null_frequency_cap);
  const double q0 = 1 - pooled;
  const double f = x / n;
  double expected = 0;
  expected += std::log(f / pooled) * (n * f);
  expected += std::log((1 - f) / q0) * (n * (1 - f));
  expected += std::log(1 / q0) * (4000 * 1.0);
  const double got = calculate_LRT(samples);
  EXPECT_EQ(std::memcmp(&got, &expected, sizeof got), 0)
      << got << " " << expected;
}

}  // namespace
