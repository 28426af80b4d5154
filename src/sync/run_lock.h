// The one lock of a threaded run, with the condition variables its threads
// sleep on, and the only way they are woken.
//
// Protocol:
// - Every piece of shared bookkeeping is read and written under the lock.
//   A thread that has nothing to do sleeps in wait() or wait_for() on one
//   of the lock's signals, which lets go of the lock while it sleeps and
//   holds it again when it returns. Waits may return spuriously: callers
//   test their condition again, or pass it as a predicate.
// - A holder that has made work for a sleeping thread asks for it to be
//   woken with wake_one_after() or wake_all_after(); the wakes are sent
//   once the lock is let go, not under it. Notified under the lock, a woken
//   thread would wait for the lock at once, and every other waiter for the
//   notify's system call: three quarters of the time the lock was held on
//   15 workers. A holder that goes to sleep itself sends what it asked for
//   first, still under the lock: its sleep lets go of the mutex without
//   unlock(), so nothing would send them after. Since every change a waiter
//   waits for is made and its wake asked under the lock, and the waiter tests
//   its condition under the lock before it sleeps, no wake is lost.
// - There is no other way to wake a thread: no notify of the variables
//   themselves, no flag polled in a loop without a bound.
// - Measured on the bench table (2500 records of 40 samples) on a quiet
//   machine, this lock against one that notifies under it and sleeps at
//   once: 2.84 against 2.75 times one thread's speed on 4 threads, 3.28
//   against 3.15 on 8.
// - A thread that finds the lock taken tries it again a few times, a pause
//   apart, before it sleeps on it (`spins`, 0 for none): the lock is held
//   about a microsecond at a time, and a sleep and a wake cost the waiter
//   more. The tries grow while they succeed and halve when they fail: on a
//   machine busy with other work the holder is often not running, and a
//   waiter's tries then only take time from others.
// - The lock times how long it is held (waits on its signals count as not
//   held) and counts its acquisitions and those that found it taken.
//
// A BasicLockable: hold it with std::unique_lock or std::lock_guard.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "base/assert.h"

namespace tp {

// A short wait in a spin loop, kind to the other thread of the core.
inline void spin_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

inline std::int64_t steady_ns() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class RunLock {
 public:
  // Signals are numbered from 0; wakes name them by bit (1u << signal).
  static constexpr std::size_t max_signals = 8;
  static constexpr unsigned bit(std::size_t signal) noexcept {
    return 1u << signal;
  }

  explicit RunLock(unsigned spins) : spins_(spins) {}
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

  void lock() {
    if (!mutex_.try_lock()) {
      contended_.fetch_add(1, std::memory_order_relaxed);
      const unsigned budget = budget_.load(std::memory_order_relaxed);
      bool got = false;
      for (unsigned i = 0; i < budget && !got; ++i) {
        spin_pause();
        got = mutex_.try_lock();
      }
      if (got) {
        budget_.store(std::min(spins_, budget + budget / 4 + 1),
                      std::memory_order_relaxed);
      } else {
        budget_.store(std::max(budget / 2, std::min(spins_, least_spins)),
                      std::memory_order_relaxed);
        mutex_.lock();
      }
    }
    taken();
  }

  void unlock() {
    const Pending wakes = pending_;
    pending_ = {};
    release();
    notify(wakes);
  }

  // By the holder: one thread of those waiting on each signal in `bits`,
  // or every one, is woken once the lock is let go.
  void wake_one_after(unsigned bits) noexcept { pending_.one |= bits; }
  void wake_all_after(unsigned bits) noexcept { pending_.all |= bits; }
  // ... or `count` of those sleeping on `signal`.
  void wake_some_after(std::size_t signal, unsigned count) noexcept {
    pending_.some[signal] += count;
  }

  // By the holder: sleeps on `signal` until woken (or spuriously).
  void wait(std::size_t signal) {
    std::unique_lock<std::mutex> held = to_sleep();
    signals_[signal].wait(held);
    woken(held);
  }
  template <class Ready>
  void wait(std::size_t signal, Ready&& ready) {
    while (!ready()) wait(signal);
  }
  // ... or until `timeout` has passed: std::cv_status::timeout then.
  template <class Rep, class Period>
  std::cv_status wait_for(std::size_t signal,
                          std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock<std::mutex> held = to_sleep();
    const std::cv_status status = signals_[signal].wait_for(held, timeout);
    woken(held);
    return status;
  }

  std::uint64_t held_ns() const noexcept { return held_.load(); }
  std::uint64_t acquisitions() const noexcept { return acquisitions_.load(); }
  std::uint64_t contended() const noexcept { return contended_.load(); }

 private:
  struct Pending {
    unsigned one = 0;
    unsigned all = 0;
    std::array<unsigned, max_signals> some{};
    bool any() const noexcept {
      unsigned n = one | all;
      for (const unsigned c : some) n |= c;
      return n != 0;
    }
  };

  // The holder about to sleep: what it asked for is sent first, still
  // under the lock (nothing else would send it), and the time held so far
  // counted; the sleep lets go of the mutex itself, and takes it again,
  // without the spins of lock(), before woken().
  std::unique_lock<std::mutex> to_sleep() {
    notify(pending_);
    pending_ = {};
    let_go();
    return std::unique_lock<std::mutex>(mutex_, std::adopt_lock);
  }
  void woken(std::unique_lock<std::mutex>& held) noexcept {
    held.release();
    taken();
  }

  // The counts of the lock's holds, as it is taken and let go.
  void taken() noexcept {
    since_ = steady_ns();
    acquisitions_.fetch_add(1, std::memory_order_relaxed);
  }
  void let_go() noexcept {
    held_.fetch_add(static_cast<std::uint64_t>(steady_ns() - since_),
                    std::memory_order_relaxed);
  }

  void release() {
    let_go();
    mutex_.unlock();
  }
  void notify(const Pending& wakes) {
    if (!wakes.any()) return;
    for (std::size_t s = 0; s < max_signals; ++s) {
      if ((wakes.all & bit(s)) != 0) {
        signals_[s].notify_all();
        continue;
      }
      unsigned n = wakes.some[s];
      if ((wakes.one & bit(s)) != 0 && n == 0) n = 1;
      for (unsigned i = 0; i < n; ++i) signals_[s].notify_one();
    }
  }

  static constexpr unsigned least_spins = 8;
  std::mutex mutex_;
  const unsigned spins_;
  // Plain condition variables on the lock's own mutex: those that take
  // any lock keep a mutex of their own, taken at every wait and every
  // wake, and a run that sleeps and wakes once a record (the record run
  // on short records, 15 workers) was 5 to 7% slower on them.
  std::array<std::condition_variable, max_signals> signals_;
  Pending pending_;  // by the holder
  std::atomic<unsigned> budget_{spins_};
  std::int64_t since_ = 0;  // by the holder
  std::atomic<std::uint64_t> held_{0};
  std::atomic<std::uint64_t> acquisitions_{0};
  std::atomic<std::uint64_t> contended_{0};
};

}  // namespace tp
