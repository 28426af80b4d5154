// A record's own stream: Philox4x32-10 against its published known
// answers, every instruction-set variant against the one-block reference
// at any place and length, the record's key against xxHash's known answer
// and the layout the man page defines (tests/plain_record.h), and the
// record-mode p-value against the plain loop on the record's own words.
#include "random/record_stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "plain_record.h"
#include "random/philox.h"
#include "record_maker.h"
#include "stats/record_pvalue.h"
#include "table/trajectory_table.h"

namespace {

// Appended, not "r" + to_string: GCC 12 misreads that as an overlapping
// copy (-Wrestrict).
std::string named(const char* prefix, long number) {
  std::string name = prefix;
  name += std::to_string(number);
  return name;
}

using tp::PhiloxStream;
using tp::PhiloxVariant;

// Random123's known-answer vectors for philox4x32 with 10 rounds
// (kat_vectors): counter, key, result.
TEST(Philox, KnownAnswers) {
  struct Case {
    std::uint32_t ctr[4], key[2], out[4];
  };
  const Case cases[] = {
      {{0, 0, 0, 0}, {0, 0}, {0x6627e8d5, 0xe169c58d, 0xbc57ac4c, 0x9b00dbd8}},
      {{0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff},
       {0xffffffff, 0xffffffff},
       {0x408f276d, 0x41c83b0e, 0xa20bc7c6, 0x6d5451fd}},
      {{0x243f6a88, 0x85a308d3, 0x13198a2e, 0x03707344},
       {0xa4093822, 0x299f31d0},
       {0xd16cfe09, 0x94fdcceb, 0x5001e420, 0x24126ea1}},
  };
  for (const Case& c : cases) {
    const tp::PhiloxBlock b = tp::philox4x32_10(c.ctr[0], c.ctr[1], c.ctr[2],
                                                c.ctr[3], c.key[0], c.key[1]);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(b.w[i], c.out[i]) << i;
    // The same block through the stream layout: counter words 0 and 1
    // are the word's block number, which 64-bit word numbers reach below
    // 2^62 only.
    const PhiloxStream s{c.key[0], c.key[1], c.ctr[2], c.ctr[3]};
    const std::uint64_t block =
        (std::uint64_t{c.ctr[1]} << 32) | std::uint64_t{c.ctr[0]};
    if (block >= std::uint64_t{1} << 62) continue;
    for (const PhiloxVariant v : {PhiloxVariant::baseline, PhiloxVariant::avx2,
                                  PhiloxVariant::avx512}) {
      if (!tp::philox_supported(v)) continue;
      std::uint32_t out[4];
      tp::philox_words(s, block * 4, 4, out, v);
      for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], c.out[i]) << i;
    }
  }
}

// Each variant, from any first word (aligned or not to a block, near the
// carry from counter word 0 into word 1), for lengths from 0 to past the
// vector kernels' steps and their tails.
TEST(Philox, EveryVariantGivesTheReferenceWords) {
  std::mt19937_64 rng(7);
  const std::uint64_t firsts[] = {0,
                                  1,
                                  2,
                                  3,
                                  4,
                                  4099,
                                  (std::uint64_t{1} << 34) - 37,
                                  (std::uint64_t{1} << 34) - 1,
                                  ~std::uint64_t{0} - 300};
  const std::size_t counts[] = {0, 1, 3, 4, 5, 31, 32, 63, 64, 65, 200, 1027};
  bool wide_ran = false;
  for (const PhiloxVariant v : {PhiloxVariant::best, PhiloxVariant::baseline,
                                PhiloxVariant::avx2, PhiloxVariant::avx512}) {
    if (!tp::philox_supported(v)) continue;
    wide_ran |= v == PhiloxVariant::avx2 || v == PhiloxVariant::avx512;
    for (int trial = 0; trial < 4; ++trial) {
      const PhiloxStream s{
          static_cast<std::uint32_t>(rng()), static_cast<std::uint32_t>(rng()),
          static_cast<std::uint32_t>(rng()), static_cast<std::uint32_t>(rng())};
      for (const std::uint64_t first : firsts) {
        for (const std::size_t count : counts) {
          if (first + count < first) continue;
          std::vector<std::uint32_t> out(count + 2, 0xdeadbeef);
          tp::philox_words(s, first, count, out.data() + 1, v);
          EXPECT_EQ(out[0], 0xdeadbeef);
          EXPECT_EQ(out[count + 1], 0xdeadbeef) << "wrote past the end";
          for (std::size_t i = 0; i < count; ++i) {
            const std::uint64_t w = first + i;
            const std::uint64_t block = w / 4;
            const tp::PhiloxBlock b =
                tp::philox4x32_10(static_cast<std::uint32_t>(block),
                                  static_cast<std::uint32_t>(block >> 32), s.c2,
                                  s.c3, s.k0, s.k1);
            ASSERT_EQ(out[i + 1], b.w[w % 4])
                << "variant " << static_cast<int>(v) << " first " << first
                << " count " << count << " word " << i;
          }
        }
      }
    }
  }
  // This machine's tests must have held a vector variant to the reference.
  EXPECT_TRUE(wide_ran || !tp::philox_supported(PhiloxVariant::avx2));
}

TEST(RecordStream, KeyedByXxh3OfTheTextWithTheSeed) {
  // XXH3-128 of no bytes with seed 0 is 99aa06d3014798d8 6001c324468d497f
  // (high, low): xxHash's own known answer.
  const PhiloxStream s = tp::record_stream(0, "");
  EXPECT_EQ(s.k0, 0x468d497fu);
  EXPECT_EQ(s.k1, 0x6001c324u);
  EXPECT_EQ(s.c2, 0x014798d8u);
  EXPECT_EQ(s.c3, 0x99aa06d3u);
  // The seed and every byte of the text change the stream.
  const std::string text = "chr1:100:A>G\t0,50\t3,60";
  const PhiloxStream a = tp::record_stream(42, text);
  const auto same = [](const PhiloxStream& x, const PhiloxStream& y) {
    return x.k0 == y.k0 && x.k1 == y.k1 && x.c2 == y.c2 && x.c3 == y.c3;
  };
  EXPECT_TRUE(same(a, tp::record_stream(42, text)));
  EXPECT_FALSE(same(a, tp::record_stream(43, text)));
  EXPECT_FALSE(same(a, tp::record_stream(42, text + " ")));
  std::string other = text;
  other[other.size() - 1] = '1';
  EXPECT_FALSE(same(a, tp::record_stream(42, other)));
  // The plain source reads the same words.
  tp::plain::RecordWordSource plain(42, text);
  std::uint32_t words[9];
  tp::philox_words(a, 0, 9, words);
  for (std::uint32_t w : words) EXPECT_EQ(plain(), w);
}

// Peeks and consumes of any sizes, and seeks anywhere, read the stream's
// words in place.
TEST(RecordStream, WordsPeekConsumeAndSeek) {
  const PhiloxStream s = tp::record_stream(5, "r\t1,2");
  std::mt19937_64 rng(3);
  tp::RecordWords words;
  words.start(s);
  for (int step = 0; step < 400; ++step) {
    if (step % 50 == 49) words.seek(s, rng() % (std::uint64_t{1} << 40));
    const std::size_t n = rng() % 3 == 0 ? rng() % 20000 : rng() % 300;
    const std::uint64_t at = words.offset();
    const std::uint32_t* p = words.peek(n);
    std::vector<std::uint32_t> want(n);
    tp::philox_words(s, at, n, want.data());
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(p[i], want[i]) << step;
    words.consume(n == 0 ? 0 : rng() % (n + 1));
  }
}

bool same_bits(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// The fast path on a record's own words against the plain loop, on every
// kind of record (values outside the model included), and the ranges of a
// record read in order against the whole run.
TEST(RecordPvalue, SameAsThePlainLoopOnTheRecordsWords) {
  tp::test::RecordMaker maker(11);
  tp::SimulationContext context;
  tp::RecordWords words;
  for (int i = 0; i < 300; ++i) {
    const int kind = i % 5;
    const int points = i % 3 == 0 ? 40 : 1 + i % 17;
    tp::Trajectory t = maker.make(kind, points);
    if (i % 7 == 0) t = maker.mutate(t);
    const std::string name = named("r", i);
    std::string text = name;
    tp::append_samples(text, t);
    const auto seed = static_cast<std::uint32_t>(i % 4 == 0 ? 42 : i * 977);
    const double want = tp::plain::record_pvalue(seed, text, t, 10000, 100);
    const double got = tp::record_pvalue(
        context, words, tp::record_stream(seed, text), t, 10000, 100);
    ASSERT_TRUE(same_bits(want, got))
        << text << ": plain " << want << ", fast " << got;
  }
}

TEST(RecordPvalue, RangesReadInOrderGiveTheWholeRun) {
  tp::test::RecordMaker maker(12);
  tp::SimulationContext context;
  tp::RecordWords words;
  for (int i = 0; i < 40; ++i) {
    const tp::Trajectory t = maker.make(i % 5, 30);
    const std::string text = named("x", i);
    const PhiloxStream s = tp::record_stream(42, text);
    const double whole = tp::record_pvalue(context, words, s, t, 3000, 100);
    if (!context.prepare(t, tp::GatePolicy::automatic)) continue;
    // Ranges from an odd first simulation, as a share that starts after a
    // record's first blocks has them.
    tp::SimulationProgress progress;
    const std::int64_t start = 8 * (i % 3);
    for (std::int64_t k = 0; k < start; ++k) {
      const tp::RangeHits one =
          tp::score_range(context.plan, context.cache, context.scratch,
                          context.statistics, words, s, k, 1, false);
      if (tp::count_range(one, 1, progress, 100)) break;
    }
    for (std::int64_t first = progress.simulations; first < 3000;) {
      const auto n = static_cast<std::size_t>(
          std::min<std::int64_t>(tp::range_simulations, 3000 - first));
      const tp::RangeHits r =
          tp::score_range(context.plan, context.cache, context.scratch,
                          context.statistics, words, s, first, n, i % 2 == 0);
      if (tp::count_range(r, n, progress, 100)) break;
      first += static_cast<std::int64_t>(n);
    }
    EXPECT_TRUE(same_bits(
        whole, tp::monte_carlo_pvalue(progress.hits, progress.simulations)))
        << i;
  }
}

}  // namespace
