// count_work: the simulation work a full-mode run does on a table, so that
// timings can be read as simulations or engine words per second.
//
// Reads a table on standard input as the tool does, runs every record's
// p-value with one engine seeded as in the tool, and prints
//   records N simulations S words W
// The counts are recovered from each p-value (see work_count.h) and then
// confirmed against the engine itself: a copy advanced by the claimed
// number of words must equal the engine that did the work. Any mismatch
// stops the run with exit status 3, since a wrong count would make every
// rate built on it wrong too.
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "random/binomial_sampler.h"
#include "stats/trajectory_test.h"
#include "table/trajectory_table.h"
#include "work_count.h"

namespace {

constexpr std::int32_t max_simulations = 10000;
constexpr std::int32_t max_hits = 100;

long read_stdin(void*, char* buffer, std::size_t size) {
  return static_cast<long>(::read(0, buffer, size));
}

int fail(std::uint64_t line_number, const char* what, double pvalue) {
  std::fprintf(stderr, "count_work: line %" PRIu64 ": %s (p-value %.17g)\n",
               line_number, what, pvalue);
  return 3;
}

}  // namespace

int main(int argc, char**) {
  if (argc > 1) {
    std::fputs("Usage: count_work < table.tsv\n", stderr);
    return 2;
  }
  tp::LineReader reader(read_stdin, nullptr);
  std::string_view line;
  auto status = reader.next(line);  // the header
  tp::Engine engine(tp::engine_seed);
  tp::Record record;
  std::uint64_t line_number = 1;
  std::int64_t records = 0;
  std::int64_t simulations = 0;
  std::int64_t words = 0;
  while (status == tp::LineReader::Status::line) {
    status = reader.next(line);
    if (status != tp::LineReader::Status::line) break;
    ++line_number;
    const tp::ParseResult parsed = tp::parse_record(line, record);
    if (!parsed.ok) {
      std::fputs(tp::format_parse_error(line_number, parsed).c_str(), stderr);
      return 1;
    }
    const tp::Engine before = engine;
    const double p = tp::calculate_pvalue(engine, record.trajectory,
                                          max_simulations, max_hits);
    const auto k =
        tp::bench::simulations_from_pvalue(p, max_simulations, max_hits);
    if (!k) return fail(line_number, "no simulation count gives it", p);
    const std::int64_t w =
        *k * tp::bench::words_per_simulation(record.trajectory);
    tp::Engine expected = before;
    expected.discard(static_cast<unsigned long long>(w));
    if (!(expected == engine))
      return fail(line_number, "engine moved by other than the counted words",
                  p);
    ++records;
    simulations += *k;
    words += w;
  }
  if (status == tp::LineReader::Status::error) {
    std::fprintf(stderr, "count_work: cannot read the input: %s\n",
                 std::strerror(reader.error_number()));
    return 2;
  }
  std::printf("records %" PRId64 " simulations %" PRId64 " words %" PRId64 "\n",
              records, simulations, words);
  return 0;
}
