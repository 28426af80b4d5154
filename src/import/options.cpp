/*
 * Turns the command line into an Options value and builds the texts the program prints: table
 * fields, errors, warnings and the closing summary. parse_options goes through the arguments once
 * from left to right, then checks which options may stand together; the first error ends it and
 * comes back as a finished message in the result. The message functions share message_line, which
 * adds the program's name, the stop and the line feed, and cut_short_error later takes that ending
 * off again. Nothing here prints or keeps state between calls: text is returned or appended to the
 * caller's string.
 */
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "import/trajectory_import.h"
#include "table/trajectory_table.h"

namespace tp::import {

// The text restates rules that parse_options enforces, such as the option names, the accepted
// field lists and that --version and --help stand alone, so a change to one needs a change to the
// other.
const std::string_view usage_text =
    "Usage: trajectory_import [--samples NAME,NAME,...] [--counts FIELDS]\n"
    "                         [--skip-bad-sites] FILE\n"
    "       trajectory_import --sync [--columns N,N,...] FILE\n"
    "\n"
    "Converts allele counts to the table trajectory_pvalue reads, on standard\n"
    "output: a header line (\"name\", then one title per time point), then\n"
    "one record per line, a name and a tab-separated \"alt,depth\" field per\n"
    "time point. Each record is written as soon as it is read. FILE - is\n"
    "standard input.\n"
    "\n"
    "VCF or BCF, plain or bgzipped (the format is detected): one record per\n"
    "ALT allele, named CHROM:POS:REF>ALT. The counts come from the FORMAT\n"
    "fields the header declares, the first of:\n"
    "  AD      Number=R: alt is the allele's AD value, depth the sum of AD\n"
    "  RD,AD   both Number=1 (VarScan): alt is AD, depth RD + AD\n"
    "  RO,AO   RO Number=1, AO Number=A (freebayes): alt is the allele's AO\n"
    "          value, depth RO + the sum of AO\n"
    "A sample whose values are missing (.) has no counts and is 0,0; fewer\n"
    "or more values than the site's alleles need, or a negative one, stop\n"
    "the run (or leave the site out, with --skip-bad-sites). Symbolic\n"
    "alleles (*, <...>) get no record, but their reads count in the depth.\n"
    "Every site is converted, whatever its FILTER; to keep the sites that\n"
    "pass and those never filtered (FILTER ., which -f PASS alone drops),\n"
    "filter first:\n"
    "  bcftools view -f PASS,. calls.vcf.gz | trajectory_import - > table.tsv\n"
    "\n"
    "Sync (--sync), plain, gzipped or bgzipped (the format is detected):\n"
    "chromosome, position, reference base, then one A:T:C:G:N:del count\n"
    "column per population; a first line starting with # names the\n"
    "populations after its first three columns. The alternative allele is\n"
    "the base other than the reference with the most reads over the chosen\n"
    "populations (ties: first of A, T, C, G); sites where it has none are\n"
    "left out. Depth counts A, T, C and G, not N or deletions.\n"
    "\n"
    "Options:\n"
    "  --samples LIST   VCF/BCF: the samples to use, in this order\n"
    "                   (default: all, in file order)\n"
    "  --counts FIELDS  VCF/BCF: read the counts from AD, RD,AD or RO,AO\n"
    "                   (default: the first the header declares)\n"
    "  --skip-bad-sites VCF/BCF: leave out the sites whose counts cannot be\n"
    "                   used (fewer or more values than alleles, or a\n"
    "                   negative one) instead of stopping the run; the first\n"
    "                   few are named in a warning each, the summary counts\n"
    "                   them all\n"
    "  --sync           FILE is a sync file\n"
    "  --columns LIST   sync: the populations to use by 1-based number, in\n"
    "                   this order (default: all)\n"
    "  --version        print the version and exit (alone)\n"
    "  -h, --help       print this text and exit (alone)\n"
    "\n"
    "At the end, a line on standard error: sites read, records written,\n"
    "sites without an allele to convert, sample values without counts,\n"
    "with --skip-bad-sites the sites left out, and a last line without a\n"
    "line feed (a warning names it: the file may be cut short); before it,\n"
    "a warning when no record was written or every count is 0.\n"
    "\n"
    "Exit status: 0 after a complete conversion (warnings allowed); 1 when\n"
    "the command line or the input cannot be used (a bad option, a missing\n"
    "or unreadable FILE, malformed data, corrupt compressed data; the\n"
    "message says where); 2 when reading or writing fails for a reason\n"
    "outside the input (an I/O error, standard output closed or full).\n";

namespace {

// The options parsed so far are dropped with the caller's own result, so ok has to be looked at
// before options. The successful returns never set ok; they rely on a fresh OptionsResult starting
// out as ok.
OptionsResult failure(std::string_view text) {
  OptionsResult result;
  result.ok = false;
  result.message = error_line(text);
  return result;
}

// The arguments that are never a value: an option given where a list
// belongs is a list forgotten, not a list.
bool is_option(std::string_view arg) {
  // Without a "=" find gives npos and the whole argument is the name, so "--samples" and
  // "--samples=A" both count as options. A lone "-" or an unknown word such as "--foo" does not,
  // and can be taken as a value.
  const std::string_view name = arg.substr(0, arg.find('='));
  return name == "--sync" || name == "--samples" || name == "--columns" ||
         name == "--counts" || name == "--skip-bad-sites" ||
         name == "--version" || name == "--help" || name == "-h" ||
         name == "--";
}

// Only --samples, --columns and --counts get here, so the last choice stands for --counts.
std::string needs_value(std::string_view name) {
  std::string text(name);
  text += " needs a value: ";
  text += name == "--samples"   ? "a comma-separated list of sample names"
          : name == "--columns" ? "a comma-separated list of population numbers"
                                : "AD, RD,AD or RO,AO";
  return text;
}

std::string quoted(std::string_view text) {
  return '"' + quote_piece(text) + '"';
}

// Splits a comma-separated list; an empty item is reported, not skipped,
// since "A,,B" is more likely a slip than a wish.
bool split_list(std::string_view list, std::vector<std::string_view>& items) {
  // The caller uses one vector for all its lists, so the items of the list before must go first.
  // The new items are views into the argument and copy nothing.
  items.clear();
  for (;;) {
    const std::size_t comma = list.find(',');
    const std::string_view item = list.substr(0, comma);
    // "A,,B" gives "A", then leaves ",B", whose first item is empty. An empty list and a trailing
    // comma, as in "A,", end here too.
    if (item.empty()) return false;
    items.push_back(item);
    if (comma == std::string_view::npos) return true;
    list.remove_prefix(comma + 1);
  }
}

// A population number: decimal digits only, 1 to 2^32 - 1.
bool parse_population(std::string_view text, std::uint32_t& number,
                      std::string& error) {
  // number is set only on success and error only on failure. Leading zeros are accepted: "007" is
  // population 7.
  std::uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      error = "--columns: " + quoted(text) + " is not a population number";
      return false;
    }
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after each digit keeps v below 2^32 before the next multiplication, so the 64-bit
    // value cannot overflow however long the text is. 4294967295 passes; 4294967296 is refused at
    // its last digit.
    if (v > UINT32_MAX) {
      error = "--columns: population " + quote_piece(text) + " is out of range";
      return false;
    }
  }
  if (v == 0) {
    error = "--columns: population " + quote_piece(text) +
            " is out of range; populations are numbered from 1";
    return false;
  }
  number = static_cast<std::uint32_t>(v);
  return true;
}

}  // namespace

// Expects the arguments without the program's name. Options and the file may come in either order.
OptionsResult parse_options(std::span<const std::string_view> args) {
  OptionsResult result;
  Options& options = result.options;
  // These two returns leave the path unset, so the caller must test version and help before it
  // opens anything. With other arguments beside them, the same words reach the loop and are
  // refused there.
  if (args.size() == 1) {
    if (args[0] == "--version") {
      options.version = true;
      return result;
    }
    if (args[0] == "--help" || args[0] == "-h") {
      options.help = true;
      return result;
    }
  }

  bool sync = false;
  // Kept apart from options.path because an empty argument is a path too: it counts as the file
  // given, and a second file after it is still refused.
  bool have_path = false;
  bool have_samples = false;
  bool have_columns = false;
  bool have_counts = false;
  bool only_files = false;
  // The option that took the last argument as its value, if one did: with
  // no file left, the value was probably forgotten.
  std::string_view last_taken_by;
  std::vector<std::string_view> items;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // The size test lets "-" through as the name of standard input. After "--" a leading dash
    // means nothing, so "-- -x.vcf" names a file.
    if (!only_files && arg.size() > 1 && arg[0] == '-') {
      if (arg == "--") {
        only_files = true;
        continue;
      }
      if (arg == "--sync") {
        if (sync) return failure("--sync is given twice");
        sync = true;
        continue;
      }
      if (arg == "--skip-bad-sites") {
        if (options.skip_bad_sites)
          return failure("--skip-bad-sites is given twice");
        options.skip_bad_sites = true;
        continue;
      }
      if (arg == "--version" || arg == "--help" || arg == "-h")
        return failure(std::string(arg) + " takes no other arguments");
      // --samples LIST or --samples=LIST, and the same for --columns and
      // --counts.
      const std::string_view name = arg.substr(0, arg.find('='));
      // Checked before a value is looked for, so an unknown option never swallows the argument
      // after it. "--sync=1" ends here as well, since --sync is only matched as a whole word.
      if (name != "--samples" && name != "--columns" && name != "--counts")
        return failure("unknown option " + quoted(arg) +
                       "; see trajectory_import --help");
      std::string_view value;
      // A name shorter than the argument means there was a "=". "--samples=" then gives an empty
      // value, which split_list refuses. This form also accepts a value that looks like an option.
      if (name.size() < arg.size()) {
        value = arg.substr(name.size() + 1);
      } else if (i + 1 < args.size() && !is_option(args[i + 1])) {
        // Moving i on keeps the loop from reading the value again as a file. In "--samples
        // calls.vcf" the value is also the last argument, which is remembered for the message
        // about a missing file.
        value = args[++i];
        if (i + 1 == args.size()) last_taken_by = name;
      } else {
        return failure(needs_value(name));
      }
      // A reference, so that one test and one assignment serve all three flags.
      bool& seen = name == "--samples"   ? have_samples
                   : name == "--columns" ? have_columns
                                         : have_counts;
      if (seen) return failure(std::string(name) + " is given twice");
      seen = true;
      if (name == "--counts") {
        // The spelling and the order must match exactly: "AD,RD" is refused.
        if (value == "AD") {
          options.counts = Counts::ad;
        } else if (value == "RD,AD") {
          options.counts = Counts::rd_ad;
        } else if (value == "RO,AO") {
          options.counts = Counts::ro_ao;
        } else {
          return failure("--counts: " + quoted(value) +
                         " is none of AD, RD,AD and RO,AO");
        }
        continue;
      }
      if (!split_list(value, items))
        return failure(std::string(name) + ": empty item in " + quoted(value));
      if (name == "--samples") {
        for (const std::string_view item : items) {
          // The list keeps the order given, as the samples are used in that order; a repeated name
          // is refused, not merged.
          if (std::find(options.samples.begin(), options.samples.end(), item) !=
              options.samples.end())
            return failure("--samples: sample " + quoted(item) +
                           " is listed twice");
          options.samples.emplace_back(item);
        }
      } else {
        for (const std::string_view item : items) {
          std::uint32_t number = 0;
          std::string error;
          if (!parse_population(item, number, error)) return failure(error);
          // Compared as numbers, not as text, so "1,01" is a repeat.
          if (std::find(options.columns.begin(), options.columns.end(),
                        number) != options.columns.end())
            return failure("--columns: population " + std::to_string(number) +
                           " is listed twice");
          options.columns.push_back(number);
        }
      }
      continue;
    }
    if (have_path)
      return failure("more than one input file (" + quoted(options.path) +
                     " and " + quoted(arg) + ")");
    have_path = true;
    options.path = arg;
  }

  // These checks wait for the end of the loop because --sync may come after the option it
  // conflicts with, as in "--samples A --sync". They also come before the missing file is
  // reported.
  if (sync && have_samples)
    return failure(
        "--samples applies to VCF and BCF files; sync files take --columns");
  if (sync && have_counts)
    return failure("--counts applies to VCF and BCF files only");
  if (sync && options.skip_bad_sites)
    return failure("--skip-bad-sites applies to VCF and BCF files only");
  if (!sync && have_columns)
    return failure("--columns applies to sync files only; add --sync");
  if (!have_path && !last_taken_by.empty())
    return failure("no input file: " + std::string(last_taken_by) +
                   " took the last argument, " + quoted(args.back()) +
                   ", as its value; if that is the file, the value of " +
                   std::string(last_taken_by) + " is missing");
  if (!have_path)
    return failure(
        "no input file (- reads standard input); see trajectory_import "
        "--help");
  options.format = sync ? Format::sync : Format::vcf;
  return result;
}

namespace {

// Returns the position after the last character and writes no terminating null.
char* put_integer(char* p, std::int64_t v) {
  if (v >= 0) return put_decimal(p, static_cast<std::uint64_t>(v));
  *p++ = '-';
  // Negating in unsigned arithmetic is defined for the lowest value as well: -2^63 becomes 2^63,
  // where -v would overflow.
  return put_decimal(p, 0 - static_cast<std::uint64_t>(v));
}

}  // namespace

// One append per field: a wide table has millions of them.
void append_field(std::string& out, std::int64_t alt, std::int64_t depth) {
  // A 64-bit integer takes at most 20 characters, a sign and 19 digits, so 21 for each number plus
  // the tab and the comma is enough. Counts 3 and 10 use five bytes: a tab, then "3,10".
  char text[2 * 21 + 2];
  char* p = text;
  *p++ = '\t';
  p = put_integer(p, alt);
  *p++ = ',';
  p = put_integer(p, depth);
  out.append(text, static_cast<std::size_t>(p - text));
}

namespace {

// kind brings its own colon and space, or is empty for a message without a level.
std::string message_line(std::string_view kind, std::string_view text) {
  std::string line = "trajectory_import: ";
  line += kind;
  line += text;
  // htslib's sentences come with their stop, sometimes inside brackets.
  if (!text.ends_with('.') && !text.ends_with(".)")) line.push_back('.');
  line.push_back('\n');
  return line;
}

// "1 site", "2 sites".
void append_count(std::string& out, std::uint64_t n, std::string_view one,
                  std::string_view many) {
  // Only 1 takes the singular, so zero reads "0 sites". The words need not be nouns: "was" and
  // "were" give "3 were".
  append_number(out, static_cast<std::int64_t>(n));
  out.push_back(' ');
  out += n == 1 ? one : many;
}

}  // namespace

std::string error_line(std::string_view text) {
  return message_line("error: ", text);
}

std::string warning_line(std::string_view text) {
  return message_line("warning: ", text);
}

// error_number keeps its default. The program's fail() prints the message only when that number is
// 0; any other value is reported as a failed read.
Status bad_input(std::string_view text) { return {false, error_line(text)}; }

// read is the subject of " are wrong", so it must be a plural phrase.
std::string no_line_feed_warning(std::string_view where,
                                 std::string_view read) {
  std::string text(where);
  text +=
      ": the last line has no line feed: if the file was cut short "
      "there, ";
  text += read;
  text += " are wrong";
  return warning_line(text);
}

// Expects a finished line. "bad count.\n" loses its stop and line feed so that the sentence can go
// on after a semicolon; a line ending in ".)" loses only the line feed.
std::string cut_short_error(std::string_view error) {
  std::string line(error.substr(
      0, error.ends_with(".\n") ? error.size() - 2 : error.size() - 1));
  line +=
      "; the last line has no line feed: the file was probably cut "
      "short.\n";
  return line;
}

// Returns at most one warning, followed by the summary line, as one text to be written at once.
std::string summary_lines(const Tally& tally, std::string_view fields) {
  std::string out;
  if (tally.records == 0) {
    std::string text = "no record was written: ";
    const std::uint64_t left_out = tally.sites_left_out;
    if (tally.sites == 0) {
      text += "the input has no sites";
    } else if (left_out == 0 && tally.sites == 1) {
      text += "its one site has no allele to convert";
    } else if (left_out == 0) {
      text += "none of its ";
      append_number(text, static_cast<std::int64_t>(tally.sites));
      text += " sites has an allele to convert";
    } else if (tally.sites == 1) {
      // left_out is not 0 from here on, so a single site must be the one left out. The order of
      // these tests matters: each wording relies on the cases above it being gone.
      text += "its one site was left out for unusable counts";
    } else if (left_out == tally.sites) {
      text += "all ";
      append_number(text, static_cast<std::int64_t>(tally.sites));
      text += " of its sites were left out for unusable counts";
    } else {
      text += "of its ";
      append_number(text, static_cast<std::int64_t>(tally.sites));
      text += " sites, ";
      // With 5 sites and 2 left out this reads "of its 5 sites, 2 were left out".
      append_count(text, left_out, "was", "were");
      text +=
          " left out for unusable counts and the others have no allele "
          "to convert";
    }
    out += warning_line(text);
  } else if (!tally.nonzero_count) {
    std::string text =
        "every count written is 0, so no record can show a change";
    // A sync run passes no field names, so it gets the warning without the part in brackets.
    if (!fields.empty()) {
      text += " (no converted site has ";
      text += fields;
      text += " values for the chosen samples)";
    }
    out += warning_line(text);
  }
  // Written without message_line, as the summary has neither a level nor a closing stop.
  out += "trajectory_import: ";
  append_count(out, tally.sites, "site", "sites");
  out += ", ";
  append_count(out, tally.records, "record", "records");
  out += ", ";
  append_count(out, tally.sites_without_allele, "site", "sites");
  out += " without an allele, ";
  append_count(out, tally.values_without_counts, "sample value",
               "sample values");
  out += " without counts";
  // Depends on the setting, not on the count, so "0 sites left out" can appear. The line feed part
  // below shows only when there is something to count.
  if (tally.leaves_out_sites) {
    out += ", ";
    append_count(out, tally.sites_left_out, "site", "sites");
    out += " left out for unusable counts";
  }
  if (tally.lines_without_line_feed != 0) {
    out += ", ";
    append_count(out, tally.lines_without_line_feed, "line", "lines");
    out += " without a line feed";
  }
  out.push_back('\n');
  return out;
}

// Takes one line without its line feed. An empty result means the line is to be dropped: the
// warnings about names the header does not define.
std::string htslib_message(std::string_view line) {
  // vcf_parse, vcf_parse_info, vcf_parse_filter, vcf_parse_format.
  if (line.starts_with("[W::vcf_parse") &&
      line.find(" is not defined in the header") != std::string_view::npos)
    return {};
  // "[E::function] text": the level, then the function, which tells a
  // user nothing.
  std::string_view kind;
  // The size test comes first so that the fixed positions exist. "[E::hts_open] no such file"
  // becomes "trajectory_import: error: htslib: no such file."; a level other than E or W loses its
  // bracket but gets no kind.
  if (line.size() > 4 && line[0] == '[' && line[2] == ':' && line[3] == ':') {
    const std::size_t close = line.find("] ");
    if (close != std::string_view::npos) {
      if (line[1] == 'E') kind = "error: ";
      if (line[1] == 'W') kind = "warning: ";
      line.remove_prefix(close + 2);
    }
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == ' '))
    line.remove_suffix(1);
  std::string text = "htslib: ";
  text += line;
  return message_line(kind, text);
}

}  // namespace tp::import
