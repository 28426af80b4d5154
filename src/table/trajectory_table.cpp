#include "trajectory_table.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tp {

namespace {

constexpr std::size_t npos = std::string_view::npos;

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Up to seven decimal digits are below 2^24 and so exact in single
// precision: strtof would return the same value. Anything else (signs,
// spaces, fractions, exponents, hex, words) takes the general path.
// Reads up to seven digits of text from position i into v and returns the
// position after them, or npos when there are none or more than seven.
std::size_t scan_plain_digits(std::string_view text, std::size_t i,
                              std::uint32_t& v) noexcept {
  const std::size_t start = i;
  v = 0;
  while (i < text.size() && i - start < 8 && is_digit(text[i]))
    v = v * 10 + static_cast<std::uint32_t>(text[i++] - '0');
  return i == start || i - start > 7 ? npos : i;
}

bool convert_plain_integer(std::string_view piece, double& value) noexcept {
  std::uint32_t v = 0;
  const std::size_t i = scan_plain_digits(piece, 0, v);
  if (i == npos) return false;
  if (i < piece.size()) {
    const char c = piece[i];
    if (c == '.' || c == 'e' || c == 'E' || c == 'x' || c == 'X') return false;
  }
  value = static_cast<double>(v);
  return true;
}

void append_decimal(std::string& out, std::uint64_t v) {
  char digits[20];
  out.append(digits, static_cast<std::size_t>(put_decimal(digits, v) - digits));
}

// Longer than any number written: "%g" gives at most 13 characters.
constexpr std::size_t number_room = 32;

// Writes value as "%g" does into p, which has number_room bytes, and
// returns the end. Whole numbers below 10^6 are written by %g as plain
// integers; doing it here avoids the formatter for the common case. The
// sign of zero stays.
char* put_number(char* p, double value) noexcept {
  if (value > -1e6 && value < 1e6 && value == std::trunc(value)) {
    if (std::signbit(value)) *p++ = '-';
    return put_decimal(p, static_cast<std::uint32_t>(std::fabs(value)));
  }
  return p + std::snprintf(p, number_room, "%g", value);
}

// The common field: up to seven digits, a comma, up to seven digits, then
// a tab or the end of the line. Returns the position after the field, or
// npos when the field needs the general rules.
std::size_t parse_plain_field(std::string_view line, std::size_t pos,
                              Sample& sample) noexcept {
  std::uint32_t v = 0;
  std::size_t i = scan_plain_digits(line, pos, v);
  if (i == npos || i == line.size() || line[i] != ',') return npos;
  sample.alt = v;
  i = scan_plain_digits(line, i + 1, v);
  if (i == npos || (i < line.size() && line[i] != '\t')) return npos;
  sample.depth = v;
  return i;
}

}  // namespace

char* put_decimal(char* p, std::uint64_t v) noexcept {
  // Counts are mostly below 1000: those are written without a loop.
  if (v < 10) {
    *p = static_cast<char>('0' + v);
    return p + 1;
  }
  if (v < 100) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
    return p + 2;
  }
  if (v < 1000) {
    p[0] = static_cast<char>('0' + v / 100);
    p[1] = static_cast<char>('0' + v / 10 % 10);
    p[2] = static_cast<char>('0' + v % 10);
    return p + 3;
  }
  char digits[20];
  char* end = digits + sizeof digits;
  char* d = end;
  do {
    *--d = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  const auto n = static_cast<std::size_t>(end - d);
  std::memcpy(p, d, n);
  return p + n;
}

long read_fd(void* context, char* buffer, std::size_t size) {
  return static_cast<long>(::read(*static_cast<int*>(context), buffer, size));
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool convert_number(std::string_view piece, double& value) {
  if (convert_plain_integer(piece, value)) return true;
  // strtof needs a terminated string, and must not run past the piece into
  // the next field: a tab is white space it would skip.
  char small[64];
  std::string large;
  const char* text = small;
  if (piece.size() < sizeof small) {
    std::memcpy(small, piece.data(), piece.size());
    small[piece.size()] = '\0';
  } else {
    large.assign(piece);
    text = large.c_str();
  }
  char* end = nullptr;
  errno = 0;
  const float f = std::strtof(text, &end);
  if (end == text || errno == ERANGE) return false;
  value = static_cast<double>(f);
  return true;
}

ParseResult parse_record(std::string_view line, Record& record) {
  record.trajectory.clear();
  const std::size_t tab = line.find('\t');
  if (tab == std::string_view::npos) {
    record.name = line;
    return {};
  }
  record.name = line.substr(0, tab);
  std::size_t pos = tab + 1;
  std::size_t field_number = 0;
  while (pos < line.size()) {
    Sample plain;
    const std::size_t after = parse_plain_field(line, pos, plain);
    if (after != npos) {
      record.trajectory.push_back(plain);
      ++field_number;
      pos = after == line.size() ? after : after + 1;
      continue;
    }
    const std::size_t next = line.find('\t', pos);
    const std::size_t stop =
        next == std::string_view::npos ? line.size() : next;
    const std::string_view field = line.substr(pos, stop - pos);
    pos = next == std::string_view::npos ? line.size() : next + 1;
    ++field_number;

    const std::size_t comma = field.find(',');
    const std::string_view alt_piece = field.substr(0, comma);
    Sample sample;
    if (!convert_number(alt_piece, sample.alt))
      return {false, field_number, alt_piece};
    if (comma == std::string_view::npos) {
      sample.depth = sample.alt;
    } else {
      const std::string_view rest = field.substr(comma + 1);
      const std::string_view depth_piece = rest.substr(0, rest.find(','));
      if (!convert_number(depth_piece, sample.depth))
        return {false, field_number, depth_piece};
    }
    record.trajectory.push_back(sample);
  }
  return {};
}

void append_number(std::string& out, std::int64_t value) {
  if (value < 0) {
    out.push_back('-');
    append_decimal(out, 0 - static_cast<std::uint64_t>(value));
  } else {
    append_decimal(out, static_cast<std::uint64_t>(value));
  }
}

void append_number(std::string& out, double value) {
  char text[number_room];
  out.append(text, static_cast<std::size_t>(put_number(text, value) - text));
}

namespace {

// Numbers go to a buffer on the stack, appended whenever it could not hold
// one more sample: no zero-filled room, no allocation once the string has
// grown to the longest line. `p` is where the samples start in `buffer`.
void append_samples_from(std::string& out, char (&buffer)[4096], char* p,
                         const Trajectory& trajectory) {
  char* const full = buffer + sizeof buffer - (2 + 2 * number_room);
  for (const Sample& s : trajectory) {
    if (p > full) {
      out.append(buffer, static_cast<std::size_t>(p - buffer));
      p = buffer;
    }
    *p++ = '\t';
    p = put_number(p, s.alt);
    *p++ = ',';
    p = put_number(p, s.depth);
  }
  out.append(buffer, static_cast<std::size_t>(p - buffer));
}

}  // namespace

void append_record_line(std::string& out, std::string_view name, double pvalue,
                        const Trajectory& trajectory) {
  char buffer[4096];
  out.append(name);
  char* p = buffer;
  *p++ = '|';
  p = put_number(p, pvalue);
  append_samples_from(out, buffer, p, trajectory);
  out.push_back('\n');
}

void append_samples(std::string& out, const Trajectory& trajectory) {
  char buffer[4096];
  append_samples_from(out, buffer, buffer, trajectory);
}

void append_pvalue(std::string& out, double pvalue) {
  char buffer[2 + number_room];
  char* p = buffer;
  *p++ = '|';
  p = put_number(p, pvalue);
  out.append(buffer, static_cast<std::size_t>(p - buffer));
}

std::string quote_piece(std::string_view piece) {
  constexpr std::size_t shown = 40;
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < piece.size() && i < shown; ++i) {
    const auto c = static_cast<unsigned char>(piece[i]);
    if (c >= 0x20 && c <= 0x7e) {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  if (piece.size() > shown) out += "...";
  return out;
}

std::string format_parse_error(std::uint64_t line_number,
                               const ParseResult& error) {
  std::string out = "trajectory_pvalue: error: line ";
  append_decimal(out, line_number);
  out += ", field ";
  append_decimal(out, error.field);
  out += ": cannot convert \"";
  out += quote_piece(error.piece);
  out += "\" to a number.\n";
  return out;
}

namespace {

// The part the progress and summary lines share, after the count of
// trajectories processed.
void append_tally(std::string& out, std::int64_t processed,
                  std::int64_t surprising) {
  out += " trajectories processed, ";
  append_number(out, processed);
  out += " passed, ";
  append_number(out, surprising);
  out += " surprising!\n";
}

}  // namespace

std::string format_progress(std::int64_t processed, std::int64_t surprising) {
  std::string out;
  append_number(out, processed / 1000);
  out += "k";
  append_tally(out, processed, surprising);
  return out;
}

std::string format_summary(std::int64_t processed, std::int64_t surprising) {
  std::string out = "Finished: ";
  append_number(out, processed);
  append_tally(out, processed, surprising);
  return out;
}

LineReader::LineReader(Source source, void* context)
    : source_(source), context_(context), buffer_(1 << 16) {}

LineReader::Status LineReader::next(std::string_view& line) {
  std::size_t scanned = begin_;  // bytes before this hold no line feed
  for (;;) {
    const char* base = buffer_.data();
    if (const void* nl = std::memchr(base + scanned, '\n', end_ - scanned)) {
      const std::size_t at =
          static_cast<std::size_t>(static_cast<const char*>(nl) - base);
      line = std::string_view(base + begin_, at - begin_);
      begin_ = at + 1;
      return Status::line;
    }
    if (eof_) {
      if (begin_ == end_) return Status::end;
      line = std::string_view(base + begin_, end_ - begin_);
      begin_ = end_;
      return Status::line;
    }
    // Keep the partial line at the front and make room behind it; the
    // buffer only grows when one line does not fit.
    const std::size_t pending = end_ - begin_;
    if (begin_ > 0) {
      std::memmove(buffer_.data(), base + begin_, pending);
      begin_ = 0;
      end_ = pending;
    }
    scanned = end_;
    if (end_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
    long got;
    do {
      got = source_(context_, buffer_.data() + end_, buffer_.size() - end_);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      error_number_ = errno;
      return Status::error;
    }
    if (got == 0) eof_ = true;
    end_ += static_cast<std::size_t>(got);
  }
}

}  // namespace tp
