// trajectory_import: the counts of a VCF, BCF or sync file as the table
// trajectory_pvalue reads.
//
// Contract:
// - Output is the table: a header line, "name" and one tab-separated
//   column title per time point, then one record per line, a name and a
//   tab-separated "alt,depth" field per time point, numbers as plain
//   decimal integers. A record is complete before it is handed on, and
//   nothing is held beyond the record being converted.
// - VCF and BCF (vcf_reader.h): one record per ALT allele that is not
//   symbolic ("*" or "<...>"), named CHROM:POS:REF>ALT, in file order;
//   alt is the sample's FORMAT/AD value for that allele and depth the sum
//   of the sample's AD values, a missing value counting 0. Titles are the
//   chosen sample names. Every site is converted, whatever its FILTER.
// - Sync (sync_reader.h), plain, gzipped or bgzipped (text_input.h):
//   chromosome, position, reference base, then one A:T:C:G:N:del count
//   column per population. The alternative allele is the base among A, T,
//   C, G other than the reference with the largest count over the chosen
//   populations, ties to the first in that order; sites where it is 0
//   give no record. Depth counts A, T, C and G only. Titles are the chosen
//   populations' 1-based numbers.
// - Bad input ends the conversion with one message line, "Error: ...",
//   ending in a full stop; the caller stops there. Nothing here touches
//   the standard streams or chooses an exit status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tp::import {

enum class Format { vcf, sync };

struct Options {
  bool help = false;     // --help or -h alone
  bool version = false;  // --version alone
  Format format = Format::vcf;
  std::string path;                    // "-" is standard input
  std::vector<std::string> samples;    // VCF: output order; empty: all
  std::vector<std::uint32_t> columns;  // sync: 1-based; empty: all
};

struct OptionsResult {
  bool ok = true;
  Options options;
  std::string message;  // when !ok: the error line, with its line feed
};

// args are the command-line arguments after the program name.
OptionsResult parse_options(std::span<const std::string_view> args);

extern const std::string_view usage_text;

// A tab, then "alt,depth".
void append_field(std::string& out, std::int64_t alt, std::int64_t depth);

// The result of converting one piece of input: on failure, the message
// line, with its line feed.
struct Status {
  bool ok = true;
  std::string message;
};

}  // namespace tp::import
