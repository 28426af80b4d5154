// The p-values of a run's records on several threads, with exactly the
// results PvalueCalculator gives one record after another, whatever the
// number of threads and however they are scheduled.
//
// A record's simulations are independent once the engine offset of its
// first word is known, and that offset is where the record before it
// stopped. So:
// - plans (everything about a record that does not depend on the engine)
//   are built ahead, on any worker, each with a warm-up: simulations at
//   words at hand whose results are thrown away, which fill the record's
//   term cache and whose hits foretell how far the record will run;
// - the chain record is the first whose offset is known and whose stop is
//   not: every worker tries its chunks first. They are small at first, so
//   that a record that stops early is decided by many workers at once;
//   the in-order scan of their hits finds the stop, and the chain moves on
//   to the next record (offset_chain.h);
// - a record whose warm-up or first simulations make its stop improbable
//   becomes bulk work: the chain moves on at once, to the offset that
//   running all its simulations gives (assumed). Its chunks are claimed by the
//   workers that have no chain work, preferring the record each ran last, so
//   that its tables stay in few caches. Should it stop after all, the records
//   after it start again at the right offsets (a roll-back); nothing is
//   ever counted from the wrong offset;
// - work is claimed without the lock (record_run.h); one mutex remains for
//   rare events: chain moves, roll-backs, the term-cache pool, the window;
// - a chunk is a pure function of its record and offset: one that blocks
//   a scan and was claimed long ago is run again by an idle worker, and
//   the first result published counts, so a preempted thread holds up
//   nobody;
// - idle workers block; nothing spins.
//
// Threads: submit(), close() and abort() are for one producer thread,
// take() for one consumer thread (they may be the same); counters() for
// any thread.
//
// Memory (limits.h): the trajectories of a window of at most
// window_records records and about window_samples samples (16 bytes a
// sample), the plans of records not taken yet, of plan_samples samples
// together or of two records (about 1.7 KiB a sample), term_cache_bytes of
// term caches, `snapshots` engine snapshots of 2.5 KiB, and per worker two
// blocks of scratch, which grow with the longest record (about 100 bytes
// a sample each). A taken record's plan gives its memory back unless it
// is small (kept_plan_bytes), so nothing grows with the number of records
// nor with the window's count of them. With the default limits on 15
// processors, about 110 MiB more than one thread on records of 3000
// samples, 100 MiB more on records of 20000 (counters().peak_bytes is the
// run's own count).
//
// What limits the speed-up is the chain of records that stop early, one
// after another; bench/README.md has the figures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "parallel/limits.h"
#include "random/binomial_sampler.h"
#include "stats/trajectory_test.h"

namespace tp {

class ParallelPvalues {
 public:
  struct Result {
    std::string name;
    Trajectory trajectory;
    double pvalue = 0.0;
  };

  ParallelPvalues(Engine::result_type seed, unsigned workers,
                  std::int32_t max_simulations, std::int32_t max_hits,
                  const Limits& limits = {});
  ~ParallelPvalues();
  ParallelPvalues(const ParallelPvalues&) = delete;
  ParallelPvalues& operator=(const ParallelPvalues&) = delete;

  // Queues a record, waiting while the window is full. Returns false once
  // abort() was called: the record was not queued.
  bool submit(std::string name, Trajectory trajectory);

  // No more records will be submitted.
  void close();

  // Stops the workers; take() and submit() then return false.
  void abort();

  // The next record in submission order with its p-value, waiting until it
  // is known. Returns false after the last record of a closed run, or once
  // aborted.
  bool take(Result& result);

  // Engine words the records taken so far consumed.
  std::uint64_t words_consumed() const;

  // How often the run met each of its limits and rarer paths, for tests
  // that must reach them and for measurements. Counted as they happen.
  struct Counters {
    std::uint64_t window_full = 0;    // submit() waited for room
    std::uint64_t ring_full = 0;      // snapshots wanted, ring full
    std::uint64_t cache_waits = 0;    // the chain waited for a term cache
    std::uint64_t plans_bounded = 0;  // plans not claimed: plan_samples
    std::uint64_t huge_chunks = 0;    // chunks of huge-block records
    std::uint64_t speculations = 0;   // records taken to run in full
    std::uint64_t foretold = 0;       // ... from their warm-up alone
    std::uint64_t roll_backs = 0;     // ... that stopped after all
    std::uint64_t activations = 0;    // record runs started, again or not
    std::uint64_t reruns = 0;         // chunks run again after a wait
    std::uint64_t warm_ups = 0;
    std::uint64_t chunks = 0;         // chunks run, counted or not
    std::uint64_t wasted_chunks = 0;  // dropped: stale or past a stop
    // Simulations made, by what for.
    std::uint64_t chain_simulations = 0;  // chunks of the chain record
    std::uint64_t bulk_simulations = 0;   // chunks of bulk records
    std::uint64_t warm_simulations = 0;   // warm-ups, never counted
    // Workers' time in nanoseconds, by what on, and asleep for want of work.
    std::uint64_t chain_ns = 0;
    std::uint64_t bulk_ns = 0;
    std::uint64_t plan_ns = 0;  // plans and their warm-ups
    std::uint64_t snapshot_ns = 0;
    std::uint64_t idle_ns = 0;
    // The scheduler's lock: time held (by anyone), acquisitions, and those
    // that found it taken.
    std::uint64_t lock_held_ns = 0;
    std::uint64_t lock_acquisitions = 0;
    std::uint64_t lock_contended = 0;
    // The most bytes the run held at once for its records, by its own
    // count: trajectories and plans in the window, the workers' scratch,
    // term caches and snapshots (those two at their limits).
    std::uint64_t peak_bytes = 0;
  };
  Counters counters() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tp
