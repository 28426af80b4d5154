// The threaded run against the one-record-at-a-time calculator: every
// p-value bit for bit, every record back in order with its name and
// samples, and the same engine words, whatever the number of workers, the
// limits, and the paths the run takes. Small limits, and a spine that
// waits for its helpers where it would otherwise go on alone
// (ChainLimits::spine_waits_for_helpers), reach each path every run, however
// busy the machine, as the run's counters show.
#include "parallel/parallel_pvalue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "record_maker.h"
#include "stats/fast_pvalue.h"
#include "stats/record_plan.h"

namespace {

using tp::Limits;
using tp::ParallelPvalues;
using tp::test::RecordMaker;
using Trajectory = std::vector<tp::Sample>;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

bool same_bits(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Appended, not "r" + to_string: GCC 12 misreads that as an overlapping
// copy (-Wrestrict).
std::string record_name(std::size_t i) {
  std::string name = "r";
  name += std::to_string(i);
  return name;
}

// The product's limits, but that the spine shares from the first record
// (ChainLimits::helper_share), so that a few records take the helpers' paths.
Limits sharing_limits() {
  Limits l;
  l.chain.helper_share = 0;
  return l;
}

struct RunSettings {
  std::int32_t max_simulations = 10000;
  std::int32_t max_hits = 100;
  Limits limits = sharing_limits();
  // The consumer starts only once the producer has waited for room, so
  // that a small window is certain to fill.
  bool fill_window_first = false;
};

// Runs the records through a ParallelPvalues and checks every result
// against the serial calculator; returns the run's counters. A run that
// has not ended after a generous while is aborted and fails the test.
ParallelPvalues::Counters expect_same_parallel_run(
    const std::vector<Trajectory>& records, unsigned workers,
    const RunSettings& how = {}) {
  tp::PvalueCalculator serial(tp::engine_seed);
  std::vector<double> want;
  for (const Trajectory& t : records)
    want.push_back(serial.calculate(t, how.max_simulations, how.max_hits));

  ParallelPvalues parallel(tp::engine_seed, workers, how.max_simulations,
                           how.max_hits, how.limits);
  std::mutex m;
  std::condition_variable ended;
  bool done = false;
  bool aborted = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> hold(m);
    if (!ended.wait_for(hold, std::chrono::minutes(3), [&] { return done; })) {
      aborted = true;
      parallel.abort();
    }
  });
  std::vector<ParallelPvalues::Result> got;
  // Taken on another thread while records are still being submitted, as
  // the driver does.
  std::thread consumer([&] {
    if (how.fill_window_first)
      while (parallel.counters().window_full == 0 && !aborted)
        std::this_thread::yield();
    ParallelPvalues::Result r;
    while (parallel.take(r)) got.push_back(r);
  });
  for (std::size_t i = 0; i < records.size(); ++i)
    EXPECT_TRUE(parallel.submit(record_name(i), records[i]));
  parallel.close();
  consumer.join();
  {
    const std::lock_guard<std::mutex> hold(m);
    done = true;
  }
  ended.notify_one();
  watchdog.join();
  EXPECT_FALSE(aborted) << "the run did not end";
  EXPECT_EQ(got.size(), records.size());
  for (std::size_t i = 0; i < records.size() && i < got.size(); ++i) {
    EXPECT_EQ(got[i].name, record_name(i));
    EXPECT_EQ(got[i].trajectory.size(), records[i].size());
    EXPECT_TRUE(same_bits(got[i].pvalue, want[i]))
        << workers << " workers, record " << i << ": " << got[i].pvalue
        << " vs " << want[i];
  }
  EXPECT_EQ(parallel.words_consumed(), serial.words_consumed());
  return parallel.counters();
}

std::vector<Trajectory> mixed_records(std::uint64_t seed, int count) {
  RecordMaker maker(seed);
  std::vector<Trajectory> records;
  for (int i = 0; i < count; ++i)
    records.push_back(maker.make(i % 5, 12 + i % 29));
  return records;
}

TEST(ParallelPvalue, SameResultsForAnyNumberOfWorkers) {
  const std::vector<Trajectory> records = mixed_records(2027, 120);
  for (unsigned workers : {1u, 2u, 3u, 8u}) {
    SCOPED_TRACE(workers);
    expect_same_parallel_run(records, workers);
  }
}

// Small hit limits make records look as if they run all their simulations
// and then stop late, so that work started for the next records at the
// offset that assumes it must be thrown away and done again.
TEST(ParallelPvalue, SameResultsWhenAssumedOffsetsFail) {
  RecordMaker maker(31);
  std::vector<Trajectory> records;
  for (int i = 0; i < 80; ++i) records.push_back(maker.make(i % 5, 20));
  for (auto [simulations, hits] :
       {std::pair{0, 100}, {1, 0}, {300, 1}, {2000, 2}, {5000, 8}}) {
    SCOPED_TRACE(simulations);
    RunSettings how;
    how.max_simulations = simulations;
    how.max_hits = hits;
    expect_same_parallel_run(records, 4, how);
  }
}

TEST(ParallelPvalue, RecordsOutsideTheModelAndMutations) {
  RecordMaker maker(8);
  std::vector<Trajectory> records = {{},
                                     {{0, 0}},
                                     {{3, 0}, {0, 100}},
                                     {{nan, 100}, {5, 100}},
                                     {{2, 3e9}, {5, 100}},
                                     {{1e18, 1e20}, {1e18, 1e20}},
                                     {{2147483647, 2147483647}, {3, 100}}};
  for (int i = 0; i < 150; ++i)
    records.push_back(maker.mutate(maker.make(i % 5, 4 + i % 13)));
  expect_same_parallel_run(records, 5);
}

// Records that all run all their simulations: every helper busy, the
// spine running some in full itself, the queue of hand-overs at its
// bound all the time.
TEST(ParallelPvalue, RunsOfRecordsThatRunInFullEnd) {
  RecordMaker maker(40);
  std::vector<Trajectory> records;
  for (int i = 0; i < 48; ++i) records.push_back(maker.make(2, 40));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    expect_same_parallel_run(records, 15);
  }
  // Idle helpers warm up the records ahead of the spine, which then hands
  // them over before their first simulation. On a busy machine the
  // helpers may start too late in a run to do so, unless the spine waits
  // for the warm-ups.
  RunSettings how;
  how.limits.chain.spine_waits_for_helpers = true;
  EXPECT_GT(expect_same_parallel_run(records, 15, how).foretold, 0u);
}

// Each limit small enough that its back-pressure path is taken; the
// counters say it was. Most are taken every run: a full window (the
// consumer starts only once the producer has waited), a hand-over (the
// first record to hand over finds the queue empty, and the helpers must
// run it: nothing takes it back), snapshots and warm-ups (the spine waits
// for them). A path that must not be taken is checked on one run too.
TEST(ParallelPvalue, SmallLimitsReachEveryPathAndChangeNoResult) {
  // Rows of `some_runs` need a handed record still queued or running when
  // the spine comes to the next one: the bound on the samples handed over
  // is met only then, and a jump lands past the ring only while a queued
  // record holds the low mark back. A helper quick to take and end its
  // record leaves them unmet, and nothing the spine could wait for holds
  // a helper back; such a row gets runs, each checked in full, until one
  // takes its path.
  constexpr int some_runs = 12;
  struct Case {
    const char* name;
    std::function<void(RunSettings&)> shrink;
    std::function<std::uint64_t(const ParallelPvalues::Counters&)> reached;
    int runs = 1;
  };
  const auto waits = [](RunSettings& r) {
    r.limits.chain.spine_waits_for_helpers = true;
  };
  const Case cases[] = {
      {"a window of two records",
       [](RunSettings& r) {
         r.limits.window.records = 2;
         r.fill_window_first = true;
       },
       [](const auto& c) { return c.window_full; }},
      {"a window of a few samples",
       [](RunSettings& r) {
         r.limits.window.bytes = 30 * sizeof(tp::Sample);
         r.fill_window_first = true;
       },
       [](const auto& c) { return c.window_full; }},
      {"one record queued past the spine",
       [](RunSettings& r) { r.limits.chain.records_ahead = 1; },
       [](const auto& c) { return c.ahead_waits; }},
      {"the consumer woken for every record, looking every millisecond",
       [](RunSettings& r) {
         r.limits.window.batch = 1;
         r.limits.window.poll = std::chrono::milliseconds{1};
       },
       [](const auto& c) { return c.helper_simulations; }},
      {"the share decided after every record, helpers for half the work",
       [](RunSettings& r) {
         r.limits.chain.share_epoch = 1;
         r.limits.chain.helper_share = 0.5;
       },
       [](const auto& c) { return c.handovers; }},
      {"a ring of two batches of one snapshot",
       [](RunSettings& r) {
         r.limits.chain.snapshots = 2;
         r.limits.chain.snapshot_batch = 1;
         r.limits.chain.snapshot_blocks = 1;
         r.limits.chain.snapshot_workers = 2;
       },
       [](const auto& c) { return c.ring_full; }, some_runs},
      {"snapshots from two workers on, in batches of one",
       [&](RunSettings& r) {
         r.limits.chain.snapshot_workers = 2;
         r.limits.chain.snapshot_batch = 1;
         r.limits.chain.snapshot_blocks = 1;
         waits(r);
       },
       [](const auto& c) { return c.snapshot_batches; }},
      {"hand-overs of a few samples",
       [](RunSettings& r) { r.limits.chain.handed_samples = 20; },
       [](const auto& c) { return c.handovers_bounded; }, some_runs},
      {"one handed record at a time",
       [](RunSettings& r) { r.limits.chain.handed_samples = 0; },
       [](const auto& c) { return c.handovers_bounded; }, some_runs},
      {"no room for hand-overs, the spine waiting for helpers",
       [&](RunSettings& r) {
         r.limits.chain.queued_per_helper = 0;
         waits(r);
       },
       [](const auto& c) {
         return std::uint64_t{c.handovers == 0 && c.helper_simulations == 0};
       }},
      {"hand-overs after 16 simulations",
       [](RunSettings& r) { r.limits.chain.speculation_evidence = 16; },
       [](const auto& c) { return c.handovers; }},
      {"tiny term caches",
       [](RunSettings& r) { r.limits.term_cache_bytes = 4096; },
       [](const auto& c) { return c.helper_simulations; }},
      {"threads pinned", [](RunSettings& r) { r.limits.pin_threads = true; },
       [](const auto& c) { return c.helper_simulations; }},
      {"a lock that sleeps at once",
       [](RunSettings& r) { r.limits.lock_spins = 0; },
       [](const auto& c) { return c.helper_simulations; }},
      {"plans given back after every record",
       [](RunSettings& r) { r.limits.kept_plan_bytes = 0; },
       [](const auto& c) { return c.helper_simulations; }},
      {"warm-ups from two workers on, no hand-overs",
       [&](RunSettings& r) {
         r.limits.chain.warm_workers = 2;
         r.limits.chain.queued_per_helper = 0;
         waits(r);
       },
       [](const auto& c) { return c.warm_simulations; }},
      {"no warm-ups, the spine waiting for helpers",
       [&](RunSettings& r) {
         r.limits.chain.warm_simulations = 0;
         waits(r);
       },
       [](const auto& c) { return std::uint64_t{c.foretold == 0}; }},
      {"records no longer than team_min_samples not shared",
       [&](RunSettings& r) {
         r.limits.team.workers = 2;
         r.limits.team.simulations = 64;
         r.limits.team.min_samples = 16;
         waits(r);
       },
       [](const auto& c) { return std::uint64_t{c.teams == 0}; }},
      {"no teams, the spine waiting for helpers",
       [&](RunSettings& r) {
         r.limits.team.workers = 1000;
         waits(r);
       },
       [](const auto& c) { return std::uint64_t{c.teams == 0}; }},
      {"snapshots in lanes of one helper, two at most",
       [&](RunSettings& r) {
         r.limits.chain.snapshot_workers = 2;
         r.limits.chain.helpers_per_lane = 1;
         r.limits.chain.snapshot_lanes_max = 2;
         r.limits.chain.snapshot_batch = 1;
         r.limits.chain.snapshot_blocks = 1;
         waits(r);
       },
       [](const auto& c) { return c.snapshot_batches; }},
      // The spine's jumps then land mostly where no snapshot is made, and
      // it discards: the jumps are what must give the same results.
      {"snapshots only while the spine is on a handed record",
       [&](RunSettings& r) {
         r.limits.chain.snapshot_workers = 2;
         r.limits.chain.snapshot_batch = 1;
         r.limits.chain.snapshot_blocks = 1;
         r.limits.chain.snapshots_after_handover = 0;
         waits(r);
       },
       [](const auto& c) { return c.handovers; }},
      {"snapshots a block ahead of the spine, none urgent",
       [&](RunSettings& r) {
         r.limits.chain.snapshot_workers = 2;
         r.limits.chain.snapshot_batch = 1;
         r.limits.chain.snapshot_blocks = 1;
         r.limits.chain.snapshots_ahead = 624;
         r.limits.chain.snapshots_urgent = 0;
         waits(r);
       },
       [](const auto& c) { return c.handovers; }},
      {"records of over 12 samples shared from their first simulation",
       [&](RunSettings& r) {
         r.limits.team.workers = 2;
         r.limits.team.min_samples = 8;
         r.limits.team.at_once_samples = 12;
         waits(r);
       },
       [](const auto& c) { return c.teams; }},
      {"warm-ups of the next record only, of at most 12 samples",
       [&](RunSettings& r) {
         r.limits.chain.warm_workers = 2;
         r.limits.chain.warm_ahead = 1;
         r.limits.chain.warm_samples = 12;
         waits(r);
       },
       [](const auto& c) { return c.warm_simulations; }},
      {"warm-ups of one record in two after a trial of one",
       [&](RunSettings& r) {
         r.limits.chain.warm_workers = 2;
         r.limits.chain.warm_trial = 1;
         r.limits.chain.warm_useful = 1000;
         r.limits.chain.warm_sample_every = 2;
         waits(r);
       },
       [](const auto& c) { return c.warm_simulations; }},
      {"all together",
       [](RunSettings& r) {
         r.limits.window.records = 3;
         r.limits.chain.snapshots = 2;
         r.limits.chain.snapshot_batch = 1;
         r.limits.chain.snapshot_blocks = 1;
         r.limits.chain.snapshot_workers = 2;
         r.limits.chain.handed_samples = 0;
         r.limits.term_cache_bytes = 4096;
         r.limits.kept_plan_bytes = 0;
         r.limits.chain.warm_workers = 2;
         r.limits.team.workers = 2;
         r.limits.team.simulations = 64;
         r.limits.team.piece = 8;
         r.limits.team.min_samples = 0;
         r.fill_window_first = true;
       },
       [](const auto& c) {
         return std::min({c.window_full, c.ring_full, c.handovers_bounded});
       },
       some_runs},
  };
  // Records that run in full among others, so that records wait for the
  // ones before them and for the caches those hold.
  RecordMaker maker(77);
  std::vector<Trajectory> records;
  for (int i = 0; i < 36; ++i)
    records.push_back(maker.make(i % 3 == 0 ? 2 : i % 5, 10 + i % 7));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunSettings how;
    how.max_simulations = 3000;
    c.shrink(how);
    for (unsigned workers : {2u, 6u}) {
      SCOPED_TRACE(workers);
      std::uint64_t reached = 0;
      for (int round = 0; round < c.runs && reached == 0; ++round)
        reached = c.reached(expect_same_parallel_run(records, workers, how));
      EXPECT_GT(reached, 0u);
    }
  }
}

// A long run of records handed over with little room for them: a
// question answered apart from its claim once left a worker told yes and
// then declined, over and over, while the run never ended. Every step is
// now decided and claimed in one call.
TEST(ParallelPvalue, HandOversNearTheirBoundDoNotStopTheRun) {
  RecordMaker maker(346);
  std::vector<Trajectory> records;
  for (int i = 0; i < 160; ++i)
    records.push_back(maker.make(i % 4 == 0 ? 2 : i % 5, 16));
  RunSettings how;
  how.limits.window.records = 32;
  how.limits.chain.handed_samples = 40;
  how.limits.chain.snapshots = 2;
  how.limits.chain.snapshot_workers = 2;
  // The bound is met only while helpers still hold two handed records
  // when the spine comes to a third, which helpers quick to end them
  // prevent (and the spine cannot wait for a helper to be slow): runs
  // until one meets it, each checked in full.
  std::uint64_t bounded = 0;
  for (int round = 0; round < 3 || (bounded == 0 && round < 12); ++round) {
    SCOPED_TRACE(round);
    bounded += expect_same_parallel_run(records, 4, how).handovers_bounded;
  }
  EXPECT_GT(bounded, 0u);
}

// Records that stop early but late enough to be shared with idle helpers:
// the pieces of each, scored wherever they were claimed, must read as the
// record's own loop would, whatever their size, and also when the spine
// scores a late member's piece again (with no patience at all, it does so
// whenever it finds one not ready). The spine waits for an idle helper and
// for a member: on a busy machine a run once ended before any helper was
// idle to join a team.
TEST(ParallelPvalue, ChainRecordsSharedOutChangeNoResult) {
  RecordMaker maker(1234);
  std::vector<Trajectory> records;
  tp::PvalueCalculator probe(tp::engine_seed);
  while (records.size() < 60) {
    Trajectory t = maker.make(0, 30);
    // p-values of 0.02 to 0.3: stops after some 330 to 5000 simulations.
    const double p = probe.calculate(t, 10000, 100);
    if (p > 0.02 && p < 0.3) records.push_back(std::move(t));
  }
  struct Case {
    const char* name;
    std::size_t piece;
    std::int64_t wait_ns;
    double reach;
  };
  for (const Case& c :
       {Case{"pieces of one block", 1, 200000, 1e9},
        Case{"pieces of 256 simulations", 256, 200000, 1e9},
        Case{"one piece for all", 1 << 20, 200000, 1e9},
        Case{"no patience with members", 64, 0, 1e9},
        // Every team ends short of the stop: the spine goes on alone from
        // the end of the last piece, and shares the record again.
        Case{"teams that end before the stop", 1, 200000, 0.3}}) {
    SCOPED_TRACE(c.name);
    RunSettings how;
    how.limits.team.workers = 2;
    how.limits.team.min_samples = 0;
    how.limits.team.simulations = 64;
    how.limits.team.piece = c.piece;
    how.limits.team.wait_ns = c.wait_ns;
    how.limits.team.reach = c.reach;
    how.limits.chain.spine_waits_for_helpers = true;
    for (unsigned workers : {2u, 5u}) {
      SCOPED_TRACE(workers);
      const auto counters = expect_same_parallel_run(records, workers, how);
      EXPECT_GT(counters.teams, 0u);
      EXPECT_GT(counters.team_pieces + counters.spine_pieces, 0u);
      if (c.reach < 1) {
        EXPECT_GT(counters.teams, records.size());
      }
    }
  }
}

// Records of thousands of samples: plans of up to megabytes. What the run
// holds must not follow the window's count of records, nor every plan the
// slots ever held: at most one thread's plan and 128 MiB more, by the
// run's own count, with the default limits on 15 workers. (Before plans
// gave their memory back, 60 records of 3000 samples held 300 MiB of
// plans, and six of 20000 held 200.)
TEST(ParallelPvalue, LongRecordsHoldBoundedMemory) {
  struct Table {
    int records;
    int points;
  };
  for (const Table t : {Table{60, 3000}, Table{6, 20000}}) {
    SCOPED_TRACE(t.points);
    RecordMaker maker(static_cast<std::uint64_t>(t.points));
    std::vector<Trajectory> records;
    std::size_t largest_plan = 0;
    for (int i = 0; i < t.records; ++i) {
      records.push_back(maker.make(i % 5, t.points));
      tp::RecordPlan plan;
      plan.build(records.back());
      largest_plan = std::max(largest_plan, plan.bytes());
    }
    // Samples of equal depth share their draw tables: about 200 bytes a
    // sample.
    ASSERT_GT(largest_plan, static_cast<std::size_t>(t.points) * 128);
    RunSettings how;
    how.max_simulations = 600;
    // For the team: a record of 20000 samples is shared only with helpers
    // idle when it starts.
    how.limits.chain.spine_waits_for_helpers = true;
    const auto c = expect_same_parallel_run(records, 15, how);
    EXPECT_LE(c.peak_bytes, largest_plan + (std::uint64_t{128} << 20));
    EXPECT_GT(c.peak_bytes, largest_plan);
    // Records of 20000 samples are shared out from their first
    // simulation, the team on the spine's own plan.
    if (t.points > 8192) {
      EXPECT_GT(c.teams, 0u);
    }
  }
}

// Records handed over to run in full that stop after all: the records
// after them were simulated at offsets that turn out wrong, and start
// again. Records whose hits come at a rate of 5.5-10% have, now and then,
// none in their first 32 simulations, which makes them look as if they
// stay below the stop of 22 hits in 400, and most then reach it: some 30
// times a run, on average. The spine waits for room to hand such a record
// over, rather than run it itself, so that every one is handed over.
TEST(ParallelPvalue, RollBacksAfterWrongSpeculationChangeNoResult) {
  RunSettings how;
  how.max_simulations = 400;
  how.max_hits = 21;
  how.limits.chain.speculation_evidence = 32;
  how.limits.chain.spine_waits_for_helpers = true;
  RecordMaker maker(5);
  std::vector<Trajectory> records;
  tp::PvalueCalculator probe(tp::engine_seed);
  while (records.size() < 400) {
    Trajectory t = maker.make(records.size() % 2 == 0 ? 3 : 0, 12);
    const double rate = probe.calculate(t, 300, 300);
    if (rate > 0.055 && rate < 0.1) records.push_back(std::move(t));
  }
  for (unsigned workers : {2u, 3u, 8u}) {
    SCOPED_TRACE(workers);
    const auto c = expect_same_parallel_run(records, workers, how);
    EXPECT_GT(c.handovers, 0u);
    EXPECT_GT(c.roll_backs, 0u);
  }
}

// A record of 70000 drawing samples among short ones: a block of draws of
// megabytes of words, in the spine or handed over.
TEST(ParallelPvalue, ARecordOfSeventyThousandSamples) {
  Trajectory huge;
  for (int i = 0; i < 70000; ++i) huge.push_back({i == 7 ? 4.0 : 1.0, 100});
  RecordMaker maker(13);
  std::vector<Trajectory> records = {maker.make(0, 20), huge, maker.make(3, 20),
                                     maker.make(2, 12)};
  expect_same_parallel_run(records, 4);
}

// With the product's limits the spine runs the records alone, its helpers
// asleep (their threads not even started), while helpers could take too
// little of the records' work: records that stop early give them nothing.
// It shares once they could: from the first record that shows itself work
// for them, or the first decision after such records, and their results
// are the same either way.
TEST(ParallelPvalue, HelpersOnlyWhereTheyCanTakeWork) {
  RecordMaker maker(99);
  tp::PvalueCalculator probe(tp::engine_seed);
  constexpr std::size_t each = 48;
  std::vector<Trajectory> early;
  std::vector<Trajectory> full;
  while (early.size() < each || full.size() < each) {
    Trajectory t = maker.make(early.size() < each ? 0 : 2, 20);
    // Above 101/10001: stopped at its 101st hit.
    auto& kind = probe.calculate(t, 10000, 100) > 101.0 / 10001 ? early : full;
    if (kind.size() < each) kind.push_back(std::move(t));
  }
  std::vector<Trajectory> early_then_full = early;
  early_then_full.insert(early_then_full.end(), full.begin(), full.end());
  RunSettings how;
  how.limits = Limits{};
  const auto epoch = how.limits.chain.share_epoch;
  for (unsigned workers : {2u, 6u}) {
    SCOPED_TRACE(workers);
    const auto e = expect_same_parallel_run(early, workers, how);
    EXPECT_EQ(e.alone_records, each);
    EXPECT_EQ(e.handovers + e.teams + e.helper_simulations +
                  e.warm_simulations + e.snapshot_batches,
              0u);
    // The first record, run in full, shows itself work for helpers: the
    // spine shares from the next one on.
    const auto f = expect_same_parallel_run(full, workers, how);
    EXPECT_EQ(f.alone_records, 1u);
    EXPECT_GT(f.handovers, 0u);
    EXPECT_GT(f.helper_simulations, 0u);
    const auto m = expect_same_parallel_run(early_then_full, workers, how);
    EXPECT_GE(m.alone_records, each);
    EXPECT_LE(m.alone_records, each + epoch);
    EXPECT_GT(m.handovers, 0u);
  }
}

// Stopping early leaves the run's threads and queued records to the
// destructor, which must end them.
TEST(ParallelPvalue, AbortEndsTheRun) {
  RecordMaker maker(3);
  ParallelPvalues parallel(tp::engine_seed, 4, 10000, 100);
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(parallel.submit("r", maker.make(2, 40)));
  ParallelPvalues::Result r;
  ASSERT_TRUE(parallel.take(r));
  parallel.abort();
  EXPECT_FALSE(parallel.take(r));
  EXPECT_FALSE(parallel.submit("late", maker.make(0, 10)));
}

}  // namespace
