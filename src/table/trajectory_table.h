// The trajectory table: how input bytes become records, and how records
// and messages are written back.
//
// Contract:
// - Lines end at a line feed only; a carriage return stays in the line. The
//   last line needs no line feed, and a final line feed starts no new line.
//   Every other byte, NUL included, is data.
// - A record line is a name, then zero or more fields, each introduced by a
//   tab. A field is "alt,depth" (anything after a second comma is ignored);
//   a field without a comma gives depth = alt. Numbers are converted as
//   strtof does in the C locale and widened to double, unvalidated.
// - parse_record() either fills the record or reports the first piece that
//   holds no convertible number (none at its start, or a range error); the
//   record is then unusable and the run must stop there.
// - Formatting writes doubles as "%g" does (six significant digits) and
//   whole numbers in plain decimal; nothing is padded, quoted or escaped,
//   except input echoed inside an error message (see format_parse_error).
// - Nothing here touches the standard streams; LineReader reads from a
//   caller-supplied source. What the programs' main functions share
//   besides (exit statuses, the messages of failed reads and writes) is in
//   program.h.
// - The table library depends on nothing else of the project: both
//   trajectory_pvalue and trajectory_import link it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "table/sample.h"

namespace tp {

struct Record {
  std::string_view name;  // points into the line it was parsed from
  Trajectory trajectory;
};

struct ParseResult {
  bool ok = true;
  std::size_t field = 0;   // 1-based position after the name, when !ok
  std::string_view piece;  // the text that could not be converted
};

// Converts one piece (not NUL-terminated) with strtof semantics. Returns
// false when it cannot be converted.
bool convert_number(std::string_view piece, double& value);

// Reuses record.trajectory's storage, so a steady run allocates nothing.
ParseResult parse_record(std::string_view line, Record& record);

void append_number(std::string& out, double value);
void append_number(std::string& out, std::int64_t value);

// Writes v in plain decimal at p, which has room for 20 digits, and returns
// the end.
char* put_decimal(char* p, std::uint64_t v) noexcept;

// name "|" pvalue, then a tab and "alt,depth" per sample, then a line feed.
void append_record_line(std::string& out, std::string_view name, double pvalue,
                        const Trajectory& trajectory);

// The pieces of a record line: a tab and "alt,depth" per sample; "|" and
// the p-value.
void append_samples(std::string& out, const Trajectory& trajectory);
void append_pvalue(std::string& out, double pvalue);

// The text of a piece made safe for a terminal: bytes outside printable
// ASCII as \xHH, cut after 40 bytes with "...".
std::string quote_piece(std::string_view piece);

// trajectory_pvalue's message for the piece that stopped the run:
// "trajectory_pvalue: error: line L, field F: cannot convert "TEXT" to a
// number.", L counting the header as line 1.
std::string format_parse_error(std::uint64_t line_number,
                               const ParseResult& error);
// The progress line for `processed` records, a multiple of 1000: "10k
// trajectories processed, ..." for 10000.
std::string format_progress(std::int64_t processed, std::int64_t surprising);
std::string format_summary(std::int64_t processed, std::int64_t surprising);

// A LineReader source that reads the file descriptor `context` points to.
long read_fd(void* context, char* buffer, std::size_t size);

// Writes all of `bytes` to fd, again after EINTR. Returns false with errno
// set when they could not all be written.
bool write_all(int fd, std::string_view bytes);

// Splits a byte stream into lines. The source reads up to `size` bytes into
// `buffer` and returns the count, 0 at end of input, or -1 on error with
// errno set. Memory grows with the longest line only.
class LineReader {
 public:
  using Source = long (*)(void* context, char* buffer, std::size_t size);

  LineReader(Source source, void* context);

  enum class Status { line, end, error };

  // On Status::line, `line` stays valid until the next call. On
  // Status::error, error_number() holds the errno of the failed read.
  Status next(std::string_view& line);
  int error_number() const noexcept { return error_number_; }

 private:
  Source source_;
  void* context_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;  // first unconsumed byte
  std::size_t end_ = 0;    // one past the last byte read
  bool eof_ = false;
  int error_number_ = 0;
};

}  // namespace tp
