// A record's own stream: ARS-7 against Random123's, its plain-code AES
// rounds against the processor's instructions, every instruction-set
// variant against the one-block reference at any place and length, the
// record's key against xxHash's known answer and the layout the man page
// defines (tests/plain_record.h), and the record-mode p-value against the
// plain loop on the record's own words.
#include "random/record_stream.h"

#include <gtest/gtest.h>
#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "exact_null.h"
#include "plain_record.h"
#include "random/ars.h"
#include "record_maker.h"
#include "stats/record_pvalue.h"
#include "table/trajectory_table.h"

namespace {

using tp::ArsStream;
using tp::ArsVariant;

// The plain-code rounds against the processor's AES instructions.
TEST(Ars, PlainRoundsAreTheAesInstructions) {
  std::mt19937_64 rng(2);
  for (int trial = 0; trial < 2000; ++trial) {
    std::uint8_t state[16], key[16];
    for (auto& b : state) b = static_cast<std::uint8_t>(rng());
    for (auto& b : key) b = static_cast<std::uint8_t>(rng());
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
    const __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
    for (const bool last : {false, true}) {
      std::uint8_t mine[16];
      std::memcpy(mine, state, 16);
      tp::aes_round(mine, key, last);
      std::uint8_t want[16];
      _mm_storeu_si128(
          reinterpret_cast<__m128i*>(want),
          last ? _mm_aesenclast_si128(s, k) : _mm_aesenc_si128(s, k));
      ASSERT_EQ(std::memcmp(mine, want, 16), 0) << trial << " last " << last;
    }
  }
}

// ARS-7 against Random123's own (tests/plain_record.h's source), and one
// block known by heart: these words fix record-mode p-values for good.
TEST(Ars, SameAsRandom123) {
  const std::uint32_t zero[4] = {0, 0, 0, 0};
  const tp::ArsBlock z = tp::ars4x32_7(zero, zero);
  const std::uint32_t known[4] = {0xdacf61ff, 0xc45798f3, 0x113c7eeb,
                                  0x101e27f3};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(z.w[i], known[i]) << i;
  std::mt19937 rng(1);
  for (int trial = 0; trial < 2000; ++trial) {
    std::uint32_t c[4], k[4];
    for (auto& x : c) x = static_cast<std::uint32_t>(rng());
    for (auto& x : k) x = static_cast<std::uint32_t>(rng());
    const r123::ARS4x32_R<7>::ctr_type ctr = {{c[0], c[1], c[2], c[3]}};
    const r123::ARS4x32_R<7>::key_type key = {{k[0], k[1], k[2], k[3]}};
    const auto want = r123::ARS4x32_R<7>()(ctr, key);
    const tp::ArsBlock got = tp::ars4x32_7(c, k);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(got.w[i], want.v[i]) << trial;
  }
}

// Each variant, from any first word (aligned or not to a block, near the
// carry from counter word 0 into word 1), for lengths from 0 to past the
// vector kernels' steps and their tails.
TEST(Ars, EveryVariantGivesTheReferenceWords) {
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
  int variants = 0;
  for (const ArsVariant v :
       {ArsVariant::best, ArsVariant::baseline, ArsVariant::aesni,
        ArsVariant::vaes256, ArsVariant::vaes}) {
    if (!tp::ars_supported(v)) continue;
    ++variants;
    for (int trial = 0; trial < 3; ++trial) {
      ArsStream s;
      for (auto& k : s.key) k = static_cast<std::uint32_t>(rng());
      for (const std::uint64_t first : firsts) {
        for (const std::size_t count : counts) {
          if (first + count < first) continue;
          std::vector<std::uint32_t> out(count + 2, 0xdeadbeef);
          tp::ars_words(s, first, count, out.data() + 1, v);
          EXPECT_EQ(out[0], 0xdeadbeef);
          EXPECT_EQ(out[count + 1], 0xdeadbeef) << "wrote past the end";
          for (std::size_t i = 0; i < count; ++i) {
            const std::uint64_t w = first + i;
            const std::uint32_t counter[4] = {
                static_cast<std::uint32_t>(w / 4),
                static_cast<std::uint32_t>(w / 4 >> 32), 0, 0};
            const tp::ArsBlock b = tp::ars4x32_7(counter, s.key);
            ASSERT_EQ(out[i + 1], b.w[w % 4])
                << "variant " << static_cast<int>(v) << " first " << first
                << " count " << count << " word " << i;
          }
        }
      }
    }
  }
  // Every machine of this project's has the AES instructions (and AVX2),
  // so the test held them to the plain rounds.
  EXPECT_GE(variants, 3);
}

TEST(RecordStream, KeyedByXxh3OfTheTextWithTheSeed) {
  // XXH3-128 of no bytes with seed 0 is 99aa06d3014798d8 6001c324468d497f
  // (high, low): xxHash's own known answer.
  const ArsStream s = tp::record_stream(0, "");
  EXPECT_EQ(s.key[0], 0x468d497fu);
  EXPECT_EQ(s.key[1], 0x6001c324u);
  EXPECT_EQ(s.key[2], 0x014798d8u);
  EXPECT_EQ(s.key[3], 0x99aa06d3u);
  // The seed and every byte of the text change the stream.
  const std::string text = "chr1:100:A>G\t0,50\t3,60";
  const ArsStream a = tp::record_stream(42, text);
  const auto same = [](const ArsStream& x, const ArsStream& y) {
    return std::memcmp(x.key, y.key, sizeof x.key) == 0;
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
  tp::ars_words(a, 0, 9, words);
  for (std::uint32_t w : words) EXPECT_EQ(plain(), w);
}

// Peeks and consumes of any sizes, and seeks anywhere, read the stream's
// words in place.
TEST(RecordStream, WordsPeekConsumeAndSeek) {
  const ArsStream s = tp::record_stream(5, "r\t1,2");
  std::mt19937_64 rng(3);
  tp::RecordWords words;
  words.start(s);
  for (int step = 0; step < 400; ++step) {
    if (step % 50 == 49) words.seek(s, rng() % (std::uint64_t{1} << 40));
    const std::size_t n = rng() % 3 == 0 ? rng() % 20000 : rng() % 300;
    const std::uint64_t at = words.offset();
    const std::uint32_t* p = words.peek(n);
    std::vector<std::uint32_t> want(n);
    tp::ars_words(s, at, n, want.data());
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
    const std::string name = tp::test::named("r", i);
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
    const std::string text = tp::test::named("x", i);
    const ArsStream s = tp::record_stream(42, text);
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

// Record streams are another draw of the same test: over seeds, a record's
// p-values average to what exact enumeration of the null model gives for
// the early-stopping estimate, as the shared engine's do (pvalue_test).
TEST(RecordPvalueStatistics, MeanMatchesExactEnumeration) {
  const std::vector<tp::Sample> cases[] = {
      {{3, 40}, {0, 40}},          {{1, 20}, {2, 60}},
      {{0, 30}, {1, 50}, {2, 20}}, {{2, 60}, {0, 60}, {0, 60}},
      {{4, 25}, {0, 50}},
  };
  const int replicates = 300;
  tp::SimulationContext context;
  tp::RecordWords words;
  for (const auto& t : cases) {
    const double q = tp::test::hit_probability(t);
    ASSERT_GT(q, 0.0);
    const auto [expected, variance] = tp::test::estimate_moments(q, 10000, 100);
    std::string text = "r";
    tp::append_samples(text, t);
    double sum = 0;
    for (int seed = 0; seed < replicates; ++seed)
      sum += tp::record_pvalue(
          context, words,
          tp::record_stream(static_cast<std::uint32_t>(seed), text), t, 10000,
          100);
    const double mean = sum / replicates;
    EXPECT_NEAR(mean, expected, 4 * std::sqrt(variance / replicates))
        << "q " << q << " samples " << t.size();
  }
}

// Records drawn from the null model: the share at p <= 0.05 is no larger
// than 0.05 allows, in record mode as with the shared engine, and the two
// shares agree within their sampling error.
TEST(RecordPvalueStatistics, NullShareAtFivePercent) {
  std::mt19937_64 rng(17);
  tp::SimulationContext context;
  tp::RecordWords words;
  tp::PvalueCalculator shared(tp::engine_seed);
  const int records = 3000;
  int record_low = 0, shared_low = 0;
  for (int i = 0; i < records; ++i) {
    const double f = 0.002 + 0.006 * static_cast<double>(rng() % 1000) / 1000;
    tp::Trajectory t;
    for (int k = 0; k < 12; ++k) {
      const int depth = 50 + static_cast<int>(rng() % 300);
      std::binomial_distribution<int> alt(depth, f);
      t.push_back({static_cast<double>(alt(rng)), static_cast<double>(depth)});
    }
    std::string text = tp::test::named("null", i);
    tp::append_samples(text, t);
    record_low += tp::record_pvalue(context, words, tp::record_stream(42, text),
                                    t, 10000, 100) <= 0.05;
    shared_low += shared.calculate(t, 10000, 100) <= 0.05;
  }
  const double a = static_cast<double>(record_low) / records;
  const double b = static_cast<double>(shared_low) / records;
  const double error = std::sqrt(0.05 * 0.95 / records);
  EXPECT_LE(a, 0.05 + 3 * error) << record_low << " of " << records;
  EXPECT_LE(b, 0.05 + 3 * error) << shared_low << " of " << records;
  EXPECT_NEAR(a, b, 3 * std::sqrt(2.0) * error);
  EXPECT_GT(record_low, 0);
}

}  // namespace
