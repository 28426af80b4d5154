// libFuzzer targets: arbitrary bytes as a trajectory table, through the
// line reader, the record parser and the formatter (fuzz_table, thousands
// of inputs a second), and with TP_FUZZ_PVALUE defined also through the
// statistic, the sampler and both p-value calculations (fuzz_pvalue, tens
// a second: every input runs whole calculations, on the shared engine and
// on a record's own stream, against tests/plain_record.h). Every check ends
// the run
// with a trap, so that libFuzzer keeps the input that broke it.
//
// The reference pieces below (splitting, conversion, formatting, quoting)
// are written the plain way on purpose: the library's versions take short
// cuts, and the fuzzer is there to show those short cuts change nothing.
#include <algorithm>
#include <bit>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#ifdef TP_FUZZ_PVALUE
// The record mode's plain reference: Random123's ARS and xxHash word by
// word, with none of the program's code for either.
#include "../tests/plain_record.h"
#endif
#include "random/binomial_sampler.h"
#include "random/record_stream.h"
#include "random/search_table.h"
#include "stats/fast_pvalue.h"
#include "stats/record_pvalue.h"
#include "stats/trajectory_test.h"
#include "table/trajectory_table.h"

namespace {

#ifdef TP_FUZZ_PVALUE
constexpr std::size_t sampler_samples = 4;

// Each input must stay fast: a few records get p-values, on a prefix of
// their samples, with small simulation limits. One input in four has a
// limit of hundreds of simulations instead (many blocks of simulations,
// caches that grow), and fewer records and samples to make up for it.
// Another one in four makes one record of thousands of samples, its fields
// repeated (an input of a few KiB never reaches them otherwise): term-cache
// entries larger than a chunk, blocks of few simulations, tables of
// thousands of samplers; with few simulations.
struct Limits {
  std::size_t records;
  std::size_t samples;
  std::int32_t simulations;
  std::int32_t hits;
  std::size_t repeat_to = 0;  // samples, 0: as read
};

Limits limits_for(std::uint64_t h) {
  const auto hits = static_cast<std::int32_t>((h >> 40) % 6);
  switch (h >> 48 & 3) {
    case 0:
      return {2, 12, static_cast<std::int32_t>(300 + (h >> 32) % 700), hits};
    case 1:
      return {1, SIZE_MAX, static_cast<std::int32_t>(1 + (h >> 32) % 24), hits,
              1000 + (h >> 8) % 7000};
    default:
      return {8, 48, static_cast<std::int32_t>(1 + (h >> 32) % 40), hits};
  }
}

// The record's samples, repeated in order up to n of them. A sampler of
// millions of trials takes milliseconds to set up here (its draw tables
// span a wide range): thousands of them would take an input past the
// fuzzer's time limit, so records that have one get no more samples than
// in the other modes.
std::vector<tp::Sample> repeated(const std::vector<tp::Sample>& samples,
                                 std::size_t n) {
  std::vector<tp::Sample> out;
  if (samples.empty()) return out;
  for (const tp::Sample& s : samples)
    if (!(std::fabs(s.depth) < 4096.0)) n = std::min<std::size_t>(n, 48);
  out.reserve(n);
  while (out.size() < n) out.push_back(samples[out.size() % samples.size()]);
  return out;
}
#endif

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

struct MemorySource {
  const char* data;
  std::size_t size;
  std::size_t position = 0;
  std::size_t chunk = 0;           // largest read; 0: as much as asked
  unsigned interrupt_every = 0;    // every n-th call fails with EINTR
  std::size_t fail_at = SIZE_MAX;  // reads fail with EIO from here on
  unsigned calls = 0;
  bool ended = false;
  bool read_after_end = false;
};

long read_memory(void* context, char* buffer, std::size_t size) {
  auto& s = *static_cast<MemorySource*>(context);
  // A terminal delivers end of input once per Ctrl-D: a reader that asks
  // again after it would wait for more.
  if (s.ended) s.read_after_end = true;
  ++s.calls;
  if (s.interrupt_every != 0 && s.calls % s.interrupt_every == 0) {
    errno = EINTR;
    return -1;
  }
  if (s.position >= s.fail_at) {
    errno = EIO;
    return -1;
  }
  std::size_t take = std::min(size, s.size - s.position);
  if (s.chunk != 0) take = std::min(take, s.chunk);
  if (s.fail_at != SIZE_MAX) take = std::min(take, s.fail_at - s.position);
  std::memcpy(buffer, s.data + s.position, take);
  s.position += take;
  if (take == 0) s.ended = true;
  return static_cast<long>(take);
}

// The lines of bytes split at line feeds, as the table defines them.
std::vector<std::string> reference_lines(std::string_view bytes) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < bytes.size()) {
    const std::size_t nl = bytes.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.emplace_back(bytes.substr(start));
      break;
    }
    lines.emplace_back(bytes.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// Reads everything and holds the reader to the reference split.
std::vector<std::string> read_all(std::string_view bytes, std::uint64_t h) {
  MemorySource source{bytes.data(), bytes.size()};
  source.chunk = (h & 3) == 0 ? 0 : 1 + (h >> 2) % 97;
  source.interrupt_every =
      (h >> 12 & 3) == 0 ? static_cast<unsigned>(2 + (h >> 14) % 5) : 0;
  tp::LineReader reader(read_memory, &source);
  std::vector<std::string> lines;
  std::string_view line;
  for (;;) {
    const auto status = reader.next(line);
    CHECK(status != tp::LineReader::Status::error);
    if (status == tp::LineReader::Status::end) break;
    CHECK(line.find('\n') == std::string_view::npos);
    lines.emplace_back(line);
  }
  CHECK(reader.next(line) == tp::LineReader::Status::end);
  CHECK(!source.read_after_end);
  CHECK(lines == reference_lines(bytes));
  return lines;
}

// A read that fails part way: every line complete before the failure
// comes out, then the error with the source's errno.
void read_until_failure(std::string_view bytes, std::uint64_t h) {
  MemorySource source{bytes.data(), bytes.size()};
  source.chunk = 1 + (h >> 20) % 13;
  source.fail_at = static_cast<std::size_t>((h >> 24) % (bytes.size() + 1));
  tp::LineReader reader(read_memory, &source);
  std::vector<std::string> lines;
  std::string_view line;
  tp::LineReader::Status status;
  while ((status = reader.next(line)) == tp::LineReader::Status::line)
    lines.emplace_back(line);
  CHECK(status == tp::LineReader::Status::error);
  CHECK(reader.error_number() == EIO);
  std::string_view before = bytes.substr(0, source.fail_at);
  before = before.substr(0, before.rfind('\n') + 1);  // npos + 1 == 0
  std::vector<std::string> expected = reference_lines(before);
  CHECK(lines == expected);
}

bool reference_convert(const std::string& piece, double& value) {
  char* end = nullptr;
  errno = 0;
  const float f = std::strtof(piece.c_str(), &end);
  if (end == piece.c_str() || errno == ERANGE) return false;
  value = static_cast<double>(f);
  return true;
}

struct ReferenceParse {
  bool ok = true;
  std::size_t field = 0;
  std::size_t piece_offset = 0;
  std::size_t piece_size = 0;
  std::vector<tp::Sample> samples;
};

ReferenceParse reference_parse(const std::string& line) {
  ReferenceParse r;
  const std::size_t tab = line.find('\t');
  if (tab == std::string::npos) return r;
  std::size_t pos = tab + 1;
  while (pos < line.size()) {
    std::size_t next = line.find('\t', pos);
    if (next == std::string::npos) next = line.size();
    ++r.field;
    const std::size_t comma = line.find(',', pos);
    const std::size_t alt_end = std::min(comma, next);
    tp::Sample s;
    if (!reference_convert(line.substr(pos, alt_end - pos), s.alt)) {
      r = {false, r.field, pos, alt_end - pos, {}};
      return r;
    }
    if (alt_end == next) {
      s.depth = s.alt;
    } else {
      const std::size_t depth_start = alt_end + 1;
      const std::size_t depth_end = std::min(line.find(',', depth_start), next);
      if (!reference_convert(line.substr(depth_start, depth_end - depth_start),
                             s.depth)) {
        r = {false, r.field, depth_start, depth_end - depth_start, {}};
        return r;
      }
    }
    r.samples.push_back(s);
    pos = next + 1;
  }
  return r;
}

std::string reference_number(double v) {
  char text[64];
  const int n = std::snprintf(text, sizeof text, "%g", v);
  return std::string(text, static_cast<std::size_t>(n));
}

std::string reference_quote(std::string_view piece) {
  std::string out;
  for (std::size_t i = 0; i < piece.size() && i < 40; ++i) {
    const auto c = static_cast<unsigned char>(piece[i]);
    if (c >= 0x20 && c <= 0x7e) {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  if (piece.size() > 40) out += "...";
  return out;
}

// A value whose six-digit text reads back with a range error: one that
// text puts below the smallest normal float (subnormal floats, and the
// few normal ones that round down past the boundary).
bool prints_below_normal(double v) {
  const double printed = std::strtod(reference_number(v).c_str(), nullptr);
  return printed != 0.0 && std::fabs(printed) < static_cast<double>(FLT_MIN);
}

void check_parse_and_format(const std::string& line, std::uint64_t line_number,
                            tp::Record& record, double pvalue) {
  const tp::ParseResult parsed = tp::parse_record(line, record);
  const ReferenceParse expected = reference_parse(line);
  CHECK(parsed.ok == expected.ok);
  if (!parsed.ok) {
    CHECK(parsed.piece.data() >= line.data());
    CHECK(parsed.piece.data() + parsed.piece.size() <=
          line.data() + line.size());
    CHECK(parsed.field == expected.field);
    CHECK(static_cast<std::size_t>(parsed.piece.data() - line.data()) ==
          expected.piece_offset);
    CHECK(parsed.piece.size() == expected.piece_size);
    double ignored = 0;
    CHECK(!tp::convert_number(parsed.piece, ignored));
    const std::string message = tp::format_parse_error(line_number, parsed);
    CHECK(message == "trajectory_pvalue: error: line " +
                         std::to_string(line_number) + ", field " +
                         std::to_string(parsed.field) + ": cannot convert \"" +
                         reference_quote(parsed.piece) + "\" to a number.\n");
    return;
  }
  CHECK(record.name.data() == line.data());
  CHECK(record.name == std::string_view(line).substr(0, line.find('\t')));
  CHECK(record.trajectory.size() == expected.samples.size());
  for (std::size_t i = 0; i < expected.samples.size(); ++i) {
    CHECK(bits(record.trajectory[i].alt) == bits(expected.samples[i].alt));
    CHECK(bits(record.trajectory[i].depth) == bits(expected.samples[i].depth));
  }

  std::string out;
  tp::append_record_line(out, record.name, pvalue, record.trajectory);
  std::string reference(record.name);
  // Appended piece by piece: GCC 12 misreads "literal" + std::string
  // inside += as an overlapping copy (-Wrestrict).
  reference += '|';
  reference += reference_number(pvalue);
  for (const tp::Sample& s : record.trajectory) {
    reference += '\t';
    reference += reference_number(s.alt);
    reference += ',';
    reference += reference_number(s.depth);
  }
  reference += "\n";
  CHECK(out == reference);

  // Read back, what was written is the same record: six digits lose
  // precision, but no normal float reads back as another six-digit value,
  // so the text is a fixed point. Only text below the normal range reads
  // back with a range error and has no second reading.
  const std::string written = out.substr(0, out.size() - 1);
  tp::Record again;
  const tp::ParseResult reparsed = tp::parse_record(written, again);
  if (!reparsed.ok) {
    bool below_normal = false;
    for (const tp::Sample& s : record.trajectory)
      below_normal = below_normal || prints_below_normal(s.alt) ||
                     prints_below_normal(s.depth);
    CHECK(below_normal);
    return;
  }
  CHECK(again.name ==
        std::string(record.name) + "|" + reference_number(pvalue));
  CHECK(again.trajectory.size() == record.trajectory.size());
  for (std::size_t i = 0; i < again.trajectory.size(); ++i) {
    const tp::Sample& a = record.trajectory[i];
    const tp::Sample& b = again.trajectory[i];
    for (const auto& [x, y] : {std::pair{a.alt, b.alt}, {a.depth, b.depth}}) {
      CHECK(std::isnan(x) == std::isnan(y));
      CHECK(std::signbit(x) == std::signbit(y));
      // Half a unit in the sixth digit, and the float rounding on top.
      if (std::isfinite(x))
        CHECK(std::fabs(x - y) <= 6e-6 * std::fabs(x));
      else if (!std::isnan(x))
        CHECK(x == y);
    }
  }
  // From the first tab on: the samples as written, without the name.
  const auto samples_text = [](const std::string& text) {
    const std::size_t tab = text.find('\t');
    return text.substr(tab == std::string::npos ? text.size() - 1 : tab);
  };
  std::string twice;
  tp::append_record_line(twice, again.name, pvalue, again.trajectory);
  CHECK(samples_text(twice) == samples_text(out));
}

#ifdef TP_FUZZ_PVALUE
// The generator's set-up, and one simulation on a copy of the engine.
void check_generator(std::span<const tp::Sample> samples,
                     const tp::Engine& engine) {
  tp::BinomialTrajectoryGenerator generator(samples);
  const std::size_t informative = generator.observed.size();
  CHECK(generator.simulated.size() == informative);
  CHECK(generator.informative_indices.size() == informative);
  CHECK(generator.alt_generators.size() == informative);
  CHECK(generator.trajectory.size() == samples.size());
  CHECK(!(generator.null_frequency > tp::null_frequency_cap));
  std::size_t j = 0;
  std::size_t drawing = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (!tp::is_informative(samples[i])) continue;
    CHECK(static_cast<std::size_t>(generator.informative_indices[j]) == i);
    const tp::BinomialAltGenerator& g = generator.alt_generators[j];
    CHECK(g.depth == tp::trials_from_depth(samples[i].depth));
    CHECK(bits(g.frequency) == bits(generator.null_frequency));
    if (g.sampler.uses_engine()) ++drawing;
    ++j;
  }
  CHECK(j == informative);

  tp::Engine e = engine;
  const std::span<const tp::Sample> simulated = generator.generate(e);
  CHECK(simulated.size() == informative);
  for (std::size_t k = 0; k < informative; ++k) {
    const std::int32_t trials = generator.alt_generators[k].depth;
    CHECK(simulated[k].alt >= 0);
    CHECK(simulated[k].alt <= std::max(trials, 0));
    CHECK(simulated[k].alt == std::trunc(simulated[k].alt));
    const auto at = static_cast<std::size_t>(generator.informative_indices[k]);
    CHECK(bits(generator.trajectory[at].alt) == bits(simulated[k].alt));
    CHECK(bits(generator.trajectory[at].depth) == bits(samples[at].depth));
  }
  tp::Engine expected = engine;
  expected.discard(2 * drawing);
  CHECK(e == expected);
}

// The sampler with the sample's own frequency, which the run never uses
// but the sampler's contract covers: the search ends, stays in range, and
// its branch-free table agrees with it.
void check_sampler(const tp::Sample& s, tp::Engine& engine) {
  const double probability = s.alt / s.depth;
  const std::int32_t trials = tp::trials_from_depth(s.depth);
  const tp::BinomialSampler sampler(trials, probability);
  if (!sampler.uses_engine()) {
    tp::Engine before = engine;
    const std::int32_t x = sampler.draw(engine);
    CHECK(engine == before);
    CHECK(x == 0 || (x == trials && probability >= 1.0));
    return;
  }
  double thresholds[tp::search_table_capacity + 1];
  std::int32_t values[tp::search_table_capacity];
  const std::size_t n = tp::build_search_table(sampler, thresholds, values,
                                               tp::search_table_capacity);
  CHECK(n >= 1 && n <= tp::search_table_capacity);
  for (std::size_t i = 1; i < n; ++i) CHECK(thresholds[i - 1] <= thresholds[i]);
  // A unit past the total probability the search can subtract walks the
  // whole range of the trials: it ends, but on two billion trials only
  // after tens of millions of steps, too slow to repeat on every input.
  const bool whole_walk_is_cheap = trials <= (1 << 20);
  const double mode_probability = sampler.parameters().mode_probability;
  const double below_one = std::nextafter(1.0, 0.0);
  const double units[] = {0.0,
                          0.5,
                          mode_probability,
                          std::nextafter(mode_probability, 0.0),
                          tp::unit_draw(engine),
                          tp::unit_draw(engine),
                          whole_walk_is_cheap ? 1.0 : 0.25,
                          whole_walk_is_cheap ? below_one : 0.75};
  for (const double unit : units) {
    const std::int32_t x = sampler.search(unit);
    CHECK(x >= 0 && x <= trials);
    std::size_t c = 0;
    while (c < n && thresholds[c] <= unit) ++c;
    if (c < n) CHECK(values[c] == x);
  }
}

bool is_possible_pvalue(double p, std::int32_t max_simulations,
                        std::int32_t max_hits) {
  for (std::int32_t n = 1; n <= max_simulations; ++n)
    for (std::int32_t k = 0; k <= std::min(n, max_hits + 1); ++k)
      if (p == static_cast<double>(k + 1) / static_cast<double>(n + 1))
        return true;
  return false;
}
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The way the input is delivered (read sizes, interrupted reads, a
  // failing read) comes from the hash of its bytes.
  const std::uint64_t h = hash_bytes(bytes);
  const std::vector<std::string> lines = read_all(bytes, h);
  if (size > 0) read_until_failure(bytes, h);

#ifndef TP_FUZZ_PVALUE
  // Each record is written back with a p-value a calculation could give,
  // picked by the hash, so that formatting meets the values of a run.
  tp::Record record;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::uint64_t x = h ^ ((i + 1) * 0x9E3779B97F4A7C15ull);
    const std::uint64_t simulations = 1 + x % 10000;
    const std::uint64_t hits =
        (x >> 20) % (std::min<std::uint64_t>(simulations, 101) + 1);
    const double pvalue = (x >> 40) % 16 == 0
                              ? 0.0
                              : static_cast<double>(hits + 1) /
                                    static_cast<double>(simulations + 1);
    check_parse_and_format(lines[i], i + 1, record, pvalue);
  }
#else
  const Limits limits = limits_for(h);
  const std::int32_t max_simulations = limits.simulations;
  const std::int32_t max_hits = limits.hits;

  tp::Engine engine(tp::engine_seed);
  tp::Engine sampler_engine(static_cast<tp::Engine::result_type>(h));
  tp::PvalueCalculator calculator(tp::engine_seed);
  tp::SimulationContext record_context;
  tp::RecordWords record_words;
  tp::Record record;
  std::size_t with_pvalue = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const tp::ParseResult parsed = tp::parse_record(line, record);
    if (!parsed.ok || with_pvalue == limits.records) {
      check_parse_and_format(line, i + 1, record, 0.0);
      continue;
    }
    ++with_pvalue;
    const std::vector<tp::Sample> long_record =
        repeated(record.trajectory, limits.repeat_to);
    const std::span<const tp::Sample> samples =
        limits.repeat_to > 0
            ? std::span<const tp::Sample>(long_record)
            : std::span<const tp::Sample>(
                  record.trajectory.data(),
                  std::min(record.trajectory.size(), limits.samples));
    check_generator(samples, engine);
    for (std::size_t k = 0; k < std::min(samples.size(), sampler_samples); ++k)
      check_sampler(samples[k], sampler_engine);

    const double plain =
        tp::calculate_pvalue(engine, samples, max_simulations, max_hits);
    const double fast =
        calculator.calculate(samples, max_simulations, max_hits);
    CHECK(bits(plain) == bits(fast));
    CHECK(plain >= 1.0 / (max_simulations + 1) && plain <= 1.0);
    CHECK(is_possible_pvalue(plain, max_simulations, max_hits));
    tp::Engine replay(tp::engine_seed);
    replay.discard(calculator.words_consumed());
    CHECK(replay == engine);

    // The same record on its own stream, fast and plain.
    std::string text(record.name);
    tp::append_samples(text,
                       std::vector<tp::Sample>(samples.begin(), samples.end()));
    const auto seed = static_cast<std::uint32_t>(h);
    CHECK(bits(tp::plain::record_pvalue(seed, text, samples, max_simulations,
                                        max_hits)) ==
          bits(tp::record_pvalue(record_context, record_words,
                                 tp::record_stream(seed, text), samples,
                                 max_simulations, max_hits)));

    check_parse_and_format(line, i + 1, record, plain);
  }
#endif
  return 0;
}
