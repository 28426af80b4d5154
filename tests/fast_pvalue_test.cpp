// The optimised p-value against the readable one: every p-value bit for bit
// and every engine word, over generated records of every kind, records with
// values outside the model, and random mutations of both.
#include "stats/fast_pvalue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "random/search_table.h"
#include "record_maker.h"
#include "stats/record_plan.h"
#include "stats/term_cache.h"
#include "stats/trajectory_test.h"

namespace {

using tp::Engine;
using tp::Sample;
using tp::test::RecordMaker;
using Trajectory = std::vector<Sample>;

// A simulated record's plan with what scoring one block of it needs: its
// term cache, its scratch and room for the block's words.
struct BlockSetup {
  tp::RecordPlan plan;
  tp::TermCache cache;
  tp::BlockScratch scratch;
  std::vector<std::uint32_t> words;

  // False, and nothing past the plan prepared, for a record the plan does
  // not simulate.
  bool prepare(const Trajectory& t) {
    plan.build(t);
    if (plan.outcome != tp::Outcome::simulated) return false;
    cache.reset(plan);
    scratch.prepare(plan);
    words.assign(tp::block_words(plan), 0);
    return true;
  }
};

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

bool same_bits(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Runs the records through both paths in order, sharing nothing but the
// seed, and checks each p-value and the total engine words consumed.
void expect_same_run(const std::vector<Trajectory>& records,
                     std::int32_t max_simulations = 10000,
                     std::int32_t max_hits = 100) {
  Engine plain(tp::engine_seed);
  tp::PvalueCalculator fast(tp::engine_seed);
  for (std::size_t i = 0; i < records.size(); ++i) {
    const double want =
        tp::calculate_pvalue(plain, records[i], max_simulations, max_hits);
    const double got = fast.calculate(records[i], max_simulations, max_hits);
    ASSERT_TRUE(same_bits(got, want))
        << "record " << i << ": " << got << " vs " << want;
  }
  Engine probe(tp::engine_seed);
  probe.discard(fast.words_consumed());
  EXPECT_TRUE(probe == plain) << "engine words consumed differ";
}

TEST(FastPvalue, GeneratedRecordsOfEveryKind) {
  RecordMaker maker(2026);
  for (int points : {12, 40}) {
    std::vector<Trajectory> records;
    for (int i = 0; i < 150; ++i) records.push_back(maker.make(i % 5, points));
    expect_same_run(records);
  }
}

TEST(FastPvalue, RecordsOutsideTheModel) {
  const std::vector<Trajectory> records = {
      {},
      {{0, 0}, {0, 0}},
      {{3, 0}, {0, 100}},  // zero-depth alt enters only the frequency
      {{1, 100}, {0, 120}},
      {{5, 100}, {0, 0.5}, {2, 0.999}, {0, 100}},  // depths below one trial
      {{4, 99.7}, {0, 150.2}, {1, 60}},
      {{-3, 100}, {5, 100}, {1, 100}},
      {{3, -100}, {5, 100}, {1, 200}},
      {{nan, 100}, {5, 100}},
      {{5, nan}, {1, 100}, {2, 100}},
      {{inf, 100}, {1, 100}},
      {{1, inf}, {3, 100}},
      {{2, 3e9}, {5, 100}},
      {{2, 1e38}, {40, 100}, {3, 100}},
      {{1, -3e9}, {5, 100}},
      {{120, 100}, {0, 100}, {3, 90}},  // alt above depth
      {{1e-45, 100}, {4, 100}},
      {{5, 5}, {5, 5}, {0, 1}, {1, 1}},  // one-trial samples, f = 1
      {{2147483647, 2147483647}, {3, 100}},
      // Inside the band, but simulated counts far below depths this large
      // can score below 0: no shortcut.
      {{1e18, 1e20}, {1e18, 1e20}},
      {{0, 3e16}, {1, 3e16}, {2, 100}},
      {{3, 100}, {0, 0}, {5, 120}},
  };
  expect_same_run(records);
}

TEST(FastPvalue, MutatedRecords) {
  RecordMaker maker(7);
  std::vector<Trajectory> records;
  for (int i = 0; i < 300; ++i)
    records.push_back(maker.mutate(maker.make(i % 5, 4 + i % 13)));
  expect_same_run(records);
}

// Scores of the same block by two caches, under `policy`: the same bits
// where both are statistics (every one of them with GatePolicy::never),
// and the same outcome against the observed statistic everywhere.
void expect_same_scores(const tp::RecordPlan& plan,
                        const std::vector<double>& a,
                        const std::vector<double>& b, tp::GatePolicy policy) {
  for (std::size_t q = 0; q < a.size(); ++q) {
    ASSERT_EQ(tp::is_hit(a[q], plan.observed_statistic),
              tp::is_hit(b[q], plan.observed_statistic))
        << q;
    if (policy == tp::GatePolicy::never ||
        (std::isfinite(a[q]) && std::isfinite(b[q]))) {
      ASSERT_TRUE(same_bits(a[q], b[q])) << q << ": " << a[q] << " " << b[q];
    }
  }
}

// The first `blocks` blocks of the plan's simulations scored through each
// cache (reset for the plan here), with the gate off and automatic.
void expect_same_scoring(const tp::RecordPlan& plan, tp::TermCache& one,
                         tp::TermCache& other, int blocks) {
  one.reset(plan);
  other.reset(plan);
  tp::BlockScratch scratch;
  scratch.prepare(plan);
  std::vector<std::uint32_t> words(tp::block_words(plan));
  std::vector<double> a(plan.block), b(plan.block);
  for (const tp::GatePolicy policy :
       {tp::GatePolicy::never, tp::GatePolicy::automatic}) {
    scratch.gate = policy;
    Engine engine(tp::engine_seed);
    for (int block = 0; block < blocks; ++block) {
      SCOPED_TRACE(testing::Message() << "block " << block);
      engine.generate(words.data(), words.size());
      tp::score_block(plan, one, scratch, words.data(), a.data());
      tp::score_block(plan, other, scratch, words.data(), b.data());
      expect_same_scores(plan, a, b, policy);
    }
  }
}

// A term cache too small for any entry scores every simulation the
// readable way: the statistics must come out the same, bit for bit.
TEST(FastPvalue, ATinyTermCacheGivesTheSameStatistics) {
  RecordMaker maker(19);
  for (int kind = 0; kind < 5; ++kind) {
    for (int points : {12, 40}) {
      SCOPED_TRACE(testing::Message() << kind << " " << points);
      tp::RecordPlan plan;
      plan.build(maker.make(kind, points));
      if (plan.outcome != tp::Outcome::simulated) continue;
      ASSERT_TRUE(plan.cached);
      tp::TermCache roomy;
      tp::TermCache tiny(64);
      expect_same_scoring(plan, roomy, tiny, 20);
      EXPECT_EQ(tiny.entry_for(0), nullptr);  // nothing fits
    }
  }
}

// Records of many thousands of samples make entries larger than the
// cache's shared chunks, each then in a chunk of its own, whose end the
// entry must not pass whatever its size (its layout rounds to 16 bytes,
// chunks come in units of 32). Lengths vary so that entries of both
// residues occur; the sanitizer builds check every write. Depths of 2 keep
// the records' rows short enough to be cached. Such chunks go back at the
// next reset, so that long records of ever other lengths do not pile them
// up.
TEST(FastPvalue, AHugeTermCacheEntryGivesTheSameStatistics) {
  RecordMaker maker(23);
  constexpr std::size_t shared_chunk = std::size_t{256} << 10;
  int huge = 0;
  for (int points = 14001; points <= 14012; ++points) {
    SCOPED_TRACE(testing::Message() << points);
    Trajectory record;
    for (int i = 0; i < points; ++i)
      record.push_back({i % 100 == 7 ? 2.0 : 0.0, i % 9 == 4 ? 0.0 : 2.0});
    tp::RecordPlan plan;
    plan.build(record);
    ASSERT_EQ(plan.outcome, tp::Outcome::simulated);
    ASSERT_TRUE(plan.cached);
    if (tp::TermCache::entry_bytes(plan) <= shared_chunk) continue;
    ++huge;
    tp::TermCache roomy(std::size_t{64} << 20);
    tp::TermCache tiny(64);
    expect_same_scoring(plan, roomy, tiny, 1);
    EXPECT_GT(roomy.bytes_held(), shared_chunk);
    tp::RecordPlan small;
    do small.build(maker.make(4, 40));
    while (small.outcome != tp::Outcome::simulated);
    roomy.reset(small);
    EXPECT_EQ(roomy.bytes_held(), 0u);
  }
  EXPECT_GE(huge, 6);
}

TEST(FastPvalue, OtherLimits) {
  RecordMaker maker(11);
  std::vector<Trajectory> records;
  for (int i = 0; i < 40; ++i) records.push_back(maker.make(i % 5, 10));
  for (auto [simulations, hits] :
       {std::pair{0, 100}, {1, 0}, {50, 3}, {200, -1}, {1000, 5}})
    expect_same_run(records, simulations, hits);
}

// Records whose observed statistic is the largest one the cuts' boxes
// allow, or close below it: the generator's frequency is held at the cap
// by the alt count of a zero-depth sample, so that the observed counts can
// be put anywhere without moving the boxes.
std::vector<Trajectory> records_at_the_edge() {
  std::vector<Trajectory> out;
  const std::vector<std::vector<double>> depth_sets = {
      {100, 120, 80}, {40, 300}, {60, 60, 60, 60}, {250, 30, 500}};
  for (const std::vector<double>& depths : depth_sets) {
    Trajectory t;
    for (double n : depths) t.push_back({0, n});
    t.push_back({1000, 0});
    // Observed counts that give the plan its tables (any non-zero
    // statistic does: the tables follow the depths and the frequency).
    t[0].alt = 20;
    tp::RecordPlan plan;
    plan.build(t);
    if (plan.outcome != tp::Outcome::simulated) {
      ADD_FAILURE() << "no tables for the edge records";
      return out;
    }
    // Every vector of the cuts' boxes, scored; the best few kept.
    std::vector<std::int32_t> x(depths.size());
    std::vector<std::pair<double, std::vector<std::int32_t>>> scored;
    for (std::size_t j = 0; j < depths.size(); ++j)
      x[j] = plan.draws.cut_lowest(plan.slot[j]);
    for (;;) {
      std::vector<Sample> s;
      for (std::size_t j = 0; j < depths.size(); ++j)
        s.push_back({static_cast<double>(x[j]), depths[j]});
      scored.emplace_back(tp::calculate_LRT(s), x);
      std::size_t j = 0;
      while (j < x.size() && x[j] == plan.draws.cut_highest(plan.slot[j])) {
        x[j] = plan.draws.cut_lowest(plan.slot[j]);
        ++j;
      }
      if (j == x.size()) break;
      ++x[j];
    }
    std::sort(scored.begin(), scored.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    for (std::size_t k = 0; k < std::min<std::size_t>(3, scored.size()); ++k) {
      Trajectory edge = t;
      for (std::size_t j = 0; j < depths.size(); ++j)
        edge[j].alt = scored[k].second[j];
      out.push_back(edge);
    }
  }
  return out;
}

// Whether the bounds decide simulations changes how fast, never what: the
// same p-values bit for bit and the same engine words with them forced on
// from the first block, forced off, and as the calculator chooses, on
// records of every kind and length, records at the edge of the boxes,
// capped totals, depths past 2^31 and values outside the model.
TEST(FastPvalue, SameResultsWithTheGateForcedOnOffOrAutomatic) {
  RecordMaker maker(2031);
  std::vector<Trajectory> records;
  for (int points : {12, 40, 200})
    for (int i = 0; i < (points == 200 ? 15 : 60); ++i)
      records.push_back(maker.make(i % 5, points));
  for (const Trajectory& t : records_at_the_edge()) records.push_back(t);
  // Simulated totals far past the capped frequency's, and deep samples
  // whose totals span hundreds of values below it.
  Trajectory deep;
  for (int i = 0; i < 40; ++i) deep.push_back({i % 7 == 0 ? 90.0 : 40.0, 5000});
  records.push_back(deep);
  Trajectory thin;
  for (int i = 0; i < 40; ++i) thin.push_back({i == 3 ? 30.0 : 1.0, 4000});
  records.push_back(thin);
  // Depths past 2^31 inside the band, and just below it.
  records.push_back({{2.2e7, 2.2e9}, {2.1e7, 2.1e9}, {40, 100}});
  records.push_back({{21474836, 2147483647}, {3, 100}, {0, 120}});
  records.push_back({{2, 2147483000}, {3e7, 2147483000}});
  for (int i = 0; i < 40; ++i)
    records.push_back(maker.mutate(maker.make(i % 5, 4 + i % 13)));
  for (auto [simulations, hits] : {std::pair{10000, 100}, {3000, 5}}) {
    Engine plain(tp::engine_seed);
    std::vector<double> want;
    for (const Trajectory& t : records)
      want.push_back(tp::calculate_pvalue(plain, t, simulations, hits));
    for (tp::GatePolicy gate : {tp::GatePolicy::always, tp::GatePolicy::never,
                                tp::GatePolicy::automatic}) {
      tp::PvalueCalculator fast(tp::engine_seed, gate);
      for (std::size_t i = 0; i < records.size(); ++i) {
        const double got = fast.calculate(records[i], simulations, hits);
        ASSERT_TRUE(same_bits(got, want[i]))
            << "policy " << static_cast<int>(gate) << " record " << i << ": "
            << got << " vs " << want[i];
      }
      Engine probe(tp::engine_seed);
      probe.discard(fast.words_consumed());
      EXPECT_TRUE(probe == plain) << "policy " << static_cast<int>(gate);
    }
  }
}

// A block cut short scores its simulations as the whole block does, bit for
// bit, whatever decides them: the gate's cuts, its totals, the split sums
// or the statistic; and writes nothing past them.
TEST(FastPvalue, AShortBlockScoresItsSimulationsAsTheWholeBlock) {
  RecordMaker maker(2044);
  std::vector<Trajectory> records;
  for (int i = 0; i < 40; ++i) records.push_back(maker.make(i % 5, 40));
  for (const Trajectory& t : records_at_the_edge()) records.push_back(t);
  std::size_t scored = 0;
  for (const Trajectory& t : records) {
    BlockSetup setup;
    if (!setup.prepare(t)) continue;
    ++scored;
    auto& [plan, cache, scratch, words] = setup;
    std::vector<double> whole(plan.block);
    std::vector<double> part(plan.block + 1);
    Engine engine(tp::engine_seed);
    for (const tp::GatePolicy policy :
         {tp::GatePolicy::never, tp::GatePolicy::always,
          tp::GatePolicy::automatic}) {
      scratch.gate = policy;
      scratch.few_hits = true;
      engine.generate(words.data(), words.size());
      tp::score_block(plan, cache, scratch, words.data(), whole.data());
      for (std::size_t count = tp::score_group; count <= plan.block;
           count += tp::score_group) {
        std::fill(part.begin(), part.end(), -1.5);
        tp::score_block(plan, cache, scratch, words.data(), count, part.data());
        for (std::size_t q = 0; q < count; ++q)
          ASSERT_TRUE(same_bits(part[q], whole[q]))
              << "policy " << static_cast<int>(policy) << " count " << count
              << " simulation " << q;
        ASSERT_EQ(part[count], -1.5) << count;
      }
    }
  }
  EXPECT_GT(scored, 0u);
}

// The scoring half alone (what the benchmark times) scores drawn blocks as
// score_block does where no bound decides: with the split sums and
// without.
TEST(FastPvalue, ScoringDrawnSimulationsIsScoreBlocksScoring) {
  RecordMaker maker(2045);
  std::size_t scored = 0;
  for (int i = 0; i < 30; ++i) {
    const Trajectory t = maker.make(i % 5, 40);
    BlockSetup setup;
    if (!setup.prepare(t)) continue;
    ++scored;
    auto& [plan, cache, scratch, words] = setup;
    Engine engine(tp::engine_seed + static_cast<unsigned>(i));
    engine.generate(words.data(), words.size());
    for (const tp::GatePolicy policy :
         {tp::GatePolicy::never, tp::GatePolicy::automatic}) {
      scratch.gate = policy;
      scratch.few_hits = false;
      std::vector<double> whole(plan.block);
      std::vector<double> drawn(plan.block);
      tp::score_block(plan, cache, scratch, words.data(), whole.data());
      plan.draws.draw(words.data(), plan.block, scratch.draws.data(),
                      plan.stride, scratch.totals.data());
      tp::score_drawn(plan, cache, scratch, drawn.data());
      for (std::size_t q = 0; q < plan.block; ++q)
        ASSERT_TRUE(same_bits(drawn[q], whole[q]))
            << "record " << i << " simulation " << q;
    }
  }
  EXPECT_GT(scored, 10u);
}

// Decisions from the split sums against the exact comparison. For each
// record, a few blocks of simulations are summed term by term (the policy
// that decides nothing); then the observed statistic is set to each of
// those statistics and to the doubles just below and above it, where the
// split sum and the statistic are most likely to fall on different sides,
// and every simulation is scored again, deciding by the split sums with
// `margin`. Returns the simulations whose outcome differs from the exact
// comparison's; `decided` counts those the sums decided.
std::size_t split_disagreements(tp::RecordPlan plan, double margin,
                                std::size_t& decided) {
  constexpr std::size_t blocks = 6;
  const std::size_t count = blocks * plan.block;
  std::vector<std::vector<std::uint32_t>> words(blocks);
  Engine engine(tp::engine_seed);
  for (auto& w : words) {
    w.resize(tp::block_words(plan));
    engine.generate(w.data(), w.size());
  }
  tp::BlockScratch scratch;
  scratch.prepare(plan);
  const auto score = [&](tp::GatePolicy policy) {
    tp::TermCache cache;
    cache.reset(plan);
    scratch.gate = policy;
    scratch.few_hits = false;  // no bounds: only the split sums decide
    std::vector<double> out(count);
    for (std::size_t b = 0; b < blocks; ++b)
      tp::score_block(plan, cache, scratch, words[b].data(),
                      out.data() + b * plan.block);
    return out;
  };
  const std::vector<double> exact = score(tp::GatePolicy::never);
  std::vector<double> observed;
  for (const double s : exact) {
    if (!std::isfinite(s)) ADD_FAILURE() << "no statistic: " << s;
    observed.insert(observed.end(),
                    {s, std::nextafter(s, -inf), std::nextafter(s, inf)});
  }
  std::sort(observed.begin(), observed.end());
  observed.erase(std::unique(observed.begin(), observed.end()), observed.end());
  std::size_t wrong = 0;
  plan.split_margin = margin;
  for (const double o : observed) {
    plan.observed_statistic = o;
    const std::vector<double> got = score(tp::GatePolicy::automatic);
    for (std::size_t q = 0; q < count; ++q) {
      wrong += tp::is_hit(got[q], o) != tp::is_hit(exact[q], o);
      if (std::isinf(got[q]))
        ++decided;
      else
        EXPECT_TRUE(same_bits(got[q], exact[q])) << got[q] << " " << exact[q];
    }
  }
  return wrong;
}

// Records of 2, 7 and 40 time points of every kind, and of depths near
// 2^31, where the sums are largest and the margin grows with them.
std::vector<Trajectory> split_records() {
  RecordMaker maker(4049);
  std::vector<Trajectory> out;
  for (int points : {2, 7, 40})
    for (int i = 0; i < 25; ++i) out.push_back(maker.make(i % 5, points));
  std::mt19937_64 rng(17);
  for (std::size_t points : {2u, 7u, 40u}) {
    for (int r = 0; r < 4; ++r) {
      Trajectory t;
      for (std::size_t j = 0; j < points; ++j) {
        const double depth =
            2147483647.0 -
            static_cast<double>(rng() % 100000) * (r % 2 == 0 ? 1.0 : 1000.0);
        t.push_back(
            {static_cast<double>(rng() % (j % 3 == 0 ? 60 : 8)), depth});
      }
      t[0].alt = 90;  // outside its band: a statistic above 0
      out.push_back(t);
    }
  }
  return out;
}

TEST(FastPvalue, SplitDecisionsAgreeWithTheExactComparison) {
  std::size_t records = 0;
  std::size_t decided = 0;
  std::size_t wrong_without_margin = 0;
  std::size_t decided_without_margin = 0;
  std::size_t deep = 0;
  for (const Trajectory& t : split_records()) {
    tp::RecordPlan plan;
    plan.build(t);
    if (plan.outcome != tp::Outcome::simulated || !plan.cached) continue;
    ++records;
    deep += t[0].depth > 2e9;
    SCOPED_TRACE(testing::Message() << "record " << records << ", " << t.size()
                                    << " points, margin " << plan.split_margin);
    EXPECT_EQ(split_disagreements(plan, plan.split_margin, decided), 0u);
    wrong_without_margin +=
        split_disagreements(plan, 0.0, decided_without_margin);
  }
  EXPECT_GE(records, 50u);
  EXPECT_EQ(deep, 12u);  // every record near 2^31 is simulated
  EXPECT_GT(decided, 0u);
  // Without the margin the split sums decide wrongly: they differ from the
  // statistics by rounding, and these observed values sit at that
  // distance.
  EXPECT_GT(wrong_without_margin, 0u);
}

// The table's count of thresholds at or below a unit value must reproduce
// the search for every unit value, including those a few ulps either side
// of each threshold.
TEST(SearchTable, AgreesWithTheSearchAtEveryThreshold) {
  const std::pair<std::int32_t, double> cases[] = {
      {1, 0.01},    {2, 0.004},   {100, 0.001},       {100, 0.01},
      {250, 0.009}, {5000, 0.01}, {2147483647, 0.01}, {40, 1e-300}};
  for (auto [trials, p] : cases) {
    const tp::BinomialSampler s(trials, p);
    double thresholds[tp::search_table_capacity];
    std::int32_t values[tp::search_table_capacity];
    const std::size_t n = tp::build_search_table(s, thresholds, values,
                                                 tp::search_table_capacity);
    ASSERT_GE(n, 1u);
    for (std::size_t k = 0; k < n; ++k) {
      if (k > 0) {
        ASSERT_GE(thresholds[k], thresholds[k - 1]);
      }
      double v = thresholds[k];
      for (int i = 0; i < 4; ++i) v = std::nextafter(v, 0.0);
      for (int i = 0; i < 9; ++i, v = std::nextafter(v, 2.0)) {
        if (v < 0 || v > 1) continue;
        std::size_t c = 0;
        while (c < n && thresholds[c] <= v) ++c;
        if (c == n) continue;  // past the table: the search itself
        ASSERT_EQ(values[c], s.search(v)) << trials << " " << p << " " << k;
      }
    }
  }
}

// A record whose every simulation has the same outcome is counted, not
// simulated: the count must be the simulation loop's at every limit, the
// largest included, and at limits and hit limits of 0 or less.
TEST(ConstantOutcome, CountsAsTheSimulationLoopDoes) {
  const std::int32_t big = std::numeric_limits<std::int32_t>::max();
  // Simulations made when none is a hit, and when every one is.
  const struct {
    std::int32_t max_simulations, max_hits;
    std::int64_t made_missing, made_hitting;
  } rows[] = {
      {10000, 100, 10000, 101},
      {101, 100, 101, 101},
      {100, 100, 100, 100},
      {1, 100, 1, 1},
      {0, 100, 0, 0},
      {-5, 100, 0, 0},
      {10000, 0, 10000, 1},
      {10000, -3, 1, 1},
      {1000000000, 100, 1000000000, 101},
      {big, 100, big, 101},
      {big, big, big, big},
      {5, big, 5, 5},
  };
  for (const auto& row : rows)
    for (const bool hit : {false, true}) {
      SCOPED_TRACE(testing::Message()
                   << row.max_simulations << " " << row.max_hits << " " << hit);
      const std::int64_t made = hit ? row.made_hitting : row.made_missing;
      if (row.max_simulations <= 10000) {
        // The loop the count stands for, where it is short.
        std::int64_t loop_hits = 0, loop_made = 0;
        while (loop_made < row.max_simulations) {
          ++loop_made;
          if (hit) ++loop_hits;
          if (loop_hits > row.max_hits) break;
        }
        ASSERT_EQ(loop_made, made);
      }
      std::int64_t simulations = -1;
      const double p = tp::constant_outcome_pvalue(hit, row.max_simulations,
                                                   row.max_hits, simulations);
      EXPECT_EQ(simulations, made);
      EXPECT_EQ(p, tp::monte_carlo_pvalue(hit ? made : 0, made));
    }
}

}  // namespace
