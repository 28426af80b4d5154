// The window of records a threaded run holds between its producer and its
// consumer: at most `records` of them, and about `bytes` (as the run counts
// a record's bytes; a larger record is still taken, alone). Records are
// numbered in submission order and leave in that order.
//
// Protocol (every call under the run's RunLock, which is the window's lock;
// the window sleeps on two of its signals and wakes only through its
// deferred wakes, run_lock.h):
// - The producer waits for room (await_room), which gives it the slot of
//   the next record; the slot is its own until publish(), so it may fill
//   it without the lock. It sleeps on the room signal and is woken only
//   once half the window is free, so that it then queues many at once.
// - The run marks records done in any order (mark_done, or clear_done for
//   a record whose result it gives up); the frontier, the first record not
//   done, follows. Records below it are final.
// - The consumer takes final records a run of at most `batch` at a time
//   (await_final or final_run), reads or moves them out, then gives their
//   slots back (release); what a slot's Record still holds (its buffers)
//   stays for the next record there. It is woken for a run of `batch`
//   final records, or for any once the window is closed, and otherwise
//   looks by itself every `poll`: no record waits longer for a consumer
//   that sleeps, and a steady run wakes it once a batch.
// - close(): no more records; abort(): every wait of the window returns at
//   once, now and later, and every sleeper is woken.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/assert.h"
#include "sync/run_lock.h"

namespace tp {

struct WindowLimits {
  // Records held at once, and their bytes as the run counts them.
  std::size_t records = 1;
  std::size_t bytes = 0;
  // Final records the consumer takes at once, and the run of them that
  // wakes it once.
  std::uint64_t batch = 1;
  // The longest a final record waits for a consumer that sleeps.
  std::chrono::milliseconds poll{1};
};

// The lock's signals the window's sleepers use.
struct WindowSignals {
  std::size_t room = 0;   // the producer
  std::size_t final = 1;  // the consumer
};

template <class Record>
class RecordWindow {
 public:
  // Records [begin, end), final, for the consumer.
  struct Run {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    bool empty() const noexcept { return begin == end; }
  };

  RecordWindow(RunLock& lock, const WindowLimits& limits, WindowSignals signals)
      : lock_(lock),
        limits_(limits),
        signals_(signals),
        capacity_(std::max<std::size_t>(limits.records, 1)),
        batch_(std::max<std::uint64_t>(limits.batch, 1)),
        slots_(std::make_unique<Slot[]>(capacity_)) {}
  RecordWindow(const RecordWindow&) = delete;
  RecordWindow& operator=(const RecordWindow&) = delete;

  // Record n's slot, from await_room() until its release(). The run reads
  // and writes it without the lock as its own protocol allows.
  Record& at(std::uint64_t n) noexcept { return slot(n).record; }
  const Record& at(std::uint64_t n) const noexcept { return slot(n).record; }

  std::uint64_t submitted() const noexcept { return submitted_; }
  std::uint64_t head() const noexcept { return head_; }  // not released
  std::uint64_t frontier() const noexcept { return frontier_; }
  std::size_t bytes_held() const noexcept { return bytes_held_; }
  bool closed() const noexcept { return closed_; }
  // Record n is in the window (its slot holds it, not a later one).
  bool holds(std::uint64_t n) const noexcept {
    return n >= head_ && n < submitted_;
  }
  // From any thread: how often the producer waited for room.
  std::uint64_t room_waits() const noexcept {
    return room_waits_.load(std::memory_order_relaxed);
  }

  // The producer. Sleeps until a record of `bytes` fits (any record fits
  // an empty window), then returns the slot for record submitted(); null
  // once aborted.
  Record* await_room(std::size_t bytes) {
    if (!aborted_ && !fits(bytes)) {
      room_waits_.fetch_add(1, std::memory_order_relaxed);
      producer_waiting_ = true;
      lock_.wait(signals_.room, [&] { return aborted_ || fits(bytes); });
      producer_waiting_ = false;
    }
    if (aborted_) return nullptr;
    Slot& s = slot(submitted_);
    s.bytes = bytes;
    s.done = false;
    reserved_ = true;
    return &s.record;
  }
  // The slot await_room() gave holds the next record: returns its number.
  std::uint64_t publish() {
    TP_ASSERT(reserved_);
    reserved_ = false;
    bytes_held_ += slot(submitted_).bytes;
    return submitted_++;
  }
  void close() {
    closed_ = true;
    lock_.wake_all_after(RunLock::bit(signals_.final));
  }
  void abort() {
    aborted_ = true;
    lock_.wake_all_after(RunLock::bit(signals_.room) |
                         RunLock::bit(signals_.final));
  }

  // The run. Record n's result is known, or no longer (n not final yet).
  void mark_done(std::uint64_t n) {
    TP_ASSERT(holds(n) && n >= frontier_);
    slot(n).done = true;
    if (n != frontier_) return;
    while (frontier_ < submitted_ && slot(frontier_).done) ++frontier_;
    if (final_waiting_ && (frontier_ - head_ >= batch_ || closed_))
      lock_.wake_one_after(RunLock::bit(signals_.final));
  }
  void clear_done(std::uint64_t n) {
    TP_ASSERT(holds(n) && n >= frontier_);
    slot(n).done = false;
  }

  // The consumer. The final records it may take now (empty if none).
  Run final_run() const noexcept {
    return {head_, std::min(frontier_, head_ + batch_)};
  }
  // Sleeps until some are final: false at the end (closed, every record
  // released) or once aborted.
  bool await_final(Run& run) {
    for (;;) {
      if (aborted_) return false;
      run = final_run();
      if (!run.empty()) return true;
      if (closed_ && head_ == submitted_) return false;
      final_waiting_ = true;
      lock_.wait_for(signals_.final, limits_.poll);
      final_waiting_ = false;
    }
  }
  // Records before `end` are gone: their slots are free for the next.
  void release(std::uint64_t end) {
    TP_ASSERT(end >= head_ && end <= frontier_);
    for (; head_ < end; ++head_) bytes_held_ -= slot(head_).bytes;
    if (producer_waiting_ && submitted_ - head_ <= capacity_ / 2 &&
        bytes_held_ <= limits_.bytes / 2)
      lock_.wake_one_after(RunLock::bit(signals_.room));
  }

 private:
  struct Slot {
    Record record;
    std::size_t bytes = 0;
    bool done = false;
  };

  Slot& slot(std::uint64_t n) noexcept {
    return slots_[static_cast<std::size_t>(n % capacity_)];
  }
  const Slot& slot(std::uint64_t n) const noexcept {
    return slots_[static_cast<std::size_t>(n % capacity_)];
  }
  bool fits(std::size_t bytes) const noexcept {
    const std::uint64_t held = submitted_ - head_;
    return held == 0 ||
           (held < capacity_ && bytes_held_ + bytes <= limits_.bytes);
  }

  RunLock& lock_;
  const WindowLimits limits_;
  const WindowSignals signals_;
  const std::size_t capacity_;
  const std::uint64_t batch_;
  const std::unique_ptr<Slot[]> slots_;
  std::uint64_t submitted_ = 0;
  std::uint64_t head_ = 0;
  std::uint64_t frontier_ = 0;
  std::size_t bytes_held_ = 0;
  bool reserved_ = false;
  bool closed_ = false;
  bool aborted_ = false;
  bool producer_waiting_ = false;
  bool final_waiting_ = false;
  std::atomic<std::uint64_t> room_waits_{0};
};

}  // namespace tp
