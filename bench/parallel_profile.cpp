// parallel_profile: where a parallel run's time goes, from the run's own
// counters (parallel_pvalue.h: Counters).
//
// Usage: parallel_profile WORKERS [NAME=VALUE ...] < table.tsv
// Runs the table's records through ParallelPvalues with WORKERS threads,
// as the tool does (seed 42, 10000 simulations, 100 hits), and prints the
// wall time, the workers' time by kind of work (the idle share among it),
// the simulations by thread, the cost a simulation on the spine against
// the calculator's, the lock's hold time and contention, the rarer
// events, and then every counter by name. NAME=VALUE pairs change limits
// (limits.h) for experiments, each named by its path in tp::Limits
// (window.records, chain.snapshots, team.piece, ...; the chain's
// helper_share and the team's reach as chain.helper_share_percent and
// team.reach_percent, the window's poll as window.poll_ms), all but
// chain.spine_waits_for_helpers.
// The p-values are
// checked against the one-thread calculator; any difference exits with
// status 3.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "parallel/parallel_pvalue.h"
#include "stats/fast_pvalue.h"
#include "table/trajectory_table.h"

namespace {

// Both the parallel run and the one-thread yardstick get these two bounds. The byte-for-byte
// comparison of p-values depends on that, so a change must reach both calls.
constexpr std::int32_t max_simulations = 10000;
constexpr std::int32_t max_hits = 100;

// Callback for LineReader. The context pointer is unused because the descriptor is fixed at 0. The
// result of read() passes through as it is: a byte count, 0 at the end of input, -1 on failure.
long read_stdin(void*, char* buffer, std::size_t size) {
  return static_cast<long>(::read(0, buffer, size));
}

// Sets the limit `name` (its path in tp::Limits, as in chain.snapshots or
// team.piece) to v; the shares and the team's reach are given in percent.
bool set_limit(tp::Limits& l, std::string_view name, unsigned long long v) {
  using Set = void (*)(tp::Limits&, unsigned long long);
// Builds one table entry: the path as text and a captureless lambda that converts to the plain
// function pointer Set. For example, TP_LIMIT(team.piece) gives "team.piece" and an assignment to
// x.team.piece. The decltype operand is never evaluated; it only supplies the member's own type
// for the cast, so one macro serves members of different types.
#define TP_LIMIT(path)                                                         \
  {                                                                            \
#path, [](tp::Limits & x,                                                  \
              unsigned long long                                               \
                  u) { x.path = static_cast<decltype(tp::Limits{}.path)>(u); } \
  }
// The name is joined from two adjacent literals, so TP_PERCENT(team.reach) answers to
// "team.reach_percent" and not to "team.reach". The value is stored as a fraction: 25 becomes
// 0.25.
#define TP_PERCENT(path)                                                      \
  {                                                                           \
#path "_percent",                                                         \
        [](tp::Limits & x,                                                    \
           unsigned long long u) { x.path = static_cast<double>(u) / 100.0; } \
  }
  // Built once, on the first call. The string_view keys stay valid because they point at string
  // literals. A limit without an entry here or a branch below cannot be set from the command line.
  static const std::pair<std::string_view, Set> limits[] = {
      TP_LIMIT(window.records),
      TP_LIMIT(window.bytes),
      TP_LIMIT(window.batch),
      TP_LIMIT(kept_plan_bytes),
      TP_LIMIT(lock_spins),
      TP_LIMIT(term_cache_bytes),
      TP_LIMIT(pin_threads),
      TP_LIMIT(chain.records_ahead),
      TP_LIMIT(chain.speculation_evidence),
      TP_LIMIT(chain.queued_per_helper),
      TP_LIMIT(chain.handed_samples),
      TP_LIMIT(chain.snapshots),
      TP_LIMIT(chain.snapshot_blocks),
      TP_LIMIT(chain.snapshot_batch),
      TP_LIMIT(chain.snapshots_ahead),
      TP_LIMIT(chain.snapshots_urgent),
      TP_LIMIT(chain.snapshots_after_handover),
      TP_LIMIT(chain.snapshot_workers),
      TP_LIMIT(chain.helpers_per_lane),
      TP_LIMIT(chain.snapshot_lanes_max),
      TP_PERCENT(chain.helper_share),
      TP_LIMIT(chain.share_epoch),
      TP_LIMIT(chain.warm_simulations),
      TP_LIMIT(chain.warm_ahead),
      TP_LIMIT(chain.warm_samples),
      TP_LIMIT(chain.warm_workers),
      TP_LIMIT(chain.warm_trial),
      TP_LIMIT(chain.warm_useful),
      TP_LIMIT(chain.warm_sample_every),
      TP_LIMIT(team.simulations),
      TP_LIMIT(team.piece),
      TP_PERCENT(team.reach),
      TP_LIMIT(team.workers),
      TP_LIMIT(team.wait_ns),
      TP_LIMIT(team.min_samples),
      TP_LIMIT(team.at_once_samples),
  };
#undef TP_PERCENT
#undef TP_LIMIT
  // Names must match exactly and in full; a prefix such as "chain.snapshot" does not select
  // "chain.snapshots".
  for (const auto& [path, set] : limits)
    if (name == path) {
      set(l, v);
      return true;
    }
  // The poll is a duration, so it has its own branch: building it from milliseconds fixes the unit
  // of the number typed, which the generic cast would leave to the member's type.
  if (name == "window.poll_ms") {
    l.window.poll = std::chrono::milliseconds(v);
    return true;
  }
  // Nothing has been changed when the name is unknown; main then reports the argument and exits
  // with status 2.
  return false;
}

// Percentage of whole. A zero whole yields 0.0 instead of a division by zero, so a counter that
// never moved still prints a number. For example, share(1, 4) is 25.0.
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
  // Pairs apply from left to right, so a repeated name keeps its last value.
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const std::size_t eq = arg.find('=');
    // The npos test must come first: without an '=' there is no value to point at, and the short
    // circuit skips the pointer arithmetic. In "team.piece=64" eq is 10, so the name is the first
    // 10 characters and the number starts at index 11.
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
  // The first line is the header and is dropped. Input without even that line ends quietly with
  // status 0.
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
    // The loop reuses line and record on each turn, so the name and trajectory are copied out.
    // Both vectors are filled in step: index i is the same record in each, and later in got and
    // want.
    names.emplace_back(record.name);
    records.push_back(record.trajectory);
  }

  std::vector<double> got;
  tp::ParallelPvalues::Counters c;
  // The clock starts before the run is constructed and is read after its scope closes, so set-up
  // and tear-down count towards the wall time.
  const auto start = std::chrono::steady_clock::now();
  {
    tp::ParallelPvalues run(tp::engine_seed, workers, max_simulations, max_hits,
                            limits);
    // Results are taken on a separate thread while this one is still submitting. They are stored
    // in the order take() delivers them, and the check below matches them to the records by
    // position.
    std::thread consumer([&] {
      tp::ParallelPvalues::Result r;
      while (run.take(r)) got.push_back(r.pvalue);
    });
    for (std::size_t i = 0; i < records.size(); ++i)
      run.submit(names[i], records[i]);
    // Close comes before join, because the consumer leaves its loop only when take() returns
    // false. After the join this thread can read got without a lock, and the counters are copied
    // out before the run is destroyed.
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
  // One calculator with the same seed goes through the records in submission order, giving the
  // reference values as well as the reference time.
  tp::PvalueCalculator serial(tp::engine_seed);
  for (const tp::Trajectory& t : records)
    want.push_back(serial.calculate(t, max_simulations, max_hits));
  const double serial_wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                    serial_start)
          .count();
  for (std::size_t i = 0; i < records.size(); ++i) {
    // A missing result counts as a difference, and the size test also guards the access to got[i].
    // Bits are compared, with no tolerance, so even 0.0 and -0.0 would differ. The number reported
    // counts data records from 1, without the header.
    if (i >= got.size() ||
        std::memcmp(&want[i], &got[i], sizeof(double)) != 0) {
      std::fprintf(stderr, "parallel_profile: record %zu differs\n", i + 1);
      return 3;
    }
  }

  // Mean nanoseconds per item, or 0.0 when there were no items.
  const auto per = [](std::uint64_t ns, std::uint64_t n) {
    return n ? static_cast<double>(ns) / static_cast<double>(n) : 0.0;
  };
  // Denominator of the helpers' shares. Records, snapshots and sleep make up the whole: 6, 1 and 3
  // seconds print as 60%, 10% and 30%. Warm-up time is not a term of the sum, so its share stands
  // outside that 100%.
  const std::uint64_t helper_all =
      c.helper_ns + c.snapshot_ns + c.helper_idle_ns;
  // The last figure is the speed-up: 2.0 s in one thread against 0.5 s of wall time prints 4.00
  // times.
  std::printf(
      "records %zu workers %u wall %.4f s (one-thread calculator %.4f s: "
      "%.2f times)\n",
      records.size(), workers, wall, serial_wall, serial_wall / wall);
  // Wall time is turned back into nanoseconds to match the counters. The calculator's cost divides
  // its whole time by the spine's and helpers' simulations together, while the spine's own cost
  // uses only its busy time and its own simulations.
  std::printf(
      "spine: busy %.4f s (%.1f%% of wall; jumps %.2f ms), asleep %.4f s; "
      "%llu simulations, %.0f ns each busy (calculator %.0f ns a "
      "simulation, all in)\n",
      static_cast<double>(c.spine_ns) * 1e-9,
      share(c.spine_ns, static_cast<std::uint64_t>(wall * 1e9)),
      static_cast<double>(c.jump_ns) * 1e-6,
      static_cast<double>(c.spine_idle_ns) * 1e-9,
      static_cast<unsigned long long>(c.spine_simulations),
      per(c.spine_ns, c.spine_simulations),
      per(static_cast<std::uint64_t>(serial_wall * 1e9),
          c.spine_simulations + c.helper_simulations));
  std::printf(
      "helpers: %.4f s in all: records %.1f%%  snapshots %.1f%%  warm-ups "
      "%.1f%%  asleep %.1f%%; %llu simulations, %.0f ns each; %llu in "
      "warm-ups\n",
      static_cast<double>(helper_all) * 1e-9, share(c.helper_ns, helper_all),
      share(c.snapshot_ns, helper_all), share(c.warm_ns, helper_all),
      share(c.helper_idle_ns, helper_all),
      static_cast<unsigned long long>(c.helper_simulations),
      per(c.helper_ns, c.helper_simulations),
      static_cast<unsigned long long>(c.warm_simulations));
  std::printf(
      "teams: %llu records shared, pieces by helpers %llu, by the spine %llu "
      "(again for a late member %llu); helpers' time in teams %.4f s, the "
      "spine's %.4f s, waits %llu\n",
      static_cast<unsigned long long>(c.teams),
      static_cast<unsigned long long>(c.team_pieces),
      static_cast<unsigned long long>(c.spine_pieces),
      static_cast<unsigned long long>(c.duplicate_pieces),
      static_cast<double>(c.team_ns) * 1e-9,
      static_cast<double>(c.spine_team_ns) * 1e-9,
      static_cast<unsigned long long>(c.team_waits));
  // The two percentages have different bases: hold time is a share of wall time, contention a
  // share of acquisitions. With 50 contended out of 200 it prints 25.0%, however long the waits
  // were.
  std::printf(
      "lock: held %.2f ms (%.1f%% of wall), %llu acquisitions, %.1f%% "
      "contended\n",
      static_cast<double>(c.lock_held_ns) * 1e-6,
      share(c.lock_held_ns, static_cast<std::uint64_t>(wall * 1e9)),
      static_cast<unsigned long long>(c.lock_acquisitions),
      share(c.lock_contended, c.lock_acquisitions));
  std::printf(
      "events: hand-overs %llu (foretold %llu, not for room %llu) roll-backs "
      "%llu dropped "
      "%llu jumps from snapshots %llu by discard %llu (ring full %llu) "
      "snapshot batches %llu window full %llu\n",
      static_cast<unsigned long long>(c.handovers),
      static_cast<unsigned long long>(c.foretold),
      static_cast<unsigned long long>(c.handovers_bounded),
      static_cast<unsigned long long>(c.roll_backs),
      static_cast<unsigned long long>(c.dropped),
      static_cast<unsigned long long>(c.snapshot_jumps),
      static_cast<unsigned long long>(c.discard_jumps),
      static_cast<unsigned long long>(c.ring_full),
      static_cast<unsigned long long>(c.snapshot_batches),
      static_cast<unsigned long long>(c.window_full));
  // Bytes to MiB: 3145728 prints as 3.0.
  std::printf("memory: peak %.1f MiB by the run's own count\n",
              static_cast<double>(c.peak_bytes) / (1 << 20));
  // Every counter, by name, for scripts.
  std::printf("counters:");
  // Prints whatever for_each visits as name=value pairs on a single line; the third argument is
  // ignored.
  c.for_each([](const char* name, std::uint64_t value, const char*) {
    std::printf(" %s=%llu", name, static_cast<unsigned long long>(value));
  });
  std::printf("\n");
  return 0;
}
