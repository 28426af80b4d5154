// One record's run on hand-made hit bits: the chunk layout, claims and
// their limit, publication, the in-order scan that finds the stop, what a
// new activation does to an old one's work, and chunks run again.
#include "parallel/record_run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <random>
#include <thread>
#include <vector>

namespace {

using tp::ChunkLayout;
using tp::Evidence;
using tp::Limits;
using tp::RecordRun;

const auto any_words = [](std::uint64_t) { return true; };

// Chunks of `early` simulations up to `early_simulations`, of `late`
// after, whatever their words.
Limits chunks_of(std::size_t early, std::size_t late,
                 std::size_t early_simulations = Limits{}.early_simulations) {
  Limits l;
  l.early_chunk = early;
  l.early_chunk_words = 0;
  l.early_simulations = early_simulations;
  l.late_chunk = late;
  l.late_chunk_words = 0;
  return l;
}

TEST(ChunkLayout, ChunksAreWholeBlocksOfAtLeastTheWordsAsked) {
  struct Row {
    const char* name;
    std::size_t block;
    std::uint64_t words;  // per simulation
    std::int32_t simulations;
    Evidence evidence;
    std::size_t small, large, early_chunks, count;
  };
  Limits l;  // 32 simulations and 4096 words early, 512 and 65536 later
  const Row rows[] = {
      // 4096 / 80 = 51.2 simulations, rounded up to blocks of 32.
      {"40 samples", 32, 80, 10000, {}, 64, 832, 16, 27},
      {"12 samples", 32, 24, 10000, {}, 192, 2752, 6, 10},
      {"few words", 8, 2, 10000, {}, 2048, 32768, 1, 2},
      {"a short limit", 32, 80, 100, {}, 64, 832, 2, 2},
      {"no simulations", 32, 80, 0, {}, 64, 832, 0, 0},
      // Evidence of a full run: no early chunks at all.
      {"foretold full", 32, 80, 10000, {256, 0}, 64, 832, 0, 13},
      // 8 hits in 100: the stop near 1262, half of it early.
      {"foretold stop", 32, 80, 10000, {100, 8}, 640, 832, 2, 13},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const ChunkLayout c =
        ChunkLayout::make(r.block, r.words, r.simulations, 100, l, r.evidence);
    EXPECT_EQ(c.small, r.small);
    EXPECT_EQ(c.large, r.large);
    EXPECT_EQ(c.early_chunks, r.early_chunks);
    ASSERT_EQ(c.count, r.count);
    // Chunks tile the simulations exactly.
    std::size_t covered = 0;
    for (std::size_t k = 0; k < c.count; ++k) {
      EXPECT_EQ(c.start(k), covered);
      EXPECT_GT(c.size(k), 0u);
      covered += c.size(k);
    }
    EXPECT_EQ(covered, static_cast<std::size_t>(r.simulations));
  }
}

// A small run: chunks of 64 simulations up to 256, then of 128.
struct SmallRun {
  std::int32_t max_hits;
  RecordRun run;
  ChunkLayout layout;
  explicit SmallRun(std::int32_t simulations = 1000, std::int32_t hits = 5,
                    std::int64_t evidence = 256)
      : max_hits(hits) {
    layout = ChunkLayout::make(32, 2, simulations, max_hits,
                               chunks_of(64, 128, 256));
    run.prepare(layout, 2, max_hits, evidence);
  }
  // Bits of a chunk with hits at the given simulations (of the record).
  std::vector<std::uint64_t> bits(std::size_t chunk,
                                  std::initializer_list<std::size_t> hits) {
    std::vector<std::uint64_t> b(layout.words(chunk), 0);
    for (std::size_t s : hits) {
      const std::size_t in = s - layout.start(chunk);
      b[in / 64] |= std::uint64_t{1} << (in % 64);
    }
    return b;
  }
};

TEST(RecordRun, ScanFindsTheStopInOrderWhateverThePublicationOrder) {
  SmallRun r;
  ASSERT_FALSE(r.run.activate(1, 5000));
  // The first claims are limited to what the record probably needs.
  std::vector<RecordRun::Claim> claims;
  while (auto c = r.run.claim(any_words)) claims.push_back(*c);
  ASSERT_GE(claims.size(), 2u);
  EXPECT_LT(claims.size(), r.layout.count);
  EXPECT_EQ(claims[0].offset, 5000u);
  EXPECT_EQ(claims[1].chunk, 1u);
  EXPECT_EQ(r.run.hits_before(1, 0), 0);
  EXPECT_EQ(r.run.hits_before(1, 1), -1);  // chunk 0 not scanned yet

  // Chunk 1 first: the scan waits for chunk 0.
  ASSERT_TRUE(r.run.publish(1, 1, r.bits(1, {64, 70, 100}).data()));
  std::optional<RecordRun::Progress> p = r.run.scan();
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->finished);
  EXPECT_EQ(p->simulations, 0);
  ASSERT_TRUE(r.run.publish(1, 0, r.bits(0, {3, 9}).data()));
  p = r.run.scan();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->simulations, 128);
  EXPECT_EQ(p->hits, 5);
  EXPECT_EQ(r.run.hits_before(1, 2), 5);
  EXPECT_FALSE(p->finished);
  // The sixth hit (more than 5) at simulation 150 stops the record there.
  ASSERT_TRUE(r.run.publish(1, 2, r.bits(2, {150, 160}).data()));
  p = r.run.scan();
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->finished);
  EXPECT_TRUE(p->became_finished);
  EXPECT_EQ(p->simulations, 151);
  EXPECT_EQ(p->hits, 6);
  EXPECT_EQ(RecordRun::pvalue(*p), 7.0 / 152.0);
  // The next record starts inside the chunk of the stop: the low mark
  // must not pass that chunk's start (simulation 128, two words each).
  EXPECT_EQ(r.run.scanned_end(), 5000u + 128 * 2);
  EXPECT_FALSE(r.run.claimable());
  p = r.run.scan();
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->became_finished);  // reported once
}

TEST(RecordRun, WithoutAStopItRunsToItsLastSimulation) {
  SmallRun r(300);  // four chunks of 64, the last cut to 44
  ASSERT_FALSE(r.run.activate(3, 0));
  std::size_t published = 0;
  std::optional<RecordRun::Progress> p;
  for (int round = 0; round < 10 && !(p && p->finished); ++round) {
    while (auto c = r.run.claim(any_words)) {
      ASSERT_TRUE(r.run.publish(3, c->chunk, r.bits(c->chunk, {}).data()));
      ++published;
    }
    p = r.run.scan();
    ASSERT_TRUE(p);
  }
  ASSERT_TRUE(p->finished);
  EXPECT_EQ(published, r.layout.count);
  EXPECT_EQ(r.layout.size(r.layout.count - 1), 44u);
  EXPECT_EQ(p->simulations, 300);
  EXPECT_EQ(p->hits, 0);
  // Nothing lies past the last simulation, though the last chunk is short.
  EXPECT_EQ(r.run.scanned_end(), 300u * 2);
}

TEST(RecordRun, FewHitsOpenEveryChunkAsARunInFull) {
  SmallRun r(10000, 100);
  ASSERT_FALSE(r.run.activate(1, 0));
  const std::size_t first_limit = r.run.open_chunks();
  EXPECT_LT(first_limit, r.layout.count);
  // 256 simulations without a hit: all chunks claimable, reported once.
  std::optional<RecordRun::Progress> p;
  std::size_t opened = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    auto c = r.run.claim(any_words);
    ASSERT_TRUE(c);
    ASSERT_TRUE(r.run.publish(1, c->chunk, r.bits(c->chunk, {}).data()));
    p = r.run.scan();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->became_full, k == 3);
    opened += p->newly_claimable;
  }
  EXPECT_TRUE(p->runs_in_full);
  EXPECT_EQ(r.run.open_chunks(), r.layout.count - 4);
  // Each scan told how far the limit rose: in all, up to every chunk.
  EXPECT_EQ(first_limit + opened, r.layout.count);
}

TEST(RecordRun, EvidenceAloneCanForetellARunInFull) {
  SmallRun r(10000, 100);
  EXPECT_TRUE(r.run.activate(1, 0, Evidence{256, 0}));
  EXPECT_EQ(r.run.open_chunks(), r.layout.count);
  SmallRun s(10000, 100);
  EXPECT_FALSE(s.run.activate(1, 0, Evidence{256, 40}));  // a high rate
  EXPECT_LT(s.run.open_chunks(), s.layout.count);
  SmallRun t(10000, 100);
  EXPECT_FALSE(t.run.activate(1, 0, Evidence{100, 0}));  // too little
}

TEST(RecordRun, ANewActivationVoidsTheOldOnesWork) {
  SmallRun r;
  ASSERT_FALSE(r.run.activate(1, 100));
  const auto old = r.run.claim(any_words);
  ASSERT_TRUE(old);
  ASSERT_FALSE(r.run.activate(2, 900));
  EXPECT_EQ(r.run.activation(), 2u);
  // Published under the old activation: dropped, and not scanned.
  EXPECT_FALSE(r.run.publish(1, old->chunk, r.bits(0, {1, 2, 3}).data()));
  const auto now = r.run.claim(any_words);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->activation, 2u);
  EXPECT_EQ(now->chunk, 0u);
  EXPECT_EQ(now->offset, 900u);
  ASSERT_TRUE(r.run.publish(2, 0, r.bits(0, {7}).data()));
  const auto p = r.run.scan();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->activation, 2u);
  EXPECT_EQ(p->hits, 1);
  // Once cancelled nothing can be claimed or scanned.
  r.run.cancel();
  EXPECT_FALSE(r.run.claim(any_words));
  EXPECT_FALSE(r.run.scan());
  EXPECT_FALSE(r.run.claimable());
}

TEST(RecordRun, ClaimsWaitForTheirWords) {
  SmallRun r;
  ASSERT_FALSE(r.run.activate(1, 1000));
  // Chunk 0 starts at word 1000, chunk 1 at 1000 + 64 * 2.
  EXPECT_EQ(r.run.next_first_word(), 1000u);
  EXPECT_FALSE(r.run.claim([](std::uint64_t w) { return w < 1000; }));
  ASSERT_TRUE(r.run.claim([](std::uint64_t w) { return w < 1001; }));
  EXPECT_EQ(r.run.next_first_word(), 1128u);
}

// A worker that claimed the chunk the scan waits for and stalls (a
// preempted thread): after a while another may run it again; the first
// result published counts, the other is dropped.
TEST(RecordRun, AStalledChunkIsRunAgainAndTheFirstResultCounts) {
  SmallRun r;
  ASSERT_FALSE(r.run.activate(1, 0));
  const auto stalled = r.run.claim(any_words);
  ASSERT_TRUE(stalled);
  r.run.claimed_at(stalled->chunk, 1000);
  EXPECT_FALSE(r.run.stale(1000));  // not long enough ago
  EXPECT_FALSE(r.run.reclaim(1000));
  EXPECT_TRUE(r.run.stale(1001));
  const auto again = r.run.reclaim(1001);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->chunk, stalled->chunk);
  EXPECT_FALSE(r.run.reclaim(5000));  // once per activation
  ASSERT_TRUE(r.run.publish(1, again->chunk, r.bits(0, {4}).data()));
  EXPECT_FALSE(r.run.publish(1, stalled->chunk, r.bits(0, {5, 6}).data()));
  const auto p = r.run.scan();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->simulations, 64);
  EXPECT_EQ(p->hits, 1);
  EXPECT_FALSE(r.run.stale(INT64_MAX));  // chunk 1 is not claimed yet
}

// Many threads claim, publish and scan at once, as workers do, with a
// chunk now and then published twice: the scan must come out as a plain
// pass over the same bits does.
TEST(RecordRun, ClaimsPublicationsAndScansFromManyThreads) {
  constexpr std::int32_t simulations = 20000;
  constexpr std::int32_t max_hits = 60;
  const ChunkLayout layout =
      ChunkLayout::make(8, 2, simulations, max_hits, chunks_of(8, 16));
  std::mt19937_64 rng(11);
  std::vector<bool> hit(simulations);
  for (auto&& h : hit) h = rng() % 400 == 0;
  std::int64_t want_simulations = 0;
  std::int32_t want_hits = 0;
  for (std::int32_t s = 0; s < simulations && want_hits <= max_hits; ++s) {
    ++want_simulations;
    want_hits += hit[static_cast<std::size_t>(s)];
  }
  for (std::uint64_t round = 1; round <= 20; ++round) {
    RecordRun run;
    run.prepare(layout, 2, max_hits, 256);
    ASSERT_FALSE(run.activate(round, 0));
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        while (finished.load() == 0) {
          const auto c = run.claim(any_words);
          if (!c) {
            std::this_thread::yield();
            continue;
          }
          std::vector<std::uint64_t> bits(layout.words(c->chunk), 0);
          for (std::size_t s = 0; s < layout.size(c->chunk); ++s)
            if (hit[layout.start(c->chunk) + s])
              bits[s / 64] |= std::uint64_t{1} << (s % 64);
          run.publish(c->activation, c->chunk, bits.data());
          // Now and then a second publication, as after a rerun.
          if ((c->chunk + static_cast<std::size_t>(t)) % 7 == 0) {
            EXPECT_FALSE(run.publish(c->activation, c->chunk, bits.data()));
          }
          const auto p = run.scan();
          if (p && p->became_finished) {
            EXPECT_EQ(p->simulations, want_simulations);
            EXPECT_EQ(p->hits, want_hits);
            finished.fetch_add(1);
          }
        }
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(finished.load(), 1) << "round " << round;
  }
}

// A record activated again while a worker still publishes chunks of its
// old activation: whichever of the two reaches a chunk first, the chunk
// must end up open under the new activation, or the new scan waits for
// it for ever. Publications sweep the chunks as the activation does, so
// that the two meet on many chunks each round.
TEST(RecordRun, ANewActivationDuringOldPublicationsLeavesEveryChunkOpen) {
  constexpr std::int32_t simulations = 16000;
  constexpr std::int32_t max_hits = 200;
  const ChunkLayout layout =
      ChunkLayout::make(8, 2, simulations, max_hits, chunks_of(8, 8));
  // Evidence of a full run opens every chunk to claims at once.
  const Evidence full{256, 0};
  RecordRun run;
  run.prepare(layout, 2, max_hits, 256);
  const std::vector<std::uint64_t> none(layout.words(0), 0);
  for (std::uint64_t round = 1; round <= 1000; ++round) {
    const std::uint64_t old_id = 2 * round;
    const std::uint64_t new_id = old_id + 1;
    ASSERT_TRUE(run.activate(old_id, 0, full));
    std::vector<RecordRun::Claim> claims;
    while (auto c = run.claim(any_words)) claims.push_back(*c);
    ASSERT_EQ(claims.size(), layout.count);
    std::atomic<bool> go{false};
    std::thread publisher([&] {
      while (!go.load()) {
      }
      for (const RecordRun::Claim& c : claims)
        run.publish(old_id, c.chunk, none.data());
    });
    go.store(true);
    ASSERT_TRUE(run.activate(new_id, 0, full));
    publisher.join();
    std::size_t published = 0;
    while (auto c = run.claim(any_words)) {
      ASSERT_TRUE(run.publish(new_id, c->chunk, none.data()))
          << "round " << round << ", chunk " << c->chunk;
      ++published;
    }
    EXPECT_EQ(published, layout.count);
    const auto p = run.scan();
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->finished);
    EXPECT_EQ(p->simulations, simulations);
  }
}

}  // namespace
