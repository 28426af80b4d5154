// Sync files of pooled allele counts as table records, a line at a time.
//
// A line is tab-separated: chromosome, position, reference base (one
// byte), then one column per population of six whole decimal counts
// A:T:C:G:N:del, each at most 2^63 - 1, as are a population's A, T, C and
// G together. Every line has as many populations as the first. Counts of
// populations that are not chosen are checked all the same.
//
// The header goes out with the first line, once the number of populations
// is known (and the chosen ones checked against it); finish() writes it
// for an input without lines.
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
  explicit SyncReader(std::vector<std::uint32_t> columns);

  // Converts the next line, appending to `out` the header (first line
  // only) and the line's record, if it has one. After a failure the reader
  // must not be used again.
  Status convert(std::string_view line, std::string& out);

  // At the end of the input: the header, when no line came.
  void finish(std::string& out);

 private:
  void append_header(std::string& out) const;

  std::vector<std::uint32_t> columns_;
  std::uint64_t line_number_ = 0;
  std::size_t populations_ = 0;  // of the first line
  // Per chosen population, its A, T, C, G counts; reused line to line.
  std::vector<std::int64_t> counts_;
};

}  // namespace tp::import
