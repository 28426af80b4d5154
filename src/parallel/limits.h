// Every bound and tuning number of the shared-stream run in one value,
// by the piece it bounds: the window of records, the chain's own
// mechanisms, the teams on long records, and the threads' memory and lock.
// The defaults are the product's; tests shrink each of them to reach each
// back-pressure path on purpose (a full window, a full snapshot ring, a
// record not handed over for want of room) instead of when the timing
// happens to allow.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "sync/record_window.h"

namespace tp {

// A long record shared out as a team (team.h): which records, in what
// pieces, and how long the spine waits for a member's piece.
struct TeamLimits {
  // A record the spine runs that will probably stop but still needs at
  // least `simulations` simulations is shared with idle helpers, from
  // `workers` workers on: pieces of about `piece` simulations (whole
  // blocks), scored wherever they are claimed and read in order by the
  // spine. A piece its member has not published `wait_ns` after the spine
  // wants it is scored again by the spine.
  std::int64_t simulations = 1024;
  std::size_t piece = 256;
  // A team's pieces reach `reach` times the simulations the hits so far
  // foretell to the stop (a record shared from its first simulation: all
  // it has left); a record that runs past them goes on alone, and may be
  // shared again.
  double reach = 1.5;
  unsigned workers = 3;
  std::int64_t wait_ns = 200000;
  // Only records longer than this are shared, and every member reads the
  // spine's plan and term cache (score_block allows it). A team on a short
  // record cost more than it brought: each member built its own plan,
  // which costs as much as hundreds of the record's simulations, and the
  // helpers woken for it took the lock from the spine; early-stopping
  // records of 40 samples ran at 0.67 of one thread's speed on 15 threads.
  std::size_t min_samples = 1024;
  // A record longer than this (a few of them fill
  // ChainLimits::handed_samples) is
  // shared from its first simulation, as nothing else would spread it.
  std::size_t at_once_samples = std::size_t{1} << 13;
};

// The chain's own: what the spine hands over, the snapshots helpers make
// for its jumps, the warm-ups of records ahead of it, and when it shares
// at all.
struct ChainLimits {
  // A record is handed to a helper once this many of its simulations are
  // made and the hits among them make its stop improbable
  // (forecast.h); the spine goes on at once to the next record.
  std::int64_t speculation_evidence = 256;
  // The records queued past the one the spine is on: the producer waits
  // beyond it (the window is bounded apart, Limits::window). A producer far
  // ahead takes the lock from the spine for each record it queues, and the
  // spine's time with it: a window of 4096 records queued all at once made a
  // table of 1904 early-stopping records 12% slower on 15 threads.
  std::size_t records_ahead = 256;
  // Records handed over and not finished yet, per helper: past it the
  // spine runs a record in full itself, which on few workers is what
  // shares the work evenly.
  std::size_t queued_per_helper = 1;
  // Records handed over and not finished hold at most this many samples
  // together (a helper's plan takes about 0.2 KiB a sample, and 3 KiB a
  // distinct depth), or are one
  // record: a long record waits for room, run by the spine meanwhile.
  std::size_t handed_samples = std::size_t{1} << 15;

  // Snapshots of the engine made ahead of the spine by idle helpers, so
  // that the jump over a handed record's words is a copy and a discard
  // of at most snapshot_blocks state blocks, not a discard of them all:
  // how many are kept (2.5 KiB each), how far apart in state blocks of
  // 624 words, how many one production step makes, and how far past the
  // spine they are made (4096 snapshots 16 blocks apart reach 40 million
  // words, 50 records of 40 samples that run in full; batches of 256
  // spread the jump each lane makes over the other lanes' batches). Below
  // snapshot_workers workers, no snapshots:
  // the one helper has bulk work to do, and the spine's own discard is
  // the cheapest jump.
  std::size_t snapshots = 4096;
  std::size_t snapshot_blocks = 16;
  std::size_t snapshot_batch = 256;
  std::uint64_t snapshots_ahead = std::uint64_t{1} << 25;
  // Snapshots less than this far past the spine come before any other
  // work of a helper: the spine's next jumps wait for them.
  std::uint64_t snapshots_urgent = std::uint64_t{1} << 23;
  // Snapshots are made only while the spine has handed a record over in
  // its last snapshots_after_handover records.
  std::uint64_t snapshots_after_handover = 256;
  unsigned snapshot_workers = 3;
  // Snapshots are made in lanes, each jumping over the others' batches:
  // one lane for this many helpers, at most snapshot_lanes_max.
  std::size_t helpers_per_lane = 6;
  std::size_t snapshot_lanes_max = 3;

  // The spine runs every record alone, and the helpers sleep, while the
  // work that helpers could take from it is less than helper_share of the
  // records' work: the work of a record is its simulations times its
  // samples, and helpers could take the simulations past
  // speculation_evidence of a record that runs all of them, or of a record
  // longer than TeamLimits::min_samples that runs at least
  // TeamLimits::simulations more.
  // The shares are of the records the spine has come to (each weighing
  // 63/64 of the next one), decided after each of the first share_epoch
  // records and then every share_epoch records; the first record it runs
  // alone, and the helpers' threads are started only once it first
  // shares. A long record (over TeamLimits::min_samples) that shows
  // itself such work as the spine runs it alone (its hits make its stop
  // improbable, or it has run TeamLimits::simulations past the evidence)
  // ends the spine's run alone at once: 60 records of 3000 samples took
  // 0.92 s on 15 threads with their first four records alone, 0.70 s
  // without. A short one is counted once it has run. A share is a property of
  // the records' outcomes, the same whoever runs them, so it tells as well on
  // a busy machine. Early-stopping records, where helpers can take nothing
  // and only cost the spine (the lock, the processors' shared clock and
  // memory), run as on one thread; 0: the spine shares from the first
  // record.
  double helper_share = 0.3;
  std::uint64_t share_epoch = 8;

  // Idle helpers make warm_simulations simulations of records ahead of
  // the spine (at most warm_ahead records ahead, of at most warm_samples
  // samples), at words of their own, their results thrown away: a record
  // whose hits there make its stop improbable is handed over before its
  // first simulation, so that the spine neither builds its plan nor makes
  // the simulations that would tell. From warm_workers workers on: below,
  // the helpers have bulk work enough.
  std::int64_t warm_simulations = 256;
  std::uint64_t warm_ahead = 64;
  std::size_t warm_samples = 1024;
  unsigned warm_workers = 4;
  // After warm_trial warm-ups, records go on being warmed up one and all
  // only while one in warm_useful or more is foretold full; else one in
  // warm_sample_every is.
  std::uint64_t warm_trial = 32;
  std::uint64_t warm_useful = 8;
  std::uint64_t warm_sample_every = 16;

  // For tests: where the spine would go on alone only because no helper
  // is free for it at that moment, it waits until one is, so that the
  // path is taken however the threads are scheduled (on a busy machine a
  // helper may not run before a short run ends). A record to hand over
  // waits for room in the queue; a record to share waits for an idle
  // helper and for the last team's members to leave, and its team for a
  // helper to join; a record waits for the warm-up of it that helpers
  // make or skip; a jump waits for the snapshot it lands on, when the ring
  // can hold it. The limits themselves (queued_per_helper of 0,
  // handed_samples, the workers each part needs) still hold. Off in the
  // program: a spine that waits is a spine that does not simulate.
  bool spine_waits_for_helpers = false;
};

struct Limits {
  // The window of records (sync/record_window.h): 4096 records held at
  // once, and their samples together, counted at 16 bytes each as read
  // (2^20 samples); a record longer than that is still taken, alone. The
  // longest a final record waits for the consumer to look is `poll`;
  // records final one after another wake it once for a run of `batch`,
  // which it moves out at once. (The window holds several such runs, so
  // the spine never waits for it.) The window holds the records done
  // after one still with a helper, which wait for it: a table whose
  // records run in full only now and then, far apart (a genome's few
  // signals among its background, at a limit of millions of simulations),
  // keeps a helper on each of them only while the spine may go that far
  // past it. With 256 records, such a table of 20060 records, 60 of them
  // rising, ran at 10^7 simulations in 7.8 s on 15 threads against 8.2 s
  // on one; with 4096 in 2.7 s. How far the producer may queue past the
  // spine is the chain's own (ChainLimits::records_ahead).
  WindowLimits window{4096, std::size_t{16} << 20, 64,
                      std::chrono::milliseconds{2}};

  ChainLimits chain;
  TeamLimits team;

  // A helper's plan holding more than this after its record gives its
  // memory back; a smaller one keeps it for the next record.
  std::size_t kept_plan_bytes = std::size_t{128} << 10;

  // A thread that finds the run's lock taken tries it again up to this
  // many times, a pause apart (a few microseconds in all), before it
  // sleeps: the lock is held about a microsecond at a time, and a sleep
  // and a wake cost the waiter more. The tries halve each time they fail
  // (as on a busy machine, where the holder is often not running) and grow
  // again as they succeed (sync/run_lock.h).
  unsigned lock_spins = 200;

  // The term caches (term_cache.h) of all threads together: each has an
  // equal share, at most the one-thread calculator's.
  std::size_t term_cache_bytes = std::size_t{48} << 20;

  // Each thread of the run kept on a processor of its own (in the order
  // of the process's affinity mask). Off: on a machine shared with other
  // work, a thread held on a busy processor waits there (holding the lock,
  // at times) while others are idle; a 2500-record table on 15 processors
  // under load took 0.24 s pinned against 0.14 s free. The system keeps a
  // thread that has work on the processor it ran on anyway.
  bool pin_threads = false;
};

}  // namespace tp
