// The record window (sync/record_window.h): back-pressure by records and
// by bytes, a record larger than the bytes alone, the producer woken only
// at half room, the frontier over done marks in any order, the consumer's
// batches and its wake for a whole one, close and abort waking every
// sleeper, and a threaded run that loses and reorders nothing.
#include "sync/record_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using tp::RecordWindow;
using tp::RunLock;
using tp::WindowLimits;
using Hold = std::unique_lock<RunLock>;
using namespace std::chrono_literals;

struct Record {
  std::uint64_t number = 0;
  std::string text;
};
using Window = RecordWindow<Record>;
constexpr tp::WindowSignals signals{0, 1};

// Long enough that only a lost wake reaches it, however busy the machine.
constexpr auto lost = 20s;

// Polls until ready() holds, under the lock; false after `lost`.
template <class Ready>
bool eventually(RunLock& lock, Ready&& ready) {
  const auto until = std::chrono::steady_clock::now() + lost;
  for (;;) {
    {
      const Hold hold(lock);
      if (ready()) return true;
    }
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
}

WindowLimits limits(std::size_t records, std::size_t bytes,
                    std::uint64_t batch = 4,
                    std::chrono::milliseconds poll = 1h) {
  return {records, bytes, batch, poll};
}

// A producer submits records of the row's sizes into a window nobody
// takes from: it holds `fit` of them, and the producer waits on the next.
// Records are then released one at a time, a pause apart, and the
// producer must go on only once `wake_after` are: half the window free,
// in records and in bytes, not as soon as the next record fits.
TEST(RecordWindow, BackPressureAndTheProducerWokenAtHalfRoom) {
  struct Row {
    const char* what;
    WindowLimits limits;
    std::vector<std::size_t> sizes;
    std::uint64_t fit;
    std::uint64_t wake_after;
  };
  const Row rows[] = {
      {"by records", limits(4, 1000), {1, 1, 1, 1, 1, 1}, 4, 2},
      {"by bytes", limits(100, 10), {3, 3, 3, 3, 3}, 3, 2},
      {"a record larger than the bytes, once the window is empty",
       limits(10, 10),
       {3, 3, 50, 1},
       2,
       2},
      {"a record larger than the bytes takes an empty window, alone",
       limits(10, 10),
       {50, 1},
       1,
       1},
      {"a window of one record", limits(1, 1000), {5, 5, 5}, 1, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    RunLock lock(0);
    Window window(lock, row.limits, signals);
    // The head the producer saw as each record went in.
    std::vector<std::uint64_t> seen(row.sizes.size());
    std::thread producer([&] {
      const Hold hold(lock);
      for (std::size_t i = 0; i < row.sizes.size(); ++i) {
        Record* r = window.await_room(row.sizes[i]);
        ASSERT_NE(r, nullptr);
        r->number = i;
        seen[i] = window.head();
        window.publish();
      }
    });
    bool stuck = !eventually(lock, [&] { return window.room_waits() == 1; });
    if (!stuck) {
      const Hold hold(lock);
      EXPECT_EQ(window.submitted(), row.fit);
      EXPECT_EQ(window.head(), 0u);
    }
    // Everything the producer submits is done at once and released one
    // record at a time: before the wake is due the producer is given time
    // to (wrongly) go on; once it is due, nothing more is released until
    // it has.
    std::uint64_t released = 0;
    while (!stuck && released < row.sizes.size()) {
      {
        const Hold hold(lock);
        for (std::uint64_t n = window.frontier(); n < window.submitted(); ++n)
          window.mark_done(n);
        if (released < window.submitted()) {
          EXPECT_EQ(window.at(released).number, released);
          window.release(++released);
        }
      }
      if (released < row.wake_after)
        std::this_thread::sleep_for(2ms);
      else if (released == row.wake_after)
        stuck = !eventually(lock, [&] { return window.submitted() > row.fit; });
      else
        std::this_thread::yield();
    }
    if (stuck) {
      ADD_FAILURE() << "the producer was never woken";
      const Hold hold(lock);
      window.abort();
    }
    producer.join();
    EXPECT_EQ(seen[row.fit], row.wake_after);
    EXPECT_GE(window.room_waits(), 1u);
  }
}

// Records done in any order: the frontier is the first not done, a mark
// given up holds it back, and the consumer takes final records at most a
// batch at a time, their slots then free for later records.
TEST(RecordWindow, FrontierAndBatches) {
  struct Row {
    const char* what;
    std::vector<int> marks;  // record n done, or ~n given up
    std::vector<std::uint64_t> frontiers;
    std::vector<std::uint64_t> batches;  // the runs taken, then, in sizes
  };
  const Row rows[] = {
      {"in order", {0, 1, 2, 3, 4, 5}, {1, 2, 3, 4, 5, 6}, {4, 2}},
      {"reversed", {5, 4, 3, 2, 1, 0}, {0, 0, 0, 0, 0, 6}, {4, 2}},
      {"scattered", {2, 0, 1, 5, 3, 4}, {0, 1, 3, 3, 4, 6}, {4, 2}},
      {"a mark given up",
       {3, ~3, 0, 1, 2, 4, 5, 3},
       {0, 0, 1, 2, 3, 3, 3, 6},
       {4, 2}},
      {"only the first records", {1, 0}, {0, 2}, {2}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    RunLock lock(0);
    Window window(lock, limits(6, 1000, 4), signals);
    const Hold hold(lock);
    // Two rounds through the same slots: what release() gives back must be
    // as good as new.
    for (std::uint64_t base : {0u, 6u}) {
      for (std::uint64_t n = 0; n < 6; ++n) {
        Record* r = window.await_room(1);
        ASSERT_NE(r, nullptr);
        r->number = base + n;
        EXPECT_EQ(window.publish(), base + n);
      }
      for (std::size_t i = 0; i < row.marks.size(); ++i) {
        const int m = row.marks[i];
        if (m >= 0)
          window.mark_done(base + static_cast<std::uint64_t>(m));
        else
          window.clear_done(base + static_cast<std::uint64_t>(~m));
        EXPECT_EQ(window.frontier(), base + row.frontiers[i]) << "mark " << i;
      }
      for (const std::uint64_t size : row.batches) {
        Window::Run run;
        ASSERT_TRUE(window.await_final(run));
        EXPECT_EQ(run.begin, window.head());
        EXPECT_EQ(run.end - run.begin, size);
        for (std::uint64_t n = run.begin; n < run.end; ++n)
          EXPECT_EQ(window.at(n).number, n);
        window.release(run.end);
      }
      EXPECT_TRUE(window.final_run().empty());
      // Records not taken yet are released unmarked by the next round's
      // marks: finish them here.
      for (std::uint64_t n = window.frontier(); n < window.submitted(); ++n)
        window.mark_done(n);
      window.release(window.frontier());
      EXPECT_EQ(window.bytes_held(), 0u);
    }
  }
}

// A consumer asleep (its poll longer than any test) is woken for a whole
// batch of final records, not for each; a short poll finds a lone final
// record by itself.
TEST(RecordWindow, TheConsumerWokenForABatchOrByItsPoll) {
  for (const auto poll : {std::chrono::milliseconds(1h), 1ms}) {
    SCOPED_TRACE(poll.count());
    constexpr std::uint64_t batch = 5;
    RunLock lock(0);
    Window window(lock, limits(64, 1000, batch, poll), signals);
    {
      const Hold hold(lock);
      for (int i = 0; i < 8; ++i) {
        window.await_room(1);
        window.publish();
      }
    }
    Window::Run run;
    std::atomic<bool> woken{false};
    bool asleep = false;  // under the lock, which it keeps until it sleeps
    std::thread consumer([&] {
      const Hold hold(lock);
      asleep = true;
      EXPECT_TRUE(window.await_final(run));
      woken = true;
    });
    ASSERT_TRUE(eventually(lock, [&] { return asleep; }));
    const std::uint64_t marks = poll == 1ms ? 1 : batch;
    for (std::uint64_t n = 0; n < marks; ++n) {
      std::this_thread::sleep_for(2ms);
      const Hold hold(lock);
      window.mark_done(n);
    }
    for (auto until = std::chrono::steady_clock::now() + lost;
         !woken && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(1ms);
    if (!woken) {
      const Hold hold(lock);
      window.abort();  // a lost wake: fail, but end the thread
    }
    consumer.join();
    EXPECT_TRUE(woken);
    EXPECT_EQ(run.begin, 0u);
    EXPECT_EQ(run.end, marks);
  }
}

// Every sleeper of the window returns once it is closed (a consumer with
// nothing left) or aborted (the producer for room too), and every wait
// after an abort returns at once.
TEST(RecordWindow, CloseAndAbortWakeEverySleeper) {
  for (const bool abort : {false, true}) {
    SCOPED_TRACE(abort ? "abort" : "close");
    RunLock lock(0);
    Window window(lock, limits(1, 1000), signals);
    // A full window of one record for the producer to wait on; a
    // consumer in await_final() once it is taken.
    {
      const Hold hold(lock);
      window.await_room(1);
      window.publish();
      window.mark_done(0);
    }
    std::atomic<int> returned{0};
    // Under the lock: sleepers about to sleep, which they do in the same
    // hold of it.
    std::size_t asleep = 0;
    std::vector<std::thread> sleepers;
    bool consumer_took = false, consumer_more = true;
    Record* room = &window.at(0);
    sleepers.emplace_back([&] {
      const Hold hold(lock);
      Window::Run run;
      consumer_took = window.await_final(run);
      window.release(run.end);
      ++asleep;
      consumer_more = window.await_final(run);
      ++returned;
    });
    if (abort)
      sleepers.emplace_back([&] {
        const Hold hold(lock);
        // Once the consumer released record 0 the producer finds room, so
        // it is given two records to wait on.
        room = window.await_room(1);
        if (room != nullptr) {
          window.publish();
          ++asleep;
          room = window.await_room(1);
        }
        ++returned;
      });
    // Each sleeper asleep (or, the producer, ended by the abort).
    const bool slept =
        eventually(lock, [&] { return asleep == sleepers.size(); });
    EXPECT_TRUE(slept);
    {
      const Hold hold(lock);
      if (abort)
        window.abort();
      else
        window.close();
    }
    const bool all =
        eventually(lock, [&] { return returned == int(sleepers.size()); });
    if (!all) {
      const Hold hold(lock);
      window.abort();
    }
    for (std::thread& t : sleepers) t.join();
    EXPECT_TRUE(all) << "a sleeper was never woken";
    EXPECT_TRUE(consumer_took);
    EXPECT_FALSE(consumer_more);
    if (abort) {
      EXPECT_EQ(room, nullptr);
      const Hold hold(lock);
      Window::Run run;
      EXPECT_EQ(window.await_room(1), nullptr);
      EXPECT_FALSE(window.await_final(run));
    }
  }
}

// One producer, workers that claim records and mark them done in whatever
// order they finish, a consumer taking batches: every record comes out
// once, in order, with what its worker wrote into it without the lock.
TEST(RecordWindow, ThreadedRunKeepsOrderAndLosesNothing) {
  constexpr std::uint64_t records = 20000;
  constexpr unsigned workers = 6;
  RunLock lock(200);
  constexpr std::size_t work_signal = 2;
  Window window(lock, limits(32, 400, 8, 1ms), signals);
  std::uint64_t claimed = 0;  // under the lock
  std::thread producer([&] {
    for (std::uint64_t n = 0; n < records; ++n) {
      const Hold hold(lock);
      Record* r = window.await_room(1 + n % 40);
      ASSERT_NE(r, nullptr);
      r->number = n;
      r->text.clear();
      window.publish();
      lock.wake_one_after(RunLock::bit(work_signal));
    }
    const Hold hold(lock);
    window.close();
    lock.wake_all_after(RunLock::bit(work_signal));
  });
  std::vector<std::thread> team;
  for (unsigned w = 0; w < workers; ++w)
    team.emplace_back([&] {
      for (;;) {
        std::uint64_t n = 0;
        {
          Hold hold(lock);
          lock.wait(work_signal, [&] {
            return claimed < window.submitted() || window.closed();
          });
          if (claimed == window.submitted()) return;
          n = claimed++;
        }
        Record& r = window.at(n);
        r.text = std::to_string(r.number * 7);
        if (n % 3 == 0) std::this_thread::yield();
        const Hold hold(lock);
        window.mark_done(n);
      }
    });
  std::uint64_t next = 0;
  std::uint64_t runs = 0;
  {
    Hold hold(lock);
    Window::Run run;
    while (window.await_final(run)) {
      EXPECT_LE(run.end - run.begin, 8u);
      hold.unlock();  // read in place, as the record run's writer does
      for (std::uint64_t n = run.begin; n < run.end; ++n, ++next) {
        const Record& r = window.at(n);
        ASSERT_EQ(r.number, next);
        ASSERT_EQ(r.text, std::to_string(next * 7));
      }
      hold.lock();
      window.release(run.end);
      ++runs;
    }
  }
  producer.join();
  for (std::thread& t : team) t.join();
  EXPECT_EQ(next, records);
  EXPECT_GT(runs, 0u);
  EXPECT_EQ(window.bytes_held(), 0u);
}

}  // namespace
