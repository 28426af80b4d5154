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

// Readers copy snapshots just above the low mark while a producer refills
// the ring behind it: every copy a reader gets must be exact, however the
// two interleave (and ThreadSanitizer sees no race).
TEST(WordSupply, ReadersAndProducersAtOnce) {
  constexpr std::size_t readers = 3;
  WordSupply supply(tp::engine_seed, 16, 4, 1, readers, 1);
  const std::uint64_t spacing = supply.spacing();
  const std::uint64_t last = 400 * spacing;
  std::atomic<bool> done{false};
  std::atomic<int> copies{0};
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
  // The readers may start late: the mark moves on only after each copy.
  while (supply.low_mark() < last) {
    produce_all(supply);
    const int seen = copies.load();
    while (copies.load() == seen) std::this_thread::yield();
    supply.release_below(supply.low_mark() + spacing);
  }
  done.store(true);
  for (std::thread& t : threads) t.join();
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
