// A deliberately plain whole run of the filter: getline, strtof, iostream
// formatting and the readable calculate_pvalue, with no fast path at all.
// The differential tests and the benchmarks hold the real binary to this
// program's output, byte for byte. It takes TRAJECTORY_PVALUE_STREAMS,
// TRAJECTORY_PVALUE_SEED and TRAJECTORY_PVALUE_MAX_SIMULATIONS when they
// are valid (the real binary's tests check the invalid ones); record
// streams come word by word from tests/plain_record.h.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "plain_record.h"
#include "random/binomial_sampler.h"
#include "stats/trajectory_test.h"

namespace {

// Parses at float precision and widens to double, so "0.1" becomes the float nearest 0.1. Text
// after the number is ignored ("12x" gives 12). A piece with no leading number fails, as does one
// strtof reports as out of range, such as "1e39"; value is then left as it was.
bool convert(const std::string& piece, double& value) {
  const char* text = piece.c_str();
  char* end = nullptr;
  // strtof leaves errno alone on success, so a stale ERANGE would refuse a good number.
  errno = 0;
  const float f = std::strtof(text, &end);
  if (end == text || errno == ERANGE) return false;
  value = f;
  return true;
}

// Keeps the first 40 bytes, writes each one outside printable ASCII as a hex escape (a carriage
// return becomes \x0D), and adds "..." if more followed.
std::string shown(const std::string& piece) {
  std::string out;
  for (std::size_t i = 0; i < piece.size() && i < 40; ++i) {
    const unsigned char c = static_cast<unsigned char>(piece[i]);
    if (c >= 32 && c < 127) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  if (piece.size() > 40) out += "...";
  return out;
}

// The stream's error state persists, so a write that failed before this flush is caught here too.
bool flush_out() {
  std::cout.flush();
  if (std::cout) return true;
  std::cerr << "trajectory_pvalue: error: cannot write the output: "
            << std::strerror(errno) << ".\n";
  return false;
}

}  // namespace

// Exits with 0 on success, 1 at a field that does not convert and 2 when the output cannot be
// written.
int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--version") {
    std::cout << "trajectory_pvalue " TP_VERSION "\n";
    return flush_out() ? 0 : 2;
  }
  const bool skip = argc > 1;
  if (skip)
    std::cerr << "Warning: skipping pvalue calculation & setting p=0!\n";
  if (isatty(0) == 1)
    std::cerr << "trajectory_pvalue: the table is read from standard input, "
                 "here the terminal"
              << (skip ? ", not from the arguments" : " (Ctrl-D ends it)")
              << ": trajectory_pvalue < table.tsv\n";
  const char* streams = std::getenv("TRAJECTORY_PVALUE_STREAMS");
  const bool record = streams != nullptr && std::string(streams) == "record";
  const char* seed_text = std::getenv("TRAJECTORY_PVALUE_SEED");
  const auto seed =
      static_cast<std::uint32_t>(seed_text != nullptr && *seed_text != '\0'
                                     ? std::strtoul(seed_text, nullptr, 10)
                                     : 42);
  const char* limit_text = std::getenv("TRAJECTORY_PVALUE_MAX_SIMULATIONS");
  const auto limit =
      static_cast<std::int32_t>(limit_text != nullptr && *limit_text != '\0'
                                    ? std::strtol(limit_text, nullptr, 10)
                                    : 10000);
  if (record && !skip)
    std::cerr << "trajectory_pvalue: record streams, seed " << seed << "\n";
  // One engine serves the whole run: outside record mode each record draws on from where the last
  // one stopped, so p-values depend on the order of the records. Record mode leaves it unused.
  tp::Engine engine(seed);

  std::string line;
  if (!std::getline(std::cin, line)) line.clear();
  std::cout << line << "\n";
  if (!flush_out()) return 2;

  std::int64_t processed = 0, surprising = 0, line_number = 1;
  while (std::getline(std::cin, line)) {
    ++line_number;
    std::string name = line;
    tp::Trajectory trajectory;
    const std::size_t tab = line.find('\t');
    if (tab != std::string::npos) {
      name = line.substr(0, tab);
      std::size_t pos = tab + 1;
      int field_number = 0;
      // A tab at the very end adds no field, since pos then equals the line's size. An empty field
      // between two tabs is still read, and fails to convert.
      while (pos < line.size()) {
        std::size_t next = line.find('\t', pos);
        if (next == std::string::npos) next = line.size();
        const std::string field = line.substr(pos, next - pos);
        pos = next + 1;
        ++field_number;
        // Without a comma the whole field serves as both numbers: "5" gives alt 5 and depth 5.
        // Anything from a second comma on is dropped, so "3,40,7" gives 3 and 40.
        const std::size_t comma = field.find(',');
        std::string alt_piece = field.substr(0, comma);
        std::string depth_piece = alt_piece;
        if (comma != std::string::npos) {
          depth_piece = field.substr(comma + 1);
          depth_piece = depth_piece.substr(0, depth_piece.find(','));
        }
        tp::Sample s;
        const std::string* bad = nullptr;
        if (!convert(alt_piece, s.alt))
          bad = &alt_piece;
        else if (!convert(depth_piece, s.depth))
          bad = &depth_piece;
        if (bad) {
          std::cerr << "trajectory_pvalue: error: line " << line_number
                    << ", field " << field_number << ": cannot convert \""
                    << shown(*bad) << "\" to a number.\n";
          return 1;
        }
        trajectory.push_back(s);
      }
    }
    // When skipping, this 0 is what gets printed, and it counts as surprising below.
    double pvalue = 0.0;
    if (!skip && !record) {
      pvalue = tp::calculate_pvalue(engine, trajectory, limit, 100);
    } else if (!skip) {
      // The stream's key text is rebuilt from the parsed values in default formatting, not taken
      // from the input: "3.0,40" and "3,40" give the same text, hence the same draws.
      std::ostringstream text;
      text << name;
      for (const tp::Sample& s : trajectory)
        text << "\t" << s.alt << "," << s.depth;
      pvalue =
          tp::plain::record_pvalue(seed, text.str(), trajectory, limit, 100);
    }
    ++processed;
    if (pvalue <= 0.05) ++surprising;
    // The "0k" completes the number: 20000 / 10000 prints 2, then "0k", which reads 20k.
    if (processed % 10000 == 0)
      std::cerr << processed / 10000 << "0k trajectories processed, "
                << processed << " passed, " << surprising << " surprising!\n";
    std::cout << name << "|" << pvalue;
    for (const tp::Sample& s : trajectory)
      std::cout << "\t" << s.alt << "," << s.depth;
    std::cout << "\n";
    if (!flush_out()) return 2;
  }
  std::cerr << "Finished: " << processed << " trajectories processed, "
            << processed << " passed, " << surprising << " surprising!\n";
  return 0;
}
