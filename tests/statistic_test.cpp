#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "stats/band_kernel.h"
#include "stats/lrt_terms.h"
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

bool same_bits(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

struct BandCase {
  std::string what;
  std::vector<double> depths;
  double p0;
};

// Depths and frequencies where a band's rounding or its edges decide: mu
// one ulp either side of a whole number and on it, p0 = 0, the capped p0,
// depths below the band's upper end (the cap is the depth), bounds at and
// one ulp past +-2^30, not-a-number and infinite depths.
std::vector<BandCase> band_cases() {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double two_30 = 1 << 30;
  std::vector<BandCase> out;
  for (const double n : {7.0, 100.0, 250.0, 4999.0, 2147483647.0}) {
    for (const double k : {1.0, 2.0, 3.0, 17.0}) {
      const double p = k / n;
      BandCase c{
          "mu near " + std::to_string(k) + " of " + std::to_string(n), {}, p};
      // Each frequency of the case's run of depths: the depth's mu one
      // ulp below, at and above k, as the multiplication rounds.
      if (k > n) continue;
      const double up = std::numeric_limits<double>::infinity();
      for (double q = std::nextafter(std::nextafter(p, 0.0), 0.0);
           q <= std::nextafter(std::nextafter(p, up), up);
           q = std::nextafter(q, up)) {
        out.push_back({c.what, std::vector<double>(9, n), q});
        const double below = std::nextafter(k, 0.0) / n;
        const double above = std::nextafter(k, 2 * k) / n;
        out.push_back({c.what + " below", std::vector<double>(9, n), below});
        out.push_back({c.what + " above", std::vector<double>(9, n), above});
      }
    }
  }
  std::vector<double> mixed = {1,   2,     3,    0.5,  60,  250, 1e-300,
                               1e9, 3e9,   5e10, 1e11, nan, inf, -inf,
                               -5,  -1e12, 0,    -0.0, 99.5};
  for (const double p : {0.0, 0.01, 0.004, 1e-9, 0.5, 1.0})
    out.push_back({"mixed depths", mixed, p});
  // Depths whose cap, or whose lower end at p0 = 1, sits at the form's
  // ends: a cap is the depth itself when it lies below mu + sigma.
  std::vector<double> edges;
  for (const double e : {two_30, -two_30})
    for (const double d : {std::nextafter(e, -inf), e, std::nextafter(e, inf)})
      edges.push_back(d);
  for (const double p : {0.5, 1.0, 0.01}) out.push_back({"edges", edges, p});
  std::vector<double> lows;
  for (const double d : {two_30, two_30 + 1, two_30 + 2, two_30 - 1})
    lows.push_back(d);
  out.push_back({"lower ends at 2^30", lows, 1.0});
  // Random depths of every length, so that every tail is run.
  std::mt19937_64 rng(3);
  for (std::size_t n = 1; n <= 21; ++n) {
    std::vector<double> d;
    for (std::size_t j = 0; j < n; ++j)
      d.push_back(static_cast<double>(rng() % 5000) + (j % 3 == 0 ? 0.5 : 0));
    out.push_back({"random " + std::to_string(n), d, 0.003});
  }
  return out;
}

std::vector<tp::KernelVariant> band_variants() {
  std::vector<tp::KernelVariant> out;
  for (tp::KernelVariant v :
       {tp::KernelVariant::best, tp::KernelVariant::baseline,
        tp::KernelVariant::avx2, tp::KernelVariant::avx512})
    if (tp::kernel_supported(v)) out.push_back(v);
  return out;
}

// Every variant of the band kernel gives lrt::band's bands bit for bit,
// the whole-number bounds of the bounded samples and only theirs (others
// keep what they held), and says whether all of those fit, for every
// number of bounded samples.
TEST(BandKernel, EveryVariantGivesTheScalarBandsBitForBit) {
  constexpr double two_30 = 1 << 30;
  std::size_t wide_cases = 0;
  for (const BandCase& c : band_cases()) {
    const std::size_t n = c.depths.size();
    const double q0 = 1.0 - c.p0;
    for (std::size_t bounded : {n, n / 2, std::size_t{0}}) {
      std::vector<std::int32_t> want_lower(n, 77), want_upper(n, -77);
      bool want_narrow = true;
      std::vector<tp::lrt::Band> want(n);
      for (std::size_t j = 0; j < n; ++j) {
        want[j] = tp::lrt::band(c.depths[j], c.p0, q0);
        if (j >= bounded) continue;
        const tp::lrt::Band& b = want[j];
        if (!std::isnan(b.lower)) {
          if (b.lower > two_30)
            want_narrow = false;
          else
            want_lower[j] = static_cast<std::int32_t>(std::ceil(b.lower));
        }
        if (!std::isnan(b.cap)) {
          if (std::abs(b.cap) > two_30)
            want_narrow = false;
          else
            want_upper[j] = static_cast<std::int32_t>(std::floor(b.cap));
        }
      }
      wide_cases += !want_narrow;
      for (tp::KernelVariant v : band_variants()) {
        SCOPED_TRACE(testing::Message()
                     << c.what << ", p0 " << c.p0 << ", bounded " << bounded
                     << ", variant " << static_cast<int>(v));
        std::vector<tp::lrt::Band> got(n, {-3.0, -3.0});
        std::vector<std::int32_t> lower(n, 77), upper(n, -77);
        const bool narrow =
            tp::sample_bands(c.depths.data(), n, bounded, c.p0, q0, got.data(),
                             lower.data(), upper.data(), v);
        EXPECT_EQ(narrow, want_narrow);
        for (std::size_t j = 0; j < n; ++j) {
          ASSERT_TRUE(same_bits(got[j].lower, want[j].lower) &&
                      same_bits(got[j].cap, want[j].cap))
              << "sample " << j << " depth " << c.depths[j] << ": ["
              << got[j].lower << ", " << got[j].cap << "] against ["
              << want[j].lower << ", " << want[j].cap << "]";
          ASSERT_EQ(lower[j], want_lower[j]) << "sample " << j;
          ASSERT_EQ(upper[j], want_upper[j]) << "sample " << j;
        }
      }
    }
  }
  EXPECT_GT(wide_cases, 0u);  // bounds past the form were met
}

}  // namespace
