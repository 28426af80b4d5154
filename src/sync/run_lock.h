// The one lock of a threaded run, with the condition variables its threads
// sleep on, and the only way they are woken.
//
// Protocol:
// - Every piece of shared bookkeeping is read and written under the lock.
//   A thread that has nothing to do sleeps in wait() or wait_for() on one
//   of the lock's signals, which lets go of the lock while it sleeps and
//   holds it again when it returns. Waits may return spuriously: callers
//   test their condition again, or pass it as a predicate.
// - A holder that has made work for a sleeping thread wakes it with
//   wake_one() or wake_all(), under the lock. Since every change a waiter
//   waits for is made, and its wake sent, under the lock, and the waiter
//   tests its condition under the lock before it sleeps, no wake is lost.
//   There is no other way to wake a thread: no notify of the variables
//   themselves, no flag polled in a loop without a bound.
// - A thread that finds the lock taken sleeps on it at once. (Spinning a
//   few microseconds first, and sending wakes only once the lock was let
//   go, were both measured on the bench tables at 2, 4 and 15 threads and
//   gained nothing; the herd of wakes they were meant to soften is not
//   sent any more.)
// - The lock times how long it is held (waits on its signals count as not
//   held) and counts its acquisitions and those that found it taken.
//
// A BasicLockable: hold it with std::unique_lock or std::lock_guard.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace tp {

inline std::int64_t steady_ns() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class RunLock {
 public:
  static constexpr std::size_t signals = 4;

  RunLock() = default;
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

  void lock() {
    if (!mutex_.try_lock()) {
      contended_.fetch_add(1, std::memory_order_relaxed);
      mutex_.lock();
    }
    since_ = steady_ns();
    acquisitions_.fetch_add(1, std::memory_order_relaxed);
  }
  void unlock() {
    held_.fetch_add(static_cast<std::uint64_t>(steady_ns() - since_),
                    std::memory_order_relaxed);
    mutex_.unlock();
  }

  // By the holder: one thread of those sleeping on `signal`, or every one.
  void wake_one(std::size_t signal) { signals_[signal].notify_one(); }
  void wake_all(std::size_t signal) { signals_[signal].notify_all(); }

  // By the holder: sleeps on `signal` until woken (or spuriously).
  void wait(std::size_t signal) { signals_[signal].wait(*this); }
  template <class Ready>
  void wait(std::size_t signal, Ready&& ready) {
    while (!ready()) wait(signal);
  }
  // ... or until `timeout` has passed: std::cv_status::timeout then.
  template <class Rep, class Period>
  std::cv_status wait_for(std::size_t signal,
                          std::chrono::duration<Rep, Period> timeout) {
    return signals_[signal].wait_for(*this, timeout);
  }

  std::uint64_t held_ns() const noexcept { return held_.load(); }
  std::uint64_t acquisitions() const noexcept { return acquisitions_.load(); }
  std::uint64_t contended() const noexcept { return contended_.load(); }

 private:
  std::mutex mutex_;
  std::array<std::condition_variable_any, signals> signals_;
  std::int64_t since_ = 0;  // by the holder
  std::atomic<std::uint64_t> held_{0};
  std::atomic<std::uint64_t> acquisitions_{0};
  std::atomic<std::uint64_t> contended_{0};
};

}  // namespace tp
