// Sync files of pooled allele counts as table records, a line at a time.
//
// A line is tab-separated: chromosome, position, reference base (one
// byte), then one column per population of six whole decimal counts
// A:T:C:G:N:del, each at most 2^63 - 1, as are a population's A, T, C and
// G together. Every line has as many populations as the first. Counts of
// populations that are not chosen are checked all the same.
//
// A first line that starts with "#" is a header, as other pool-seq tools
// write it: three titles (chromosome, position, reference), then one
// name per population, which become the table's column titles; every
// line must then have as many populations as it names. Without it the
// titles are the populations' 1-based numbers.
//
// The table's header goes out once the number of populations is known
// (and the chosen ones checked against it): with the sync header, or with
// the first line; finish() writes it for an input without lines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "import/trajectory_import.h"

namespace tp::import {

class SyncReader {
 public:
  // columns: the chosen populations, 1-based, in output order; empty: all.
  // `name` is how messages call the input.
  SyncReader(std::vector<std::uint32_t> columns, std::string name);

  // Converts the next line, appending to `out` the header (first line
  // only) and the line's record, if it has one. After a failure the reader
  // must not be used again.
  Status convert(std::string_view line, std::string& out);

  // At the end of the input: the header, when no line came.
  void finish(std::string& out);

  // At the end of an input whose last line has no line feed: counts it,
  // and returns the warning, which names that line. A file cut short in
  // the middle of a line leaves counts that read as whole ones.
  std::string no_line_feed();

  const Tally& tally() const { return tally_; }

 private:
  Status convert_line(std::string_view line, std::string& out);
  Status read_header(std::string_view line, std::string& out);
  // Takes the number of populations, fills in the default columns and
  // checks the chosen ones.
  Status set_populations(std::size_t populations);
  void append_header(std::string& out);
  std::string at_line() const;

  std::vector<std::uint32_t> columns_;
  std::string name_;
  std::uint64_t line_number_ = 0;
  std::size_t populations_ = 0;  // 0 until the header or the first line
  bool header_written_ = false;
  std::vector<std::string> names_;  // the sync header's, if it has one
  Tally tally_;
  // Per chosen population, its A, T, C, G counts; reused line to line.
  std::vector<std::int64_t> counts_;
};

}  // namespace tp::import
