// The p-values of a run's records on several threads, with exactly the
// results PvalueCalculator gives one record after another, whatever the
// number of threads and however they are scheduled.
//
// A record's simulations are a pure function of the engine offset of its
// first word, which is where the record before it stopped. So one thread,
// the spine, runs the records in input order with the calculator's own
// loop (run_simulations) on its own word stream, as one thread would; the
// others, its helpers, take from it the records that will probably run all
// their simulations, which is where most of a table's work lies:
// - once a record has made speculation_evidence simulations and its hits
//   make the stop improbable (forecast.h), the spine hands it over: the
//   record's number, its simulations and hits so far, and a mark of the
//   stream there (an engine at most some 2^16 words before it). The spine
//   then jumps to where running all the record's simulations leaves the
//   engine (a snapshot made ahead by an idle helper and a short discard,
//   or a discard) and goes on to the next record;
// - the helper builds the record's plan in its own memory and runs the
//   rest of its simulations. Should the record stop after all, every
//   record after it was started at a wrong offset: their results and
//   hand-overs are dropped (their attempt numbers move on), and the spine
//   starts again after the record, at the engine the helper ended with (a
//   roll-back). Nothing is ever counted from a wrong offset;
// - idle helpers warm up the records ahead of the spine: simulations at
//   words of their own, thrown away, whose hits foretell a record that
//   will run in full; the spine hands such a record over before its first
//   simulation, without building its plan. A jump only moves the spine's
//   place; its stream follows when it next simulates, and each helper
//   finds its own record's engine, so that a run of records handed over
//   one after another costs the spine nothing;
// - a long record (TeamLimits::min_samples) the spine runs that will
//   probably stop, but only after many more simulations, or one too long
//   to hand over, is shared with idle helpers as a team (team.h), all of
//   them reading the spine's plan and term cache: its
//   simulations cut into pieces of whole blocks, claimed in order from one
//   atomic counter by every member (the spine among them), each scored at
//   its own words; the spine reads the pieces' hit bits in order and
//   finds the stop as its own loop would, scoring a late member's piece
//   again itself rather than wait;
// - a record is final, and can be taken, once it and every record before
//   it have their results: records after one still with a helper wait for
//   it;
// - helpers cost the spine even when they only try (the lock, a
//   processor's clock and memory shared with theirs), so the spine runs
//   every record alone, and its helpers sleep, while the work they could
//   take is a small share of the records' work (ChainLimits::helper_share); the
//   helpers' threads start only once it first shares. choose() is the one
//   place that says who runs the rest of a record, and why.
//
// Who owns what:
// - each thread owns its plan, term cache, scratch and word stream; no
//   two threads touch the same record's tables. Only engine marks,
//   progress and results cross, under the lock;
// - the lock (one mutex) guards the window of records, the queue of
//   handed records, results, the roll-back notice and the counters of
//   what is outstanding. Every step a thread takes next is decided and
//   claimed in one call under it (a helper: snapshots the spine is about
//   to want, a place in a team, a handed record, snapshots further ahead,
//   a warm-up, or sleep; the spine: a roll-back, the next record or its
//   hand-over, a team, or the end), so that nothing is promised that is
//   then found taken;
// - the spine reads a few atomics between blocks, without the lock: a
//   roll-back notice, the room for hand-overs and the idle helpers (hints,
//   checked again under the lock); a helper reads its record's attempt
//   number between blocks and pieces, and stops at once when it moved on.
//   A team's pieces cross by release and acquire of their ready flags,
//   and a team is set up again only when its last member has left;
// - threads sleep on the lock's signals when they have nothing to do
//   (sync/run_lock.h, which states how they are woken): the spine for
//   records (or, at the end, roll-backs), helpers for hand-overs and
//   snapshot work, the producer for room in the window (sync/
//   record_window.h) and for the spine to come within
//   ChainLimits::records_ahead of the last record queued, the consumer
//   for results (and looks by itself every 2 ms). Every other wait is bounded:
//   the spine yields for a team's late piece at most TeamLimits::wait_ns, then
//   scores it itself; for a closed team's members to leave, about 200 us,
//   then sleeps until the last one wakes it. Atomic copies of locked
//   values that threads read between blocks are asserted against them at
//   every step in the checked builds.
//
// Threads: submit(), close() and abort() are for one producer thread,
// take() for one consumer thread (they may be the same); counters() for
// any thread.
//
// With one worker there are no helpers: the spine is the calculator on a
// thread of its own.
//
// Memory (limits.h): the trajectories of a window of at most
// window.records records and about window.bytes of samples (16 bytes a
// sample); per thread a plan (about 0.2 KiB a sample of its longest
// record and 3 KiB a distinct depth, given back after records over
// kept_plan_bytes), a term cache (an equal share of term_cache_bytes, at
// most 8 MiB), scratch and words that grow with the longest record; the
// records handed over hold at most chain.handed_samples samples of plans
// together, or one record; chain.snapshots engine snapshots of 2.5 KiB,
// from chain.snapshot_workers workers on.
// counters().peak_bytes is the run's own count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "parallel/limits.h"
#include "random/binomial_sampler.h"
#include "stats/trajectory_test.h"

// Every counter of the threaded run, once: its name and what it counts.
// The struct ParallelPvalues::Counters, the run's tallies and their report
// (Counters::for_each) are all made from this list.
#define TP_PARALLEL_COUNTERS(X)                                                \
  X(window_full, "submit() waited for room")                                   \
  X(ahead_waits, "submit() waited for the spine (ChainLimits::records_ahead)") \
  X(handovers, "records handed to a helper")                                   \
  X(foretold, "... of those, before their first simulation (warm-ups)")        \
  X(handovers_bounded, "records not handed for want of room (handed_samples)") \
  X(roll_backs, "handed records that stopped after all")                       \
  X(dropped, "hand-overs and results dropped by roll-backs")                   \
  X(snapshot_jumps, "jumps from a snapshot")                                   \
  X(discard_jumps, "jumps by discarding every word")                           \
  X(ring_full, "... of those, further than the snapshot ring reaches")         \
  X(snapshot_batches, "batches of snapshots made")                             \
  X(spine_simulations, "simulations made by the spine")                        \
  X(helper_simulations, "simulations made by helpers on handed records")       \
  X(warm_simulations, "simulations of warm-ups, never counted")                \
  X(alone_records, "records the spine ran alone (ChainLimits::helper_share)")  \
  X(spine_ns, "the spine busy")                                                \
  X(jump_ns, "the spine jumping (part of spine_ns)")                           \
  X(spine_idle_ns, "the spine asleep")                                         \
  X(helper_ns, "helpers on handed records")                                    \
  X(snapshot_ns, "helpers making snapshots")                                   \
  X(helper_idle_ns, "helpers asleep")                                          \
  X(warm_ns, "helpers on warm-ups")                                            \
  X(teams, "long records shared out as a team (team.h)")                       \
  X(team_pieces, "team pieces scored by helpers")                              \
  X(spine_pieces, "team pieces scored by the spine")                           \
  X(duplicate_pieces,                                                          \
    "team pieces scored again by the spine, for a late member")                \
  X(team_ns, "helpers in teams")                                               \
  X(spine_team_ns, "the spine in teams")                                       \
  X(team_waits, "team pieces the spine waited for")                            \
  X(lock_held_ns, "the lock held, by anyone")                                  \
  X(lock_acquisitions, "the lock taken")                                       \
  X(lock_contended, "... of those, found taken")                               \
  X(peak_bytes,                                                                \
    "the most bytes the run held at once for its records, by its own "         \
    "count: the window, every thread's memory, hand-overs, the snapshot ring")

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

  // Engine words the records taken so far consumed (with those take() has
  // moved out of the window to return next).
  std::uint64_t words_consumed() const;

  // How often the run met each of its limits and rarer paths, for tests
  // that must reach them and for measurements. Counted as they happen;
  // every one is in TP_PARALLEL_COUNTERS, below.
  struct Counters {
#define TP_COUNTER_FIELD(name, what) std::uint64_t name = 0;
    TP_PARALLEL_COUNTERS(TP_COUNTER_FIELD)
#undef TP_COUNTER_FIELD
    // f(name, value, what) for every counter, in the list's order.
    template <class F>
    void for_each(F&& f) const {
#define TP_COUNTER_VISIT(name, what) f(#name, name, what);
      TP_PARALLEL_COUNTERS(TP_COUNTER_VISIT)
#undef TP_COUNTER_VISIT
    }
  };
  Counters counters() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tp
