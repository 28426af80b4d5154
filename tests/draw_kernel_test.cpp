// The draw kernel and the band-mask kernel, every compiled variant this
// processor runs, against their definitions: each draw against the
// sampler's own search on the same two words, each mask bit against the
// comparison it stands for. Words are placed where a table lookup can go
// wrong: at, just below and just above every threshold, on every boundary
// a guide table indexed by the top bits of the word could use, and past
// the last threshold, where the search itself must take over.
#include "random/draw_kernel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "random/binomial_sampler.h"
#include "random/cpu_features.h"
#include "random/search_table.h"

namespace {

using tp::BinomialSampler;
using tp::DrawTables;
using tp::KernelVariant;

std::string name(tp::DrawForm f) {
  switch (f) {
    case tp::DrawForm::automatic:
      return "automatic";
    case tp::DrawForm::guided:
      return "guided";
    case tp::DrawForm::compared:
      return "compared";
  }
  return "?";
}

std::vector<KernelVariant> supported_variants() {
  std::vector<KernelVariant> out;
  for (KernelVariant v : {KernelVariant::best, KernelVariant::baseline,
                          KernelVariant::avx2, KernelVariant::avx512})
    if (tp::kernel_supported(v)) out.push_back(v);
  return out;
}

std::string name(KernelVariant v) {
  switch (v) {
    case KernelVariant::best:
      return "best";
    case KernelVariant::baseline:
      return "baseline";
    case KernelVariant::avx2:
      return "avx2";
    case KernelVariant::avx512:
      return "avx512";
  }
  return "?";
}

TEST(DrawKernel, BaselineRunsEverywhereAndBestIsTheWidestSupported) {
  EXPECT_TRUE(tp::kernel_supported(KernelVariant::best));
  EXPECT_TRUE(tp::kernel_supported(KernelVariant::baseline));
#if defined(__x86_64__)
  __builtin_cpu_init();
  EXPECT_EQ(tp::kernel_supported(KernelVariant::avx2),
            __builtin_cpu_supports("avx2") != 0);
  EXPECT_EQ(tp::kernel_supported(KernelVariant::avx512),
            tp::cpu_has_avx512() && __builtin_cpu_supports("avx2"));
#endif
  const KernelVariant best = tp::best_kernel_variant();
  EXPECT_NE(best, KernelVariant::best);
  EXPECT_TRUE(tp::kernel_supported(best));
  if (tp::kernel_supported(KernelVariant::avx512)) {
    EXPECT_EQ(best, KernelVariant::avx512);
  } else if (tp::kernel_supported(KernelVariant::avx2)) {
    EXPECT_EQ(best, KernelVariant::avx2);
  } else {
    EXPECT_EQ(best, KernelVariant::baseline);
  }
}

// A kernel's table gives each variant its own entry, and `best` the entry
// of the variant best_kernel_variant() names.
TEST(DrawKernel, ADispatchTableGivesEachVariantItsEntry) {
  const tp::KernelTable<int> table{1, 2, 3};
  EXPECT_EQ(table[KernelVariant::baseline], 1);
  EXPECT_EQ(table[KernelVariant::avx2], 2);
  EXPECT_EQ(table[KernelVariant::avx512], 3);
  EXPECT_EQ(table[KernelVariant::best], table[tp::best_kernel_variant()]);
}

// The words W = w2 * 2^32 + w1 at which sampler s's draw can change, and
// around them: every threshold of its search table, one below and one
// above, and its key with each bit flipped; 0 and the largest words; and
// every multiple of 2^54 and the word before it, which covers the bucket
// edges of guide tables of up to 1024 entries.
std::vector<std::uint64_t> edge_words(const BinomialSampler& s) {
  double thresholds[tp::search_table_capacity];
  std::int32_t values[tp::search_table_capacity];
  const std::size_t n =
      tp::build_search_table(s, thresholds, values, tp::search_table_capacity);
  std::vector<std::uint64_t> words = {0, 1, 2, UINT64_MAX, UINT64_MAX - 1};
  for (std::size_t k = 0; k < n; ++k) {
    bool never = false;
    const std::uint64_t w = tp::threshold_word(thresholds[k], never);
    if (never) continue;
    for (std::uint64_t d = 0; d < 3; ++d) {
      words.push_back(w - 1 + d);  // wraps only below 0: then UINT64_MAX
    }
    // Words that differ from the key in one bit, either way: whatever bits
    // a lookup uses to split a bucket, some of these fall on each side.
    for (unsigned bit = 1; bit < 64; ++bit) {
      const std::uint64_t key = w - 1;
      words.push_back(key ^ (std::uint64_t{1} << bit));
    }
  }
  for (std::uint64_t m = 1; m < 1024; ++m) {
    words.push_back(m << 54);
    words.push_back((m << 54) - 1);
  }
  return words;
}

double unit_of(std::uint64_t w) {
  return tp::unit_from_words(static_cast<std::uint32_t>(w),
                             static_cast<std::uint32_t>(w >> 32));
}

// The word of a threshold is the first W whose unit value reaches it: for
// thresholds at and around every power of two (where the spacing of
// doubles changes), around 2^-53 (where fl(W) starts rounding), and for
// random ones, including those of real tables.
TEST(ThresholdWord, IsTheFirstWordWhoseUnitValueReachesTheThreshold) {
  std::vector<double> ts = {1.0,     0.5,    0x1p-11, 0x1p-12,
                            0x1p-64, 1e-300, 4.9e-324};
  for (int e = 0; e <= 1074; ++e) {
    const double p = std::ldexp(1.0, -e);
    ts.insert(ts.end(), {p, std::nextafter(p, 0.0), std::nextafter(p, 2.0)});
  }
  std::mt19937_64 rng(13);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int i = 0; i < 20000; ++i) {
    ts.push_back(unit(rng));
    ts.push_back(std::ldexp(unit(rng), -static_cast<int>(rng() % 80)));
    ts.push_back(1.0 - std::ldexp(unit(rng), -static_cast<int>(rng() % 60)));
  }
  for (const double t : ts) {
    if (!(t > 0.0 && t <= 1.0)) continue;
    bool never = true;
    const std::uint64_t w = tp::threshold_word(t, never);
    ASSERT_FALSE(never) << t;
    ASSERT_GE(unit_of(w), t) << std::hexfloat << t;
    if (w > 0) {
      ASSERT_LT(unit_of(w - 1), t) << std::hexfloat << t;
    }
  }
  bool never = false;
  EXPECT_EQ(tp::threshold_word(std::nextafter(1.0, 2.0), never), 0u);
  EXPECT_TRUE(never);
  for (const double t : {0.0, -0.0, -1.0}) {
    EXPECT_EQ(tp::threshold_word(t, never), 0u) << t;
    EXPECT_FALSE(never) << t;
  }
}

struct DrawCase {
  std::vector<BinomialSampler> samplers;
  std::vector<std::uint32_t> words;  // simulations * 2 * samplers, then slack
  std::size_t simulations = 0;
};

// Every sampler meets each of its edge words once, in one simulation or
// another; the other samplers of that simulation get random words.
DrawCase edge_case(const std::vector<std::pair<std::int32_t, double>>& params,
                   std::uint64_t seed) {
  DrawCase c;
  std::vector<std::vector<std::uint64_t>> edges;
  for (auto [trials, p] : params) {
    c.samplers.emplace_back(trials, p);
    edges.push_back(edge_words(c.samplers.back()));
    c.simulations = std::max(c.simulations, edges.back().size());
  }
  std::mt19937_64 rng(seed);
  const std::size_t n = c.samplers.size();
  c.words.resize(c.simulations * 2 * n + 2 * tp::draw_lanes);
  for (std::size_t s = 0; s < c.simulations; ++s) {
    for (std::size_t d = 0; d < n; ++d) {
      const std::uint64_t w = s < edges[d].size() ? edges[d][s] : rng();
      c.words[2 * (s * n + d)] = static_cast<std::uint32_t>(w);
      c.words[2 * (s * n + d) + 1] = static_cast<std::uint32_t>(w >> 32);
    }
  }
  for (std::size_t i = c.simulations * 2 * n; i < c.words.size(); ++i)
    c.words[i] = static_cast<std::uint32_t>(rng());
  return c;
}

// Runs one variant over the case and checks every slot it writes, and that
// it writes no other: each draw is the search's, the padding lanes are 0,
// each total is the sum of its draws, and the slot past the lanes (which
// the calculator keeps for samples that never draw) is left alone.
// `tables` is built for the case here, over whatever it held before.
void expect_draws_match_search(const DrawCase& c, KernelVariant variant,
                               const std::string& label, DrawTables& tables,
                               tp::DrawForm form) {
  tables.build(c.samplers, DrawTables::default_cut_tail, form);
  const std::size_t n = c.samplers.size();
  ASSERT_EQ(tables.samplers(), n);
  const std::size_t lanes = tables.lanes();
  ASSERT_EQ(lanes % tp::draw_lanes, 0u);
  ASSERT_GE(lanes, n);
  ASSERT_LT(lanes, n + tp::draw_lanes);
  const std::size_t stride = lanes + 1;
  constexpr std::int32_t untouched = -7777;
  std::vector<std::int32_t> out(c.simulations * stride, untouched);
  std::vector<std::int64_t> totals(c.simulations, -1);
  tables.draw(c.words.data(), c.simulations, out.data(), stride, totals.data(),
              variant);
  for (std::size_t s = 0; s < c.simulations; ++s) {
    std::int64_t sum = 0;
    for (std::size_t d = 0; d < n; ++d) {
      const std::uint32_t w1 = c.words[2 * (s * n + d)];
      const std::uint32_t w2 = c.words[2 * (s * n + d) + 1];
      const std::int32_t want =
          c.samplers[d].search(tp::unit_from_words(w1, w2));
      ASSERT_EQ(out[s * stride + d], want)
          << label << " " << name(variant) << " " << name(form) << ": sampler "
          << c.samplers[d].parameters().trials << " "
          << c.samplers[d].parameters().probability
          << ", W = " << ((std::uint64_t{w2} << 32) | w1);
      sum += want;
    }
    for (std::size_t d = n; d < lanes; ++d)
      ASSERT_EQ(out[s * stride + d], 0) << label << " padding lane " << d;
    ASSERT_EQ(out[s * stride + lanes], untouched) << label;
    ASSERT_EQ(totals[s], sum) << label << " simulation " << s;
  }
}

// In every form: guided, compared (where the samplers allow it) and the
// calculator's, which draws compared first.
void expect_draws_match_search(const DrawCase& c, KernelVariant variant,
                               const std::string& label, DrawTables& tables) {
  for (const tp::DrawForm form :
       {tp::DrawForm::guided, tp::DrawForm::compared, tp::DrawForm::automatic})
    expect_draws_match_search(c, variant, label, tables, form);
}

void expect_draws_match_search(const DrawCase& c, KernelVariant variant,
                               const std::string& label) {
  DrawTables tables;
  expect_draws_match_search(c, variant, label, tables);
}

// Samplers of every shape the tables meet: the modes the tool's depths and
// frequencies give, mode 0 (small depths or frequencies), one and two
// trials, the largest trial count, tables that end at their capacity or
// before the unit values run out, and frequencies above 1/2, whose tables
// do not follow the usual order and are left to the search.
const std::vector<std::pair<std::int32_t, double>> edge_samplers = {
    {1, 0.01},          {1, 0.5},     {2, 0.004},    {60, 0.004},
    {40, 1e-300},       {100, 0.001}, {100, 0.01},   {250, 0.009},
    {1000, 0.01},       {5000, 0.01}, {40000, 0.01}, {2147483647, 0.01},
    {2147483647, 1e-9}, {100, 0.5},   {3, 0.999},
};

TEST(DrawKernel, EveryVariantDrawsAsTheSearchAtEveryEdge) {
  const DrawCase c = edge_case(edge_samplers, 1);
  for (KernelVariant v : supported_variants())
    expect_draws_match_search(c, v, "edges");
}

// One sampler alone (three padding lanes), and each sampler in a group of
// its own kind, so that a group's longest table is not always someone
// else's.
TEST(DrawKernel, EveryVariantDrawsAsTheSearchForEachSamplerAlone) {
  for (std::size_t i = 0; i < edge_samplers.size(); ++i) {
    const auto p = edge_samplers[i];
    // The largest mode's draws are nearly all left to the search, which
    // walks thousands of steps each: once is enough.
    const std::size_t most = p.first == 2147483647 && p.second > 1e-6 ? 1 : 5;
    for (std::size_t copies = 1; copies <= most; copies += 4) {
      const DrawCase c = edge_case(
          std::vector<std::pair<std::int32_t, double>>(copies, p), 10 + i);
      for (KernelVariant v : supported_variants())
        expect_draws_match_search(
            c, v, std::to_string(p.first) + " x" + std::to_string(copies));
    }
  }
}

// One DrawTables rebuilt for record after record, as the calculator keeps
// it: every guide entry of the new samplers is written by the build, none
// left from the samplers before, whose guides had their thresholds in
// other buckets and more or fewer lanes.
TEST(DrawKernel, ARebuiltTableDrawsAsTheSearchWhateverItHeldBefore) {
  DrawTables tables;
  for (KernelVariant v : supported_variants()) {
    expect_draws_match_search(edge_case(edge_samplers, 2), v, "all", tables);
    for (std::size_t i = edge_samplers.size(); i-- > 0;) {
      const auto p = edge_samplers[i];
      if (p.first == 2147483647 && p.second > 1e-6) continue;  // slow search
      std::vector<std::pair<std::int32_t, double>> two = {
          p, edge_samplers[(i + 5) % edge_samplers.size()]};
      expect_draws_match_search(edge_case(two, 30 + i), v,
                                "after " + std::to_string(p.first), tables);
    }
  }
}

// Records as the tool sees them: one frequency, depths of a real table's
// spread, random words. All variants must give the same draws, slot for
// slot, as the one the program runs.
TEST(DrawKernel, VariantsAgreeWithTheDispatchedKernelOnRecords) {
  std::mt19937_64 rng(5);
  std::uniform_int_distribution<std::int32_t> depth(1, 600);
  for (double p : {0.0004, 0.003, 0.01}) {
    for (const std::size_t n :
         {std::size_t{1}, std::size_t{3}, std::size_t{12}, std::size_t{40}}) {
      std::vector<BinomialSampler> samplers;
      for (std::size_t j = 0; j < n; ++j) samplers.emplace_back(depth(rng), p);
      DrawTables tables;
      tables.build(samplers);
      const std::size_t simulations = 512;
      std::vector<std::uint32_t> words(simulations * 2 * n +
                                       2 * tp::draw_lanes);
      for (std::uint32_t& w : words) w = static_cast<std::uint32_t>(rng());
      const std::size_t stride = tables.lanes() + 3;
      std::vector<std::int32_t> want(simulations * stride);
      std::vector<std::int64_t> want_totals(simulations);
      tables.draw(words.data(), simulations, want.data(), stride,
                  want_totals.data());
      for (std::size_t s = 0; s < simulations; ++s)
        for (std::size_t d = 0; d < n; ++d)
          ASSERT_EQ(want[s * stride + d],
                    samplers[d].search(tp::unit_from_words(
                        words[2 * (s * n + d)], words[2 * (s * n + d) + 1])));
      for (KernelVariant v : supported_variants()) {
        std::vector<std::int32_t> got(simulations * stride);
        std::vector<std::int64_t> got_totals(simulations);
        tables.draw(words.data(), simulations, got.data(), stride,
                    got_totals.data(), v);
        for (std::size_t s = 0; s < simulations; ++s)
          for (std::size_t d = 0; d < tables.lanes(); ++d)
            ASSERT_EQ(got[s * stride + d], want[s * stride + d])
                << name(v) << " p " << p << " n " << n;
        EXPECT_EQ(got_totals, want_totals) << name(v);
      }
    }
  }
}

// Every number of samplers from 1 to 26: whole groups of eight, then a
// group of four or none, with one to four of its lanes padding, so that
// every tail a variant has is run, each with its exact draws (edge words)
// and its totals checked. Samplers of different shapes side by side, so
// that a lane reading its neighbour's guide or base shows.
TEST(DrawKernel, EveryVariantDrawsAsTheSearchForEveryTailLength) {
  for (std::size_t n = 1; n <= 26; ++n) {
    std::vector<std::pair<std::int32_t, double>> params;
    for (std::size_t d = 0; d < n; ++d)
      params.push_back(edge_samplers[(3 * d + n) % edge_samplers.size()]);
    // The largest trial count walks a long search per exact draw: once.
    for (auto& p : params)
      if (p.first == 2147483647 && p.second > 1e-6) p = {5000, 0.01};
    const DrawCase c = edge_case(params, 100 + n);
    for (KernelVariant v : supported_variants())
      expect_draws_match_search(c, v, std::to_string(n) + " samplers");
  }
}

// Samplers of equal parameters share one table, as the samples of equal
// depth of a long record do: repeats side by side, far apart and across
// groups of eight, among samplers of their own, each lane still drawing
// its own sampler's values (a lane reading another table's guide, base or
// keys shows), and its cut and ranges its own. The tables' memory grows by
// a few words per repeated sampler, not by a table.
TEST(DrawKernel, SamplersOfEqualParametersShareTablesAndDrawTheirOwn) {
  std::vector<std::pair<std::int32_t, double>> params;
  for (std::size_t d = 0; d < 37; ++d)
    params.push_back(edge_samplers[6 + (d / 2) % 6]);
  params.insert(params.begin() + 5, {1000, 0.003});
  params.push_back({1000, 0.003});
  params.push_back({1000, 0.0030000000000000005});  // next double: its own
  const DrawCase c = edge_case(params, 41);
  for (KernelVariant v : supported_variants())
    expect_draws_match_search(c, v, "repeats");

  DrawTables tables;
  tables.build(c.samplers);
  EXPECT_EQ(tables.samplers(), params.size());
  EXPECT_EQ(tables.tables(), 8u);
  for (std::size_t d = 0; d < params.size(); ++d) {
    DrawTables alone;
    alone.build(std::span(&c.samplers[d], 1));
    EXPECT_EQ(tables.cut_word(d), alone.cut_word(0)) << d;
    EXPECT_EQ(tables.cut_lowest(d), alone.cut_lowest(0)) << d;
    EXPECT_EQ(tables.cut_highest(d), alone.cut_highest(0)) << d;
    EXPECT_EQ(tables.lowest(d), alone.lowest(0)) << d;
    EXPECT_EQ(tables.highest(d), alone.highest(0)) << d;
  }

  // Past lane_guide_limit lanes the lanes of a table read its one guide.
  std::vector<std::pair<std::int32_t, double>> wide;
  const std::size_t cheap[] = {2, 3, 5, 6, 7, 8};
  for (std::size_t d = 0; d < DrawTables::lane_guide_limit + 13; ++d)
    wide.push_back(edge_samplers[cheap[(d / 3 + d * d) % 6]]);
  const DrawCase w = edge_case(wide, 42);
  for (KernelVariant v : supported_variants())
    expect_draws_match_search(w, v, "repeats past the lane guides");

  // A record of 20000 samples over 50 depths, guided and compared.
  std::mt19937_64 rng(43);
  std::vector<BinomialSampler> record;
  for (std::size_t j = 0; j < 20000; ++j)
    record.emplace_back(static_cast<std::int32_t>(40 + rng() % 50), 0.004);
  for (const tp::DrawForm form :
       {tp::DrawForm::guided, tp::DrawForm::compared}) {
    DrawTables many;
    many.build(record, DrawTables::default_cut_tail, form);
    EXPECT_EQ(many.tables(), 50u);
    EXPECT_LT(many.bytes(), 50 * 4096 + record.size() * 128) << name(form);
  }
}

// The cuts: a word below its sampler's cut word draws a value inside the
// cut's box, and the words at or above it are at most cut_tail of all
// (unless the table ends first: then the box is the table's). Every
// variant flags exactly the simulations with some word at or above its
// cut, for every number of samplers, so that every tail of the vector
// loops runs; the words past the last simulation are never read (the
// buffer ends there, under the sanitizers).
TEST(DrawKernel, CutsBoundTheDrawsOfWordsBelowThemAndEveryVariantFlagsTheRest) {
  for (std::size_t n = 1; n <= 19; ++n) {
    std::vector<std::pair<std::int32_t, double>> params;
    for (std::size_t d = 0; d < n; ++d)
      params.push_back(edge_samplers[(5 * d + n) % edge_samplers.size()]);
    for (auto& p : params)
      if (p.first == 2147483647 && p.second > 1e-6) p = {5000, 0.01};
    const DrawCase c = edge_case(params, 300 + n);
    DrawTables tables;
    tables.build(c.samplers);
    for (std::size_t d = 0; d < n; ++d) {
      const std::uint64_t cut = tables.cut_word(d);
      ASSERT_GE(tables.cut_lowest(d), tables.lowest(d));
      ASSERT_LE(tables.cut_highest(d), tables.highest(d));
      const bool whole_table = tables.cut_lowest(d) == tables.lowest(d) &&
                               tables.cut_highest(d) == tables.highest(d);
      ASSERT_TRUE(whole_table ||
                  unit_of(cut) >= 1.0 - DrawTables::default_cut_tail)
          << "sampler " << d << " of " << n;
      for (std::size_t s = 0; s < c.simulations; ++s) {
        const std::uint64_t w =
            (std::uint64_t{c.words[2 * (s * n + d) + 1]} << 32) |
            c.words[2 * (s * n + d)];
        if (w >= cut) continue;
        const std::int32_t x = c.samplers[d].search(unit_of(w));
        ASSERT_GE(x, tables.cut_lowest(d)) << d << " W " << w;
        ASSERT_LE(x, tables.cut_highest(d)) << d << " W " << w;
      }
      if (cut > 0 && cut != UINT64_MAX) {
        // The last word below the cut is inside, by the same search.
        const std::int32_t x = c.samplers[d].search(unit_of(cut - 1));
        ASSERT_GE(x, tables.cut_lowest(d));
        ASSERT_LE(x, tables.cut_highest(d));
      }
    }
    // Simulations in runs of up to 64, each run in a buffer of its own
    // words only.
    for (std::size_t first = 0; first < c.simulations; first += 64) {
      const std::size_t count =
          std::min<std::size_t>(64, c.simulations - first);
      const std::vector<std::uint32_t> words(
          c.words.begin() + static_cast<std::ptrdiff_t>(first * 2 * n),
          c.words.begin() +
              static_cast<std::ptrdiff_t>((first + count) * 2 * n));
      std::uint64_t want = 0;
      for (std::size_t s = 0; s < count; ++s)
        for (std::size_t d = 0; d < n; ++d) {
          const std::uint64_t w =
              (std::uint64_t{words[2 * (s * n + d) + 1]} << 32) |
              words[2 * (s * n + d)];
          if (w >= tables.cut_word(d)) want |= std::uint64_t{1} << s;
        }
      for (KernelVariant v : supported_variants())
        ASSERT_EQ(tables.beyond_cuts(words.data(), count, v), want)
            << name(v) << " " << n << " samplers, from " << first;
    }
  }
}

// Totals past 2^31 (a hundred samplers at two billion trials each): every
// word is below the first threshold, so every draw is the mode, and the
// totals must not wrap.
TEST(DrawKernel, TotalsPastTwoToThe31DoNotWrap) {
  const std::vector<BinomialSampler> samplers(101, {2147483647, 0.01});
  const std::int64_t mode = samplers[0].parameters().mode;
  DrawTables tables;
  tables.build(samplers);
  bool never = false;
  const std::uint64_t first =
      tp::threshold_word(samplers[0].parameters().mode_probability, never);
  ASSERT_FALSE(never);
  std::mt19937_64 rng(11);
  const std::size_t simulations = 16;
  std::vector<std::uint32_t> words(simulations * 2 * samplers.size() +
                                   2 * tp::draw_lanes);
  for (std::size_t i = 0; i + 1 < words.size(); i += 2) {
    const std::uint64_t w = rng() % first;
    words[i] = static_cast<std::uint32_t>(w);
    words[i + 1] = static_cast<std::uint32_t>(w >> 32);
  }
  for (KernelVariant v : supported_variants()) {
    std::vector<std::int32_t> out(simulations * (tables.lanes() + 1));
    std::vector<std::int64_t> totals(simulations);
    tables.draw(words.data(), simulations, out.data(), tables.lanes() + 1,
                totals.data(), v);
    for (std::size_t s = 0; s < simulations; ++s) {
      ASSERT_EQ(out[s * (tables.lanes() + 1)], mode) << name(v);
      ASSERT_EQ(totals[s], 101 * mode) << name(v);
    }
  }
}

// Samplers of a low-frequency record: modes 0 to 3, one trial, tables of
// two to a dozen positions.
std::vector<BinomialSampler> low_frequency_samplers() {
  std::vector<BinomialSampler> samplers;
  for (const std::int32_t n : {1, 25, 60, 119, 140, 260, 350})
    samplers.emplace_back(n, 0.003);
  for (const std::int32_t n : {90, 200, 320}) samplers.emplace_back(n, 0.01);
  return samplers;
}

// Blocks of 32 simulations of random words, each draw checked against the
// search.
void expect_blocks_match_search(const DrawTables& tables,
                                const std::vector<BinomialSampler>& samplers,
                                std::size_t blocks, std::uint64_t seed) {
  const std::size_t n = samplers.size();
  const std::size_t simulations = 32;
  std::mt19937_64 rng(seed);
  std::vector<std::uint32_t> words(simulations * 2 * n + 2 * tp::draw_lanes);
  std::vector<std::int32_t> out(simulations * (tables.lanes() + 1));
  std::vector<std::int64_t> totals(simulations);
  for (std::size_t b = 0; b < blocks; ++b) {
    for (std::uint32_t& w : words) w = static_cast<std::uint32_t>(rng());
    tables.draw(words.data(), simulations, out.data(), tables.lanes() + 1,
                totals.data());
    for (std::size_t s = 0; s < simulations; ++s) {
      std::int64_t sum = 0;
      for (std::size_t d = 0; d < n; ++d) {
        const std::int32_t want = samplers[d].search(tp::unit_from_words(
            words[2 * (s * n + d)], words[2 * (s * n + d) + 1]));
        ASSERT_EQ(out[s * (tables.lanes() + 1) + d], want) << "block " << b;
        sum += want;
      }
      ASSERT_EQ(totals[s], sum);
    }
  }
}

// The calculator's tables draw a low-frequency record compared, then build
// its guides once guides_after simulations are drawn, the same draws
// throughout; a table past the compared form's length is guided from the
// start, and so is any record when asked.
TEST(DrawKernel, ComparedDrawsGiveWayToGuidesOnceARecordRunsLong) {
  const std::vector<BinomialSampler> samplers = low_frequency_samplers();
  DrawTables tables;
  tables.build(samplers);
  EXPECT_TRUE(tables.compared());
  const std::size_t blocks = DrawTables::guides_after / 32;
  expect_blocks_match_search(tables, samplers, blocks, 1);
  EXPECT_TRUE(tables.compared());  // built on the next draw
  expect_blocks_match_search(tables, samplers, 4, 2);
  EXPECT_FALSE(tables.compared());

  // Rebuilt for the next record, compared again from its first draw.
  tables.build(samplers);
  EXPECT_TRUE(tables.compared());
  tables.build(samplers, DrawTables::default_cut_tail, tp::DrawForm::guided);
  EXPECT_FALSE(tables.compared());
  tables.build(samplers, DrawTables::default_cut_tail, tp::DrawForm::compared);
  expect_blocks_match_search(tables, samplers, blocks + 4, 3);
  EXPECT_TRUE(tables.compared());

  std::vector<BinomialSampler> deep = samplers;
  deep.emplace_back(5000, 0.01);  // a table of dozens of positions
  tables.build(deep);
  EXPECT_FALSE(tables.compared());
  expect_blocks_match_search(tables, deep, 2, 4);
}

// Threads drawing from one table while one of them builds its guides: each
// draw is the search's, whichever form made it.
TEST(DrawKernel, ThreadsDrawingAcrossTheGuidesBuildAgree) {
  const std::vector<BinomialSampler> samplers = low_frequency_samplers();
  DrawTables tables;
  tables.build(samplers);
  ASSERT_TRUE(tables.compared());
  std::vector<std::thread> threads;
  for (std::uint64_t t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      expect_blocks_match_search(tables, samplers,
                                 DrawTables::guides_after / 32, 10 + t);
    });
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(tables.compared());
}

// lowest() and highest() bound every draw but those of the search itself,
// which only runs past the last threshold: words below it stay inside.
TEST(DrawKernel, DrawsBelowTheLastThresholdStayWithinTheirBounds) {
  const DrawCase c = edge_case(edge_samplers, 3);
  DrawTables tables;
  tables.build(c.samplers);
  const std::size_t n = c.samplers.size();
  for (std::size_t d = 0; d < n; ++d) {
    double thresholds[tp::search_table_capacity];
    std::int32_t values[tp::search_table_capacity];
    const std::size_t size = tp::build_search_table(
        c.samplers[d], thresholds, values, tp::search_table_capacity);
    ASSERT_LE(tables.lowest(d), tables.highest(d));
    for (std::size_t s = 0; s < c.simulations; ++s) {
      const double u = tp::unit_from_words(c.words[2 * (s * n + d)],
                                           c.words[2 * (s * n + d) + 1]);
      if (u >= thresholds[size - 1]) continue;
      const std::int32_t x = c.samplers[d].search(u);
      ASSERT_GE(x, tables.lowest(d)) << d;
      ASSERT_LE(x, tables.highest(d)) << d;
    }
  }
}

// A bit per lane and simulation: set exactly when the count lies below its
// lower bound or above its upper one, for bounds anywhere in the int32
// range, each simulation against its own bounds, rows `stride` apart.
TEST(OutsideMasks, EveryVariantSetsTheBitsOfCountsOutsideTheirBounds) {
  std::mt19937_64 rng(9);
  const std::int32_t specials[] = {INT32_MIN, INT32_MIN + 1, -1,       0, 1,
                                   2,         INT32_MAX - 1, INT32_MAX};
  std::uniform_int_distribution<std::size_t> pick(0, std::size(specials) - 1);
  std::uniform_int_distribution<std::int32_t> small(-3, 6);
  const auto draw = [&] {
    return rng() % 4 == 0 ? specials[pick(rng)] : small(rng);
  };
  const std::size_t lane_counts[] = {8, 16, 56, 64, 72, 128, 256};
  const std::size_t simulations = 5;
  for (const std::size_t lanes : lane_counts) {
    const std::size_t stride = lanes + 3;
    for (int round = 0; round < 20; ++round) {
      std::vector<std::int32_t> x(simulations * stride);
      std::vector<std::vector<std::int32_t>> lower(simulations),
          upper(simulations);
      const std::int32_t* lows[simulations];
      const std::int32_t* highs[simulations];
      for (std::size_t s = 0; s < simulations; ++s) {
        for (std::size_t j = 0; j < stride; ++j) x[s * stride + j] = draw();
        for (std::size_t j = 0; j < lanes; ++j) {
          lower[s].push_back(draw());
          upper[s].push_back(draw());
        }
        lows[s] = lower[s].data();
        highs[s] = upper[s].data();
      }
      const std::size_t words = (lanes + 63) / 64;
      for (KernelVariant v : supported_variants()) {
        std::vector<std::uint64_t> masks(simulations * words, 0x5555u);
        tp::outside_masks(x.data(), stride, lows, highs, simulations, lanes,
                          masks.data(), v);
        for (std::size_t s = 0; s < simulations; ++s) {
          const std::uint64_t* m = &masks[s * words];
          for (std::size_t j = 0; j < lanes; ++j) {
            const std::int32_t c = x[s * stride + j];
            const bool outside = lower[s][j] > c || c > upper[s][j];
            ASSERT_EQ((m[j / 64] >> (j % 64)) & 1u, outside ? 1u : 0u)
                << name(v) << " simulation " << s << " lane " << j << " of "
                << lanes << ": x " << c << " in [" << lower[s][j] << ", "
                << upper[s][j] << "]";
          }
          if (lanes % 64 != 0) {
            ASSERT_EQ(m[words - 1] >> (lanes % 64), 0u) << name(v);
          }
        }
      }
    }
  }
}

}  // namespace
