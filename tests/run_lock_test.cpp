// The run's lock (sync/run_lock.h): wakes asked under it reach their
// waiters once it is let go, or before the asker's own wait; one wake
// reaches one waiter, a wake of all reaches every one; its counts.
#include "sync/run_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using tp::RunLock;
using Hold = std::unique_lock<RunLock>;
using namespace std::chrono_literals;

// Long enough that only a lost wake reaches it, however busy the machine.
constexpr auto lost = 20s;

// Sleeps on `signal` until ready() holds; false if a wait ran its whole
// `lost` without it: the wake that should have ended it never came.
template <class Ready>
bool await(RunLock& lock, std::size_t signal, Ready&& ready) {
  while (!ready())
    if (lock.wait_for(signal, lost) == std::cv_status::timeout && !ready())
      return false;
  return true;
}

// Two threads hand a token back and forth, each asking the other's wake
// and then sleeping itself under the lock: the wake must be sent before
// the asker's wait, or both sleep until `lost`. With unlock() between the
// turns, the wake goes out as the lock is let go instead.
TEST(RunLock, PingPongLosesNoWake) {
  for (const bool unlock_between : {false, true}) {
    SCOPED_TRACE(unlock_between ? "unlock between turns" : "wake, then wait");
    RunLock lock(unlock_between ? 0 : 200);
    constexpr int turns = 2000;
    int token = 0;  // even: the first thread's turn
    bool gave_up = false;
    const auto play = [&](int parity, std::size_t mine, std::size_t other) {
      Hold hold(lock);
      for (;;) {
        if (!await(lock, mine,
                   [&] { return token % 2 == parity || token >= turns; })) {
          gave_up = true;
          lock.wake_all_after(RunLock::bit(other));
          return;
        }
        if (token >= turns || gave_up) {
          lock.wake_all_after(RunLock::bit(other));
          return;
        }
        ++token;
        lock.wake_one_after(RunLock::bit(other));
        if (unlock_between) {
          hold.unlock();
          hold.lock();
        }
      }
    };
    std::thread second([&] { play(1, 1, 0); });
    play(0, 0, 1);
    second.join();
    EXPECT_FALSE(gave_up);
    EXPECT_EQ(token, turns);
  }
}

// One wake of one signal reaches one of its waiters and none of another
// signal's, a wake of some as many, a wake of all every waiter of the
// signal.
TEST(RunLock, OneWakesOneAndAllWakesEvery) {
  RunLock lock(0);
  constexpr int waiters = 4;
  int released = 0;       // waiters of signal 0 let go, one by one
  bool everyone = false;  // signal 0's waiters let go all at once
  bool other = false;     // signal 1's waiter let go
  int woken = 0;
  int other_woken = 0;
  int asleep = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < waiters; ++i)
    threads.emplace_back([&] {
      Hold hold(lock);
      ++asleep;
      lock.wake_all_after(RunLock::bit(2));
      // Each one let go takes one release; the rest sleep on.
      EXPECT_TRUE(await(lock, 0, [&] { return released > 0 || everyone; }));
      if (!everyone) --released;
      ++woken;
      lock.wake_all_after(RunLock::bit(2));
    });
  threads.emplace_back([&] {
    Hold hold(lock);
    ++asleep;
    lock.wake_all_after(RunLock::bit(2));
    EXPECT_TRUE(await(lock, 1, [&] { return other; }));
    ++other_woken;
  });
  Hold hold(lock);
  ASSERT_TRUE(await(lock, 2, [&] { return asleep == waiters + 1; }));
  released = 1;
  lock.wake_one_after(RunLock::bit(0));
  ASSERT_TRUE(await(lock, 2, [&] { return woken == 1; }));
  EXPECT_EQ(other_woken, 0);
  // Two wakes for two releases.
  released = 2;
  lock.wake_some_after(0, 2);
  ASSERT_TRUE(await(lock, 2, [&] { return woken == 3; }));
  EXPECT_EQ(other_woken, 0);
  everyone = true;
  lock.wake_all_after(RunLock::bit(0));
  ASSERT_TRUE(await(lock, 2, [&] { return woken == waiters; }));
  EXPECT_EQ(other_woken, 0);
  other = true;
  lock.wake_one_after(RunLock::bit(1));
  hold.unlock();
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(other_woken, 1);
}

// Acquisitions are counted whether or not they waited; only those that
// found the lock taken count as contended; a wait's sleep is not held.
TEST(RunLock, CountsAcquisitionsContentionAndHeldTime) {
  RunLock lock(4);
  for (int i = 0; i < 10; ++i) {
    const Hold hold(lock);
  }
  EXPECT_EQ(lock.acquisitions(), 10u);
  EXPECT_EQ(lock.contended(), 0u);

  const std::uint64_t held_before = lock.held_ns();
  {
    Hold hold(lock);
    lock.wait_for(0, 50ms);  // no one wakes it
  }
  // The 50 ms asleep are not held; 50 ms of holding would be.
  EXPECT_LT(lock.held_ns() - held_before, 25'000'000u);
  EXPECT_EQ(lock.acquisitions(), 12u);  // the wait takes it again
}

// Under a holder who sleeps holding it, a second thread's lock() spins,
// then sleeps, and is counted as contended.
TEST(RunLock, ATakenLockIsCountedContended) {
  RunLock lock(4);
  std::mutex gate;
  std::atomic<bool> taken{false};
  std::unique_lock<std::mutex> closed(gate);
  std::thread holder([&] {
    const Hold hold(lock);
    taken = true;
    // Held until the main thread opens the gate.
    const std::lock_guard<std::mutex> wait_for_gate(gate);
  });
  while (!taken) std::this_thread::yield();
  std::thread contender([&] { const Hold hold(lock); });
  while (lock.contended() == 0) std::this_thread::sleep_for(1ms);
  closed.unlock();
  holder.join();
  contender.join();
  EXPECT_EQ(lock.contended(), 1u);
  EXPECT_EQ(lock.acquisitions(), 2u);
}

}  // namespace
