// The record-stream run on several threads against record_pvalue() one
// record at a time: every p-value bit for bit, every record back in input
// order with its name, samples and text, whatever the number of workers,
// the limits, the order of the records and the paths the run takes.
#include "records/record_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "random/record_stream.h"
#include "record_maker.h"
#include "stats/record_pvalue.h"
#include "table/trajectory_table.h"

namespace {

using tp::RecordRun;
using tp::RecordRunLimits;
using Trajectory = std::vector<tp::Sample>;

struct Input {
  std::string name;
  Trajectory trajectory;
};

bool same_bits(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

std::vector<Input> mixed_table(std::uint64_t seed, int records, int points) {
  tp::test::RecordMaker maker(seed);
  std::vector<Input> table;
  for (int i = 0; i < records; ++i) {
    Trajectory t = maker.make(i % 5, i % 11 == 0 ? 1 + i % 4 : points);
    if (i % 9 == 0) t = maker.mutate(t);
    std::string name = "site";
    name += std::to_string(i);
    if (i % 23 == 0) name.clear();
    table.push_back({name, std::move(t)});
  }
  return table;
}

double serial_pvalue(std::uint32_t seed, const Input& in,
                     std::int32_t max_simulations) {
  static thread_local tp::SimulationContext context;
  static thread_local tp::RecordWords words;
  static thread_local std::string text;
  return tp::record_pvalue(context, words,
                           tp::record_key(seed, in.name, in.trajectory, text),
                           in.trajectory, max_simulations, 100);
}

// Runs the table through a RecordRun; checks order, names, samples and
// every p-value against the serial calculation.
tp::RecordRunCounters expect_same_run(const std::vector<Input>& table,
                                      unsigned workers,
                                      const RecordRunLimits& limits = {},
                                      std::uint32_t seed = 42,
                                      std::int32_t max_simulations = 10000) {
  struct Result {
    std::string name;
    Trajectory trajectory;
    std::string samples;
    double pvalue;
  };
  std::vector<Result> results;
  RecordRun run(
      seed, workers, max_simulations, 100,
      [&](const RecordRun::Line& r) {
        results.push_back({std::string(r.name),
                           Trajectory(r.trajectory.begin(), r.trajectory.end()),
                           std::string(r.samples), r.pvalue});
        return true;
      },
      limits);
  for (const Input& in : table) EXPECT_TRUE(run.submit(in.name, in.trajectory));
  EXPECT_TRUE(run.finish());
  EXPECT_EQ(results.size(), table.size());
  for (std::size_t i = 0; i < std::min(results.size(), table.size()); ++i) {
    const Result& r = results[i];
    EXPECT_EQ(r.name, table[i].name) << i;
    EXPECT_TRUE(r.trajectory.size() == table[i].trajectory.size() &&
                std::equal(r.trajectory.begin(), r.trajectory.end(),
                           table[i].trajectory.begin(),
                           [](const tp::Sample& a, const tp::Sample& b) {
                             return same_bits(a.alt, b.alt) &&
                                    same_bits(a.depth, b.depth);
                           }))
        << i;
    std::string samples;
    tp::append_samples(samples, table[i].trajectory);
    EXPECT_EQ(r.samples, samples) << i;
    const double want = serial_pvalue(seed, table[i], max_simulations);
    EXPECT_TRUE(same_bits(r.pvalue, want))
        << "record " << i << ": " << r.pvalue << " against " << want
        << " on one thread, " << workers << " workers";
  }
  return run.counters();
}

TEST(RecordRun, SameAsOneRecordAtATimeAtEveryWorkerCount) {
  const std::vector<Input> table = mixed_table(3, 300, 24);
  for (const unsigned workers : {1u, 2u, 3u, 8u}) {
    SCOPED_TRACE(workers);
    expect_same_run(table, workers);
  }
}

// Small limits: a window of one record, or of a few bytes; plans bounded
// to one record at a time; caches of one entry.
TEST(RecordRun, SmallLimitsChangeNoResult) {
  const std::vector<Input> table = mixed_table(4, 120, 30);
  struct Row {
    const char* what;
    RecordRunLimits limits;
  };
  std::vector<Row> rows(4);
  rows[0].what = "window of one record";
  rows[0].limits.window.records = 1;
  rows[1].what = "window of a few bytes";
  rows[1].limits.window.bytes = 64;
  rows[2].what = "plans of one record at a time";
  rows[2].limits.plan_samples = 1;
  rows[3].what = "tiny term caches, every plan and slot's room given back";
  rows[3].limits.term_cache_bytes = 1;
  rows[3].limits.kept_plan_bytes = 0;
  rows[3].limits.kept_slot_bytes = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    expect_same_run(table, 4, row.limits);
  }
}

// Records shared by ranges from their first block, whatever the
// scheduling: ranges are scored (by the owner at least) and read in order.
TEST(RecordRun, SharedRecordsChangeNoResult) {
  RecordRunLimits limits;
  limits.share_samples = 8;
  limits.always_share = true;
  const std::vector<Input> table = mixed_table(5, 60, 40);
  for (const unsigned workers : {2u, 5u}) {
    SCOPED_TRACE(workers);
    const tp::RecordRunCounters c = expect_same_run(table, workers, limits);
    EXPECT_GT(c.shares, 0u);
    EXPECT_GT(c.ranges, 0u);
  }
  // A larger limit: long records reach many ranges.
  const tp::RecordRunCounters c =
      expect_same_run(mixed_table(6, 12, 60), 4, limits, 7, 100000);
  EXPECT_GT(c.ranges, 12u);
}

// A few long records, the tail of a run: shared by idle workers.
TEST(RecordRun, LongRecordsChangeNoResult) {
  tp::test::RecordMaker maker(9);
  std::vector<Input> table;
  for (int i = 0; i < 3; ++i)
    table.push_back({tp::test::named("long", i), maker.make(i % 5, 3000)});
  expect_same_run(table, 4);
  RecordRunLimits limits;
  limits.always_share = true;
  limits.plan_samples = 3000;
  EXPECT_GT(expect_same_run(table, 3, limits).ranges, 0u);
}

// Short records at a large limit are shared as long ones are: their
// ranges, far more than the ring that keeps them, go round it many times,
// whether the owner finds them kept, waits for them or scores them again.
// The records hit now and then (p from 3e-6 to 4e-4 at 10^6), so that a
// range's hits kept in the wrong place, or read for another range, or a
// stop found at the wrong simulation, moves a p-value.
TEST(RecordRun, ShortRecordsAtALargeLimitAreSharedWithoutChangingAResult) {
  tp::test::RecordMaker maker(12);
  std::vector<Input> table;
  for (int i = 0; i < 290; ++i) {
    Trajectory t = maker.make(i % 5, 30);
    for (const int kept : {24, 33, 134, 154, 158, 208, 223, 289})
      if (i == kept) table.push_back({tp::test::named("m", i), t});
  }
  RecordRunLimits limits;
  limits.always_share = true;
  for (const unsigned workers : {2u, 6u}) {
    SCOPED_TRACE(workers);
    const tp::RecordRunCounters c =
        expect_same_run(table, workers, limits, 42, 1000000);
    EXPECT_GE(c.shares, 8u);
    // Each record runs at least 230000 simulations, 900 ranges.
    EXPECT_GE(c.ranges, 8u * 900);
  }
  // Below the work that is worth sharing, a short record runs alone.
  EXPECT_EQ(expect_same_run(table, 4, limits, 42, 10000).shares, 0u);
}

// Refining: the records that ran all the simulations of a run at 10^4
// (at most 100 hits, so p <= 101/10001: the floor, 1/10001, and just
// above it), run again alone at 10^5, get the p-values of a whole run at
// 10^5, and every record that stopped at its 101st hit keeps its p-value
// bit for bit; so the table refined is the table of one run at the larger
// limit. Refining the floor alone would not be: a record at 2/10001 moves.
TEST(RecordRun, RecordsRefinedAloneAtALargerLimitGiveTheWholeRunAtIt) {
  tp::test::RecordMaker maker(21);
  std::vector<Input> table;
  for (int i = 0; i < 80; ++i)
    table.push_back({tp::test::named("r", i), maker.make(i % 5, 20)});
  const auto run_all = [](const std::vector<Input>& records, unsigned workers,
                          std::int32_t limit) {
    std::vector<double> out;
    RecordRun run(42, workers, limit, 100, [&](const RecordRun::Line& r) {
      out.push_back(r.pvalue);
      return true;
    });
    for (const Input& in : records) run.submit(in.name, in.trajectory);
    EXPECT_TRUE(run.finish());
    return out;
  };
  const std::vector<double> small = run_all(table, 3, 10000);
  const std::vector<double> large = run_all(table, 4, 100000);
  ASSERT_EQ(small.size(), table.size());
  ASSERT_EQ(large.size(), table.size());
  std::vector<Input> floor;
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (small[i] <= tp::monte_carlo_pvalue(100, 10000)) {
      floor.push_back(table[i]);
      at.push_back(i);
    } else {
      EXPECT_TRUE(same_bits(small[i], large[i])) << i;
    }
  }
  ASSERT_GE(floor.size(), 5u);
  ASSERT_LE(floor.size(), table.size() - 20);
  std::vector<double> refined = small;
  const std::vector<double> again = run_all(floor, 2, 100000);
  ASSERT_EQ(again.size(), floor.size());
  for (std::size_t k = 0; k < floor.size(); ++k) refined[at[k]] = again[k];
  for (std::size_t i = 0; i < table.size(); ++i)
    EXPECT_TRUE(same_bits(refined[i], large[i]))
        << i << ": " << refined[i] << " against " << large[i];
  // Some records at the floor of 10^4 move off it at 10^5.
  int moved = 0;
  for (std::size_t k = 0; k < floor.size(); ++k)
    moved += !same_bits(again[k], tp::monte_carlo_pvalue(0, 100000));
  EXPECT_GT(moved, 0);
}

// A record's p-value depends on the record and the seed alone: the table
// shuffled, or cut into pieces run apart, gives every record the same
// value; another seed gives other values.
TEST(RecordRun, AnyOrderAndAnySplitGiveTheSamePvalues) {
  const std::vector<Input> table = mixed_table(8, 200, 16);
  std::map<std::string, double> whole;
  {
    std::size_t i = 0;
    RecordRun run(42, 3, 10000, 100, [&](const RecordRun::Line& r) {
      whole[std::to_string(i++).append(r.samples)] = r.pvalue;
      return true;
    });
    for (const Input& in : table) run.submit(in.name, in.trajectory);
    ASSERT_TRUE(run.finish());
  }
  std::mt19937_64 rng(1);
  std::vector<std::size_t> order(table.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  for (int trial = 0; trial < 3; ++trial) {
    std::shuffle(order.begin(), order.end(), rng);
    // Cut at random points into pieces, each its own run.
    std::size_t at = 0;
    while (at < order.size()) {
      const std::size_t piece = 1 + rng() % 40;
      const std::size_t end = std::min(order.size(), at + piece);
      std::size_t k = at;
      RecordRun run(42, 1 + static_cast<unsigned>(rng() % 4), 10000, 100,
                    [&](const RecordRun::Line& r) {
                      const double want =
                          whole[std::to_string(order[k]).append(r.samples)];
                      EXPECT_TRUE(same_bits(r.pvalue, want)) << order[k];
                      ++k;
                      return true;
                    });
      for (std::size_t j = at; j < end; ++j)
        run.submit(table[order[j]].name, table[order[j]].trajectory);
      ASSERT_TRUE(run.finish());
      EXPECT_EQ(k, end);
      at = end;
    }
  }
  int moved = 0;
  for (std::size_t i = 0; i < table.size(); ++i)
    moved += !same_bits(serial_pvalue(43, table[i], 10000),
                        serial_pvalue(42, table[i], 10000));
  EXPECT_GT(moved, 20);
}

TEST(RecordRun, EmptyRunAbortAndAWriterThatStops) {
  const auto never = [](const RecordRun::Line&) {
    ADD_FAILURE() << "a record was written";
    return true;
  };
  {
    RecordRun run(42, 4, 10000, 100, never);
    EXPECT_TRUE(run.finish());
  }
  // Aborted with records queued and long ones being simulated: submit()
  // and finish() return false, and the run ends.
  tp::test::RecordMaker maker(2);
  {
    RecordRun run(42, 3, 100000000, 100000, never);
    for (int i = 0; i < 6; ++i)
      ASSERT_TRUE(run.submit(tp::test::named("r", i), maker.make(2, 500)));
    run.abort();
    EXPECT_FALSE(run.submit("late", maker.make(0, 5)));
    EXPECT_FALSE(run.finish());
  }
  // A writer that fails at the third line stops the run there: no line
  // after it is written, and the producer learns it.
  int lines = 0;
  RecordRun run(42, 3, 10000, 100,
                [&](const RecordRun::Line&) { return ++lines < 3; });
  bool refused = false;
  for (int i = 0; i < 2000 && !refused; ++i)
    refused = !run.submit(tp::test::named("r", i), maker.make(0, 20));
  EXPECT_FALSE(run.finish());
  EXPECT_EQ(lines, 3);
}

}  // namespace

// The counters' report by name: every field once, in the list's order,
// with its own value and a description, so that a counter added to the
// struct and not to the list (or named apart from its field) shows here.
TEST(RecordRun, CountersAreReportedByName) {
  tp::RecordRunCounters c;
  const std::vector<std::pair<std::string, std::uint64_t*>> fields = {
      {"workers_started", &c.workers_started},
      {"shares", &c.shares},
      {"ranges", &c.ranges},
      {"ranges_by_members", &c.ranges_by_members},
      {"ranges_again", &c.ranges_again},
      {"plan_waits", &c.plan_waits},
      {"lock_held_ns", &c.lock_held_ns},
      {"lock_acquisitions", &c.lock_acquisitions},
      {"lock_contended", &c.lock_contended},
  };
  EXPECT_EQ(sizeof c, fields.size() * sizeof(std::uint64_t));
  for (std::size_t i = 0; i < fields.size(); ++i) *fields[i].second = 100 + i;
  std::size_t seen = 0;
  c.for_each([&](const char* name, std::uint64_t value, const char* what) {
    ASSERT_LT(seen, fields.size());
    EXPECT_EQ(name, fields[seen].first);
    EXPECT_EQ(value, 100 + seen);
    EXPECT_GT(std::strlen(what), 0u);
    ++seen;
  });
  EXPECT_EQ(seen, fields.size());

  // A real run's figures come through as they are read.
  const tp::RecordRunCounters run = expect_same_run(mixed_table(3, 40, 20), 3);
  std::map<std::string, std::uint64_t> by_name;
  run.for_each([&](const char* name, std::uint64_t value, const char*) {
    by_name[name] = value;
  });
  EXPECT_GT(run.workers_started, 0u);
  EXPECT_EQ(by_name["workers_started"], run.workers_started);
  EXPECT_EQ(by_name["plan_waits"], run.plan_waits);
  EXPECT_GT(run.lock_acquisitions, 0u);
  EXPECT_EQ(by_name["lock_acquisitions"], run.lock_acquisitions);
}
