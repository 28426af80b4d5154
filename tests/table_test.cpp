/*
 * Checks the table module end to end on in-memory text: pieces converted to numbers, lines parsed
 * into a Record, numbers and records written back, message texts, and the splitting of a byte
 * stream into lines. Conversion is held against strtof and number output against snprintf, so the
 * C library serves as the reference, while the remaining tests run tables of literal inputs and
 * results. Parsed names and error pieces are views into the line, so the line has to outlive them,
 * and one Record is carried across lines to show that no state leaks. The LineReader tests pull
 * input through a scripted read function that picks chunk sizes, interruptions and the final
 * error.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "table/trajectory_table.h"

namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

using tp::LineReader;
using tp::ParseResult;
using tp::Record;
using tp::Sample;

// Comparing bit patterns is stricter than ==, which takes -0.0 for 0.0 and finds a NaN unequal
// even to itself.
std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// What the C library makes of the piece once it is a terminated string: the
// reference the table conversion must reproduce bit for bit.
bool reference_convert(std::string_view piece, double& value) {
  // The copy supplies the terminator that strtof needs and a view lacks. A NUL inside the piece
  // still ends the text for strtof, so a piece of NUL followed by 5 has no number.
  const std::string text(piece);
  char* end = nullptr;
  // strtof sets errno on a range error but does not clear it on success, so a value left by an
  // earlier piece would otherwise reject this one.
  errno = 0;
  const float f = std::strtof(text.c_str(), &end);
  // An end pointer still at the start means that no number was found. ERANGE covers both
  // directions: 1e39 is too large for a float and 1e-40 too small for a normal one.
  if (end == text.c_str() || errno == ERANGE) return false;
  // Widening a float to double is exact, so the rounding to single precision stays visible:
  // 16777217 arrives here as 16777216.
  value = static_cast<double>(f);
  return true;
}

std::string printable(std::string_view s) { return tp::quote_piece(s); }

// ---------------------------------------------------------------------------
// convert_number

struct Converted {
  std::string_view piece;
  // Holds the value after rounding to single precision and widening, which is why 0.1 is listed as
  // 0.1f cast to double.
  double expected;
};

TEST(ConvertNumber, AcceptsWhatStrtofAccepts) {
  const Converted cases[] = {
      {"7", 7},
      {"0", 0},
      {"100", 100},
      {" 4 ", 4},
      {"  \v\f\r50", 50},
      {"+3", 3},
      {"-2.5", -2.5},
      {".5", 0.5},
      {"5.", 5},
      {"3.000", 3},
      {"100.0", 100},
      {"1e3", 1000},
      {"1E+3", 1000},
      {"25e-1", 2.5},
      {"0x1p3", 8},
      {"0X10", 16},
      {"-0x1.8p1", -3},
      {"1234567", 1234567},
      {"9999999", 9999999},
      {"00000001", 1},
      {"0000000000000000000000000000000000000000000000000000000000000000042",
       42},
      {"16777216", 16777216},
      {"16777217", 16777216},  // not representable in single precision
      {"16777219", 16777220},
      {"0.1", static_cast<double>(0.1f)},
      {"3.4028235e38", static_cast<double>(FLT_MAX)},
      {"inf", HUGE_VAL},
      {"INF", HUGE_VAL},
      {"Infinity", HUGE_VAL},
      {"-infinity", -HUGE_VAL},
      // Trailing junk is ignored; a dangling exponent or hex prefix is junk.
      {"5abc", 5},
      {"12p3", 12},
      {"5e", 5},
      {"1e+", 1},
      {"7x", 7},
      {"0x", 0},
      {"0xg", 0},
      {"1.5e3x", 1500},
      {"4 2", 4},
      {"8\r", 8},
      {"1,2", 1},
  };
  for (const Converted& c : cases) {
    // The start value is not an expected result in the table, so a conversion that returns true
    // without storing anything is caught.
    double value = -12345;
    ASSERT_TRUE(tp::convert_number(c.piece, value)) << printable(c.piece);
    EXPECT_EQ(bits(value), bits(c.expected))
        << printable(c.piece) << " gave " << value;
  }
}

TEST(ConvertNumber, KeepsSignOfZeroAndNotANumber) {
  // -0.0 compares equal to 0.0, so the sign bit is checked apart from the value. The runs of seven
  // zeros are there because a plain digit string could lose its minus sign if it were built as an
  // integer.
  const struct {
    std::string_view piece;
    bool negative;
  } zeros[] = {{"0", false},      {"-0", true},     {"-0.0", true},
               {"+0", false},     {"-0x0p0", true}, {"0000000", false},
               {"-0000000", true}};
  for (const auto& z : zeros) {
    double value = 1;
    ASSERT_TRUE(tp::convert_number(z.piece, value)) << z.piece;
    EXPECT_EQ(value, 0.0) << z.piece;
    EXPECT_EQ(std::signbit(value), z.negative) << z.piece;
  }

  const struct {
    std::string_view piece;
    bool negative;
  } nans[] = {{"nan", false},      {"NaN", false},  {"-nan", true},
              {"nan(123)", false}, {"+NAN", false}, {"nanx", false}};
  for (const auto& n : nans) {
    double value = 1;
    ASSERT_TRUE(tp::convert_number(n.piece, value)) << n.piece;
    EXPECT_TRUE(std::isnan(value)) << n.piece;
    EXPECT_EQ(std::signbit(value), n.negative) << n.piece;
    // Comparing with the C library's own bits also covers the NaN payload, which a form such as
    // nan(123) may set and isnan cannot tell apart.
    double reference = 0;
    ASSERT_TRUE(reference_convert(n.piece, reference));
    EXPECT_EQ(bits(value), bits(reference)) << n.piece;
  }
}

TEST(ConvertNumber, RejectsPiecesWithoutALeadingNumber) {
  // The NUL and the 5 are separate literals because a hex escape swallows the hex digits after it.
  // The sv suffix keeps the length, so that view holds two bytes instead of ending at the NUL.
  const std::string_view pieces[] = {"",
                                     " ",
                                     "\r",
                                     "abc",
                                     "-",
                                     "+",
                                     ".",
                                     "e5",
                                     "x",
                                     "-.",
                                     "+-1",
                                     "--1",
                                     ".e1",
                                     "in",
                                     "na",
                                     "-x1",
                                     " ,5",
                                     "\v",
                                     "\xff",
                                     "\x00"
                                     "5"sv,
                                     "#1",
                                     "$5",
                                     "(1)"};
  for (std::string_view piece : pieces) {
    double value = 0;
    EXPECT_FALSE(tp::convert_number(piece, value)) << printable(piece);
  }
}

TEST(ConvertNumber, RejectsRangeErrors) {
  // The limits are those of float, not double: the largest is about 3.4028235e38, so 3.5e38 fails.
  // 1e-40 could be held as a subnormal float but still counts as a range error. Junk after the
  // number does not hide the error, as 1e-40junk shows.
  const std::string_view pieces[] = {"1e39",    "-1e39",    "3.5e38", "1e-50",
                                     "1e-40",   "-1e-40",   "1e-45",  "1e999",
                                     "0x1p128", "1e-40junk"};
  for (std::string_view piece : pieces) {
    double value = 0;
    EXPECT_FALSE(tp::convert_number(piece, value)) << piece;
  }
}

// The conversion has a shortcut for plain digit strings; over many short
// pieces, including the shapes around its edges, it must be
// indistinguishable from strtof.
TEST(ConvertNumber, AgreesWithStrtofBitForBit) {
  std::vector<std::string> pieces;
  const char* const suffixes[] = {"",   ".",  ".5", "e", "e2", "E-1", "x",
                                  "X1", "p1", " ",  "a", ",",  "\r",  "0"};
  for (std::uint32_t v = 0; v < 20000; ++v) pieces.push_back(std::to_string(v));
  // This range crosses from seven digits to eight, at 10000000.
  for (std::uint32_t v = 9999900; v < 10000100; ++v)
    pieces.push_back(std::to_string(v));
  // 16777216 is 2^24, beyond which a float can no longer hold each whole number. 16777217 lies
  // halfway between two floats and goes to the even one, 16777216, while 16777219 goes up to
  // 16777220.
  for (std::uint32_t v = 16777200; v < 16777240; ++v)
    pieces.push_back(std::to_string(v));
  // Each base is joined to each suffix. The suffix 0 lengthens a digit string by one, so 1234567
  // also appears as the eight digits 12345670, and the last two bases do not fit in 32 bits.
  for (const char* base : {"0", "1", "99", "1234567", "12345678", "0000000",
                           "00000000", "0000001", "4294967296", "99999999999"})
    for (const char* suffix : suffixes)
      pieces.push_back(base + std::string(suffix));

  std::mt19937 random(7);
  // The extra 000111 makes 0 and 1 four times as likely as the other digits, which favours leading
  // zeros and numbers over pure junk.
  const std::string alphabet = "0123456789000111.eE+-xXpP nNaAiIfF\r\v";
  std::uniform_int_distribution<std::size_t> length(0, 12);
  // Both ends of the distribution are inclusive, hence the minus one; without it the pick could
  // index one past the last character.
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  for (int i = 0; i < 50000; ++i) {
    std::string s(length(random), ' ');
    for (char& c : s) c = alphabet[pick(random)];
    pieces.push_back(s);
  }

  for (const std::string& piece : pieces) {
    double want = -7, got = -7;
    const bool want_ok = reference_convert(piece, want);
    const bool got_ok = tp::convert_number(piece, got);
    ASSERT_EQ(got_ok, want_ok) << printable(piece);
    // The value is compared only for accepted pieces, so what a rejected piece leaves in the
    // output is not pinned down here.
    if (want_ok) {
      ASSERT_EQ(bits(got), bits(want)) << printable(piece);
    }
  }
}

// Pieces are views into a line: the bytes after the piece belong to the
// next piece or field and must not be read as part of the number.
TEST(ConvertNumber, StopsAtTheEndOfTheView) {
  // Each text goes on past the view with bytes that would change the number. In 7e2 cut to one
  // byte the answer is 7, and reading on would give 700. The padded cases have lengths of 63, 64
  // and 71 bytes, so a bound kept only for short pieces would show up.
  const struct {
    std::string text;
    std::size_t size;
    double expected;
  } cases[] = {
      {"1234567", 3, 123},
      {"12\t345", 2, 12},
      {"1.5e3", 3, 1.5},
      {"0x10", 1, 0},
      {"7e2", 1, 7},
      {"-12345", 3, -12},
      {std::string(70, ' ') + "7e2", 71, 7},
      {std::string(70, '0') + "12", 71, 1},
      {std::string(63, ' ') + "5e1", 64, 5},
      {std::string(62, ' ') + "5e1", 63, 5},
  };
  for (const auto& c : cases) {
    double value = 0;
    const std::string_view piece(c.text.data(), c.size);
    ASSERT_TRUE(tp::convert_number(piece, value)) << printable(piece);
    EXPECT_EQ(value, c.expected) << printable(piece);
  }

  // The tab that follows is white space to strtof; an empty view must not
  // reach past it to the next field's number.
  const std::string line = "x\t\t5";
  double value = 0;
  // The empty view sits on the second tab. strtof started there would skip the tab as white space
  // and return the 5 of the next field.
  EXPECT_FALSE(tp::convert_number(std::string_view(line).substr(2, 0), value));
  EXPECT_FALSE(tp::convert_number(std::string_view(line.data() + 1, 1), value));
  // Eighty spaces without a number must be rejected although a 9 stands right behind the view.
  const std::string spaces = std::string(80, ' ') + "9";
  EXPECT_FALSE(tp::convert_number(std::string_view(spaces.data(), 80), value));
}

// ---------------------------------------------------------------------------
// parse_record

struct ParsedLine {
  std::string line;
  std::string name;
  std::vector<Sample> samples;
};

// The ASSERT macros need a function returning void and leave only this helper, so a caller's loop
// goes on to its next line. The size is asserted before the samples are indexed. The caller passes
// the Record in, so one object can serve many lines.
void expect_parsed(const ParsedLine& c, Record& record) {
  const ParseResult result = tp::parse_record(c.line, record);
  ASSERT_TRUE(result.ok) << printable(c.line) << ": field " << result.field
                         << " piece " << printable(result.piece);
  EXPECT_EQ(record.name, c.name) << printable(c.line);
  ASSERT_EQ(record.trajectory.size(), c.samples.size()) << printable(c.line);
  for (std::size_t i = 0; i < c.samples.size(); ++i) {
    EXPECT_EQ(bits(record.trajectory[i].alt), bits(c.samples[i].alt))
        << printable(c.line) << " sample " << i;
    EXPECT_EQ(bits(record.trajectory[i].depth), bits(c.samples[i].depth))
        << printable(c.line) << " sample " << i;
  }
}

TEST(ParseRecord, NamesAndFields) {
  // A field with one piece gives the same number to both members: 7 becomes {7, 7}. After a second
  // comma the rest of the field is ignored up to the tab, junk included. A single tab at the end
  // of the line adds no field, so x, tab, 1,2, tab has one sample.
  const ParsedLine cases[] = {
      {"trajA\t3,100\t0,0\t5,120", "trajA", {{3, 100}, {0, 0}, {5, 120}}},
      {"x\t7", "x", {{7, 7}}},
      {"x\t7\t8,9", "x", {{7, 7}, {8, 9}}},
      {"x\t1,2,3", "x", {{1, 2}}},
      {"x\t1,2,junk,,more\t4,5", "x", {{1, 2}, {4, 5}}},
      {"x\t1,2,", "x", {{1, 2}}},
      {"x\t 4 , 50", "x", {{4, 50}}},
      {"x\t3.000,100.0", "x", {{3, 100}}},
      {"x\t1x,2y", "x", {{1, 2}}},
      {"x\t0x1p3,1e2", "x", {{8, 100}}},
      {"x\t-1,-0.5", "x", {{-1, -0.5}}},
      {"x\t16777217", "x", {{16777216, 16777216}}},
      {"x\t16777217,16777219", "x", {{16777216, 16777220}}},
      {"x\tinf,-inf", "x", {{HUGE_VAL, -HUGE_VAL}}},
      {"x\t-0,0", "x", {{-0.0, 0.0}}},
      {"a b  c\t1,2", "a b  c", {{1, 2}}},
      {"a,b\t1,2", "a,b", {{1, 2}}},
      {"only a name", "only a name", {}},
      {"", "", {}},
      {"\t3,4", "", {{3, 4}}},
      {"\t", "", {}},
      {"x\t", "x", {}},
      {"x\t1,2\t", "x", {{1, 2}}},
      // Line ends in CRLF: the CR is trailing junk of the last number, but
      // part of a name that has no tab after it.
      {"x\t5,120\r", "x", {{5, 120}}},
      {"x\t7\r", "x", {{7, 7}}},
      {"name\r", "name\r", {}},
      {"\r", "\r", {}},
      {"a\0b\t1,2"s, "a\0b"s, {{1, 2}}},
      {"\xc3\x28\xff\t1", "\xc3\x28\xff", {{1, 1}}},
      {"x\t1,2\0junk\t3"s, "x", {{1, 2}, {3, 3}}},
  };
  Record record;
  for (const ParsedLine& c : cases) expect_parsed(c, record);
}

struct BadLine {
  std::string line;
  // Counted from 1 with the name left out, so the field after the first tab is field 1.
  std::size_t field;
  // The piece as it stands in the line, spaces included: " 1e-40 " is expected with both of its
  // blanks.
  std::string piece;
};

TEST(ParseRecord, ReportsTheFirstPieceThatIsNotANumber) {
  // A comma demands a second number, so "7," fails with an empty piece although "7" alone parses.
  // Of two tabs at the end, the first opens an empty field, which fails, and only the last one is
  // dropped: 1,2 and two tabs report field 2. A lone CR is white space without a number, so a line
  // ending in CRLF fails when nothing stands before the CR.
  const BadLine cases[] = {
      {"x\t7,", 1, ""},
      {"x\t,5", 1, ""},
      {"x\t,", 1, ""},
      {"x\t\t1,2", 1, ""},
      {"x\t\t", 1, ""},
      {"x\t1,2\t\t", 2, ""},
      {"x\t1,2\t\t3,4", 2, ""},
      {"x\t1,2\tabc,3", 2, "abc"},
      {"x\t1,abc", 1, "abc"},
      {"x\ta,b", 1, "a"},
      {"x\tjunk", 1, "junk"},
      {"x\t1,2,3\tz", 2, "z"},
      {"x\t1,2\t3,1e39", 2, "1e39"},
      {"x\t1e-50", 1, "1e-50"},
      {"x\t1,2\t3,4\t 1e-40 ,5", 3, " 1e-40 "},
      {"x\t5,\r", 1, "\r"},
      {"x\t\r", 1, "\r"},
      {"x\t1\t2\t3\t4\t5\t6\t7\t8\t9\t10\tz11", 11, "z11"},
      {"x\t\x01\x02,3"s, 1, "\x01\x02"},
      {"x\t\0"s
       "5",
       1,
       "\0"s
       "5"},
  };
  Record record;
  for (const BadLine& c : cases) {
    const ParseResult result = tp::parse_record(c.line, record);
    EXPECT_FALSE(result.ok) << printable(c.line);
    EXPECT_EQ(result.field, c.field) << printable(c.line);
    EXPECT_EQ(result.piece, c.piece) << printable(c.line);
  }
}

TEST(ParseRecord, ErrorPieceIsAViewIntoTheLine) {
  const std::string line = "name\t1,2\t3,bad,5";
  Record record;
  const ParseResult result = tp::parse_record(line, record);
  ASSERT_FALSE(result.ok);
  // The name takes bytes 0 to 3 and its tab byte 4; 1,2 and its tab fill 5 to 8, and "3," fills 9
  // and 10, so "bad" starts at byte 11.
  EXPECT_EQ(result.piece.data(), line.data() + 11);
  EXPECT_EQ(result.piece.size(), 3u);
}

TEST(ParseRecord, NameIsAViewIntoTheLine) {
  const std::string line = "trajA\t3,100";
  Record record;
  ASSERT_TRUE(tp::parse_record(line, record).ok);
  // Equal addresses prove that the name is not copied. A caller that overwrites the line's buffer
  // changes the name in the Record as well.
  EXPECT_EQ(record.name.data(), line.data());
  EXPECT_EQ(record.name.size(), 5u);
}

// One Record serves a whole run: nothing of an earlier line may leak into
// the next one, whether the earlier line parsed or failed.
TEST(ParseRecord, ReusedRecordStartsAfresh) {
  Record record;
  expect_parsed(
      {"long\t1,2\t3,4\t5,6\t7,8", "long", {{1, 2}, {3, 4}, {5, 6}, {7, 8}}},
      record);
  expect_parsed({"short\t9", "short", {{9, 9}}}, record);
  expect_parsed({"none", "none", {}}, record);
  // Two good samples come before the q, so the failure happens partway through the line. Samples
  // left over from it would make the next line come out with more than its one sample.
  EXPECT_FALSE(tp::parse_record("bad\t1,2\t3,4\tq", record).ok);
  expect_parsed({"after\t5,6", "after", {{5, 6}}}, record);
}

TEST(ParseRecord, ReusesTrajectoryStorage) {
  Record record;
  ASSERT_TRUE(tp::parse_record("a\t1\t2\t3\t4\t5\t6\t7\t8", record).ok);
  // The address of the first sample shows whether the vector reallocated. Going from eight samples
  // to two and back to eight on the same address means that starting a new line keeps the
  // capacity, so lines no longer than an earlier one need no new allocation.
  const Sample* storage = record.trajectory.data();
  ASSERT_TRUE(tp::parse_record("b\t1,2\t3,4", record).ok);
  EXPECT_EQ(record.trajectory.data(), storage);
  ASSERT_TRUE(tp::parse_record("c\t1\t2\t3\t4\t5\t6\t7\t8", record).ok);
  EXPECT_EQ(record.trajectory.data(), storage);
}

// ---------------------------------------------------------------------------
// append_number, append_record_line

std::string formatted(double v) {
  std::string out;
  tp::append_number(out, v);
  return out;
}

std::string printf_g(double v) {
  // Sixty-four bytes are ample: %g keeps six significant digits, so even -DBL_MAX takes 13
  // characters, -1.79769e+308.
  char text[64];
  const int n = std::snprintf(text, sizeof text, "%g", v);
  return std::string(text, static_cast<std::size_t>(n));
}

TEST(AppendNumber, WritesDoublesAsPercentG) {
  // %g turns to an exponent once the rounded value reaches 1e6 or falls below 1e-4, and drops
  // trailing zeros. 999999.5 is a tie at six digits and rounds to even, which is a million, hence
  // 1e+06. 0.0001 stays fixed, while 1/10001 becomes 9.999e-05.
  const struct {
    double value;
    std::string_view text;
  } cases[] = {
      {1, "1"},
      {0, "0"},
      {-0.0, "-0"},
      {0.5, "0.5"},
      {102.0 / 103.0, "0.990291"},
      {1.0 / 10001.0, "9.999e-05"},
      {1.2e6, "1.2e+06"},
      {1e6, "1e+06"},
      {999999, "999999"},
      {-999999, "-999999"},
      {999999.5, "1e+06"},
      {123456.7, "123457"},
      {100000, "100000"},
      {0.0001, "0.0001"},
      {static_cast<double>(16777217.0f), "1.67772e+07"},
      {3, "3"},
      {-7, "-7"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
      {-std::numeric_limits<double>::quiet_NaN(), "-nan"},
      {HUGE_VAL, "inf"},
      {-HUGE_VAL, "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatted(c.value), c.text) << c.value;
}

TEST(AppendNumber, AgreesWithSnprintf) {
  std::vector<double> values = {
      0.0,
      -0.0,
      1.0,
      -1.0,
      0.5,
      999999.0,
      -999999.0,
      999999.5,
      -999999.5,
      1e6,
      -1e6,
      1e6 + 1,
      0.0001,
      0.00001,
      123456.7,
      5e-324,
      -5e-324,
      DBL_MIN,
      DBL_MAX,
      -DBL_MAX,
      0.1,
      1e-5,
      1e15,
      9007199254740992.0,
      std::nextafter(1e6, 0.0),
      std::nextafter(-1e6, 0.0),
      std::nextafter(1.0, 0.0),
      std::nextafter(1.0, 2.0),
      std::nextafter(999999.0, 0.0),
      std::nextafter(0.0, 1.0),
      static_cast<double>(FLT_MAX),
      static_cast<double>(0.1f),
      std::numeric_limits<double>::quiet_NaN(),
      -std::numeric_limits<double>::quiet_NaN(),
      std::numeric_limits<double>::infinity(),
      -std::numeric_limits<double>::infinity(),
      4294967296.0,
      1e300,
      102.0 / 103.0,
      1.0 / 10001.0,
      0.05,
      1.0 / 3.0,
  };
  // Whole numbers are run through both signs and ten past a million on either side, where the
  // output changes from plain digits to an exponent.
  for (int v = -1000010; v <= 1000010; ++v) values.push_back(v);
  for (int v = -2000; v <= 2000; ++v) values.push_back(v + 0.5);
  // Fractions around a million test rounding before the choice of form: 999999.25 prints as
  // 999999, but -999999.75 rounds first and prints as -1e+06.
  for (int v = 999900; v <= 1000100; ++v) {
    values.push_back(v + 0.25);
    values.push_back(-v - 0.75);
  }
  for (double v : values) ASSERT_EQ(formatted(v), printf_g(v)) << v;
}

TEST(AppendNumber, WritesIntegersInFull) {
  // The argument's type selects the format: an int64 of 1000000 is written digit by digit, whereas
  // the double 1e6 comes out as 1e+06. The minimum is listed because its magnitude does not fit in
  // int64, so negating it first would overflow.
  const struct {
    std::int64_t value;
    std::string_view text;
  } cases[] = {
      {0, "0"},
      {7, "7"},
      {-1, "-1"},
      {10000, "10000"},
      {1000000, "1000000"},
      {1234567890123, "1234567890123"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
  };
  for (const auto& c : cases) {
    std::string out;
    tp::append_number(out, c.value);
    EXPECT_EQ(out, c.text);
  }
}

TEST(AppendNumber, AppendsToWhatIsThere) {
  std::string out = "a";
  tp::append_number(out, 2.0);
  tp::append_number(out, 0.25);
  tp::append_number(out, std::int64_t{-3});
  tp::append_number(out, 1.5e7);
  // No separator is added between calls; the text is a, 2, 0.25, -3 and 1.5e+07 run together.
  EXPECT_EQ(out, "a20.25-31.5e+07");
}

TEST(AppendRecordLine, WritesNamePvalueAndSamples) {
  // The name goes out byte for byte, without escaping, so a name holding a bar, such as a|b,c,
  // leaves a second bar in the line. An empty sample list leaves no tab before the line feed.
  const struct {
    std::string name;
    double pvalue;
    std::vector<Sample> samples;
    std::string expected;
  } cases[] = {
      {"trajA",
       0.5,
       {{3, 100}, {0, 0}, {5, 120}},
       "trajA|0.5\t3,100\t0,0\t5,120\n"},
      {"", 1, {}, "|1\n"},
      {"x", 0, {{7, 7}}, "x|0\t7,7\n"},
      {"x", 1.0 / 10001.0, {{-0.0, 1.2e6}}, "x|9.999e-05\t-0,1.2e+06\n"},
      {"x",
       102.0 / 103.0,
       {{static_cast<double>(16777217.0f), 0.5}},
       "x|0.990291\t1.67772e+07,0.5\n"},
      {"n",
       0,
       {{std::numeric_limits<double>::quiet_NaN(), HUGE_VAL},
        {-std::numeric_limits<double>::quiet_NaN(), -HUGE_VAL}},
       "n|0\tnan,inf\t-nan,-inf\n"},
      {"a\0b\r\xff"s, 0, {{1, 2}}, "a\0b\r\xff|0\t1,2\n"s},
      {"a|b,c", 0, {}, "a|b,c|0\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    tp::append_record_line(out, c.name, c.pvalue, c.samples);
    EXPECT_EQ(out, c.expected) << printable(c.expected);
  }
}

TEST(AppendRecordLine, AppendsToWhatIsThere) {
  std::string out = "header\n";
  tp::append_record_line(out, "a", 0, {{1, 2}});
  tp::append_record_line(out, "b", 1, {});
  EXPECT_EQ(out, "header\na|0\t1,2\nb|1\n");
}

// A parsed line written back reproduces its numbers in canonical form.
TEST(AppendRecordLine, RoundTripsParsedRecords) {
  // Only the numbers survive, not their spelling or any ignored pieces: " 4 , 50,9" returns as
  // 4,50. 16777217 is rounded to 16777216 on reading and then to six digits on writing, giving
  // 1.67772e+07. A CR after a number vanishes, but a CR in a name without a tab is kept.
  const struct {
    std::string line;
    std::string expected;
  } cases[] = {
      {"trajA\t3,100\t0,0\t5,120", "trajA|0\t3,100\t0,0\t5,120\n"},
      {"x\t3.000,100.0", "x|0\t3,100\n"},
      {"x\t7", "x|0\t7,7\n"},
      {"x\t 4 , 50,9", "x|0\t4,50\n"},
      {"x\t16777217", "x|0\t1.67772e+07,1.67772e+07\n"},
      {"x\t5,120\r", "x|0\t5,120\n"},
      {"x\r", "x\r|0\n"},
      {"x\t-0,nan\t-nan,0x1p3", "x|0\t-0,nan\t-nan,8\n"},
      {"x\t0.1,1e-5", "x|0\t0.1,1e-05\n"},
      {"", "|0\n"},
  };
  Record record;
  for (const auto& c : cases) {
    ASSERT_TRUE(tp::parse_record(c.line, record).ok) << printable(c.line);
    std::string out;
    tp::append_record_line(out, record.name, 0.0, record.trajectory);
    EXPECT_EQ(out, c.expected) << printable(c.line);
  }
}

// ---------------------------------------------------------------------------
// Messages

TEST(QuotePiece, EscapesAndCuts) {
  const std::string forty(40, 'a');
  const std::string forty_controls(40, '\x01');
  // The limit of 40 counts input bytes, not output characters: forty control bytes give 160
  // characters and no dots, while 41 letters are cut. With 39 letters, \xFE is the fortieth byte
  // and is shown, and \xFF is replaced by the dots. Quotes and backslashes are left alone, so the
  // quoted text cannot be turned back into bytes without ambiguity.
  const struct {
    std::string piece;
    std::string expected;
  } cases[] = {
      {"", ""},
      {"abc", "abc"},
      {" ~", " ~"},
      {"\"\\", "\"\\"},
      {"\x1f", "\\x1F"},
      {"\x7f", "\\x7F"},
      {"\x80\xff", "\\x80\\xFF"},
      {"\xc3\xa9", "\\xC3\\xA9"},
      {"\t\r\n", "\\x09\\x0D\\x0A"},
      {"a\0b"s, "a\\x00b"},
      {"\x0a\x0b\x0c\x0d\x0e", "\\x0A\\x0B\\x0C\\x0D\\x0E"},
      {forty, forty},
      {forty + "b", forty + "..."},
      {forty + "\x01\x02\x03", forty + "..."},
      {forty_controls,
       [] {
         std::string s;
         for (int i = 0; i < 40; ++i) s += "\\x01";
         return s;
       }()},
      {std::string(39, 'z') + "\xfe\xff", std::string(39, 'z') + "\\xFE..."},
      {std::string(100, 'q'), std::string(40, 'q') + "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(tp::quote_piece(c.piece), c.expected);
}

TEST(FormatParseError, NamesLineFieldAndPiece) {
  // Forty-six bytes, so the message must cut the piece: the control byte and 39 nines make up the
  // forty shown.
  const std::string long_piece = "\x01" + std::string(45, '9');
  const struct {
    std::uint64_t line;
    std::size_t field;
    std::string piece;
    std::string expected;
  } cases[] = {
      {2, 1, "abc",
       "trajectory_pvalue: error: line 2, field 1: cannot convert \"abc\" to a "
       "number.\n"},
      {7, 3, "",
       "trajectory_pvalue: error: line 7, field 3: cannot convert \"\" to a "
       "number.\n"},
      {12345678901234, 1000000, "1e39",
       "trajectory_pvalue: error: line 12345678901234, field 1000000: cannot "
       "convert \"1e39\" to "
       "a number.\n"},
      {2, 2, "\r",
       "trajectory_pvalue: error: line 2, field 2: cannot convert \"\\x0D\" to "
       "a number.\n"},
      {3, 1, long_piece,
       "trajectory_pvalue: error: line 3, field 1: cannot convert \"\\x01" +
           std::string(39, '9') + "...\" to a number.\n"},
  };
  for (const auto& c : cases) {
    ParseResult error;
    error.ok = false;
    error.field = c.field;
    // The piece is a view, here into the table entry, which lives until the loop is done.
    error.piece = c.piece;
    EXPECT_EQ(tp::format_parse_error(c.line, error), c.expected);
  }
}

TEST(FormatParseError, FromAParsedLine) {
  Record record;
  // The literal is split after \xff because a, b and c are hex digits and would otherwise be read
  // as part of the escape.
  const ParseResult result = tp::parse_record(
      "x\t1,2\t3,\xff"
      "abc",
      record);
  ASSERT_FALSE(result.ok);
  EXPECT_EQ(tp::format_parse_error(5, result),
            "trajectory_pvalue: error: line 5, field 2: cannot convert "
            "\"\\xFFabc\" to a number.\n");
}

TEST(FormatProgress, CountsInTensOfThousands) {
  // The leading figure is the count divided by a thousand, so 1230000 gives 1230k. The processed
  // count is written again in full as the number passed; only the surprising count is separate.
  const struct {
    std::int64_t processed, surprising;
    std::string_view expected;
  } cases[] = {
      {10000, 10000,
       "10k trajectories processed, 10000 passed, 10000 surprising!\n"},
      {20000, 3, "20k trajectories processed, 20000 passed, 3 surprising!\n"},
      {100000, 0,
       "100k trajectories processed, 100000 passed, 0 surprising!\n"},
      {1230000, 45678,
       "1230k trajectories processed, 1230000 passed, 45678 surprising!\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tp::format_progress(c.processed, c.surprising), c.expected);
}

TEST(FormatSummary, CountsEverything) {
  // Unlike the progress line, the summary gives the total in full. 12345678901 does not fit in 32
  // bits, so a narrower counter on the way would show.
  const struct {
    std::int64_t processed, surprising;
    std::string_view expected;
  } cases[] = {
      {0, 0, "Finished: 0 trajectories processed, 0 passed, 0 surprising!\n"},
      {3, 2, "Finished: 3 trajectories processed, 3 passed, 2 surprising!\n"},
      {20000, 20000,
       "Finished: 20000 trajectories processed, 20000 passed, 20000 "
       "surprising!\n"},
      {12345678901, 7,
       "Finished: 12345678901 trajectories processed, 12345678901 passed, 7 "
       "surprising!\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tp::format_summary(c.processed, c.surprising), c.expected);
}

// ---------------------------------------------------------------------------
// LineReader

// Hands out the input in chunks whose sizes cycle through `chunks` (0 means
// as much as asked for), then fails with `fail_errno` if it is set, or ends.
struct MemorySource {
  std::string data;
  // Must not be empty, since the call number is taken modulo its size.
  std::vector<std::size_t> chunks = {0};
  int fail_errno = 0;
  // A value of 1 would fail each call, and a reader that retries would then loop without end.
  int interrupt_every = 0;  // every n-th call fails with EINTR first

  std::size_t pos = 0;
  std::size_t calls = 0;
  // A terminal ends input once per Ctrl-D; asking again would wait for more.
  std::size_t calls_after_end = 0;
  bool ended = false;

  // Follows the convention of POSIX read: a positive byte count, 0 at the end, or -1 with errno
  // set. It is static because LineReader is given a plain function and a context pointer, through
  // which the source is found again.
  static long read(void* context, char* buffer, std::size_t size) {
    auto& self = *static_cast<MemorySource*>(context);
    ++self.calls;
    EXPECT_GT(size, 0u) << "a read of nothing looks like the end of input";
    // An interrupted call returns before any input is consumed, so a plain retry gets the bytes
    // that were due. It still advances the call count, which lets the next attempt through.
    if (self.interrupt_every > 0 &&
        self.calls % static_cast<std::size_t>(self.interrupt_every) == 0) {
      errno = EINTR;
      return -1;
    }
    // The error is raised only after the data has been handed out, so complete lines ahead of it
    // can still be delivered.
    if (self.pos == self.data.size()) {
      if (self.fail_errno != 0) {
        errno = self.fail_errno;
        return -1;
      }
      if (self.ended) ++self.calls_after_end;
      self.ended = true;
      return 0;
    }
    // The count was already raised on entry, so one is taken off to start with the first chunk
    // size.
    std::size_t n = self.chunks[(self.calls - 1) % self.chunks.size()];
    if (n == 0) n = size;
    // The request and the remaining data both cap the copy, which keeps it inside the buffer. With
    // data left and a request above zero the result is at least 1, so 0 is not returned before the
    // end.
    n = std::min({n, size, self.data.size() - self.pos});
    std::memcpy(buffer, self.data.data() + self.pos, n);
    self.pos += n;
    return static_cast<long>(n);
  }
};

std::vector<std::string> read_all(MemorySource& source) {
  LineReader reader(&MemorySource::read, &source);
  std::vector<std::string> lines;
  std::string_view line;
  for (;;) {
    const LineReader::Status status = reader.next(line);
    // Stopping at the first end matters to the calls_after_end checks: a further read counted
    // there comes from the reader itself, not from this loop.
    if (status == LineReader::Status::end) break;
    EXPECT_EQ(status, LineReader::Status::line);
    // Leaves the loop on an error, which might otherwise be reported again and again.
    if (status != LineReader::Status::line) break;
    // Each line is copied because the view is only good until the next call.
    lines.emplace_back(line);
  }
  return lines;
}

// One-byte chunks put a read boundary between any two neighbouring bytes, and the mixed patterns
// shift it about. The last pattern returns up to 65535 bytes and then 1 and 2, so boundaries fall
// just before, at and just after 65536.
const std::vector<std::vector<std::size_t>> chunk_patterns = {
    {0}, {1}, {1, 2, 3, 4, 5, 6, 7}, {7, 3, 1, 6, 2, 5, 4}, {65535, 1, 2}};

TEST(LineReader, SplitsAtLineFeedsOnly) {
  // A line feed ends a line rather than starting another: "a\n" is one line, "a\n\n" is two, and
  // empty input has none. Text after the last line feed still counts as a line. CR and NUL are
  // ordinary bytes and are kept.
  const struct {
    std::string input;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"\n", {""}},
      {"\n\n\n", {"", "", ""}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\n\n", {"a", ""}},
      {"a\nb", {"a", "b"}},
      {"a\nb\n", {"a", "b"}},
      {"\na", {"", "a"}},
      {"a\r\nb\r\n", {"a\r", "b\r"}},
      {"a\rb\n", {"a\rb"}},
      {"\r", {"\r"}},
      {"a\0b\n\0"s, {"a\0b"s, "\0"s}},
      {"h\ttab\nx\t1,2\n", {"h\ttab", "x\t1,2"}},
      {"header\nline two\n\nline four",
       {"header", "line two", "", "line four"}},
  };
  for (const auto& pattern : chunk_patterns) {
    for (const auto& c : cases) {
      MemorySource source;
      source.data = c.input;
      source.chunks = pattern;
      EXPECT_EQ(read_all(source), c.lines)
          << printable(c.input) << " in chunks of " << pattern.front() << "...";
      EXPECT_EQ(source.calls_after_end, 0u) << printable(c.input);
    }
  }
}

// Lines longer than the first buffer, starting at awkward offsets, among
// short ones; the bytes include everything but line feeds.
TEST(LineReader, LongLinesSpanningManyReads) {
  std::mt19937 random(11);
  std::uniform_int_distribution<int> byte(0, 255);
  auto noise = [&](std::size_t n) {
    std::string s(n, ' ');
    for (char& c : s) {
      c = static_cast<char>(byte(random));
      // A line feed in the noise would split the line and upset the expected count; the CR put in
      // its place must come through unchanged.
      if (c == '\n') c = '\r';
    }
    return s;
  };
  const std::vector<std::string> lines = {
      "header",      "x",           noise(200000), "",
      noise(65535),  noise(65536),  noise(65537),  noise(3),
      noise(131072), noise(300000), "end"};
  std::string input;
  for (const std::string& l : lines) input += l + "\n";

  for (const auto& pattern : chunk_patterns) {
    MemorySource source;
    source.data = input;
    source.chunks = pattern;
    const std::vector<std::string> got = read_all(source);
    ASSERT_EQ(got.size(), lines.size());
    // Compared through EXPECT_TRUE with only the sizes reported, because EXPECT_EQ would print
    // lines of up to 300000 bytes on a failure.
    for (std::size_t i = 0; i < lines.size(); ++i)
      EXPECT_TRUE(got[i] == lines[i])
          << "line " << i << " of size " << lines[i].size() << " came back as "
          << got[i].size() << " bytes";
  }

  // The same without the final line feed.
  MemorySource source;
  // Dropping the last line feed joins the noise to "end", so the input finishes with an
  // unterminated line of 70003 bytes and the number of lines stays the same.
  source.data = input.substr(0, input.size() - 1) + noise(70000);
  source.chunks = {1, 2, 3, 4, 5, 6, 7};
  const std::vector<std::string> got = read_all(source);
  ASSERT_EQ(got.size(), lines.size());
  EXPECT_TRUE(got.back() == "end" + source.data.substr(input.size() - 1));
}

TEST(LineReader, ManyShortLinesAcrossBufferRefills) {
  std::string input;
  std::vector<std::string> lines;
  for (int i = 0; i < 40000; ++i) {
    std::string line = "r";
    line += std::to_string(i);
    line += '\t';
    // The remainder varies between one and two digits, so the line length keeps changing and
    // buffer edges fall at different places within a line. The input comes to more than 500000
    // bytes.
    line += std::to_string(i % 97);
    line += ",100";
    input += line;
    input += '\n';
    lines.push_back(std::move(line));
  }
  for (const auto& pattern : chunk_patterns) {
    MemorySource source;
    source.data = input;
    source.chunks = pattern;
    EXPECT_EQ(read_all(source), lines);
  }
}

TEST(LineReader, LineStaysValidUntilTheNextCall) {
  MemorySource source;
  source.data = "first\n" + std::string(100000, 'y') + "\nlast";
  // With five bytes a read, the first read brings "first" without its line feed, and the long line
  // is gathered over some 20000 reads. Each view is checked before the next call, which may
  // overwrite it.
  source.chunks = {5};
  LineReader reader(&MemorySource::read, &source);
  std::string_view line;
  ASSERT_EQ(reader.next(line), LineReader::Status::line);
  EXPECT_EQ(line, "first");
  ASSERT_EQ(reader.next(line), LineReader::Status::line);
  EXPECT_EQ(line, std::string(100000, 'y'));
  ASSERT_EQ(reader.next(line), LineReader::Status::line);
  EXPECT_EQ(line, "last");
  EXPECT_EQ(reader.next(line), LineReader::Status::end);
}

TEST(LineReader, ReportsAReadError) {
  MemorySource source;
  // The bytes of "partial" are delivered before the failure, so the reader holds them when the
  // error comes. At a normal end they would have been returned as a last line.
  source.data = "a\nb\npartial";
  source.chunks = {1, 2, 3};
  source.fail_errno = EIO;
  LineReader reader(&MemorySource::read, &source);
  std::string_view line;
  ASSERT_EQ(reader.next(line), LineReader::Status::line);
  EXPECT_EQ(line, "a");
  ASSERT_EQ(reader.next(line), LineReader::Status::line);
  EXPECT_EQ(line, "b");
  // A line cut short by the failure is not a line.
  EXPECT_EQ(reader.next(line), LineReader::Status::error);
  EXPECT_EQ(reader.error_number(), EIO);
}

TEST(LineReader, ReportsAnErrorBeforeAnyInput) {
  MemorySource source;
  source.fail_errno = EBADF;
  LineReader reader(&MemorySource::read, &source);
  std::string_view line;
  // With no data at all, a failing first read must not be mistaken for empty input, which would
  // report the end.
  EXPECT_EQ(reader.next(line), LineReader::Status::error);
  EXPECT_EQ(reader.error_number(), EBADF);
}

TEST(LineReader, RetriesInterruptedReads) {
  std::string input;
  std::vector<std::string> lines;
  for (int i = 0; i < 300; ++i) {
    lines.push_back(std::string(static_cast<std::size_t>(i % 13), 'k') +
                    std::to_string(i));
    input += lines.back() + "\n";
  }
  MemorySource source;
  source.data = input;
  source.chunks = {1, 2, 3, 4, 5, 6, 7};
  // Calls 3, 6, 9 and so on fail with EINTR. Since 3 and 7 share no factor, the interruptions fall
  // on different chunk sizes in turn. read_all accepts only lines and the end, so an interruption
  // passed on as an error would fail the test, as would a lost or repeated byte.
  source.interrupt_every = 3;
  EXPECT_EQ(read_all(source), lines);
}

}  // namespace
