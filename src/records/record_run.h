// The p-values of a run's records on several threads when each record
// draws from its own stream (record_stream.h): records are independent, so
// any thread may simulate any record at any time, and the results are
// those of record_pvalue() whatever the number of threads and however they
// are scheduled.
//
// The protocol, in full:
// - The producer submits records in input order into a window. Each record
//   is written (given to the writer the run was made with) once it and
//   every record before it are done, by the worker that finished the last
//   of them: a worker that finds the record at the front done takes the
//   writer's place (an atomic flag), writes every done record from the
//   front on, lets the place go and looks at the front once more, since
//   a worker that finished meanwhile and found the place taken left its
//   record to it. So lines are written as soon as they can be, never by
//   two threads at once, and no thread is woken to write.
// - Workers (threads started as the work needs them, up to the number
//   asked for) each claim the next record not yet claimed, one at a time,
//   and simulate it alone in their own memory (plan, term cache, scratch,
//   words).
// - A record of at least share_samples informative samples, or of fewer
//   whose samples times the simulations it may still run reach share_work
//   (a short record at a large limit), that a worker is simulating may be
//   shared, between two of its blocks, once some
//   worker is idle (or could be started) and no record is left to claim:
//   its remaining simulations are cut into ranges of range_simulations,
//   claimed from one atomic counter by the owner and by every idle worker
//   that joins (sharing the owner's plan and term cache, with scratch and
//   words of its own). Each range's hit bits are published in a ring of
//   places, a few more than the ranges that may be claimed at once, by a
//   release store of the place's state (which range it holds); a writer
//   that finds its place busy or holding a newer range keeps nothing. The owner
//   reads the ranges in order and finds the stop (the hit past max_hits) as its
//   own loop would; it never waits for a range: one claimed by a member and not
//   yet ready it scores itself. Claims are bounded by a limit the owner moves
//   as it reads, a little past the stop the hits foretell, so that members
//   waste little past it. When the owner is done it closes the share (no more
//   joins or claims) and sleeps until the members still inside have left.
// - The window is a ring of slots; the counts of records submitted,
//   claimed and written, and each slot's done flag, are atomics, and so
//   are a share's counter, limit and ready flags. One RunLock
//   (sync/run_lock.h) guards the open shares, the threads, the counters
//   and the sleeps, and is taken for nothing else. Every wait is a wait()
//   on one of its signals, the condition tested again under the lock: the
//   producer on `room`, idle workers on `work` (records or shares),
//   finish() on `written` (the last line), an owner on `left` (its members
//   gone).
// - A sleeper sets its flag (idle, producer_waiting, finisher_waiting)
//   before it tests its condition; whoever changes that condition tests
//   the flag after its change, both in sequentially consistent order, and
//   takes the lock only when it is set, to ask for the wake:
//   wake_one_after(room) from the writer that made room,
//   wake_one_after(work) from the producer's submission,
//   wake_all_after(work) from a finish that lets a put-off claim go ahead
//   or ends the work, and from a new share,
//   wake_all_after(written) from the writer of the last line, and
//   wake_all_after(left) from a share's last member, under the lock since
//   the members are counted there. A stop wakes every signal. The wakes
//   are sent once the lock is let go, so the woken thread does not wait at
//   once for a lock its waker still holds; since the sleeper tests its
//   condition under the lock after setting its flag, and the waker asks
//   under the lock after its change, no wake is lost. No thread is woken
//   any other way.
// - Its window is not the chain's (sync/record_window.h), whose
//   submissions, claims and done marks are made under the run's one lock.
//   Records here may take tens of microseconds each: on 15 workers, 20000
//   records that stop early took a median 2.2 times as long with a hold
//   or two of one lock a record (claims of several records at once and a
//   producer woken as soon as its record fits did not make it steady:
//   from as fast to ten times slower, run to run). The workers slept on
//   the contended lock, the producer paid their wakes and fell behind
//   them, and they slept the more.
//
// Memory: the window holds at most window.records records and about
// window.bytes of their trajectories and text (its slots keep their room
// for the next records, up to kept_slot_bytes each, so that a steady run
// allocates nothing per record); plans being simulated hold
// at most plan_samples samples together (about 0.2 KiB each, and 3 KiB
// a distinct depth, whose samples share their draw tables), or one
// record; each worker's term cache is an equal share of term_cache_bytes
// (at most 8 MiB), and a plan over kept_plan_bytes is given back after its
// record.
//
// Threads: submit(), finish() and abort() are for one producer thread;
// counters() for any thread. The writer is called on worker threads, one
// call at a time, in input order.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "random/ars.h"
#include "sync/record_window.h"
#include "table/sample.h"

namespace tp {

struct RecordRunLimits {
  // 4096 records, 32 MiB of them (`batch` and `poll` are unused: the
  // worker that finishes the front record writes every final one, and no
  // thread waits for a record).
  WindowLimits window{std::size_t{1} << 12, std::size_t{32} << 20, 64,
                      std::chrono::milliseconds{2}};
  // A slot's buffers past this are given back once its record is written.
  std::size_t kept_slot_bytes = std::size_t{2} << 10;
  std::size_t plan_samples = std::size_t{12} << 10;
  std::size_t share_samples = 1024;
  // Samples times simulations left: 1024 samples' worth of the default
  // 10000 simulations, about 10 ms of one thread's work.
  std::size_t share_work = std::size_t{1024} * 10000;
  std::size_t term_cache_bytes = std::size_t{32} << 20;
  std::size_t kept_plan_bytes = std::size_t{4} << 20;
  // Tests: share every shareable record from its first block on, whether
  // or not a worker is idle, so that the ranges are used however the
  // threads are scheduled.
  bool always_share = false;
  // Tries of the run's lock before a thread sleeps on it (RunLock): a
  // producer that slept at once on a lock the workers kept taking on their
  // way to sleep made short records 1.33 times slower on 15 workers.
  unsigned lock_spins = 200;
};

// The run's counters, one list: name, and what it counts.
#define TP_RECORD_RUN_COUNTERS(X)                                         \
  X(workers_started, "worker threads started")                            \
  X(shares, "records whose simulations were shared")                      \
  X(ranges, "ranges scored")                                              \
  X(ranges_by_members, "... of those, scored by members")                 \
  X(ranges_again, "ranges scored by an owner that did not wait for them") \
  X(plan_waits, "claims put off for the plans' bound (plan_samples)")     \
  X(lock_held_ns, "the lock held, by anyone")                             \
  X(lock_acquisitions, "the lock taken")                                  \
  X(lock_contended, "... of those, found taken")

struct RecordRunCounters {
#define TP_RECORD_RUN_COUNTER_FIELD(name, what) std::uint64_t name = 0;
  TP_RECORD_RUN_COUNTERS(TP_RECORD_RUN_COUNTER_FIELD)
#undef TP_RECORD_RUN_COUNTER_FIELD
  // f(name, value, what) for every counter, in the list's order.
  template <class F>
  void for_each(F&& f) const {
#define TP_RECORD_RUN_COUNTER_VISIT(name, what) f(#name, name, what);
    TP_RECORD_RUN_COUNTERS(TP_RECORD_RUN_COUNTER_VISIT)
#undef TP_RECORD_RUN_COUNTER_VISIT
  }
};

class RecordRun {
 public:
  // A record as it is written: views of the run's copy, valid during the
  // writer's call.
  struct Line {
    std::string_view name;
    std::span<const Sample> trajectory;
    std::string_view samples;  // the line's samples, as append_samples writes
    double pvalue = 0.0;
  };

  // Takes each record in input order; false stops the run (as abort()).
  using Writer = std::function<bool(const Line&)>;

  RecordRun(std::uint32_t seed, unsigned workers, std::int32_t max_simulations,
            std::int32_t max_hits, Writer writer,
            const RecordRunLimits& limits = {});
  ~RecordRun();
  RecordRun(const RecordRun&) = delete;
  RecordRun& operator=(const RecordRun&) = delete;

  // Queues a copy of a record, waiting while the window is full. Returns
  // false once the run was stopped: the record was not queued.
  bool submit(std::string_view name, std::span<const Sample> trajectory);

  // No more records will be submitted: waits until every record is
  // written. False when the run was stopped (abort(), or the writer).
  bool finish();

  // Stops the workers; submit() and finish() then return false.
  void abort();

  RecordRunCounters counters() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A record's stream (record_stream.h), keyed by its text: `text` becomes
// the name, then the samples as the output writes them (append_samples),
// which the line's samples are from text.size() - name.size() on.
ArsStream record_key(std::uint32_t seed, std::string_view name,
                     const Trajectory& trajectory, std::string& text);

}  // namespace tp
