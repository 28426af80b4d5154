// Engine snapshots for many threads against the engine itself: the words at
// any offset, from one lane or several, while the low mark moves on, also
// when it jumps past what has been made, and while readers and producers
// run at once, from the first batch of every lane on.
#include "random/word_supply.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "stream_words.h"

namespace {

using tp::Engine;
using tp::WordSupply;
using tp::test::stream_words;

// Makes every batch the lanes can, and publishes them.
void produce_all(WordSupply& supply) {
  while (const auto lane = supply.claim_lane()) {
    supply.produce(*lane);
    supply.publish(*lane);
  }
}

void expect_words_at(const WordSupply& supply, std::uint64_t offset,
                     std::size_t n) {
  Engine engine;
  ASSERT_TRUE(supply.engine_at(0, offset, engine)) << "at offset " << offset;
  std::vector<std::uint32_t> got(n);
  engine.generate(got.data(), n);
  EXPECT_EQ(got, stream_words(offset, n)) << "at offset " << offset;
}

TEST(WordSupply, WordsAtAnyOffsetFromEveryLaneCountAndSpacing) {
  for (std::size_t blocks : {1u, 4u, 16u}) {
    for (std::size_t lanes : {1u, 2u, 3u}) {
      SCOPED_TRACE(testing::Message()
                   << lanes << " lanes, " << blocks << " blocks apart");
      WordSupply supply(tp::engine_seed, 64, 8, lanes, 1, blocks);
      produce_all(supply);
      const std::uint64_t spacing = supply.spacing();
      ASSERT_EQ(spacing, blocks * Engine::state_size);
      const std::uint64_t end = supply.produced() * spacing;
      ASSERT_GE(supply.produced(), 64u);
      for (std::uint64_t offset :
           {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{623},
            std::uint64_t{624}, spacing - 1, spacing, 8 * spacing + 5,
            end - spacing + 17})
        expect_words_at(supply, offset, 3000);
      EXPECT_TRUE(supply.available(end - 1));
      EXPECT_FALSE(supply.available(end));
    }
  }
}

TEST(WordSupply, RingMovesOnWithTheLowMark) {
  WordSupply supply(tp::engine_seed, 32, 8, 2, 1);
  const std::uint64_t spacing = supply.spacing();
  produce_all(supply);
  EXPECT_EQ(supply.produced(), 32u);  // the ring is full
  EXPECT_FALSE(supply.can_produce());
  EXPECT_TRUE(supply.ring_full());
  EXPECT_FALSE(supply.claim_lane().has_value());
  supply.release_below(20 * spacing + 3);
  // The mark is kept as a snapshot: readers may still start at its first
  // word, but no earlier.
  EXPECT_EQ(supply.low_mark(), 20 * spacing);
  EXPECT_FALSE(supply.available(20 * spacing - 1));
  Engine engine;
  EXPECT_FALSE(supply.engine_at(0, 20 * spacing - 1, engine));
  supply.release_below(5 * spacing);  // never moves back
  EXPECT_EQ(supply.low_mark(), 20 * spacing);
  EXPECT_TRUE(supply.can_produce());
  EXPECT_FALSE(supply.ring_full());
  produce_all(supply);
  EXPECT_EQ(supply.produced(), 48u);  // whole batches up to 20 + 32
  expect_words_at(supply, supply.low_mark(), 5000);
  expect_words_at(supply, 20 * spacing + 3, 5000);
  expect_words_at(supply, 47 * spacing + 100, 5000);
}

// A record whose simulations are all hits skips its words unread: the low
// mark then lies past every snapshot made, and the lanes must still make
// the batches in between, in order, without reusing the flag of a batch
// that is made but not yet published (here lane 0 is always the slow one).
TEST(WordSupply, LowMarkAheadOfWhatIsMade) {
  WordSupply supply(tp::engine_seed, 64, 8, 3, 1);
  const std::uint64_t spacing = supply.spacing();
  produce_all(supply);
  const std::uint64_t far = 1000 * spacing + 77;
  supply.release_below(far);
  for (int round = 0; round < 1000 && supply.produced() <= far / spacing;
       ++round) {
    const auto slow = supply.claim_lane();
    if (slow) supply.produce(*slow);
    produce_all(supply);
    if (slow) supply.publish(*slow);
  }
  ASSERT_GT(supply.produced(), far / spacing);
  expect_words_at(supply, far, 4000);
}

// Readers copy snapshots just above the low mark while the main thread
// refills the ring behind it and moves the mark on after each copy: every
// copy a reader gets must be exact, however they interleave (and
// ThreadSanitizer sees no race). With `hold_first_copy`, reader 0 is held
// inside its first copy, its pin set, as a preempted reader would be, until
// the others have taken the mark up to the last snapshot made and the main
// thread has found twice that nothing fits: the pin keeps the ring from
// moving past it, and nobody can copy until the main thread produces again
// once the pin is gone.
void read_while_producing(bool hold_first_copy) {
  constexpr std::size_t readers = 3;
  WordSupply supply(tp::engine_seed, 16, 4, 1, readers, 1);
  const std::uint64_t spacing = supply.spacing();
  const std::uint64_t last = 400 * spacing;
  std::atomic<bool> done{false};
  std::atomic<int> copies{0};
  std::atomic<int> passes{0};  // the main thread's calls of produce_all
  struct Hold {
    WordSupply* supply;
    std::atomic<int>* passes;
    bool held = false;  // reader 0's own
    std::atomic<bool> let_go{false};
  } hold{&supply, &passes};
  if (hold_first_copy)
    supply.set_pin_hook(
        [](void* context, std::size_t reader) {
          auto& h = *static_cast<Hold*>(context);
          if (reader != 0 || h.held) return;
          h.held = true;
          const std::uint64_t apart = h.supply->spacing();
          while (h.supply->low_mark() / apart < h.supply->produced())
            std::this_thread::yield();
          const int seen = h.passes->load();
          while (h.passes->load() < seen + 2) std::this_thread::yield();
          h.let_go.store(true);
        },
        &hold);
  std::vector<std::thread> threads;
  for (std::size_t r = 0; r < readers; ++r) {
    threads.emplace_back([&, r] {
      std::vector<std::uint32_t> got(8);
      while (!done.load()) {
        const std::uint64_t offset = supply.low_mark() + 5 * r + 1;
        Engine engine;
        if (!supply.engine_at(r, offset, engine)) continue;
        engine.generate(got.data(), got.size());
        EXPECT_EQ(got, stream_words(offset, got.size()));
        copies.fetch_add(1);
      }
    });
  }
  // The readers may start late: the mark moves on only after each copy. A
  // pass may make nothing, while a reader's pin holds the ring back; the
  // next copy may then need the batch that pin kept from being made, so
  // producing is tried again for as long as no copy comes. A held reader
  // is waited for, however late it starts.
  while (supply.low_mark() < last || (hold_first_copy && !hold.let_go)) {
    const int seen = copies.load();
    do {
      produce_all(supply);
      passes.fetch_add(1);
      std::this_thread::yield();
    } while (copies.load() == seen);
    supply.release_below(supply.low_mark() + spacing);
  }
  done.store(true);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(hold.held, hold_first_copy);
}

TEST(WordSupply, ReadersAndProducersAtOnce) { read_while_producing(false); }

// Once hung for good: the main thread made one pass and then only waited
// for a copy, which could not come.
TEST(WordSupply, AReaderHeldInsideItsCopyWhileTheMarkReachesTheLastSnapshot) {
  read_while_producing(true);
}

// The lanes' starting engines are jumped to by whichever producer comes
// first; producers of other lanes that start at the same moment must wait
// for them and still make their own lane's words.
TEST(WordSupply, ProducersOfEveryLaneStartingTogether) {
  constexpr std::size_t lanes = 3;
  WordSupply supply(tp::engine_seed, 3 * 4, 4, lanes, 1, 1);
  std::atomic<int> ready{0};
  std::vector<std::thread> producers;
  for (std::size_t p = 0; p < lanes; ++p)
    producers.emplace_back([&] {
      const auto lane = supply.claim_lane();
      ASSERT_TRUE(lane.has_value());
      ready.fetch_add(1);
      while (ready.load() < static_cast<int>(lanes)) std::this_thread::yield();
      supply.produce(*lane);
      supply.publish(*lane);
    });
  for (std::thread& t : producers) t.join();
  ASSERT_EQ(supply.produced(), 3u * 4u);
  for (std::uint64_t i = 0; i < supply.produced(); ++i)
    expect_words_at(supply, i * supply.spacing() + 7, 700);
}

}  // namespace
