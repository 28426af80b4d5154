// When a record is bet to run all its simulations, in a table of cases
// around the rule's edges: too few simulations seen, none left, a hit
// rate that makes the stop likely or not, and the three-deviation margin;
// and the simulations a record probably still needs before its stop.
#include "parallel/forecast.h"

#include <gtest/gtest.h>

namespace {

TEST(Forecast, ProbablyFull) {
  struct Case {
    const char* what;
    std::int32_t hits;
    std::int64_t simulations;
    bool full;
  };
  // The product's bets: 10000 simulations, stop at 101 hits, after 256.
  const Case cases[] = {
      {"before the evidence needed", 0, 255, false},
      {"no hits in the evidence", 0, 256, true},
      // (h + 1) / 256 * 9744 + 3 sqrt(.) < 101: h = 1 gives 76 + 26.
      {"one hit: 76 more expected, plus 26 is past the stop", 1, 256, false},
      {"one hit in 512", 1, 512, true},
      {"a rate near the stop", 2, 256, false},
      {"many hits", 80, 256, false},
      {"close to the end, few to come", 95, 9990, true},
      {"at the edge of the stop", 100, 9990, false},
      {"every simulation made", 0, 10000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(tp::probably_full(c.hits, c.simulations, 10000, 100, 256),
              c.full);
  }
}

// A bet is never made for a record that cannot run further, nor with no
// simulations seen when none are needed.
TEST(Forecast, NothingToBetOn) {
  EXPECT_FALSE(tp::probably_full(0, 0, 10000, 100, 0));
  EXPECT_FALSE(tp::probably_full(0, 400, 400, 21, 32));
  EXPECT_FALSE(tp::probably_full(0, 0, 0, 100, 0));
}

// How many more simulations a record that will stop probably needs: the
// hits still to come at the cautious rate, at most what is left.
TEST(Forecast, SimulationsToStop) {
  struct Case {
    const char* what;
    std::int32_t hits;
    std::int64_t simulations;
    double more;
  };
  // 10000 simulations, stop at 101 hits.
  const Case cases[] = {
      {"no hits: more than the record has left", 0, 256, 9744.0},
      {"9 hits in 256: 92 more at 10 in 256", 9, 256, 92.0 * 256.0 / 10.0},
      {"one hit to go at a high rate", 100, 1000, 1000.0 / 101.0},
      {"nothing seen yet: one hit a simulation", 0, 0, 101.0},
      {"at the end", 3, 10000, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_DOUBLE_EQ(tp::simulations_to_stop(c.hits, c.simulations, 10000, 100),
                     c.more);
  }
}

}  // namespace
