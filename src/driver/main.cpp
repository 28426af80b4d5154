// trajectory_pvalue: reads a trajectory table on standard input and writes
// it back with each record's Monte Carlo p-value after its name. The only
// code that touches the standard streams or chooses the exit status.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "driver/trajectory_table.h"
#include "parallel/parallel_pvalue.h"
#include "random/binomial_sampler.h"
#include "stats/fast_pvalue.h"

namespace {

constexpr std::int32_t max_simulations = 10000;
constexpr std::int32_t max_hits = 100;
constexpr double surprising_pvalue = 0.05;
constexpr std::int64_t progress_interval = 10000;

constexpr int exit_bad_record = 1;
constexpr int exit_io_error = 2;
constexpr int exit_usage = 2;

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
    "capped at 0.01: up to 10000 simulations, stopping after the 101st\n"
    "simulation that reaches the observed statistic; random engine MT19937\n"
    "seeded with 42, shared by all records in input order. With any\n"
    "arguments (other than the single options below), the calculation is\n"
    "skipped and every p-value is 0.\n"
    "\n"
    "Standard error: a warning in skip mode, a progress line every 10000\n"
    "records, and a summary with the number of records whose p-value is at\n"
    "most 0.05.\n"
    "\n"
    "The records are simulated on every processor the process may use\n"
    "(its affinity mask); TRAJECTORY_PVALUE_THREADS=N uses at most N\n"
    "threads (1: one thread). The output is the same for any number.\n"
    "\n"
    "Exit status: 0 after a complete run; 1 when a number cannot be\n"
    "converted (the run stops at that record); 2 when reading the input or\n"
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

using tp::read_fd;
using tp::write_all;

// Diagnostics are best effort: there is nowhere left to report their
// failure.
void write_message(std::string_view text) { (void)write_all(2, text); }

int fail_output(int error_number = errno) {
  std::string message = "Error: cannot write the output: ";
  message += std::strerror(error_number);
  message += ".\n";
  write_message(message);
  return exit_io_error;
}

int fail_input(int error_number) {
  std::string message = "Error: cannot read the input: ";
  message += std::strerror(error_number);
  message += ".\n";
  write_message(message);
  return exit_io_error;
}

// Writes the records the workers finish, in input order, with their
// progress lines; the reader thread meanwhile reads and queues the next.
struct OrderedWriter {
  tp::ParallelPvalues& pvalues;
  std::int64_t processed = 0;
  std::int64_t surprising = 0;
  int write_error = 0;  // errno of a failed write, 0 if none

  void operator()() {
    tp::ParallelPvalues::Result result;
    std::string out;
    while (pvalues.take(result)) {
      ++processed;
      if (result.pvalue <= surprising_pvalue) ++surprising;
      if (processed % progress_interval == 0)
        write_message(tp::format_progress(processed, surprising));
      out.clear();
      tp::append_record_line(out, result.name, result.pvalue,
                             result.trajectory);
      if (!write_all(1, out)) {
        write_error = errno;
        pvalues.abort();
        return;
      }
    }
  }
};

int run_parallel(tp::LineReader& reader, unsigned threads) {
  tp::ParallelPvalues pvalues(tp::engine_seed, threads, max_simulations,
                              max_hits);
  OrderedWriter writer{pvalues};
  std::thread writing([&writer] { writer(); });
  // What stops the run, reported once every record before it is written.
  int stop_status = 0;
  std::string stop_message;
  std::uint64_t line_number = 1;
  std::string_view line;
  tp::Record record;
  for (;;) {
    const auto status = reader.next(line);
    if (status == tp::LineReader::Status::end) break;
    if (status == tp::LineReader::Status::error) {
      stop_status = exit_io_error;
      stop_message = std::string("Error: cannot read the input: ") +
                     std::strerror(reader.error_number()) + ".\n";
      break;
    }
    ++line_number;
    const tp::ParseResult parsed = tp::parse_record(line, record);
    if (!parsed.ok) {
      stop_status = exit_bad_record;
      stop_message = tp::format_parse_error(line_number, parsed);
      break;
    }
    if (!pvalues.submit(std::string(record.name), record.trajectory)) break;
  }
  pvalues.close();
  writing.join();
  if (writer.write_error != 0) return fail_output(writer.write_error);
  if (stop_status != 0) {
    write_message(stop_message);
    return stop_status;
  }
  write_message(tp::format_summary(writer.processed, writer.surprising));
  return 0;
}

int run(bool skip, unsigned threads) {
  if (skip)
    write_message("Warning: skipping pvalue calculation & setting p=0!\n");
  tp::PvalueCalculator calculator(tp::engine_seed);

  int input_fd = 0;
  tp::LineReader reader(read_fd, &input_fd);
  std::string_view line;
  auto status = reader.next(line);
  if (status == tp::LineReader::Status::error)
    return fail_input(reader.error_number());
  std::string out(status == tp::LineReader::Status::line ? line : "");
  out.push_back('\n');
  if (!write_all(1, out)) return fail_output();
  if (!skip && threads > 1) return run_parallel(reader, threads);

  std::uint64_t line_number = 1;
  std::int64_t processed = 0;
  std::int64_t surprising = 0;
  tp::Record record;
  for (;;) {
    status = reader.next(line);
    if (status == tp::LineReader::Status::end) break;
    if (status == tp::LineReader::Status::error)
      return fail_input(reader.error_number());
    ++line_number;
    const tp::ParseResult parsed = tp::parse_record(line, record);
    if (!parsed.ok) {
      write_message(tp::format_parse_error(line_number, parsed));
      return exit_bad_record;
    }
    const double pvalue = skip
                              ? 0.0
                              : calculator.calculate(record.trajectory,
                                                     max_simulations, max_hits);
    ++processed;
    if (pvalue <= surprising_pvalue) ++surprising;
    if (processed % progress_interval == 0)
      write_message(tp::format_progress(processed, surprising));
    out.clear();
    tp::append_record_line(out, record.name, pvalue, record.trajectory);
    if (!write_all(1, out)) return fail_output();
  }
  write_message(tp::format_summary(processed, surprising));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2) {
    const std::string_view option = argv[1];
    if (option == "--version") {
      const std::string text = "trajectory_pvalue " TP_VERSION "\n";
      return write_all(1, text) ? 0 : fail_output();
    }
    if (option == "--help" || option == "-h")
      return write_all(1, usage_text) ? 0 : fail_output();
  }
  unsigned threads = tp::available_processors();
  // Unset or empty: every processor.
  const char* limit = std::getenv("TRAJECTORY_PVALUE_THREADS");
  if (limit != nullptr && *limit != '\0') {
    unsigned wanted = 0;
    if (!parse_thread_limit(limit, wanted)) {
      write_message(std::string("Error: TRAJECTORY_PVALUE_THREADS must be a "
                                "whole number from 1, not \"") +
                    tp::quote_piece(limit) + "\".\n");
      return exit_usage;
    }
    threads = std::min(threads, wanted);
  }
  return run(argc > 1, threads);
}
