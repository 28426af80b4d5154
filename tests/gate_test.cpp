// The bounds that decide simulations unseen, against exact enumeration:
// every count vector in the boxes of a few tiny records scored by the
// readable statistic, which must never exceed the bound for its total; and
// score_block with the bounds against score_block without them, on words
// made to draw every vector of the boxes, with the observed statistic put
// exactly at the largest statistic the boxes allow and just above it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "random/draw_kernel.h"
#include "random/search_table.h"
#include "stats/fast_pvalue.h"
#include "stats/record_plan.h"
#include "stats/term_cache.h"
#include "stats/total_bound.h"
#include "stats/trajectory_test.h"

namespace {

using tp::Sample;

struct Boxes {
  std::vector<double> depths;
  std::vector<std::int32_t> low;
  std::vector<std::int32_t> high;
};

double depth_sum(const std::vector<double>& depths) {
  double d = 0.0;
  for (double n : depths) d += n;
  return d;
}

// Calls f(x) for every whole count vector in the boxes.
template <class F>
void for_each_vector(const Boxes& b, F&& f) {
  std::vector<std::int32_t> x = b.low;
  for (;;) {
    f(x);
    std::size_t j = 0;
    while (j < x.size() && x[j] == b.high[j]) {
      x[j] = b.low[j];
      ++j;
    }
    if (j == x.size()) return;
    ++x[j];
  }
}

double statistic_of(const Boxes& b, const std::vector<std::int32_t>& x) {
  std::vector<Sample> samples;
  for (std::size_t j = 0; j < x.size(); ++j)
    samples.push_back({static_cast<double>(x[j]), b.depths[j]});
  return tp::calculate_LRT(samples);
}

// The sum over every sample of x ln(x / (n p0)) + (n - x) ln((n - x) /
// (n q0)), band or no band: what the bound bounds.
double unbanded_sum(const Boxes& b, const std::vector<std::int32_t>& x) {
  double total = 0.0;
  for (std::int32_t v : x) total += v;
  if (total == 0.0) return 0.0;
  double p0 = total / depth_sum(b.depths);
  if (p0 > tp::null_frequency_cap) p0 = tp::null_frequency_cap;
  const double q0 = 1.0 - p0;
  double s = 0.0;
  for (std::size_t j = 0; j < x.size(); ++j) {
    const double n = b.depths[j];
    const double v = x[j];
    if (v > 0) s += v * std::log(v / (n * p0));
    if (v < n) s += (n - v) * std::log((n - v) / (n * q0));
  }
  return s;
}

// Tiny records: one to four samples, whole and fractional depths, a sample
// that never draws (a depth below one trial, box [0, 0]), boxes anywhere in
// [0, trials], some of them one count wide.
std::vector<Boxes> tiny_records() {
  std::vector<Boxes> out;
  std::mt19937_64 rng(17);
  for (int r = 0; r < 1000; ++r) {
    Boxes b;
    const int m = 1 + r % 4;
    for (int j = 0; j < m; ++j) {
      double n = static_cast<double>(1 + rng() % 60);
      if (rng() % 5 == 0) n += 0.5;
      const auto trials = static_cast<std::int32_t>(n);
      const auto a = static_cast<std::int32_t>(
          rng() % static_cast<std::uint64_t>(trials + 1));
      const auto w = static_cast<std::int32_t>(rng() % 10);
      b.depths.push_back(n);
      b.low.push_back(a);
      b.high.push_back(std::min(trials, a + w));
    }
    if (r % 7 == 0) {
      b.depths.push_back(0.6);
      b.low.push_back(0);
      b.high.push_back(0);
    }
    out.push_back(b);
  }
  // Depths where the weights are large and rounding counts: two billion
  // trials, boxes around the counts a frequency near the cap gives.
  out.push_back({{2147483647.0, 2147483647.0},
                 {21474830, 21474830},
                 {21474842, 21474842}});
  out.push_back({{2147483647.0, 1000.0, 3e8},
                 {2147483, 0, 2999990},
                 {2147490, 4, 3000000}});
  out.push_back({{16777216.0, 16777216.0, 16777216.0},
                 {167770, 167770, 0},
                 {167774, 167774, 3}});
  return out;
}

TEST(TotalBound, NoStatisticOfCountsInTheBoxesExceedsTheBoundForItsTotal) {
  std::size_t vectors = 0;
  for (const Boxes& b : tiny_records()) {
    tp::TotalBound bound;
    bound.build(b.depths, b.low, b.high, depth_sum(b.depths));
    std::int64_t low = 0, high = 0;
    for (std::size_t j = 0; j < b.low.size(); ++j) {
      low += b.low[j];
      high += b.high[j];
    }
    ASSERT_EQ(bound.lowest(), low);
    ASSERT_EQ(bound.highest(), high);
    ASSERT_GE(bound.margin(), 0.0);
    for_each_vector(b, [&](const std::vector<std::int32_t>& x) {
      std::int64_t total = 0;
      for (std::int32_t v : x) total += v;
      const double s = statistic_of(b, x);
      ASSERT_LE(s, bound.at(total))
          << "total " << total << " of " << b.depths.size() << " samples";
      ASSERT_LE(unbanded_sum(b, x), bound.at(total));
      if (total > 0) {
        ASSERT_EQ(
            bound.at(total),
            bound.at(total, tp::frequency_part(total, depth_sum(b.depths))));
      }
      ++vectors;
    });
    EXPECT_EQ(bound.at(0), 0.0);
  }
  EXPECT_GT(vectors, 100000u);
}

// Boxes one count wide make the chords exact: the bound is then the
// largest sum over the vectors of each total, plus only its allowance for
// rounding; so it is not looser than it has to be.
TEST(TotalBound, OneCountWideBoxesGiveTheLargestSumExactly) {
  std::mt19937_64 rng(29);
  for (int r = 0; r < 200; ++r) {
    Boxes b;
    const int m = 1 + r % 5;
    for (int j = 0; j < m; ++j) {
      const double n = static_cast<double>(2 + rng() % 300);
      const auto a =
          static_cast<std::int32_t>(rng() % static_cast<std::uint64_t>(n));
      b.depths.push_back(n);
      b.low.push_back(a);
      b.high.push_back(a + static_cast<std::int32_t>(rng() % 2));
    }
    tp::TotalBound bound;
    bound.build(b.depths, b.low, b.high, depth_sum(b.depths));
    std::map<std::int64_t, double> largest;
    for_each_vector(b, [&](const std::vector<std::int32_t>& x) {
      std::int64_t total = 0;
      for (std::int32_t v : x) total += v;
      if (total == 0) return;
      const double s = unbanded_sum(b, x);
      auto [it, fresh] = largest.emplace(total, s);
      if (!fresh) it->second = std::max(it->second, s);
    });
    for (const auto& [total, s] : largest) {
      const double slack = bound.at(total) - bound.margin() - s;
      EXPECT_LE(std::abs(slack), 1e-9 * (1.0 + std::abs(s)) + bound.margin())
          << "total " << total;
    }
  }
}

// The margin is needed: without it the bound decides wrongly. Boxes one
// count wide around half the depth, where every sample lies outside its
// band (p0 is capped far below), make the bound's chords exact and the
// largest statistic of a total equal to the bound less its margin but for
// rounding, which puts some computed statistics above it, as the split
// statistic's margin is shown needed (fast_pvalue_test.cpp).
TEST(TotalBound, WithoutItsMarginTheBoundIsExceeded) {
  std::mt19937_64 rng(31);
  std::size_t above_without_margin = 0;
  std::size_t vectors = 0;
  for (int r = 0; r < 300; ++r) {
    Boxes b;
    const int m = 2 + r % 6;
    for (int j = 0; j < m; ++j) {
      const double n = static_cast<double>(1000 + rng() % 100000000);
      const auto a = static_cast<std::int32_t>(n / 2) -
                     static_cast<std::int32_t>(rng() % 100);
      b.depths.push_back(n);
      b.low.push_back(a);
      b.high.push_back(a + 1);
    }
    const double d = depth_sum(b.depths);
    tp::TotalBound bound;
    bound.build(b.depths, b.low, b.high, d);
    for_each_vector(b, [&](const std::vector<std::int32_t>& x) {
      std::int64_t total = 0;
      for (std::int32_t v : x) total += v;
      const double s = statistic_of(b, x);
      ASSERT_LE(s, bound.at(total));
      // at() with a margin of 0: the same sums, the margin's addition left
      // out.
      const double bare =
          bound.counts_part(total) + tp::frequency_part(total, d);
      above_without_margin += s > bare;
      ++vectors;
    });
  }
  EXPECT_GT(vectors, 10000u);
  EXPECT_GT(above_without_margin, 0u);
}

// A record's simulations through score_block with the bounds and without,
// on words that make each drawing sampler draw each value of its table
// range, from the first and the last word of that value's span, and words
// past the table (the search's own draws).
struct Crafted {
  std::vector<std::uint32_t> words;  // simulations, then block_words slack
  std::size_t simulations = 0;
};

Crafted craft(const tp::RecordPlan& plan, std::size_t limit) {
  const std::size_t n = plan.draws.samplers();
  // Per sampler: the words that draw each value, one list per position.
  std::vector<std::vector<std::uint64_t>> choices(n);
  std::size_t d = 0;
  for (std::size_t j = 0; j < plan.trials.size(); ++j) {
    if (plan.slot[j] >= n) continue;
    const tp::BinomialSampler s(plan.trials[j], plan.null_frequency);
    double t[tp::search_table_capacity];
    std::int32_t v[tp::search_table_capacity];
    const std::size_t size =
        tp::build_search_table(s, t, v, tp::search_table_capacity);
    std::uint64_t from = 0;
    for (std::size_t c = 0; c < size; ++c) {
      bool never = false;
      const std::uint64_t to = tp::threshold_word(t[c], never);
      if (never) break;
      if (to > from) {
        choices[d].push_back(from);
        choices[d].push_back(to - 1);
      }
      from = to;
    }
    // Past the table: the search itself draws, values outside the range
    // (one word rounds to 1, which leaves every value subtracted).
    if (from > 0) {
      const std::uint64_t rest = UINT64_MAX - from;
      for (const std::uint64_t w :
           {from, from + rest / 2, UINT64_MAX - rest / 64, UINT64_MAX})
        choices[d].push_back(w);
    }
    ++d;
  }
  Crafted c;
  // Every combination of the first samplers' choices, the rest cycling.
  std::vector<std::size_t> at(n, 0);
  const std::size_t per = 2 * n;
  for (;;) {
    for (std::size_t k = 0; k < n; ++k) {
      const std::uint64_t w = choices[k][at[k]];
      c.words.push_back(static_cast<std::uint32_t>(w));
      c.words.push_back(static_cast<std::uint32_t>(w >> 32));
    }
    ++c.simulations;
    if (c.simulations == limit) break;
    std::size_t k = 0;
    while (k < n && at[k] + 1 == choices[k].size()) at[k++] = 0;
    if (k == n) break;
    ++at[k];
  }
  // Whole blocks, the last one repeating its last simulation.
  while (c.simulations % plan.block != 0) {
    c.words.insert(c.words.end(),
                   c.words.end() - static_cast<std::ptrdiff_t>(per),
                   c.words.end());
    ++c.simulations;
  }
  c.words.resize(c.words.size() + tp::block_words(plan), 0x9e3779b9u);
  return c;
}

struct Scored {
  std::vector<double> statistics;
  std::size_t decided = 0;  // reported as -infinity
  bool cuts = false;        // the cuts decided
  bool totals = false;      // some totals were decided
};

Scored score_all(tp::RecordPlan& plan, const Crafted& c,
                 tp::GatePolicy policy) {
  tp::TermCache cache;
  cache.reset(plan);
  tp::BlockScratch scratch;
  scratch.prepare(plan);
  scratch.gate = policy;
  Scored out;
  out.statistics.resize(c.simulations);
  const std::size_t span = plan.block * plan.words_per_simulation;
  for (std::size_t b = 0; b * plan.block < c.simulations; ++b)
    tp::score_block(plan, cache, scratch, c.words.data() + b * span,
                    out.statistics.data() + b * plan.block);
  for (double s : out.statistics)
    out.decided += s == -std::numeric_limits<double>::infinity();
  if (const tp::RecordGate* g = cache.gate(false)) {
    out.cuts = g->cuts_decide();
    out.totals = !out.cuts && g->any_total_decides();
  }
  return out;
}

// Records small enough to draw every combination of their samplers'
// values; the frequency capped or not, samples that never draw, fractional
// depths.
const std::vector<tp::Trajectory> crafted_records = {
    {{2, 40}, {0, 25}},
    {{1, 60}, {3, 30}, {0, 0}},
    {{0, 50}, {4, 35}, {1, 0.5}},
    {{3, 20}, {2, 20.7}, {9, 0}},  // capped by the alt of a zero depth
    {{4, 300}, {0, 120}},
    {{5, 100}, {0, 100}, {1, 10}},
};

TEST(RecordGate, DecidedSimulationsAreNeverHitsAtTheEdgeOfTheBoxes) {
  bool cuts_seen = false;
  bool totals_seen = false;
  for (std::size_t r = 0; r < crafted_records.size(); ++r) {
    tp::RecordPlan plan;
    plan.build(crafted_records[r]);
    ASSERT_EQ(plan.outcome, tp::Outcome::simulated) << r;
    const Crafted c = craft(plan, 40000);
    // The statistics every simulation really has, and the largest of
    // those whose words lie below the cuts, and of those in the ranges.
    plan.observed_statistic = 1e300;
    plan.gate = true;
    const Scored exact = score_all(plan, c, tp::GatePolicy::never);
    double below_cuts = 0.0;
    double in_ranges = 0.0;
    const std::size_t n = plan.draws.samplers();
    std::vector<std::int32_t> x(plan.stride);
    for (std::size_t s = 0; s < c.simulations; ++s) {
      bool cut = true;
      for (std::size_t d = 0; d < n; ++d) {
        const std::uint64_t w =
            (std::uint64_t{c.words[2 * (s * n + d) + 1]} << 32) |
            c.words[2 * (s * n + d)];
        cut = cut && w < plan.draws.cut_word(d);
      }
      std::int64_t total = 0;
      plan.draws.draw(c.words.data() + s * 2 * n, 1, x.data(), plan.stride,
                      &total);
      bool range = true;
      for (std::size_t d = 0; d < n; ++d)
        range = range && x[d] >= plan.draws.lowest(d) &&
                x[d] <= plan.draws.highest(d);
      if (cut) below_cuts = std::max(below_cuts, exact.statistics[s]);
      if (range) in_ranges = std::max(in_ranges, exact.statistics[s]);
    }
    ASSERT_GT(below_cuts, 0.0) << r;
    // At the edges of the boxes, and at (and just above) statistics that
    // simulations have, from the lowest to the highest: where some totals
    // are decided and others not, and simulations past a cut tie or beat
    // the observed one.
    std::vector<double> observed_values = {below_cuts,
                                           std::nextafter(below_cuts, 0.0),
                                           std::nextafter(below_cuts, 1e300),
                                           in_ranges,
                                           std::nextafter(in_ranges, 1e300),
                                           0.5 * below_cuts,
                                           10 * in_ranges + 10};
    std::vector<double> had(exact.statistics);
    std::sort(had.begin(), had.end());
    had.erase(std::unique(had.begin(), had.end()), had.end());
    had.erase(had.begin(), std::upper_bound(had.begin(), had.end(), 0.0));
    for (std::size_t k = 0; k < had.size(); k += 1 + had.size() / 40) {
      observed_values.push_back(had[k]);
      observed_values.push_back(std::nextafter(had[k], 1e300));
    }
    for (const double observed : observed_values) {
      plan.observed_statistic = observed;
      const Scored got = score_all(plan, c, tp::GatePolicy::always);
      for (std::size_t s = 0; s < c.simulations; ++s) {
        ASSERT_EQ(tp::is_hit(got.statistics[s], observed),
                  tp::is_hit(exact.statistics[s], observed))
            << "record " << r << " simulation " << s << " observed "
            << observed;
        // Decided simulations are reported as -infinity or +infinity.
        if (std::isfinite(got.statistics[s])) {
          ASSERT_EQ(got.statistics[s], exact.statistics[s]);
        }
      }
      cuts_seen = cuts_seen || got.cuts;
      totals_seen = totals_seen || got.totals;
      // Well above every statistic the boxes allow, the cuts decide.
      if (observed == 10 * in_ranges + 10) {
        EXPECT_TRUE(got.cuts) << "record " << r;
        EXPECT_GT(got.decided, 0u) << "record " << r;
      }
    }
  }
  // Both ways of deciding ran.
  EXPECT_TRUE(cuts_seen);
  EXPECT_TRUE(totals_seen);
}

}  // namespace
