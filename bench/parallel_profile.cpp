// parallel_profile: where a parallel run's time goes, from the run's own
// counters (parallel_pvalue.h: Counters).
//
// Usage: parallel_profile WORKERS [NAME=VALUE ...] < table.tsv
// Runs the table's records through ParallelPvalues with WORKERS threads,
// as the tool does (seed 42, 10000 simulations, 100 hits), and prints the
// wall time, the workers' time by kind of work (the idle share among it),
// the simulations by purpose, the lock's hold time and contention, and the
// rarer events. NAME=VALUE pairs change limits (limits.h) for experiments:
// early_chunk, early_chunk_words, early_simulations, late_chunk,
// late_chunk_words, chain_split, warm_simulations, snapshot_blocks,
// snapshot_batch, snapshots, term_caches, window_records,
// speculation_evidence, rerun_after_us. The p-values are checked against
// the one-thread calculator; any difference exits with status 3.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "parallel/parallel_pvalue.h"
#include "stats/fast_pvalue.h"
#include "table/trajectory_table.h"

namespace {

constexpr std::int32_t max_simulations = 10000;
constexpr std::int32_t max_hits = 100;

long read_stdin(void*, char* buffer, std::size_t size) {
  return static_cast<long>(::read(0, buffer, size));
}

bool set_limit(tp::Limits& l, std::string_view name, unsigned long long v) {
  struct Field {
    const char* name;
    std::size_t tp::Limits::*member;
  };
  static const Field fields[] = {
      {"early_chunk", &tp::Limits::early_chunk},
      {"early_chunk_words", &tp::Limits::early_chunk_words},
      {"early_simulations", &tp::Limits::early_simulations},
      {"late_chunk", &tp::Limits::late_chunk},
      {"late_chunk_words", &tp::Limits::late_chunk_words},
      {"chain_split", &tp::Limits::chain_split},
      {"warm_simulations", &tp::Limits::warm_simulations},
      {"snapshot_blocks", &tp::Limits::snapshot_blocks},
      {"snapshot_batch", &tp::Limits::snapshot_batch},
      {"snapshots", &tp::Limits::snapshots},
      {"term_caches", &tp::Limits::term_caches},
      {"window_records", &tp::Limits::window_records},
      {"window_samples", &tp::Limits::window_samples},
      {"plan_samples", &tp::Limits::plan_samples},
      {"plan_records_min", &tp::Limits::plan_records_min},
      {"kept_plan_bytes", &tp::Limits::kept_plan_bytes},
      {"term_cache_bytes", &tp::Limits::term_cache_bytes},
      {"huge_block_words", &tp::Limits::huge_block_words},
  };
  for (const Field& f : fields)
    if (name == f.name) {
      l.*f.member = static_cast<std::size_t>(v);
      return true;
    }
  if (name == "speculation_evidence") {
    l.speculation_evidence = static_cast<std::int64_t>(v);
    return true;
  }
  if (name == "rerun_after_us") {
    l.rerun_after = std::chrono::microseconds(v);
    return true;
  }

  return false;
}

double share(std::uint64_t part, std::uint64_t whole) {
  return whole == 0
             ? 0.0
             : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: parallel_profile WORKERS [NAME=VALUE ...] < table\n");
    return 2;
  }
  const auto workers =
      static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10));
  tp::Limits limits;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const std::size_t eq = arg.find('=');
    if (eq == std::string_view::npos ||
        !set_limit(limits, arg.substr(0, eq),
                   std::strtoull(argv[i] + eq + 1, nullptr, 10))) {
      std::fprintf(stderr, "parallel_profile: unknown limit: %s\n", argv[i]);
      return 2;
    }
  }

  // The whole table first, so that reading it is not timed.
  tp::LineReader reader(read_stdin, nullptr);
  std::string_view line;
  if (reader.next(line) != tp::LineReader::Status::line) return 0;
  std::vector<std::string> names;
  std::vector<tp::Trajectory> records;
  tp::Record record;
  while (reader.next(line) == tp::LineReader::Status::line) {
    if (!tp::parse_record(line, record).ok) {
      std::fprintf(stderr, "parallel_profile: bad record %zu\n",
                   records.size() + 1);
      return 2;
    }
    names.emplace_back(record.name);
    records.push_back(record.trajectory);
  }

  std::vector<double> got;
  tp::ParallelPvalues::Counters c;
  const auto start = std::chrono::steady_clock::now();
  {
    tp::ParallelPvalues run(tp::engine_seed, workers, max_simulations, max_hits,
                            limits);
    std::thread consumer([&] {
      tp::ParallelPvalues::Result r;
      while (run.take(r)) got.push_back(r.pvalue);
    });
    for (std::size_t i = 0; i < records.size(); ++i)
      run.submit(names[i], records[i]);
    run.close();
    consumer.join();
    c = run.counters();
  }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();

  // The one-thread calculator, timed too, as the yardstick.
  const auto serial_start = std::chrono::steady_clock::now();
  std::vector<double> want;
  tp::PvalueCalculator serial(tp::engine_seed);
  for (const tp::Trajectory& t : records)
    want.push_back(serial.calculate(t, max_simulations, max_hits));
  const double serial_wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                    serial_start)
          .count();
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i >= got.size() ||
        std::memcmp(&want[i], &got[i], sizeof(double)) != 0) {
      std::fprintf(stderr, "parallel_profile: record %zu differs\n", i + 1);
      return 3;
    }
  }

  const std::uint64_t busy = c.chain_ns + c.bulk_ns + c.plan_ns + c.snapshot_ns;
  const std::uint64_t all = busy + c.idle_ns;
  std::printf(
      "records %zu workers %u wall %.4f s (one-thread calculator %.4f s: "
      "%.2f times)\n",
      records.size(), workers, wall, serial_wall, serial_wall / wall);
  std::printf(
      "worker time %.4f s: chain %.1f%%  bulk %.1f%%  plans and warm-ups "
      "%.1f%%  snapshots %.1f%%  idle %.1f%%  (other %.1f%% of wall x "
      "workers)\n",
      static_cast<double>(all) * 1e-9, share(c.chain_ns, all),
      share(c.bulk_ns, all), share(c.plan_ns, all), share(c.snapshot_ns, all),
      share(c.idle_ns, all),
      100.0 - share(all, static_cast<std::uint64_t>(wall * 1e9 * workers)));
  std::printf(
      "simulations: chain %llu  bulk %llu  warm-up %llu; ns per simulation: "
      "chain %.0f  bulk %.0f\n",
      static_cast<unsigned long long>(c.chain_simulations),
      static_cast<unsigned long long>(c.bulk_simulations),
      static_cast<unsigned long long>(c.warm_simulations),
      c.chain_simulations ? static_cast<double>(c.chain_ns) /
                                static_cast<double>(c.chain_simulations)
                          : 0.0,
      c.bulk_simulations ? static_cast<double>(c.bulk_ns) /
                               static_cast<double>(c.bulk_simulations)
                         : 0.0);
  std::printf(
      "lock: held %.2f ms (%.1f%% of wall), %llu acquisitions, %.1f%% "
      "contended\n",
      static_cast<double>(c.lock_held_ns) * 1e-6,
      share(c.lock_held_ns, static_cast<std::uint64_t>(wall * 1e9)),
      static_cast<unsigned long long>(c.lock_acquisitions),
      share(c.lock_contended, c.lock_acquisitions));
  std::printf(
      "events: chunks %llu (wasted %llu) speculations %llu (foretold %llu) "
      "roll-backs %llu "
      "activations %llu reruns %llu warm-ups %llu window full %llu ring full "
      "%llu cache waits %llu huge chunks %llu\n",
      static_cast<unsigned long long>(c.chunks),
      static_cast<unsigned long long>(c.wasted_chunks),
      static_cast<unsigned long long>(c.speculations),
      static_cast<unsigned long long>(c.foretold),
      static_cast<unsigned long long>(c.roll_backs),
      static_cast<unsigned long long>(c.activations),
      static_cast<unsigned long long>(c.reruns),
      static_cast<unsigned long long>(c.warm_ups),
      static_cast<unsigned long long>(c.window_full),
      static_cast<unsigned long long>(c.ring_full),
      static_cast<unsigned long long>(c.cache_waits),
      static_cast<unsigned long long>(c.huge_chunks));
  std::printf("memory: peak %.1f MiB by the run's own count\n",
              static_cast<double>(c.peak_bytes) / (1 << 20));
  return 0;
}
