// libFuzzer target: trajectory_import's option parsing and sync reader.
// The first line of an input is a command line, its arguments separated
// by single spaces; the rest is a sync file. Every check ends the run with
// a trap, so that libFuzzer keeps the input that broke it.
//
// The sync reference below is written the plain way on purpose (split
// into strings, convert with from_chars, choose by sorting): the reader
// scans in place, and the fuzzer is there to show it gives the same bytes,
// records and messages alike.
#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "fuzz_support.h"
#include "import/sync_reader.h"
#include "import/trajectory_import.h"
#include "import_checks.h"
#include "table/trajectory_table.h"

namespace {

// Holds a message to exactly one line: the first line feed must also be the last character, so
// text quoted from the input cannot break a message in two.
bool is_message_line(const std::string& m) {
  return m.starts_with("trajectory_import: error: ") && m.ends_with(".\n") &&
         m.find('\n') == m.size() - 1;
}

// The input name used for both sides: the reader is built with it and the reference puts it into
// its messages, so the two can be compared byte for byte.
constexpr const char* name = "fuzz.sync";

// What a parsed command line means, written back as arguments: parsing
// them again must give the same options.
std::vector<std::string> canonical_args(const tp::import::Options& o) {
  std::vector<std::string> args;
  if (o.format == tp::import::Format::sync) args.emplace_back("--sync");
  // An empty `out` stands for "first item", which holds only because no item is empty: {"", "a"}
  // would come out as "a", without its comma. check_options() checks the sample names for this
  // before it calls here.
  const auto join = [](const auto& items) {
    std::string out;
    for (const auto& item : items) {
      if (!out.empty()) out.push_back(',');
      if constexpr (std::is_same_v<std::decay_t<decltype(item)>, std::uint32_t>)
        out += std::to_string(item);
      else
        out += item;
    }
    return out;
  };
  if (o.skip_bad_sites) args.emplace_back("--skip-bad-sites");
  if (!o.samples.empty()) args.push_back("--samples=" + join(o.samples));
  if (!o.columns.empty()) args.push_back("--columns=" + join(o.columns));
  // Ends the options, so that a path starting with '-' is read back as a path.
  args.emplace_back("--");
  args.push_back(o.path);
  return args;
}

// A refused command line must carry a message and nothing else is looked at. An accepted one must
// carry none, keep the rules between the options, and survive the round trip through
// canonical_args().
void check_options(const std::vector<std::string_view>& args,
                   const tp::import::OptionsResult& r) {
  if (!r.ok) {
    CHECK(is_message_line(r.message));
    return;
  }
  CHECK(r.message.empty());
  const tp::import::Options& o = r.options;
  // Help and version must stand alone on the command line. They return here because no path need
  // have been given, which the checks below rely on.
  if (o.help || o.version) {
    CHECK(args.size() == 1 && !(o.help && o.version));
    return;
  }
  // The path must be one of the arguments, unchanged. With no arguments at all this cannot hold,
  // so the parser has to refuse an empty command line.
  CHECK(std::find(args.begin(), args.end(), o.path) != args.end());
  const bool sync = o.format == tp::import::Format::sync;
  CHECK(!sync || o.samples.empty());
  CHECK(sync || o.columns.empty());
  // A set drops duplicates, so equal sizes mean that no sample was named twice; the columns are
  // checked the same way below.
  CHECK(std::set<std::string>(o.samples.begin(), o.samples.end()).size() ==
        o.samples.size());
  for (const std::string& s : o.samples)
    CHECK(!s.empty() && s.find(',') == std::string::npos);
  CHECK(std::set<std::uint32_t>(o.columns.begin(), o.columns.end()).size() ==
        o.columns.size());
  // Populations count from 1; append_header() looks names up at c - 1, which 0 would wrap.
  for (const std::uint32_t c : o.columns) CHECK(c >= 1);

  const std::vector<std::string> again = canonical_args(o);
  // The views point into the strings of `again`, which therefore has to stay alive and unchanged
  // through the second parse.
  const std::vector<std::string_view> views(again.begin(), again.end());
  const tp::import::OptionsResult r2 = tp::import::parse_options(views);
  CHECK(r2.ok);
  CHECK(r2.options.format == o.format && r2.options.path == o.path &&
        r2.options.samples == o.samples && r2.options.columns == o.columns &&
        r2.options.skip_bad_sites == o.skip_bad_sites);
  CHECK(!sync || !o.skip_bad_sites);
}

// 2^63 - 1, the limit spelled out as 9223372036854775807 in the messages below.
constexpr std::int64_t count_max = std::numeric_limits<std::int64_t>::max();

// Labels the chosen populations in the order chosen, by name or, without names, by number: columns
// {3, 1} give "name\t3\t1", or "name\tc\ta" when the names are a, b, c. With names, each column
// must already have passed the range check in reference_sync().
void append_header(std::string& out, const std::vector<std::uint32_t>& columns,
                   const std::vector<std::string>& names) {
  out += "name";
  for (const std::uint32_t c : columns) {
    out += '\t';
    out += names.empty() ? std::to_string(c) : names[c - 1];
  }
  out += '\n';
}

std::string at_line(std::size_t n) {
  return std::string("trajectory_import: error: ") + name + ", line " +
         std::to_string(n) + ": ";
}

std::string plural(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + (n == 1 ? one : many);
}

// Sets the message and hands back the output so far, so that the rows before a bad line are still
// compared with the reader's.
std::string stop(const std::string& out, std::string& message,
                 std::string text) {
  message = std::move(text);
  return out;
}

// The sync rules, the plain way. Returns the output, and the message of
// the first bad line, if any.
std::string reference_sync(std::vector<std::uint32_t> columns,
                           const std::vector<std::string>& lines,
                           std::string& message) {
  std::string out;
  // 0 until the header line or the first site line fixes the number; later lines are held to it.
  std::size_t populations = 0;
  std::vector<std::string> names;
  bool header_written = false;
  // Fixes the number of populations and settles the columns: an empty choice becomes 1 to p, and a
  // given one is checked in its own order, so {2, 5, 7} with 3 populations reports 5. On false the
  // message is set and the caller returns at once.
  const auto choose = [&](std::size_t p) -> bool {
    populations = p;
    if (columns.empty())
      for (std::size_t c = 1; c <= populations; ++c)
        columns.push_back(static_cast<std::uint32_t>(c));
    for (const std::uint32_t c : columns)
      if (c > populations) {
        message = std::string("trajectory_import: error: ") + name +
                  ": --columns: population " + std::to_string(c) +
                  " is out of range; " +
                  (names.empty() ? "line 1 has " : "its header names ") +
                  plural(populations, " population.\n", " populations.\n");
        return false;
      }
    return true;
  };
  for (std::size_t n = 1; n <= lines.size(); ++n) {
    const std::vector<std::string> cols = split(lines[n - 1], '\t');
    if (lines[n - 1].starts_with('#')) {
      if (n > 1)
        return stop(out, message,
                    at_line(n) +
                        "a header line (starting with #) may only be the "
                        "first.\n");
      // Index 3 is the first name, after the three titles; messages count columns from 1, hence c
      // + 1.
      for (std::size_t c = 3; c < cols.size(); ++c) {
        if (cols[c].empty())
          return stop(out, message,
                      at_line(n) + "the header line has no name in column " +
                          std::to_string(c + 1) + ".\n");
        names.push_back(cols[c]);
      }
      if (names.empty())
        return stop(out, message,
                    at_line(n) +
                        "the header line names no population: expected three "
                        "titles (chromosome, position, reference base), then "
                        "one name per population, tab-separated; found " +
                        plural(cols.size(), " column.\n", " columns.\n"));
      // The range check comes before the header is written, so a column out of range leaves the
      // output empty.
      if (!choose(names.size())) return out;
      append_header(out, columns, names);
      header_written = true;
      continue;
    }
    if (cols.size() < 4)
      return stop(out, message,
                  at_line(n) +
                      "expected at least 4 tab-separated columns (chromosome, "
                      "position, reference base, counts), found " +
                      std::to_string(cols.size()) + ".\n");
    if (cols[2].size() != 1)
      return stop(out, message,
                  at_line(n) +
                      "expected one reference base in column 3, found \"" +
                      tp::quote_piece(cols[2]) + "\".\n");
    const std::size_t here = cols.size() - 3;
    // Without a header line the first site line sets the number, before its counts are read: a
    // column out of range is reported ahead of a bad count on the same line.
    if (populations == 0 && !choose(here)) return out;
    // One slot more than needed, so that a population's number is its index; slot 0 stays unused.
    std::vector<std::array<std::int64_t, 4>> reads(populations + 1);
    // Only columns both present and expected are read. A bad count among them is thus reported
    // before a wrong number of populations, while a surplus column's content is never looked at.
    for (std::size_t p = 1; p <= std::min(here, populations); ++p) {
      const std::string& column = cols[2 + p];
      const std::string where = " in column " + std::to_string(3 + p);
      const std::vector<std::string> counts = split(column, ':');
      if (counts.size() != 6)
        return stop(out, message,
                    at_line(n) + "expected 6 counts separated by ':'" + where +
                        ", found \"" + tp::quote_piece(column) + "\".\n");
      unsigned __int128 sum = 0;
      for (std::size_t k = 0; k < 6; ++k) {
        const std::string& c = counts[k];
        // Tested apart from the conversion because from_chars stops quietly at the first other
        // character and would take "12x" as 12. It is also reported first, so a huge number with a
        // stray letter is "not a whole number", not "larger than".
        const bool digits =
            !c.empty() && std::all_of(c.begin(), c.end(), [](char d) {
              return d >= '0' && d <= '9';
            });
        std::uint64_t v = 0;
        const auto [end, ec] =
            std::from_chars(c.data(), c.data() + c.size(), v);
        if (!digits)
          return stop(out, message,
                      at_line(n) + "count \"" + tp::quote_piece(c) + "\"" +
                          where + " is not a whole number.\n");
        // Two ways to be too large: past 64 bits from_chars fails, while 9223372036854775808 still
        // fits the unsigned type and is caught by the comparison.
        if (ec == std::errc::result_out_of_range ||
            v > static_cast<std::uint64_t>(count_max))
          return stop(out, message,
                      at_line(n) + "count \"" + tp::quote_piece(c) + "\"" +
                          where + " is larger than 9223372036854775807.\n");
        CHECK(end == c.data() + c.size());
        // All six counts must be valid, but only the first four (A, T, C, G) are summed and kept.
        // The sum is tested after each addition, so an overflow at the second count is reported
        // before a malformed third.
        if (k < 4) {
          sum += v;
          if (sum > static_cast<unsigned __int128>(count_max))
            return stop(out, message,
                        at_line(n) + "the A, T, C and G counts" + where +
                            " add up to more than 9223372036854775807.\n");
          reads[p][k] = static_cast<std::int64_t>(v);
        }
      }
    }
    if (here != populations)
      return stop(out, message,
                  at_line(n) + "found " + std::to_string(here) +
                      (here == 1 ? " population" : " populations") +
                      (names.empty() ? ", but line 1 has "
                                     : ", but the header names ") +
                      std::to_string(populations) + ".\n");
    if (!header_written) {
      append_header(out, columns, names);
      header_written = true;
    }

    // Lower-case bases count as their capitals. The cast is needed because toupper() is undefined
    // for negative char values other than EOF.
    const char ref =
        static_cast<char>(std::toupper(static_cast<unsigned char>(cols[2][0])));
    const std::string letters = "ATCG";
    // Candidates by total, most first; ties keep the order A, T, C, G.
    std::vector<std::pair<unsigned __int128, std::size_t>> candidates;
    // The reference base is no candidate; one outside A, T, C, G, such as N, leaves all four.
    // There are thus at least three, and candidates[0] exists.
    for (std::size_t b = 0; b < 4; ++b) {
      if (letters[b] == ref) continue;
      // Each count may be near 2^63, so three populations could already wrap a 64-bit total.
      unsigned __int128 total = 0;
      for (const std::uint32_t c : columns)
        total += static_cast<std::uint64_t>(reads[c][b]);
      candidates.emplace_back(total, b);
    }
    std::stable_sort(
        candidates.begin(), candidates.end(),
        [](const auto& x, const auto& y) { return x.first > y.first; });
    // No chosen population has a read of another base: the site gets no row, though the header has
    // been written by now.
    if (candidates[0].first == 0) continue;
    const std::size_t alt = candidates[0].second;
    // Piece by piece: GCC 12 misreads "literal" + std::string inside +=
    // as an overlapping copy (-Wrestrict).
    out += cols[0];
    out += ':';
    out += cols[1];
    out += ':';
    out += ref;
    out += '>';
    out += letters[alt];
    // Alternative reads, then all A, T, C and G reads: 4:1:0:2:0:0 with reference A picks G and
    // gives "2,7". The sum check above keeps the second figure within 64 bits.
    for (const std::uint32_t c : columns) {
      const auto& r = reads[c];
      out += '\t';
      out += std::to_string(r[alt]);
      out += ',';
      out += std::to_string(r[0] + r[1] + r[2] + r[3]);
    }
    out += '\n';
  }
  // Reached without a header only when there were no lines at all; the table is then the header
  // alone, to be matched by the reader's finish().
  if (!header_written) append_header(out, columns, names);
  return out;
}

struct MemorySource {
  std::string_view bytes;
  std::size_t position = 0;
  std::size_t chunk;
};

// Hands out at most `chunk` bytes a call and 0 at the end. `chunk` must be at least 1, or the
// input would seem to end at once. The copy is skipped for 0 bytes, when the source pointer may be
// null.
long read_memory(void* context, char* buffer, std::size_t size) {
  auto& s = *static_cast<MemorySource*>(context);
  const std::size_t take =
      std::min({size, s.chunk, s.bytes.size() - s.position});
  if (take != 0) std::memcpy(buffer, s.bytes.data() + s.position, take);
  s.position += take;
  return static_cast<long>(take);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Choices that the input does not spell out come from its hash, so replaying a saved input
  // repeats the same run.
  const std::uint64_t h = hash_bytes(bytes);
  const std::size_t nl = bytes.find('\n');
  const std::string_view command = bytes.substr(0, nl);
  const std::string_view sync =
      nl == std::string_view::npos ? std::string_view() : bytes.substr(nl + 1);

  std::vector<std::string_view> args;
  // An empty first line means no arguments, not one empty argument; two spaces in a row do give an
  // empty one.
  if (!command.empty()) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t space = command.find(' ', start);
      args.push_back(command.substr(start, space - start));
      if (space == std::string_view::npos) break;
      start = space + 1;
    }
  }
  const tp::import::OptionsResult parsed = tp::import::parse_options(args);
  check_options(args, parsed);
  // A second parse must agree with the first, which shows up any state kept between calls.
  const tp::import::OptionsResult twice = tp::import::parse_options(args);
  CHECK(twice.ok == parsed.ok && twice.message == parsed.message);

  // The populations: those the command line chose, or else a few picked
  // by the input's hash (none meaning all).
  std::vector<std::uint32_t> columns;
  if (parsed.ok && parsed.options.format == tp::import::Format::sync) {
    columns = parsed.options.columns;
  } else {
    // Up to three populations from 1 to 5, repeats dropped. The sync data may hold fewer, which
    // exercises the out-of-range message.
    const std::size_t n = h % 4;
    for (std::size_t i = 0; i < n; ++i) {
      const auto c = static_cast<std::uint32_t>(1 + (h >> (8 + 4 * i)) % 5);
      if (std::find(columns.begin(), columns.end(), c) == columns.end())
        columns.push_back(c);
    }
  }

  // Reads of 1 to 200 bytes, so that lines are cut across reads at varying places.
  MemorySource source{sync, 0, 1 + (h >> 32) % 200};
  tp::LineReader reader(read_memory, &source);
  tp::import::SyncReader converter(columns, name);
  std::vector<std::string> lines;
  std::string out;
  std::string_view line;
  std::string error;
  tp::LineReader::Status status;
  while ((status = reader.next(line)) == tp::LineReader::Status::line) {
    // Kept before the conversion, so that a bad line is the last one in `lines`: the reference
    // must stop at it too, and the carriage return test below looks at it.
    lines.emplace_back(line);
    const tp::import::Status converted = converter.convert(line, out);
    if (!converted.ok) {
      CHECK(is_message_line(converted.message));
      error = converted.message;
      break;
    }
  }
  // Without a bad line the loop may end only at the end of the input, since read_memory() never
  // reports a failure.
  CHECK(!error.empty() || status == tp::LineReader::Status::end);
  if (error.empty()) converter.finish(out);
  std::string expected_error;
  CHECK(out == reference_sync(columns, lines, expected_error));
  // A bad line that ends in a carriage return names the line ending.
  if (!expected_error.empty() && lines.back().ends_with('\r'))
    expected_error = expected_error.substr(0, expected_error.size() - 2) +
                     "; the line ends in a carriage return, as lines with "
                     "Windows (CRLF) line endings do: convert the file "
                     "first, e.g. with dos2unix or tr -d '\\r'.\n";
  CHECK(error == expected_error);

  const std::string& table = out;
  if (!table.empty()) {
    // The tabs of the header line give the number of populations in the table. Output cut short by
    // a bad line is checked as well, because the rows before it must form a proper table.
    const std::size_t tabs = static_cast<std::size_t>(std::count(
        table.begin(),
        table.begin() + static_cast<std::ptrdiff_t>(table.find('\n')), '\t'));
    check_table(table, tabs);
  }
  return 0;
}
