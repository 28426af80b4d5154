// The term-cache pool's bound, and caches that come back reset for their
// next record.
#include "parallel/cache_pool.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "stats/record_plan.h"

namespace {

tp::RecordPlan plan_of(tp::Trajectory t) {
  tp::RecordPlan plan;
  plan.build(t);
  return plan;
}

TEST(CachePool, LendsAtMostItsCountAndTakesThemBack) {
  const tp::RecordPlan plan = plan_of({{9, 100}, {0, 100}, {1, 120}});
  ASSERT_EQ(plan.outcome, tp::Outcome::simulated);
  tp::CachePool pool(3, 3 << 20);
  EXPECT_EQ(pool.available(), 3u);
  std::vector<tp::TermCache*> lent;
  for (int i = 0; i < 3; ++i) lent.push_back(pool.take(plan));
  EXPECT_EQ(std::set<tp::TermCache*>(lent.begin(), lent.end()).size(), 3u);
  EXPECT_EQ(pool.available(), 0u);
  EXPECT_EQ(pool.take(plan), nullptr);
  pool.give_back(lent[1]);
  EXPECT_EQ(pool.available(), 1u);
  EXPECT_EQ(pool.take(plan), lent[1]);
}

// A cache used for one record and taken for another gives the other
// record's entries, not the first one's.
TEST(CachePool, ACacheTakenAgainIsResetForItsNewRecord) {
  const tp::RecordPlan first = plan_of({{9, 100}, {0, 100}});
  const tp::RecordPlan second = plan_of({{30, 1000}, {2, 900}, {0, 800}});
  tp::CachePool pool(1, 1 << 20);
  tp::TermCache* cache = pool.take(first);
  const tp::TermCache::Entry* e = cache->entry_for(2);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->p0, 2.0 / 200.0);
  pool.give_back(cache);
  ASSERT_EQ(pool.take(second), cache);
  e = cache->entry_for(2);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->p0, 2.0 / 2700.0);
}

}  // namespace
