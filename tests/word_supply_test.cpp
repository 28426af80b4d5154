// Engine snapshots for many threads against the engine itself: the words at
// any offset, from one lane or several, while the low mark moves on, also
// when it jumps past what has been made.
#include "random/word_supply.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using tp::Engine;
using tp::WordSupply;

// Makes every batch the lanes can, in lane order, and publishes them.
void produce_all(WordSupply& supply) {
  for (bool made = true; made;) {
    made = false;
    for (std::size_t k = 0; k < supply.lanes(); ++k) {
      if (!supply.can_produce(k)) continue;
      supply.produce(k);
      supply.publish(k);
      made = true;
    }
  }
}

void expect_words_at(const WordSupply& supply, std::uint64_t offset,
                     std::size_t n) {
  Engine engine(tp::engine_seed);
  engine.discard(offset);
  std::vector<std::uint32_t> want(n), got(n);
  engine.generate(want.data(), n);
  supply.fill(offset, got.data(), n);
  EXPECT_EQ(got, want) << "at offset " << offset;
}

TEST(WordSupply, WordsAtAnyOffsetFromEveryLaneCount) {
  for (std::size_t lanes : {1u, 2u, 3u}) {
    SCOPED_TRACE(lanes);
    WordSupply supply(tp::engine_seed, 64, 8, lanes);
    produce_all(supply);
    const std::uint64_t end = supply.produced() * WordSupply::spacing;
    ASSERT_GE(supply.produced(), 64u);
    for (std::uint64_t offset :
         {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{623},
          std::uint64_t{624}, WordSupply::spacing - 1, WordSupply::spacing,
          8 * WordSupply::spacing + 5, end - WordSupply::spacing + 17})
      expect_words_at(supply, offset, 3000);
  }
}

TEST(WordSupply, RingMovesOnWithTheLowMark) {
  WordSupply supply(tp::engine_seed, 32, 8, 2);
  produce_all(supply);
  EXPECT_EQ(supply.produced(), 32u);  // the ring is full
  for (std::size_t k = 0; k < supply.lanes(); ++k)
    EXPECT_FALSE(supply.can_produce(k));
  supply.release_below(20 * WordSupply::spacing + 3);
  // The mark is kept as a snapshot: fills may still start at its first word.
  EXPECT_EQ(supply.low_mark(), 20 * WordSupply::spacing);
  supply.release_below(5 * WordSupply::spacing);  // never moves back
  EXPECT_EQ(supply.low_mark(), 20 * WordSupply::spacing);
  produce_all(supply);
  EXPECT_EQ(supply.produced(), 48u);  // whole batches up to 20 + 32
  expect_words_at(supply, supply.low_mark(), 5000);
  expect_words_at(supply, 20 * WordSupply::spacing + 3, 5000);
  expect_words_at(supply, 47 * WordSupply::spacing + 100, 5000);
}

// A record whose simulations are all hits skips its words unread: the low
// mark then lies past every snapshot made, and the lanes must still make
// the batches in between, in order, without reusing the flag of a batch
// that is made but not yet published (here lane 0 is always the slow one).
TEST(WordSupply, LowMarkAheadOfWhatIsMade) {
  WordSupply supply(tp::engine_seed, 64, 8, 3);
  produce_all(supply);
  const std::uint64_t far = 1000 * WordSupply::spacing + 77;
  supply.release_below(far);
  for (int round = 0;
       round < 1000 && supply.produced() <= far / WordSupply::spacing;
       ++round) {
    const bool slow = supply.can_produce(0);
    if (slow) supply.produce(0);
    for (bool made = true; made;) {
      made = false;
      for (std::size_t k = 1; k < supply.lanes(); ++k) {
        if (!supply.can_produce(k)) continue;
        supply.produce(k);
        supply.publish(k);
        made = true;
      }
    }
    if (slow) supply.publish(0);
  }
  ASSERT_GT(supply.produced(), far / WordSupply::spacing);
  expect_words_at(supply, far, 4000);
}

}  // namespace
