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
//   symbolic ("*" or "<...>"), named CHROM:POS:REF>ALT, in file order.
//   The counts come from the FORMAT fields the header declares (or
//   --counts names): AD with a value per allele; RD and AD with one value
//   each (the reference and the ALT reads); RO and AO (the reference
//   reads, a value per ALT allele). alt is the allele's value, depth the
//   sum of the sample's values. A sample whose values are missing has no
//   counts ("0,0"); one whose values are fewer or more than the alleles
//   need is an error, never counts. Titles are the chosen sample names.
//   Every site is converted, whatever its FILTER.
// - Sync (sync_reader.h), plain, gzipped or bgzipped (text_input.h):
//   chromosome, position, reference base, then one A:T:C:G:N:del count
//   column per population, after an optional "#" header line that names
//   the populations. The alternative allele is the base among A, T, C, G
//   other than the reference with the largest count over the chosen
//   populations, ties to the first in that order; sites where it is 0
//   give no record. Depth counts A, T, C and G only. Titles are the
//   header's names of the chosen populations, or their 1-based numbers.
// - Bad input ends the conversion with one message line,
//   "trajectory_import: error: ...", ending in a full stop; the caller
//   stops there. The readers keep a tally of what they converted, for the
//   summary line. Nothing here touches the standard streams or chooses an
//   exit status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tp::import {

enum class Format { vcf, sync };

// The FORMAT fields a VCF's counts come from; detect: as its header
// declares them.
enum class Counts { detect, ad, rd_ad, ro_ao };

struct Options {
  bool help = false;     // --help or -h alone
  bool version = false;  // --version alone
  Format format = Format::vcf;
  Counts counts = Counts::detect;      // VCF only
  bool skip_bad_sites = false;         // VCF only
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

// The result of converting one piece of input. On bad input, the message
// line, with its line feed; when reading failed for a reason outside the
// input's content, its errno and no message.
struct Status {
  bool ok = true;
  std::string message;
  int error_number = 0;
};

// The program's message lines: "trajectory_import: error: TEXT.\n" and
// "trajectory_import: warning: TEXT.\n". The full stop is not doubled.
std::string error_line(std::string_view text);
std::string warning_line(std::string_view text);
Status bad_input(std::string_view text);

// The warning for a last line without a line feed: "NAME, line N" and
// what it held, such as "the counts read at 2L:20".
std::string no_line_feed_warning(std::string_view where, std::string_view read);
// An error line found on a last line without a line feed, with the reason
// that is the likely one: the file was cut short.
std::string cut_short_error(std::string_view error);

// What a conversion went through, for the summary at its end.
struct Tally {
  std::uint64_t sites = 0;    // VCF records or sync lines with a site
  std::uint64_t records = 0;  // table records written
  std::uint64_t sites_without_allele = 0;
  // A chosen sample at a converted site whose counts are missing; each of
  // the site's records carries it as 0,0.
  std::uint64_t values_without_counts = 0;
  bool nonzero_count = false;  // some alt or depth written is not 0
  // 1 when the input's last line has no line feed, as a file cut short
  // in the middle of a line does not.
  std::uint64_t lines_without_line_feed = 0;
  // Sites whose counts could not be used, left out on request (VCF, with
  // --skip-bad-sites, when leaves_out_sites); each is among `sites`.
  std::uint64_t sites_left_out = 0;
  bool leaves_out_sites = false;
};

// How many sites left out for unusable counts are named in a warning
// each.
constexpr std::uint64_t named_sites_left_out = 5;

// The lines written to standard error after a complete conversion: the
// warnings the tally calls for, then the summary line (the line without a
// line feed only when there is one). `fields` names where the counts came
// from, for the warning when they are all 0.
std::string summary_lines(const Tally& tally, std::string_view fields);

// A line htslib logs ("[E::function] text", "[W::...] ..."), worded as the
// program's own messages: "trajectory_import: error: htslib: text.\n".
// Empty for htslib's warning that a name is not defined in the header,
// which the VCF reader gives itself, with the file and line.
std::string htslib_message(std::string_view line);

}  // namespace tp::import
