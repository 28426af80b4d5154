/*
 * Checks calculate_pvalue and the BinomialTrajectoryGenerator it rests on, both for their results
 * and for how much of the random engine they use. Engine use is tested by copying the engine
 * before a call, discarding the predicted number of words from the copy and comparing the two
 * afterwards. That also reveals how many simulations ran, which the p-value alone may not. The
 * generator tests pin which samples are simulated and what is written back, and the last test
 * compares averaged p-values with exact ones.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "exact_null.h"
#include "stats/trajectory_test.h"

namespace {

using tp::BinomialTrajectoryGenerator;
using tp::calculate_pvalue;
using tp::Engine;
using tp::Sample;

// The run stops once hits exceed max_hits, that is at the 101st hit. The p-value is (hits + 1) /
// (simulations + 1), so 101 hits in 101 simulations give 102/102 = 1, and no hit in 10000 gives
// 1/10001.
constexpr std::int32_t max_simulations = 10000;
constexpr std::int32_t max_hits = 100;

// Engine words one simulation of this trajectory consumes.
unsigned long long words_per_simulation(const std::vector<Sample>& t) {
  const BinomialTrajectoryGenerator g(t);
  unsigned long long w = 0;
  // A sampler whose result is fixed, for example by zero trials or a frequency of 0, takes no
  // words; the others take two per draw.
  for (const auto& a : g.alt_generators)
    if (a.sampler.uses_engine()) w += 2;
  return w;
}

struct RunCase {
  const char* what;
  std::vector<Sample> trajectory;
  double expected_pvalue;
  unsigned long long expected_simulations;
};

// With an observed statistic of 0 every simulation is a hit, so the run ends after 101 with a
// p-value of 1. The last row is the opposite: no hit, and all 10000 simulations are made.
TEST(Pvalue, FixedOutcomesAndTheirEngineUse) {
  const RunCase cases[] = {
      {"empty trajectory", {}, 1.0, 101},
      {"no informative sample", {{3, 0}, {0, 0}}, 1.0, 101},
      {"observed statistic 0", {{1, 100}, {0, 120}, {2, 250}}, 1.0, 101},
      {"no alt observations", {{0, 100}, {0, 0}, {0, 80}}, 1.0, 101},
      {"zero-depth alt enters only the simulation's frequency",
       {{2, 0}, {0, 100}},
       1.0,
       101},
      {"simulations never reach it", {{60, 100}, {0, 100}}, 1.0 / 10001, 10000},
  };
  for (const RunCase& c : cases) {
    Engine engine(42);
    Engine expected = engine;
    // For the last row, two samples at two words each make 4 words per simulation, 40000 in all.
    // Rows with only fixed draws predict 0 words, so there the engine must be untouched.
    expected.discard(c.expected_simulations *
                     words_per_simulation(c.trajectory));
    const double p =
        calculate_pvalue(engine, c.trajectory, max_simulations, max_hits);
    EXPECT_EQ(p, c.expected_pvalue) << c.what;
    EXPECT_TRUE(engine == expected) << c.what;
  }
}

// With no simulations the estimate is (0 + 1) / (0 + 1) = 1. A negative limit must act like 0, and
// neither call may advance the engine.
TEST(Pvalue, NoSimulationAllowedGivesOne) {
  Engine engine(42);
  const Engine before = engine;
  EXPECT_EQ(calculate_pvalue(engine, std::vector<Sample>{{9, 10}}, 0, 100),
            1.0);
  EXPECT_EQ(calculate_pvalue(engine, std::vector<Sample>{{9, 10}}, -5, 100),
            1.0);
  EXPECT_TRUE(engine == before);
}

TEST(Pvalue, EarlyStopUsesExactlyItsSimulations) {
  const std::vector<Sample> t{{2, 100}, {1, 150}, {0, 90}, {3, 200}};
  const unsigned long long w = words_per_simulation(t);
  ASSERT_EQ(w, 8u);
  Engine engine(42);
  // The engine carries on from one round to the next, so the 20 rounds see different draws and
  // stop at different points of its sequence.
  for (int record = 0; record < 20; ++record) {
    const Engine start = engine;
    const double p = calculate_pvalue(engine, t, max_simulations, max_hits);
    // A run that reaches the limit without stopping has at most 100 hits, so at most 101/10001.
    // Anything above 102/10001 therefore stopped early, with exactly 101 hits.
    ASSERT_GT(p, 102.0 / 10001);
    // Solves p = 102 / (k + 1) for k: p = 0.5 gives 204 - 1 = 203 simulations, or 1624 words at 8
    // each. The next assertion confirms that rounding recovered the right k.
    const double k = std::round(102.0 / p) - 1;  // simulations made
    ASSERT_EQ(102.0 / (k + 1), p);
    Engine expected = start;
    expected.discard(static_cast<unsigned long long>(k) * w);
    ASSERT_TRUE(engine == expected) << record;
  }
}

TEST(Generator, FieldsFollowTheInput) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Sample> t{{1, 99.7}, {2, 0},   {0, 0.5},
                              {1, nan},  {0, 3e9}, {0, -3e9}};
  BinomialTrajectoryGenerator g(t);
  ASSERT_EQ(g.trajectory.size(), t.size());
  // Only a depth equal to 0 leaves a sample out; fractional, NaN and negative depths stay in.
  EXPECT_EQ(g.informative_indices, (std::vector<std::int32_t>{0, 2, 3, 4, 5}));
  ASSERT_EQ(g.observed.size(), 5u);
  ASSERT_EQ(g.simulated.size(), 5u);
  ASSERT_EQ(g.alt_generators.size(), 5u);
  // Depths become trial counts by truncation (99.7 gives 99, 0.5 gives 0), NaN gives 0, and values
  // beyond the int32 range are clamped to its ends.
  const std::int32_t trials[] = {99, 0, 0, 2147483647, -2147483647 - 1};
  for (std::size_t j = 0; j < 5; ++j) {
    EXPECT_EQ(g.alt_generators[j].depth, trials[j]) << j;
    const Sample& source =
        t[static_cast<std::size_t>(g.informative_indices[j])];
    // Compared as bytes because a NaN depth is unequal to itself under ==.
    EXPECT_EQ(std::memcmp(&g.observed[j], &source, sizeof source), 0) << j;
    EXPECT_EQ(std::memcmp(&g.simulated[j], &source, sizeof source), 0) << j;
    EXPECT_TRUE(std::isnan(g.alt_generators[j].frequency)) << j;
  }
  // The sum over all samples includes the zero-depth (2, 0) and the NaN
  // depth: not a number.
  EXPECT_TRUE(std::isnan(g.null_frequency));
}

TEST(Generator, NullFrequencyCountsZeroDepthAlts) {
  BinomialTrajectoryGenerator g(std::vector<Sample>{{2, 0}, {0, 100}});
  // The alts sum to 2 over a depth of 100, yet the result is 0.01 and not 0.02, while 2/300 below
  // comes through unchanged: the frequency is capped at 0.01.
  EXPECT_EQ(g.null_frequency, 0.01);
  EXPECT_EQ(g.observed.size(), 1u);
  EXPECT_EQ(tp::calculate_LRT(g.observed), 0.0);
  EXPECT_TRUE(g.alt_generators[0].sampler.uses_engine());
  const BinomialTrajectoryGenerator low(std::vector<Sample>{{1, 0}, {1, 300}});
  EXPECT_EQ(low.null_frequency, 2.0 / 300);
}

TEST(Generator, SimulationWritesBothCopiesAndKeepsZeroDepthSamples) {
  BinomialTrajectoryGenerator g(
      std::vector<Sample>{{5, 100}, {7, 0}, {1, 0.5}, {3, 200}});
  Engine engine(42);
  Engine replay = engine;
  const auto simulated = g.generate(engine);
  ASSERT_EQ(simulated.size(), 3u);
  // The replay must draw in sample order. It skips index 1, whose result is fixed, so the equality
  // below also shows that this sample took no words.
  const double d0 = g.alt_generators[0].generate(replay);
  const double d3 = g.alt_generators[2].generate(replay);
  EXPECT_TRUE(engine == replay);
  EXPECT_EQ(simulated[0].alt, d0);
  EXPECT_EQ(simulated[1].alt, 0.0);  // 0.5 trials truncate to none
  EXPECT_EQ(simulated[2].alt, d3);
  EXPECT_EQ(simulated[2].depth, 200.0);
  EXPECT_EQ(g.trajectory[0].alt, d0);
  EXPECT_EQ(g.trajectory[1].alt, 7.0);
  // Index 2 among the generators is sample 3 of the trajectory, because the zero-depth sample has
  // no generator.
  EXPECT_EQ(g.trajectory[3].alt, d3);
  // The observed copy must survive simulation, since each simulated statistic is compared with the
  // observed one.
  EXPECT_EQ(g.observed[0].alt, 5.0);
}

// The whole chain against exact enumeration (exact_null.h): the mean of
// replicate p-values must match the expectation of the early-stopping
// estimate for the exact hit probability.
TEST(PvalueStatistics, MeanMatchesExactEnumeration) {
  const std::vector<Sample> cases[] = {
      {{3, 40}, {0, 40}},          {{1, 20}, {2, 60}},
      {{0, 30}, {1, 50}, {2, 20}}, {{2, 60}, {0, 60}, {0, 60}},
      {{4, 25}, {0, 50}},
  };
  const int replicates = 300;
  Engine engine(42);
  for (const auto& t : cases) {
    const double q = tp::test::hit_probability(t);
    ASSERT_GT(q, 0.0);
    const auto [expected, variance] =
        tp::test::estimate_moments(q, max_simulations, max_hits);
    double sum = 0;
    for (int r = 0; r < replicates; ++r)
      sum += calculate_pvalue(engine, t, max_simulations, max_hits);
    const double mean = sum / replicates;
    // The variance is that of a single estimate, so the mean of 300 has a standard error of
    // sqrt(variance / 300). The fixed seed makes the outcome repeatable, though a change in how
    // many words are drawn shifts every later case.
    const double standard_error = std::sqrt(variance / replicates);
    EXPECT_NEAR(mean, expected, 4 * standard_error)
        << "q " << q << " samples " << t.size();
  }
}

}  // namespace
