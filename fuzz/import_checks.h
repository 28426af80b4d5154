// What the fuzz targets of trajectory_import share: the checks of the
// table it writes, whatever the input format.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "table/trajectory_table.h"

inline std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(separator, start);
    parts.emplace_back(text.substr(start, at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// Every record written is one trajectory_pvalue reads, named with the
// allele in it (REF>ALT), with one field per chosen sample or population,
// and alt at most depth.
inline void check_table(const std::string& out, std::size_t fields) {
  const std::vector<std::string> lines = split(out, '\n');
  CHECK(lines.back().empty());
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    tp::Record record;
    CHECK(tp::parse_record(lines[i], record).ok);
    CHECK(record.trajectory.size() == fields);
    CHECK(record.name.find('>') != std::string_view::npos);
    for (const tp::Sample& s : record.trajectory)
      CHECK(s.alt >= 0 && s.alt <= s.depth);
  }
}
