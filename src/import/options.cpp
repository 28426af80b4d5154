#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "import/trajectory_import.h"
#include "table/trajectory_table.h"

namespace tp::import {

const std::string_view usage_text =
    "Usage: trajectory_import [--samples NAME,NAME,...] FILE > table.tsv\n"
    "       trajectory_import --sync [--columns N,N,...] FILE > table.tsv\n"
    "\n"
    "Converts allele counts to the table trajectory_pvalue reads: a header\n"
    "line (\"name\", then one title per time point), then one record per\n"
    "line, a name and a tab-separated \"alt,depth\" field per time point.\n"
    "Each record is written as soon as it is read. FILE - is standard "
    "input.\n"
    "\n"
    "VCF or BCF, plain or bgzipped (the format is detected): one record per\n"
    "ALT allele, named CHROM:POS:REF>ALT; alt is the sample's FORMAT/AD\n"
    "value for the allele, depth the sum of its AD values (a missing value\n"
    "counts 0, a sample without AD is 0,0). Symbolic alleles (*, <...>) get\n"
    "no record, but their reads count in the depth. Every site is converted,\n"
    "whatever its FILTER; to keep passing sites only, filter first:\n"
    "  bcftools view -f PASS calls.vcf.gz | trajectory_import - > table.tsv\n"
    "\n"
    "Sync (--sync), plain, gzipped or bgzipped (the format is detected):\n"
    "chromosome, position, reference base, then one A:T:C:G:N:del count\n"
    "column per population. The alternative allele is the base other than\n"
    "the reference with the most reads over the chosen populations (ties:\n"
    "first of A, T, C, G); sites where it has none are left out. Depth\n"
    "counts A, T, C and G, not N or deletions.\n"
    "\n"
    "Options:\n"
    "  --samples LIST  VCF/BCF: the samples to use, in this order (default:\n"
    "                  all, in file order)\n"
    "  --sync          FILE is a sync file\n"
    "  --columns LIST  sync: the populations to use by 1-based number, in\n"
    "                  this order (default: all)\n"
    "  --version       print the version and exit (alone)\n"
    "  -h, --help      print this text and exit (alone)\n"
    "\n"
    "Exit status: 0 after a complete conversion; 1 for bad arguments or bad\n"
    "input (the message says where); 2 when reading the input or writing\n"
    "the output fails.\n";

namespace {

OptionsResult failure(std::string text) {
  OptionsResult result;
  result.ok = false;
  result.message = "Error: " + std::move(text) + ".\n";
  return result;
}

std::string quoted(std::string_view text) {
  return '"' + quote_piece(text) + '"';
}

// Splits a comma-separated list; an empty item is reported, not skipped,
// since "A,,B" is more likely a slip than a wish.
bool split_list(std::string_view list, std::vector<std::string_view>& items) {
  items.clear();
  for (;;) {
    const std::size_t comma = list.find(',');
    const std::string_view item = list.substr(0, comma);
    if (item.empty()) return false;
    items.push_back(item);
    if (comma == std::string_view::npos) return true;
    list.remove_prefix(comma + 1);
  }
}

// A population number: decimal digits only, 1 to 2^32 - 1.
bool parse_population(std::string_view text, std::uint32_t& number,
                      std::string& error) {
  std::uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      error = "--columns: " + quoted(text) + " is not a population number";
      return false;
    }
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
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

OptionsResult parse_options(std::span<const std::string_view> args) {
  OptionsResult result;
  Options& options = result.options;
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
  bool have_path = false;
  bool have_samples = false;
  bool have_columns = false;
  bool only_files = false;
  std::vector<std::string_view> items;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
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
      if (arg == "--version" || arg == "--help" || arg == "-h")
        return failure(std::string(arg) + " takes no other arguments");
      // --samples LIST or --samples=LIST, and the same for --columns.
      const std::string_view name = arg.substr(0, arg.find('='));
      if (name != "--samples" && name != "--columns")
        return failure("unknown option " + quoted(arg) +
                       "; see trajectory_import --help");
      std::string_view value;
      if (name.size() < arg.size()) {
        value = arg.substr(name.size() + 1);
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        return failure(std::string(name) + " needs a comma-separated list");
      }
      bool& seen = name == "--samples" ? have_samples : have_columns;
      if (seen) return failure(std::string(name) + " is given twice");
      seen = true;
      if (!split_list(value, items))
        return failure(std::string(name) + ": empty item in " + quoted(value));
      if (name == "--samples") {
        for (const std::string_view item : items) {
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

  if (sync && have_samples)
    return failure(
        "--samples applies to VCF and BCF files; sync files take --columns");
  if (!sync && have_columns)
    return failure("--columns applies to sync files only; add --sync");
  if (!have_path)
    return failure(
        "no input file (- reads standard input); see trajectory_import "
        "--help");
  options.format = sync ? Format::sync : Format::vcf;
  return result;
}

namespace {

char* put_integer(char* p, std::int64_t v) {
  if (v >= 0) return put_decimal(p, static_cast<std::uint64_t>(v));
  *p++ = '-';
  return put_decimal(p, 0 - static_cast<std::uint64_t>(v));
}

}  // namespace

// One append per field: a wide table has millions of them.
void append_field(std::string& out, std::int64_t alt, std::int64_t depth) {
  char text[2 * 21 + 2];
  char* p = text;
  *p++ = '\t';
  p = put_integer(p, alt);
  *p++ = ',';
  p = put_integer(p, depth);
  out.append(text, static_cast<std::size_t>(p - text));
}

}  // namespace tp::import
