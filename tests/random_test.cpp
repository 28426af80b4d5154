#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "base/float_step.h"
#include "random/binomial_sampler.h"

namespace {

using tp::BinomialSampler;
using tp::Engine;

TEST(Engine, FirstOutputsForSeed42) {
  Engine e(42);
  const std::uint32_t expected[] = {1608637542u, 3421126067u, 4083286876u,
                                    787846414u, 3143890026u};
  for (std::uint32_t want : expected) EXPECT_EQ(e(), want);
}

TEST(Engine, TenThousandthOutputForDefaultSeed) {
  Engine e;
  e.discard(9999);
  EXPECT_EQ(e(), 4123659995u);
}

TEST(Engine, MatchesStandardLibraryOverManyStates) {
  Engine ours(42);
  std::mt19937 reference(42);
  for (int i = 0; i < 5 * 624 + 17; ++i) ASSERT_EQ(ours(), reference()) << i;
}

TEST(Engine, BulkGenerateAndDiscardAgreeWithSingleCalls) {
  // Lengths that start and end inside, on and across state refills.
  const std::size_t lengths[] = {0, 1, 5, 623, 624, 625, 1300, 3};
  Engine bulk(42), single(42), skipped(42);
  for (std::size_t n : lengths) {
    std::vector<std::uint32_t> words(n);
    bulk.generate(words.data(), n);
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(words[i], single()) << n;
    skipped.discard(n);
    ASSERT_TRUE(skipped == single) << n;
    ASSERT_EQ(skipped(), single());
    bulk.discard(1);
  }
}

TEST(Engine, EqualityComparesPositionInTheSequence) {
  Engine a(42), b(42);
  a.discard(624);  // a has refilled and consumed a whole state; b has not
  b.discard(623);
  EXPECT_FALSE(a == b);
  b();
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(Engine(42) == Engine(43));
}

// The table builds step thresholds ulp by ulp with these; any difference
// from std::nextafter would move a threshold, and with it draws.
TEST(FloatStep, StepsAsNextafterDoes) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double tiny = std::numeric_limits<double>::denorm_min();
  const double values[] = {0.0,
                           -0.0,
                           tiny,
                           2 * tiny,
                           std::numeric_limits<double>::min(),
                           0.3,
                           0.9999999999999999,
                           1.0,
                           std::nextafter(2.0, 0.0),
                           2.0,
                           0x1p53,
                           0x1p64,
                           std::numeric_limits<double>::max(),
                           inf,
                           -tiny,
                           -1.0,
                           -inf,
                           std::numeric_limits<double>::quiet_NaN()};
  for (const double v : values) {
    SCOPED_TRACE(v);
    const double up = tp::step_up(v);
    const double want_up = std::nextafter(v, inf);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(up),
              std::bit_cast<std::uint64_t>(want_up));
    if (v > 0.0 || v == 0.0 || std::isnan(v)) {
      const double down = tp::step_down(v);
      const double want_down = std::nextafter(v, 0.0);
      EXPECT_EQ(std::bit_cast<std::uint64_t>(down),
                std::bit_cast<std::uint64_t>(want_down));
    }
  }
}

TEST(UnitDraw, FromKnownWords) {
  struct Case {
    std::uint32_t w1, w2;
    double expected;
  };
  const Case cases[] = {
      {0u, 0u, 0.0},
      {1u, 0u, 0x1p-64},
      {0u, 1u, 0x1p-32},
      {0u, 0x80000000u, 0.5},
      // 2^64 - 1 rounds to 2^64: the draw is exactly 1 and stays 1.
      {4294967295u, 4294967295u, 1.0},
      // w2 * 2^32 + w1 needs 64 bits; the sum rounds to 53.
      {4294967295u, 0x7fffffffu, 0.5},
      {1608637542u, 3421126067u,
       (3421126067.0 * 4294967296.0 + 1608637542.0) * 0x1p-64},
  };
  for (const Case& c : cases)
    EXPECT_EQ(tp::unit_from_words(c.w1, c.w2), c.expected)
        << c.w1 << " " << c.w2;
}

TEST(UnitDraw, TakesTheFirstWordAsLowHalf) {
  Engine e(42);
  Engine copy = e;
  const double u = tp::unit_draw(e);
  const std::uint32_t w1 = copy();
  const std::uint32_t w2 = copy();
  EXPECT_EQ(u, tp::unit_from_words(w1, w2));
  EXPECT_TRUE(e == copy);
}

TEST(Sampler, SetUpForHundredTrialsAtOnePercent) {
  const BinomialSampler s(100, 0.01);
  const tp::BinomialParameters& p = s.parameters();
  EXPECT_EQ(p.trials, 100);
  EXPECT_EQ(p.probability, 0.01);
  EXPECT_EQ(p.mode, 1);
  EXPECT_NEAR(p.mode_probability, std::pow(0.99, 99), 1e-12);
  EXPECT_NEAR(p.mode_probability, 0.369730, 1e-6);
  EXPECT_NEAR(p.odds_ratio, 0.010101, 1e-6);
}

TEST(Sampler, SearchOrderIsModeThenBelowThenAbove) {
  const BinomialSampler s(100, 0.01);
  const double p1 = s.parameters().mode_probability;  // P(1)
  const double p0 = std::pow(0.99, 100);              // P(0)
  const double p2 = 4950 * 0.0001 * std::pow(0.99, 98);
  // Unit values just inside each step of the cumulative sum, in search
  // order: 1, then 0, then 2, then 3.
  EXPECT_EQ(s.search(0.0), 1);
  EXPECT_EQ(s.search(p1 * 0.999), 1);
  EXPECT_EQ(s.search(p1 + p0 * 0.001), 0);
  EXPECT_EQ(s.search(p1 + p0 * 0.999), 0);
  EXPECT_EQ(s.search(p1 + p0 + p2 * 0.001), 2);
  EXPECT_EQ(s.search(p1 + p0 + p2 * 0.999), 2);
  EXPECT_EQ(s.search(p1 + p0 + p2 + 1e-4), 3);
}

// A unit value of 1 (two words of all ones) is past every threshold, and
// the probabilities the search subtracts sum to 1 only up to rounding. If
// the rounded u falls below 0 on the way, the value reached then is the
// draw, however deep in a tail; if it never does, the walk runs out and the
// draw is the mode. Either way the search must end, without walking every
// value of two billion trials. The values are pinned because p-values
// depend on them.
TEST(Sampler, UnitValueOfOneEndsTheSearch) {
  struct Case {
    std::int32_t trials;
    double probability;
    std::int32_t mode;
    std::int32_t expected;
  };
  const Case cases[] = {
      // The walk runs out: the mode.
      {1, 0.5, 1, 1},
      {1, 0.01, 0, 0},
      {60, 0.004, 0, 0},
      {100, 0.01, 1, 1},
      {1000, 0.01, 10, 10},
      {2147483647, 0.01, 21474836, 21474836},
      // u goes below 0 in a tail: far above the mode, or below it.
      {5000, 0.01, 50, 104},
      {100, 0.5, 50, 14},
      {3, 0.999, 3, 0},
      {2147483647, 0.001, 2147483, 2139900},
      // The mode's probability rounds to 1: the first step up goes below 0.
      {40, 1e-300, 0, 1},
  };
  for (const Case& c : cases) {
    const BinomialSampler s(c.trials, c.probability);
    EXPECT_EQ(s.parameters().mode, c.mode) << c.trials << " " << c.probability;
    EXPECT_EQ(s.search(1.0), c.expected) << c.trials << " " << c.probability;
  }
}

TEST(Sampler, HugeTrialsDrawNearTheMean) {
  const BinomialSampler s(2147483647, 0.01);
  EXPECT_EQ(s.parameters().mode, 21474836);
  Engine e(42);
  for (int i = 0; i < 20; ++i) {
    const std::int32_t d = s.draw(e);
    EXPECT_NEAR(d, 21474836.0, 6 * 4611.0);
  }
}

TEST(Sampler, FixedResultsUseNoEngineOutput) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::int32_t trials;
    double probability;
    std::int32_t expected;
  };
  const Case cases[] = {
      {0, 0.01, 0},
      {100, 0.0, 0},
      {100, 1.0, 100},
      {-5, 0.01, 0},
      {-5, 1.0, 0},
      {100, nan, 0},
      {100, -0.5, 0},
      {100, 1.5, 100},
      {std::numeric_limits<std::int32_t>::min(), 0.01, 0},
      {0, 1.0, 0},
  };
  for (const Case& c : cases) {
    const BinomialSampler s(c.trials, c.probability);
    Engine e(42);
    const Engine before = e;
    EXPECT_FALSE(s.uses_engine()) << c.trials << " " << c.probability;
    EXPECT_EQ(s.draw(e), c.expected) << c.trials << " " << c.probability;
    EXPECT_TRUE(e == before) << c.trials << " " << c.probability;
  }
}

TEST(Sampler, EveryOtherDrawUsesExactlyTwoWords) {
  const std::pair<std::int32_t, double> cases[] = {
      {1, 0.01}, {100, 0.001}, {100, 0.01}, {5000, 0.01}, {3, 0.999}};
  Engine e(42);
  for (auto [trials, p] : cases) {
    const BinomialSampler s(trials, p);
    ASSERT_TRUE(s.uses_engine());
    for (int i = 0; i < 1000; ++i) {
      Engine expected = e;
      expected.discard(2);
      Engine copy = e;
      const double u = tp::unit_draw(copy);
      const std::int32_t d = s.draw(e);
      ASSERT_TRUE(e == expected);
      ASSERT_EQ(d, s.search(u));
    }
  }
}

double binomial_pmf(int k, int n, double p) {
  return std::exp(std::lgamma(n + 1.0) - std::lgamma(k + 1.0) -
                  std::lgamma(n - k + 1.0) + k * std::log(p) +
                  (n - k) * std::log1p(-p));
}

// Pearson's chi-square over cells with an expected count of at least 5
// (the tails pooled), against a bound fixed in advance: the 0.999 quantile
// of chi-square, approximated by Wilson-Hilferty. The seed is fixed, so the
// outcome is deterministic; a wrong sampler fails by orders of magnitude.
TEST(Sampler, DistributionMatchesExactBinomial) {
  const std::pair<int, double> cases[] = {
      {100, 0.001}, {100, 0.01}, {250, 0.004}, {1000, 0.01}, {5000, 0.01}};
  const int draws = 200000;
  Engine e(42);
  for (auto [n, p] : cases) {
    const BinomialSampler s(n, p);
    std::vector<double> counts(static_cast<std::size_t>(n) + 1, 0.0);
    for (int i = 0; i < draws; ++i) {
      const std::int32_t d = s.draw(e);
      ASSERT_GE(d, 0);
      ASSERT_LE(d, n);
      counts[static_cast<std::size_t>(d)] += 1;
    }
    std::vector<std::pair<double, double>> cells;  // observed, expected
    double pooled_obs = 0, pooled_exp = 0;
    for (int k = 0; k <= n; ++k) {
      pooled_obs += counts[static_cast<std::size_t>(k)];
      pooled_exp += draws * binomial_pmf(k, n, p);
      if (pooled_exp >= 5) {
        cells.emplace_back(pooled_obs, pooled_exp);
        pooled_obs = pooled_exp = 0;
      }
    }
    ASSERT_GE(cells.size(), 2u) << n << " " << p;
    cells.back().first += pooled_obs;
    cells.back().second += pooled_exp;
    double chi2 = 0;
    for (auto [obs, exp] : cells) chi2 += (obs - exp) * (obs - exp) / exp;
    const double dof = static_cast<double>(cells.size()) - 1;
    const double z = 3.09;  // 0.999 quantile of the standard normal
    const double term = 1 - 2 / (9 * dof) + z * std::sqrt(2 / (9 * dof));
    const double bound = dof * term * term * term;
    EXPECT_LT(chi2, bound) << n << " " << p << " cells " << cells.size();
  }
}

}  // namespace
