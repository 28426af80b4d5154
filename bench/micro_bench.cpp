// Micro-benchmarks of the pieces a full-mode run spends its time in, each
// reported as items per second so that cases of different sizes compare:
// engine words, unit draws, binomial draws, statistic evaluations, records
// through the bootstrap, and records through parsing and formatting; then
// the same pieces of the fast path the binary runs: the draw kernel (each
// compiled variant), the cached statistic over band masks, and the whole
// calculator.
//
// Records come from bench/data/<kind>.tsv, one small table per record kind
// of the generator's mixture, so that a change in one kind's cost (long
// runs for background records, early stops for absent ones) is not hidden
// in an average.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "random/ars.h"
#include "random/binomial_sampler.h"
#include "random/draw_kernel.h"
#include "random/mt_block.h"
#include "random/mt_jump.h"
#include "random/record_stream.h"
#include "stats/fast_pvalue.h"
#include "stats/record_plan.h"
#include "stats/term_cache.h"
#include "stats/trajectory_test.h"
#include "table/trajectory_table.h"
#include "work_count.h"

#ifndef TP_BENCH_DATA_DIR
#error "TP_BENCH_DATA_DIR must name the folder of the record tables"
#endif

namespace {

constexpr std::int32_t max_simulations = 10000;
constexpr std::int32_t max_hits = 100;
constexpr std::size_t lrt_samples = 40;

constexpr std::array<const char*, 5> kinds = {"background", "absent", "rising",
                                              "transient", "high"};

struct KindTable {
  std::vector<std::string> lines;  // record lines, header dropped
  std::vector<tp::Trajectory> trajectories;
};

// A missing or malformed data file would make every figure meaningless, so
// it ends the program instead of skipping a case.
const KindTable& kind_table(std::size_t kind) {
  static std::array<KindTable, kinds.size()> tables;
  KindTable& table = tables[kind];
  if (!table.lines.empty()) return table;
  const std::string path =
      std::string(TP_BENCH_DATA_DIR) + "/" + kinds[kind] + ".tsv";
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) {
    std::fprintf(stderr, "micro_bench: cannot read %s\n", path.c_str());
    std::exit(2);
  }
  while (std::getline(in, line)) {
    tp::Record record;
    if (!tp::parse_record(line, record).ok) {
      std::fprintf(stderr, "micro_bench: bad record in %s\n", path.c_str());
      std::exit(2);
    }
    table.lines.push_back(line);
    table.trajectories.push_back(record.trajectory);
  }
  return table;
}

// The first record's informative samples, repeated up to a fixed length so
// that every kind is measured on the same number of samples.
std::vector<tp::Sample> lrt_input(std::size_t kind) {
  std::vector<tp::Sample> informative;
  for (const tp::Sample& s : kind_table(kind).trajectories.front())
    if (tp::is_informative(s)) informative.push_back(s);
  std::vector<tp::Sample> out;
  for (std::size_t i = 0; out.size() < lrt_samples; ++i)
    out.push_back(informative[i % informative.size()]);
  return out;
}

void BM_EngineCall(benchmark::State& state) {
  tp::Engine engine(tp::engine_seed);
  constexpr int batch = 1024;
  for (auto _ : state) {
    std::uint32_t mix = 0;
    for (int i = 0; i < batch; ++i) mix ^= engine();
    benchmark::DoNotOptimize(mix);
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_EngineCall);

// The standard library's engine, the same sequence: a yardstick for both.
void BM_StdEngineCall(benchmark::State& state) {
  std::mt19937 engine(tp::engine_seed);
  constexpr int batch = 1024;
  for (auto _ : state) {
    std::uint32_t mix = 0;
    for (int i = 0; i < batch; ++i) mix ^= static_cast<std::uint32_t>(engine());
    benchmark::DoNotOptimize(mix);
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_StdEngineCall);

void BM_EngineGenerate(benchmark::State& state) {
  tp::Engine engine(tp::engine_seed);
  std::vector<std::uint32_t> words(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    engine.generate(words.data(), words.size());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EngineGenerate)->ArgName("words")->Arg(624)->Arg(8192);

// Each block-kernel variant on its own; the dispatched case above is one of
// them. A request of 1000 words starts and ends mid-state, so it includes
// the partial-state path.
void BM_EngineGenerateVariant(benchmark::State& state,
                              const tp::MtBlockKernel* kernel) {
  tp::Engine engine(tp::engine_seed);
  std::vector<std::uint32_t> words(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    engine.generate(words.data(), words.size(), *kernel);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// A record stream's words (ARS-7), per instruction-set variant: vaes256 is
// what an AVX2 processor with VAES runs, aesni one with AES alone (an older
// AVX2-only machine), baseline one without AES. Compare with BM_EngineGenerate,
// the shared engine's cost a word.
void BM_ArsWords(benchmark::State& state, tp::ArsVariant variant) {
  if (!tp::ars_supported(variant)) {
    state.SkipWithError("not supported on this processor");
    return;
  }
  const tp::ArsStream stream = tp::record_stream(42, "r\t1,100");
  std::vector<std::uint32_t> words(static_cast<std::size_t>(state.range(0)));
  std::uint64_t first = 0;
  for (auto _ : state) {
    tp::ars_words(stream, first, words.size(), words.data(), variant);
    first += words.size();
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK_CAPTURE(BM_ArsWords, vaes, tp::ArsVariant::vaes)
    ->ArgName("words")
    ->Arg(8192);
BENCHMARK_CAPTURE(BM_ArsWords, vaes256, tp::ArsVariant::vaes256)
    ->ArgName("words")
    ->Arg(8192);
BENCHMARK_CAPTURE(BM_ArsWords, aesni, tp::ArsVariant::aesni)
    ->ArgName("words")
    ->Arg(8192);
BENCHMARK_CAPTURE(BM_ArsWords, baseline, tp::ArsVariant::baseline)
    ->ArgName("words")
    ->Arg(8192);

void BM_EngineDiscard(benchmark::State& state) {
  tp::Engine engine(tp::engine_seed);
  for (auto _ : state) {
    engine.discard(static_cast<unsigned long long>(state.range(0)));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EngineDiscard)->ArgName("words")->Arg(1 << 16);

// Making a jump of 2^k words: x^(624 q - 1) mod phi, a dozen or two
// squarings modulo the 19937-degree polynomial.
void BM_MtJumpMake(benchmark::State& state) {
  const auto distance = std::uint64_t{1} << state.range(0);
  for (auto _ : state) {
    tp::MtJump jump(distance);
    benchmark::DoNotOptimize(&jump);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MtJumpMake)
    ->ArgName("log2_distance")
    ->Arg(20)
    ->Arg(24)
    ->Arg(40)
    ->Unit(benchmark::kMicrosecond);

// Applying a made jump: the words up to its polynomial's degree plus a
// state, and one combination of them, whatever the distance.
void BM_MtJumpApply(benchmark::State& state, const tp::MtJumpKernel* kernel) {
  const tp::MtJump jump(std::uint64_t{1} << state.range(0));
  tp::Engine engine(tp::engine_seed);
  for (auto _ : state) {
    jump.apply(engine, *kernel);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_UnitDraw(benchmark::State& state) {
  tp::Engine engine(tp::engine_seed);
  constexpr int batch = 1024;
  for (auto _ : state) {
    double sum = 0.0;
    for (int i = 0; i < batch; ++i) sum += tp::unit_draw(engine);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_UnitDraw);

tp::BinomialSampler sampler_for(const benchmark::State& state) {
  return {static_cast<std::int32_t>(state.range(0)),
          static_cast<double>(state.range(1)) / 1000.0};
}

void BM_BinomialDraw(benchmark::State& state) {
  const tp::BinomialSampler sampler = sampler_for(state);
  tp::Engine engine(tp::engine_seed);
  constexpr int batch = 256;
  for (auto _ : state) {
    std::int32_t sum = 0;
    for (int i = 0; i < batch; ++i) sum += sampler.draw(engine);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * batch);
}

// The search alone on pre-drawn units: the difference to BM_BinomialDraw is
// what the engine and the unit conversion cost per draw.
void BM_BinomialSearch(benchmark::State& state) {
  const tp::BinomialSampler sampler = sampler_for(state);
  tp::Engine engine(tp::engine_seed);
  std::vector<double> units(4096);
  for (double& u : units) u = tp::unit_draw(engine);
  for (auto _ : state) {
    std::int32_t sum = 0;
    for (const double u : units) sum += sampler.search(u);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() *
                          static_cast<std::int64_t>(units.size()));
}

// The sampler cases of the tool's typical depths at the null frequencies
// it sees: below the cap (0.001) and at the cap (0.01).
void sampler_cases(benchmark::internal::Benchmark* b) {
  b->ArgNames({"trials", "p_per_mille"});
  b->Args({100, 1})->Args({100, 10})->Args({1000, 10})->Args({5000, 10});
}
BENCHMARK(BM_BinomialDraw)->Apply(sampler_cases);
BENCHMARK(BM_BinomialSearch)->Apply(sampler_cases);

// The statistic on the record's own samples (once per record) and on
// simulated ones (once per simulation, so the case that matters).
void BM_LRT(benchmark::State& state, std::size_t kind, bool simulated) {
  const std::vector<tp::Sample> input = lrt_input(kind);
  std::vector<std::vector<tp::Sample>> cases;
  if (simulated) {
    tp::BinomialTrajectoryGenerator generator(input);
    tp::Engine engine(tp::engine_seed);
    for (int i = 0; i < 64; ++i) {
      const auto s = generator.generate(engine);
      cases.emplace_back(s.begin(), s.end());
    }
  } else {
    cases.push_back(input);
  }
  for (auto _ : state) {
    double sum = 0.0;
    for (const auto& c : cases) sum += tp::calculate_LRT(c);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() *
                          static_cast<std::int64_t>(cases.size()));
}

// The records of one kind through `pvalue` (a record to its p-value).
// Items are records; the simulations counter is the same work in the unit
// that the engine and the statistic see.
template <typename Pvalue>
void run_records(benchmark::State& state, std::size_t kind, Pvalue pvalue) {
  const KindTable& table = kind_table(kind);
  std::int64_t simulations = 0;
  for (auto _ : state) {
    for (const tp::Trajectory& t : table.trajectories) {
      const auto k = tp::bench::simulations_from_pvalue(
          pvalue(t), max_simulations, max_hits);
      if (!k) {
        state.SkipWithError("p-value with no simulation count");
        return;
      }
      simulations += *k;
    }
  }
  const auto records =
      state.iterations() * static_cast<std::int64_t>(table.trajectories.size());
  state.SetItemsProcessed(records);
  state.counters["simulations"] = benchmark::Counter(
      static_cast<double>(simulations), benchmark::Counter::kIsRate);
  state.counters["sims_per_record"] =
      static_cast<double>(simulations) / static_cast<double>(records);
}

void BM_Pvalue(benchmark::State& state, std::size_t kind) {
  tp::Engine engine(tp::engine_seed);
  run_records(state, kind, [&](const tp::Trajectory& t) {
    return tp::calculate_pvalue(engine, t, max_simulations, max_hits);
  });
}

// The fast path's pieces on the records of one kind whose simulations are
// drawn and scored (none of the absent kind are: their frequency is 0).
// Each record gets a few blocks of engine words, too many outcomes for the
// branch predictor to learn, and few enough to stay in the first levels of
// cache, as a block just generated does; they are drawn in turn, several
// passes per record, as a record's tables stay warm over its simulations.
constexpr std::size_t bench_blocks = 4;
constexpr std::size_t bench_passes = 8;

struct FastRecord {
  std::unique_ptr<tp::RecordPlan> plan = std::make_unique<tp::RecordPlan>();
  std::vector<std::uint32_t> words;  // bench_blocks blocks, then the overread
  std::size_t block_stride = 0;      // words from one block to the next
};

const std::vector<FastRecord>& fast_records(std::size_t kind) {
  static std::array<std::vector<FastRecord>, kinds.size()> all;
  static std::array<bool, kinds.size()> made{};
  std::vector<FastRecord>& records = all[kind];
  if (made[kind]) return records;
  made[kind] = true;
  tp::Engine engine(tp::engine_seed);
  for (const tp::Trajectory& t : kind_table(kind).trajectories) {
    FastRecord r;
    r.plan->build(t);
    if (r.plan->outcome != tp::Outcome::simulated) continue;
    r.block_stride = r.plan->block * r.plan->words_per_simulation;
    r.words.resize(bench_blocks * r.block_stride + tp::block_words(*r.plan));
    engine.generate(r.words.data(), r.words.size());
    records.push_back(std::move(r));
  }
  return records;
}

// Items are draws (one sampler, one simulation).
void BM_DrawKernel(benchmark::State& state, std::size_t kind,
                   tp::KernelVariant variant) {
  if (!tp::kernel_supported(variant)) {
    state.SkipWithError("variant not supported by this processor");
    return;
  }
  const std::vector<FastRecord>& records = fast_records(kind);
  std::vector<std::int32_t> out;
  std::vector<std::int64_t> totals;
  std::int64_t draws = 0;
  for (auto _ : state) {
    for (const FastRecord& r : records) {
      const tp::RecordPlan& plan = *r.plan;
      out.resize(plan.block * plan.stride);
      totals.resize(plan.block);
      for (std::size_t b = 0; b < bench_blocks; ++b) {
        plan.draws.draw(r.words.data() + b * r.block_stride, plan.block,
                        out.data(), plan.stride, totals.data(), variant);
        benchmark::DoNotOptimize(totals.data());
      }
      draws += static_cast<std::int64_t>(bench_blocks * plan.block *
                                         plan.draws.samplers());
    }
  }
  state.SetItemsProcessed(draws);
}

// Items are simulations scored, from draws made beforehand: the term cache
// is warm after the first pass, as it is for most of a record's
// simulations. The samples counter is the same work per informative sample.
void BM_CachedStatistic(benchmark::State& state, std::size_t kind) {
  struct Scored {
    const tp::RecordPlan* plan;
    std::unique_ptr<tp::TermCache> cache = std::make_unique<tp::TermCache>();
    std::vector<tp::BlockScratch> scratch;
  };
  std::vector<Scored> scored;
  for (const FastRecord& r : fast_records(kind)) {
    if (!r.plan->cached) continue;
    Scored s{r.plan.get(), std::make_unique<tp::TermCache>(), {}};
    s.cache->reset(*r.plan);
    s.scratch.resize(bench_blocks);
    for (std::size_t b = 0; b < bench_blocks; ++b) {
      s.scratch[b].prepare(*r.plan);
      r.plan->draws.draw(r.words.data() + b * r.block_stride, r.plan->block,
                         s.scratch[b].draws.data(), r.plan->stride,
                         s.scratch[b].totals.data());
    }
    scored.push_back(std::move(s));
  }
  std::vector<double> statistics;
  std::int64_t simulations = 0, samples = 0;
  for (auto _ : state) {
    for (Scored& s : scored) {
      statistics.resize(s.plan->block);
      for (std::size_t pass = 0; pass < bench_passes; ++pass) {
        for (tp::BlockScratch& scratch : s.scratch) {
          tp::score_drawn(*s.plan, *s.cache, scratch, statistics.data());
          benchmark::DoNotOptimize(statistics.data());
        }
      }
      const std::size_t count = bench_passes * bench_blocks * s.plan->block;
      simulations += static_cast<std::int64_t>(count);
      samples += static_cast<std::int64_t>(count * s.plan->observed.size());
    }
  }
  state.SetItemsProcessed(simulations);
  state.counters["samples"] = benchmark::Counter(static_cast<double>(samples),
                                                 benchmark::Counter::kIsRate);
}

// BM_Pvalue's work through the calculator the binary runs.
void BM_Calculator(benchmark::State& state, std::size_t kind) {
  tp::PvalueCalculator calculator(tp::engine_seed);
  run_records(state, kind, [&](const tp::Trajectory& t) {
    return calculator.calculate(t, max_simulations, max_hits);
  });
}

// One record of 40 fields, the size of the tables the tool is timed on.
const std::string& forty_field_line() {
  const std::size_t rising = 2;
  return kind_table(rising).lines.front();
}

void BM_ParseRecord(benchmark::State& state) {
  const std::string& line = forty_field_line();
  tp::Record record;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tp::parse_record(line, record).ok);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(line.size()));
}
BENCHMARK(BM_ParseRecord);

// A p-value with a fraction, as most records have, so the general number
// formatting is part of the cost.
void BM_AppendRecordLine(benchmark::State& state) {
  tp::Record record;
  (void)tp::parse_record(forty_field_line(), record);
  std::string out;
  for (auto _ : state) {
    out.clear();
    tp::append_record_line(out, record.name, 0.0123, record.trajectory);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(out.size()));
}
BENCHMARK(BM_AppendRecordLine);

void register_kind_cases() {
  std::vector<const tp::MtBlockKernel*> engine_kernels = {
      &tp::mt_block_kernel_baseline()};
  if (tp::mt_block_kernel_avx2())
    engine_kernels.push_back(tp::mt_block_kernel_avx2());
  if (tp::mt_block_kernel_avx512())
    engine_kernels.push_back(tp::mt_block_kernel_avx512());
  for (const tp::MtBlockKernel* k : engine_kernels)
    benchmark::RegisterBenchmark(
        (std::string("BM_EngineGenerateVariant/") + k->name).c_str(),
        BM_EngineGenerateVariant, k)
        ->ArgName("words")
        ->Arg(1000)
        ->Arg(8192);
  std::vector<const tp::MtJumpKernel*> jump_kernels = {
      &tp::mt_jump_kernel_baseline()};
  if (tp::mt_jump_kernel_avx2())
    jump_kernels.push_back(tp::mt_jump_kernel_avx2());
  for (const tp::MtJumpKernel* k : jump_kernels)
    benchmark::RegisterBenchmark(
        (std::string("BM_MtJumpApply/") + k->name).c_str(), BM_MtJumpApply, k)
        ->ArgName("log2_distance")
        ->Arg(24)
        ->Unit(benchmark::kMicrosecond);
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    const std::string kind = kinds[k];
    benchmark::RegisterBenchmark(("BM_LRT/observed/" + kind).c_str(), BM_LRT, k,
                                 false);
    benchmark::RegisterBenchmark(("BM_LRT/simulated/" + kind).c_str(), BM_LRT,
                                 k, true);
  }
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    const std::string kind = kinds[k];
    benchmark::RegisterBenchmark(("BM_Pvalue/" + kind).c_str(), BM_Pvalue, k)
        ->Unit(benchmark::kMillisecond);
  }
  const std::pair<const char*, tp::KernelVariant> variants[] = {
      {"best", tp::KernelVariant::best},
      {"baseline", tp::KernelVariant::baseline},
      {"avx2", tp::KernelVariant::avx2},
      {"avx512", tp::KernelVariant::avx512}};
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    if (fast_records(k).empty()) continue;
    const std::string kind = kinds[k];
    for (auto [name, variant] : variants)
      benchmark::RegisterBenchmark(
          ("BM_DrawKernel/" + std::string(name) + "/" + kind).c_str(),
          BM_DrawKernel, k, variant);
    benchmark::RegisterBenchmark(("BM_CachedStatistic/" + kind).c_str(),
                                 BM_CachedStatistic, k);
  }
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    const std::string kind = kinds[k];
    benchmark::RegisterBenchmark(("BM_Calculator/" + kind).c_str(),
                                 BM_Calculator, k)
        ->Unit(benchmark::kMillisecond);
  }
}

}  // namespace

int main(int argc, char** argv) {
  register_kind_cases();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
