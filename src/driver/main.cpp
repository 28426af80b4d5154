// trajectory_pvalue: reads a trajectory table on standard input and writes
// it back with each record's Monte Carlo p-value after its name. The only
// code that touches the standard streams or chooses the exit status.

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/processors.h"
#include "parallel/parallel_pvalue.h"
#include "random/binomial_sampler.h"
#include "random/record_stream.h"
#include "records/record_run.h"
#include "stats/fast_pvalue.h"
#include "stats/record_pvalue.h"
#include "table/program.h"
#include "table/trajectory_table.h"

namespace {

constexpr std::int32_t default_max_simulations = 10000;
constexpr std::int32_t max_hits = 100;
// The simulation limit's range: from one past the hits allowed, so that a
// record can always stop at its 101st hit, to a limit whose counts (words
// of a record's stream, simulations plus a range's rounding) stay far
// within the 32- and 64-bit counters that carry them.
constexpr std::int32_t least_max_simulations = max_hits + 1;
constexpr std::int32_t most_max_simulations = 1000000000;
constexpr double surprising_pvalue = 0.05;
constexpr std::int64_t progress_interval = 10000;

// After the skip warning, or alone in full mode, when standard input is a
// terminal.
constexpr std::string_view skip_at_terminal =
    "trajectory_pvalue: the table is read from standard input, here the "
    "terminal, not from the arguments: trajectory_pvalue < table.tsv\n";
constexpr std::string_view full_at_terminal =
    "trajectory_pvalue: the table is read from standard input, here the "
    "terminal (Ctrl-D ends it): trajectory_pvalue < table.tsv\n";

// An impossible TRAJECTORY_PVALUE_THREADS, like the failures of the
// streams.
constexpr int exit_usage = tp::exit_io_error;

constexpr std::string_view usage_text =
    "Usage: trajectory_pvalue < table.tsv > annotated.tsv\n"
    "       trajectory_pvalue SKIP... < table.tsv > annotated.tsv\n"
    "\n"
    "Reads a table of time series of binomial counts on standard input: a\n"
    "header line, then one record per line: a name, then tab-separated\n"
    "fields \"alt,depth\", one per time point. Writes the header and every\n"
    "record to standard output, with \"|\" and the record's p-value after its\n"
    "name.\n"
    "\n"
    "Without arguments, each p-value comes from a parametric bootstrap of a\n"
    "band-limited likelihood-ratio statistic against the pooled frequency\n"
    "capped at 0.01: up to 10000 simulations (or the limit below), stopping\n"
    "after the 101st simulation that reaches the observed statistic, so no\n"
    "p-value is below 1/(limit + 1); random engine MT19937\n"
    "seeded with 42, shared by all records in input order. With any\n"
    "arguments (other than the single options below), the calculation is\n"
    "skipped and every p-value is 0.\n"
    "\n"
    "Environment:\n"
    "  TRAJECTORY_PVALUE_STREAMS=shared  (the default) one engine for all\n"
    "      records in input order: a record's p-value depends on the\n"
    "      records before it.\n"
    "  TRAJECTORY_PVALUE_STREAMS=record  each record draws from a stream of\n"
    "      its own (ARS-7 keyed by XXH3-128 of the record's text and the\n"
    "      seed): its p-value depends on the record and the seed alone,\n"
    "      whatever the order, the split of the table, the threads or\n"
    "      machines (see man trajectory_pvalue).\n"
    "  TRAJECTORY_PVALUE_SEED=N  0 to 4294967295, default 42: the engine's\n"
    "      seed, or part of every record's key.\n"
    "  TRAJECTORY_PVALUE_MAX_SIMULATIONS=N  101 to 1000000000, default\n"
    "      10000: the most simulations a record runs. Only records that\n"
    "      hit rarely run more, and each costs in proportion; raise it when\n"
    "      p-values below 1/10001 must count, as among a genome's tests.\n"
    "  TRAJECTORY_PVALUE_THREADS=N  at most N threads (see below).\n"
    "\n"
    "Standard error: a warning in skip mode, a progress line every 10000\n"
    "records, and a summary with the number of records whose p-value is at\n"
    "most 0.05; when standard input is a terminal, a line saying that the\n"
    "table is read from there.\n"
    "\n"
    "The records are simulated on every processor the process may use\n"
    "(its affinity mask) that other work leaves free when it starts;\n"
    "TRAJECTORY_PVALUE_THREADS=N uses at most N threads whatever the load\n"
    "(1: one thread).\n"
    "The output is the same for any number.\n"
    "\n"
    "Exit status: 0 after a complete run; 1 when a number cannot be\n"
    "converted (the run stops at that record), or TRAJECTORY_PVALUE_STREAMS,\n"
    "TRAJECTORY_PVALUE_SEED or TRAJECTORY_PVALUE_MAX_SIMULATIONS has a value\n"
    "other than those above; 2 when\n"
    "reading the input or\n"
    "writing the output fails, or TRAJECTORY_PVALUE_THREADS is not a\n"
    "whole number from 1.\n"
    "\n"
    "Options (alone):\n"
    "  --version   print the version and exit\n"
    "  -h, --help  print this text and exit\n";

// A whole decimal number from 1, nothing else; large ones saturate, since
// the count only lowers the processors available.
bool parse_thread_limit(std::string_view text, unsigned& value) {
  if (text.empty()) return false;
  value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = std::min(value * 10 + static_cast<unsigned>(c - '0'), 1u << 20);
  }
  return value >= 1;
}

// A whole decimal number from 0 to 2^32 - 1, nothing else.
bool parse_seed(std::string_view text, std::uint32_t& value) {
  if (text.empty() || text.size() > 10) return false;
  std::uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > 0xffffffffu) return false;
  value = static_cast<std::uint32_t>(v);
  return true;
}

// A whole decimal number from least_max_simulations to
// most_max_simulations, nothing else (leading zeros allowed).
bool parse_max_simulations(std::string_view text, std::int32_t& value) {
  if (text.empty()) return false;
  std::int64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    v = std::min<std::int64_t>(v * 10 + (c - '0'), most_max_simulations + 1);
  }
  if (v < least_max_simulations || v > most_max_simulations) return false;
  value = static_cast<std::int32_t>(v);
  return true;
}

struct Settings {
  bool skip = false;
  std::int32_t max_simulations = default_max_simulations;
  unsigned threads = 1;
  bool record_streams = false;
  std::uint32_t seed = tp::engine_seed;
};

// Counts the records, writes the progress lines and each record's line,
// in input order, whichever path computed the p-values.
class RecordSink {
 public:
  // False, errno kept, once a write has failed.
  bool put(std::string_view name, double pvalue,
           const tp::Trajectory& trajectory) {
    count(pvalue);
    line_.clear();
    tp::append_record_line(line_, name, pvalue, trajectory);
    return write_line();
  }
  // The same with the samples already written out (append_samples).
  bool put(std::string_view name, double pvalue, std::string_view samples) {
    count(pvalue);
    line_.assign(name);
    tp::append_pvalue(line_, pvalue);
    line_.append(samples);
    line_.push_back('\n');
    return write_line();
  }
  int write_error() const { return write_error_; }
  std::string summary() const {
    return tp::format_summary(processed_, surprising_);
  }

 private:
  void count(double pvalue) {
    ++processed_;
    if (pvalue <= surprising_pvalue) ++surprising_;
    if (processed_ % progress_interval == 0)
      tp::write_message(tp::format_progress(processed_, surprising_));
  }
  bool write_line() {
    if (tp::write_all(1, line_)) return true;
    write_error_ = errno;
    return false;
  }

  std::int64_t processed_ = 0;
  std::int64_t surprising_ = 0;
  int write_error_ = 0;  // errno of a failed write, 0 if none
  std::string line_;
};

// Why the reading of records stopped: the end of the input, or what ends
// the run there (the message is written once every record before it is).
struct ReadEnd {
  int status = 0;
  std::string message;
};

// The one loop over the input's records: each parsed record goes to
// `take`, which returns false to stop reading.
template <class Take>
ReadEnd read_records(tp::LineReader& reader, Take&& take) {
  std::uint64_t line_number = 1;
  std::string_view line;
  tp::Record record;
  for (;;) {
    const auto status = reader.next(line);
    if (status == tp::LineReader::Status::end) return {};
    if (status == tp::LineReader::Status::error)
      return {tp::exit_io_error,
              "trajectory_pvalue: error: cannot read the input: " +
                  tp::error_text(reader.error_number()) + ".\n"};
    ++line_number;
    const tp::ParseResult parsed = tp::parse_record(line, record);
    if (!parsed.ok)
      return {tp::exit_bad_input, tp::format_parse_error(line_number, parsed)};
    if (!take(record)) return {};
  }
}

// Records that each draw from their own stream: on this thread, or on
// workers whose results a thread of their own writes in input order.
ReadEnd run_record_streams(tp::LineReader& reader, RecordSink& sink,
                           const Settings& settings) {
  if (settings.threads <= 1) {
    tp::SimulationContext context;
    tp::RecordWords words;
    std::string text;
    return read_records(reader, [&](const tp::Record& record) {
      const double pvalue = tp::record_pvalue(
          context, words,
          tp::record_key(settings.seed, record.name, record.trajectory, text),
          record.trajectory, settings.max_simulations, max_hits);
      return sink.put(record.name, pvalue,
                      std::string_view(text).substr(record.name.size()));
    });
  }
  // Each line is written by the worker that finishes the last record it
  // waits for, while this thread reads and queues the next.
  auto pvalues = std::make_unique<tp::RecordRun>(
      settings.seed, settings.threads, settings.max_simulations, max_hits,
      [&](const tp::RecordRun::Line& r) {
        return sink.put(r.name, r.pvalue, r.samples);
      });
  const ReadEnd end = read_records(reader, [&](const tp::Record& record) {
    return pvalues->submit(record.name, record.trajectory);
  });
  pvalues->finish();
#if !defined(TP_CHECKS)
  // Every line is written and no worker calls the writer again; the
  // process ends right after the summary, and the workers' threads and
  // memory go with it: 4 ms sooner on 15 threads than giving them back
  // one by one, a quarter of a table of 2000 short records' time. The
  // checked builds give them back, so that the run's end stays tested.
  static_cast<void>(pvalues.release());
#endif
  return end;
}

int run(const Settings& settings) {
  const bool skip = settings.skip;
  const unsigned threads = settings.threads;
  if (skip)
    tp::write_message("Warning: skipping pvalue calculation & setting p=0!\n");
  // Typed at a prompt, `trajectory_pvalue table.tsv` would otherwise sit
  // silent, waiting for a table on the keyboard.
  if (isatty(0) == 1)
    tp::write_message(skip ? skip_at_terminal : full_at_terminal);
  if (!skip && settings.record_streams)
    tp::write_message("trajectory_pvalue: record streams, seed " +
                      std::to_string(settings.seed) + "\n");

  int input_fd = 0;
  tp::LineReader reader(tp::read_fd, &input_fd);
  std::string_view line;
  const auto status = reader.next(line);
  if (status == tp::LineReader::Status::error)
    return tp::fail_input(reader.error_number());
  std::string header(status == tp::LineReader::Status::line ? line : "");
  header.push_back('\n');
  if (!tp::write_all(1, header)) return tp::fail_output(errno);

  RecordSink sink;
  ReadEnd end;
  if (!skip && threads > 1)
    // Every thread gives a long record's plan back once it is done with
    // it. glibc raises its mmap threshold to the size of each large block
    // freed (up to 32 MiB), after which such blocks come from the threads'
    // arenas, which keep them: a run of 20000-point records held three
    // times the memory it counts. A fixed threshold gives every large
    // block back as it is freed.
    mallopt(M_MMAP_THRESHOLD, 256 << 10);
  if (!skip && settings.record_streams) {
    end = run_record_streams(reader, sink, settings);
  } else if (!skip && threads > 1) {
    // The records the workers finish come back in input order on a
    // thread of their own, while this one reads and queues the next.
    tp::ParallelPvalues pvalues(settings.seed, threads,
                                settings.max_simulations, max_hits);
    std::thread writing([&] {
      tp::ParallelPvalues::Result r;
      while (pvalues.take(r))
        if (!sink.put(r.name, r.pvalue, r.trajectory)) {
          pvalues.abort();
          return;
        }
    });
    end = read_records(reader, [&](const tp::Record& record) {
      return pvalues.submit(std::string(record.name), record.trajectory);
    });
    pvalues.close();
    writing.join();
  } else {
    tp::PvalueCalculator calculator(settings.seed);
    end = read_records(reader, [&](const tp::Record& record) {
      const double pvalue =
          skip ? 0.0
               : calculator.calculate(record.trajectory,
                                      settings.max_simulations, max_hits);
      return sink.put(record.name, pvalue, record.trajectory);
    });
  }
  if (sink.write_error() != 0) return tp::fail_output(sink.write_error());
  if (end.status != 0) {
    tp::write_message(end.message);
    return end.status;
  }
  tp::write_message(sink.summary());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2) {
    const std::string_view option = argv[1];
    if (option == "--version") {
      const std::string text = "trajectory_pvalue " TP_VERSION "\n";
      return tp::write_all(1, text) ? 0 : tp::fail_output(errno);
    }
    if (option == "--help" || option == "-h")
      return tp::write_all(1, usage_text) ? 0 : tp::fail_output(errno);
  }
  const unsigned available = tp::available_processors();
  unsigned threads = available;
  const char* limit = std::getenv("TRAJECTORY_PVALUE_THREADS");
  if (limit != nullptr && *limit != '\0') {
    unsigned wanted = 0;
    if (!parse_thread_limit(limit, wanted)) {
      tp::write_message(
          std::string("trajectory_pvalue: error: TRAJECTORY_PVALUE_THREADS "
                      "must be a whole number from 1, not \"") +
          tp::quote_piece(limit) + "\".\n");
      return exit_usage;
    }
    threads = std::min(available, wanted);
  } else {
    // Unset or empty: the processors other work leaves free now. On a
    // machine busy with as many other threads as processors, threads of
    // this run would only take turns with them, and a run on several
    // threads that takes turns is slower than one alone. A count asked
    // for is kept whatever the load.
    threads = tp::free_processors(available, tp::online_processors(),
                                  tp::running_threads_now());
  }
  Settings settings;
  settings.skip = argc > 1;
  settings.threads = threads;
  // These are checked before anything is read or written: a table must not
  // come out of a run that was asked for another mode, seed or limit.
  const char* streams = std::getenv("TRAJECTORY_PVALUE_STREAMS");
  if (streams != nullptr && *streams != '\0') {
    const std::string_view mode = streams;
    if (mode == "record") {
      settings.record_streams = true;
    } else if (mode != "shared") {
      tp::write_message(
          std::string("trajectory_pvalue: error: TRAJECTORY_PVALUE_STREAMS "
                      "must be shared or record, not \"") +
          tp::quote_piece(streams) + "\".\n");
      return tp::exit_bad_input;
    }
  }
  const char* seed = std::getenv("TRAJECTORY_PVALUE_SEED");
  if (seed != nullptr && *seed != '\0' && !parse_seed(seed, settings.seed)) {
    tp::write_message(
        std::string("trajectory_pvalue: error: TRAJECTORY_PVALUE_SEED must "
                    "be a whole number from 0 to 4294967295, not \"") +
        tp::quote_piece(seed) + "\".\n");
    return tp::exit_bad_input;
  }
  const char* most = std::getenv("TRAJECTORY_PVALUE_MAX_SIMULATIONS");
  if (most != nullptr && *most != '\0' &&
      !parse_max_simulations(most, settings.max_simulations)) {
    tp::write_message(
        std::string("trajectory_pvalue: error: "
                    "TRAJECTORY_PVALUE_MAX_SIMULATIONS must be a whole number "
                    "from 101 to 1000000000, not \"") +
        tp::quote_piece(most) + "\".\n");
    return tp::exit_bad_input;
  }
  return run(settings);
}
