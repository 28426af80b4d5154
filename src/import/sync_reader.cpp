/*
 * Turns sync lines into trajectory table text, appended to a string the caller owns. convert()
 * wraps convert_line(), which numbers the line, splits it at tabs, parses its counts into counts_,
 * picks one alternative allele and appends at most one record. The number of populations is
 * settled once, through set_populations(), by either read_header() or the first data line, and
 * later lines are held to it. Because line_number_, names_ and header_written_ carry over between
 * calls, lines must come in file order, with finish() after the last. A data line adds nothing to
 * the output until it has been checked in full.
 */
#include "import/sync_reader.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "table/trajectory_table.h"

namespace tp::import {

namespace {

constexpr std::size_t fixed_columns = 3;  // chromosome, position, reference
constexpr std::size_t counts_per_population = 6;
constexpr std::size_t bases = 4;  // A, T, C, G: the counts that are reads
// Same order as the first four counts of a population column, so an index here is also an index
// into a population's slot. The order also settles ties between alleles.
constexpr std::array<char, bases> base_letters = {'A', 'T', 'C', 'G'};
// Two messages below spell this limit out in digits and must change along with it.
constexpr std::int64_t count_max = std::numeric_limits<std::int64_t>::max();

Status failure(const std::string& text) { return bad_input(text); }

// The next tab-separated column of `line` from `pos`; pos moves past it
// and its tab, or to npos after the last column.
std::string_view next_column(std::string_view line, std::size_t& pos) {
  const std::size_t tab = line.find('\t', pos);
  // When no tab is left, tab - pos is a huge length that substr cuts to the end of the line. A
  // line ending in a tab leaves pos at line.size(), not npos, so one more, empty column follows.
  const std::string_view column = line.substr(pos, tab - pos);
  pos = tab == std::string_view::npos ? tab : tab + 1;
  return column;
}

enum class CountError { none, not_whole, too_large };

// A whole decimal number: digits only, no sign, at most count_max.
CountError parse_count(std::string_view text, std::int64_t& value) {
  if (text.empty()) return CountError::not_whole;
  std::uint64_t v = 0;
  bool too_large = false;
  for (const char c : text) {
    if (c < '0' || c > '9') return CountError::not_whole;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests v * 10 + digit against the limit without computing it, so nothing can wrap. With v =
    // 922337203685477580, digit 7 gives a bound equal to v and is taken; digit 8 gives a bound one
    // lower and is refused.
    if (v > (static_cast<std::uint64_t>(count_max) - digit) / 10)
      too_large = true;  // keep scanning: a later letter is the worse fault
    else
      v = v * 10 + digit;
  }
  if (too_large) return CountError::too_large;
  // Written on success only; after an error the caller's value is unchanged.
  value = static_cast<std::int64_t>(v);
  return CountError::none;
}

// ASCII letters only, whatever the locale; other bytes pass through as they are.
char upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
}

}  // namespace

SyncReader::SyncReader(std::vector<std::uint32_t> columns, std::string name)
    : columns_(std::move(columns)), name_(std::move(name)) {}

std::string SyncReader::at_line() const {
  std::string out = name_ + ", line ";
  append_number(out, static_cast<std::int64_t>(line_number_));
  out += ": ";
  return out;
}

// names_[c - 1] relies on set_populations() having checked the chosen numbers against the names.
// With no input and no chosen columns, the header is the bare word "name".
void SyncReader::append_header(std::string& out) {
  out += "name";
  for (const std::uint32_t c : columns_) {
    out.push_back('\t');
    if (names_.empty())
      append_number(out, static_cast<std::int64_t>(c));
    else
      out += names_[c - 1];
  }
  out.push_back('\n');
  header_written_ = true;
}

void SyncReader::finish(std::string& out) {
  if (!header_written_) append_header(out);
}

// Call it after convert() has taken the last line, since line_number_ must already be that line's.
std::string SyncReader::no_line_feed() {
  ++tally_.lines_without_line_feed;
  std::string where = name_ + ", line ";
  append_number(where, static_cast<std::int64_t>(line_number_));
  // The header line, when no other came.
  const bool header = line_number_ == 1 && !names_.empty();
  return no_line_feed_warning(
      where, header ? "the names read on it" : "the counts read on it");
}

// Callers pass at least 1, as populations_ == 0 means "not known yet". read_header() fills names_
// before calling, which is how the message can tell a sync header from a first data line. Choosing
// population 5 of 4 fails here, before the table header is written.
Status SyncReader::set_populations(std::size_t populations) {
  populations_ = populations;
  if (columns_.empty()) {
    for (std::size_t p = 1; p <= populations_; ++p)
      columns_.push_back(static_cast<std::uint32_t>(p));
  }
  for (const std::uint32_t c : columns_) {
    if (c > populations_) {
      std::string message = name_ + ": --columns: population ";
      append_number(message, static_cast<std::int64_t>(c));
      message += " is out of range; ";
      message += names_.empty() ? "line 1 has " : "its header names ";
      append_number(message, static_cast<std::int64_t>(populations_));
      message += populations_ == 1 ? " population" : " populations";
      return failure(message);
    }
  }
  return {};
}

Status SyncReader::read_header(std::string_view line, std::string& out) {
  std::size_t pos = 0;
  std::size_t column = 0;
  while (pos != std::string_view::npos) {
    const std::string_view title = next_column(line, pos);
    if (++column <= fixed_columns) continue;
    // A trailing tab on the header line ends up here too, as an empty last title.
    if (title.empty()) {
      std::string message =
          at_line() + "the header line has no name in column ";
      append_number(message, static_cast<std::int64_t>(column));
      return failure(message);
    }
    names_.emplace_back(title);
  }
  if (names_.empty()) {
    std::string message =
        at_line() +
        "the header line names no population: expected three titles "
        "(chromosome, position, reference base), then one name per "
        "population, tab-separated; found ";
    append_number(message, static_cast<std::int64_t>(column));
    message += column == 1 ? " column" : " columns";
    return failure(message);
  }
  const Status status = set_populations(names_.size());
  if (status.ok) append_header(out);
  return status;
}

Status SyncReader::convert(std::string_view line, std::string& out) {
  Status status = convert_line(line, out);
  // A carriage return that ends the line is data here, a fault of its
  // last column; whatever the error, a Windows line ending is worth
  // naming.
  if (!status.ok && line.ends_with('\r')) {
    std::string& m = status.message;
    m.erase(m.size() - 2);  // ".\n"
    m += "; the line ends in a carriage return, as lines with Windows (CRLF) "
         "line endings do: convert the file first, e.g. with dos2unix or tr "
         "-d '\\r'.\n";
  }
  return status;
}

Status SyncReader::convert_line(std::string_view line, std::string& out) {
  // Counted before any check, so that messages give the 1-based number of the line at fault.
  ++line_number_;
  if (line.starts_with('#')) {
    if (line_number_ == 1) return read_header(line, out);
    return failure(at_line() +
                   "a header line (starting with #) may only be the first");
  }
  const bool first = populations_ == 0;

  std::size_t pos = 0;
  std::string_view fixed[fixed_columns];
  std::size_t found = 0;
  while (found < fixed_columns && pos != std::string_view::npos)
    fixed[found++] = next_column(line, pos);
  // Also true when exactly three columns were found: the third ended the line, so no count column
  // follows.
  if (pos == std::string_view::npos) {
    std::string message = at_line();
    message += "expected at least 4 tab-separated columns (chromosome, ";
    message += "position, reference base, counts), found ";
    append_number(message, static_cast<std::int64_t>(found));
    return failure(std::move(message));
  }
  const std::string_view reference = fixed[2];
  if (reference.size() != 1) {
    std::string message = at_line();
    message += "expected one reference base in column 3, found \"";
    message += quote_piece(reference);
    message += '"';
    return failure(std::move(message));
  }
  // Upper case lets a soft-masked "a" match base_letters, and is what the record's name shows. A
  // reference such as N matches none of them, leaving all four bases as candidates.
  const char ref = upper(reference[0]);

  // Without a header, the first line fixes the number of populations; the
  // chosen ones are checked against it before anything is written.
  if (first) {
    // pos is at the first count column, so the tabs from there on are one fewer than the
    // populations: one tab left means two.
    std::size_t populations = 1;
    for (std::size_t i = pos; i < line.size(); ++i)
      if (line[i] == '\t') ++populations;
    const Status status = set_populations(populations);
    if (!status.ok) return status;
  }

  // Each population's A, T, C, G counts go to its own slot (slot 0 is
  // unused); populations past the first line's number are only counted.
  counts_.resize((populations_ + 1) * bases);
  std::size_t population = 0;
  while (pos != std::string_view::npos) {
    const std::string_view column = next_column(line, pos);
    ++population;
    // Skipping keeps writes inside counts_, while population goes on counting for the message.
    if (population > populations_) continue;  // reported below
    const auto column_number =
        static_cast<std::int64_t>(fixed_columns + population);
    // Exactly five colons guarantee six pieces, so the loop below never searches past the last
    // one. Empty pieces get through here and are refused by parse_count().
    if (static_cast<std::size_t>(std::count(
            column.begin(), column.end(), ':')) != counts_per_population - 1) {
      std::string message = at_line();
      message += "expected 6 counts separated by ':' in column ";
      append_number(message, column_number);
      message += ", found \"";
      message += quote_piece(column);
      message += '"';
      return failure(std::move(message));
    }
    std::int64_t* slot = &counts_[population * bases];
    std::int64_t reads = 0;
    std::size_t start = 0;
    for (std::size_t piece = 0; piece < counts_per_population; ++piece) {
      const std::size_t colon = column.find(':', start);
      const std::string_view text = column.substr(start, colon - start);
      start = colon + 1;
      std::int64_t value = 0;
      const CountError error = parse_count(text, value);
      if (error != CountError::none) {
        std::string message = at_line();
        message += "count \"";
        message += quote_piece(text);
        message += "\" in column ";
        append_number(message, column_number);
        message += error == CountError::not_whole
                       ? " is not a whole number"
                       : " is larger than 9223372036854775807";
        return failure(std::move(message));
      }
      // The N and deletion counts must parse too, but are neither stored nor added to the depth.
      if (piece < bases) {
        // Compared before adding, since signed overflow is undefined. It also keeps the depth
        // summed for the record below within 64 bits.
        if (value > count_max - reads) {
          std::string message = at_line();
          message += "the A, T, C and G counts in column ";
          append_number(message, column_number);
          message += " add up to more than 9223372036854775807";
          return failure(std::move(message));
        }
        reads += value;
        slot[piece] = value;
      }
    }
  }
  // Too few columns would leave the previous line's counts in the remaining slots; returning here
  // keeps them out of a record.
  if (population != populations_) {
    std::string message = at_line();
    message += "found ";
    append_number(message, static_cast<std::int64_t>(population));
    message += population == 1 ? " population" : " populations";
    message += names_.empty() ? ", but line 1 has " : ", but the header names ";
    append_number(message, static_cast<std::int64_t>(populations_));
    return failure(std::move(message));
  }

  // Comes before the allele is chosen, so a first site without an allele still brings out the
  // table header.
  if (!header_written_) append_header(out);
  ++tally_.sites;

  // Totals over the chosen populations can pass 2^63: 128 bits hold the
  // sum of any number of them.
  std::array<unsigned __int128, bases> totals{};
  for (const std::uint32_t c : columns_)
    for (std::size_t b = 0; b < bases; ++b)
      totals[b] += static_cast<unsigned __int128>(counts_[c * bases + b]);
  // bases stands for "none yet": the first base that is not the reference is taken even at 0, and
  // a later one replaces it only with a strictly larger total. For reference A and totals T 3, C
  // 7, G 7, the result is C.
  std::size_t alt = bases;
  for (std::size_t b = 0; b < bases; ++b) {
    if (base_letters[b] == ref) continue;
    if (alt == bases || totals[b] > totals[alt]) alt = b;
  }
  // No chosen population has a read of another base. The site stays in tally_.sites, but gives no
  // record.
  if (totals[alt] == 0) {
    ++tally_.sites_without_allele;
    return {};
  }

  out.append(fixed[0]);
  out.push_back(':');
  out.append(fixed[1]);
  out.push_back(':');
  out.push_back(ref);
  out.push_back('>');
  out.push_back(base_letters[alt]);
  // One field per chosen population, in the order of the header's titles. With C as the allele,
  // counts 10:1:4:0:2:0 give "4,15": depth includes bases that are neither reference nor allele.
  for (const std::uint32_t c : columns_) {
    const std::int64_t* slot = &counts_[c * bases];
    append_field(out, slot[alt], slot[0] + slot[1] + slot[2] + slot[3]);
  }
  out.push_back('\n');
  ++tally_.records;
  // The allele was chosen for its reads in the chosen populations.
  tally_.nonzero_count = true;
  return {};
}

}  // namespace tp::import
