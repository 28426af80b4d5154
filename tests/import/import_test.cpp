// The option parsing and the sync reader, on tables of cases: each case
// is the arguments or the lines given, and the whole result expected.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "import/sync_reader.h"
#include "import/trajectory_import.h"

namespace {

using tp::import::Format;
using tp::import::OptionsResult;
using tp::import::parse_options;
using tp::import::SyncReader;

// One accepted command line and the options it must give. The tables fill it by position, so the
// order of the fields matters. The views in args point at string literals, which live as long as
// the program; a view of a temporary std::string would dangle before the loop reads it.
struct OptionsCase {
  std::vector<std::string_view> args;
  Format format;
  std::string path;
  // Names in the order they were listed, not sorted: "late,early" must come back as late, then
  // early. Empty when --samples is not given.
  std::vector<std::string> samples;
  // Population numbers counted from 1, in the order given. They are compared as numbers, so "02"
  // is expected as 2. The largest 32-bit value, 4294967295, is accepted here, and one more is
  // refused in BadCommandLinesAreNamed.
  std::vector<std::uint32_t> columns;
};

// The cases mix the two ways to give a value ("--samples x" and "--samples=x") with options before
// and after the file name, since neither choice may change the result. A lone "-" is a path, not
// an option.
TEST(Options, ValidCommandLines) {
  const OptionsCase cases[] = {
      {{"calls.vcf.gz"}, Format::vcf, "calls.vcf.gz", {}, {}},
      {{"-"}, Format::vcf, "-", {}, {}},
      {{"--samples", "late,early", "x.bcf"},
       Format::vcf,
       "x.bcf",
       {"late", "early"},
       {}},
      {{"x.vcf", "--samples=b"}, Format::vcf, "x.vcf", {"b"}, {}},
      {{"--sync", "pools.sync"}, Format::sync, "pools.sync", {}, {}},
      {{"--sync", "--columns", "3,1", "-"}, Format::sync, "-", {}, {3, 1}},
      {{"--columns=02,4294967295", "p.sync", "--sync"},
       Format::sync,
       "p.sync",
       {},
       {2, 4294967295u}},
      // After "--" every argument is a file name.
      {{"--", "--sync"}, Format::vcf, "--sync", {}, {}},
      {{"--sync", "--", "-x"}, Format::sync, "-x", {}, {}},
  };
  for (const OptionsCase& c : cases) {
    const OptionsResult r = parse_options(c.args);
    // A refused command line ends the whole test here, because the options compared below mean
    // nothing without a successful parse. The label reads args[0], so each case needs at least one
    // argument.
    ASSERT_TRUE(r.ok) << c.args[0] << ": " << r.message;
    // An ordinary command line must leave both flags unset, even when a file name looks like an
    // option, as "--sync" does after "--".
    EXPECT_FALSE(r.options.help);
    EXPECT_FALSE(r.options.version);
    // The label is the first argument alone. Several cases start with "--sync", so a failure has
    // to be told apart by the values printed with it.
    EXPECT_EQ(r.options.format, c.format) << c.args[0];
    EXPECT_EQ(r.options.path, c.path) << c.args[0];
    EXPECT_EQ(r.options.samples, c.samples) << c.args[0];
    EXPECT_EQ(r.options.columns, c.columns) << c.args[0];
  }
}

// Without --counts the choice is left to detection; each of the three accepted spellings has its
// own value. The order inside a spelling counts: "RD,AD" is accepted here, while "AD,RD" is
// refused in BadCommandLinesAreNamed.
TEST(Options, CountsNameTheFields) {
  const struct {
    std::vector<std::string_view> args;
    tp::import::Counts counts;
  } cases[] = {
      {{"x.vcf"}, tp::import::Counts::detect},
      {{"--counts", "AD", "x.vcf"}, tp::import::Counts::ad},
      {{"--counts=RD,AD", "x.vcf"}, tp::import::Counts::rd_ad},
      {{"x.vcf", "--counts", "RO,AO"}, tp::import::Counts::ro_ao},
  };
  for (const auto& c : cases) {
    const OptionsResult r = parse_options(c.args);
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.options.counts, c.counts) << c.args[0];
  }
}

// The flag takes no value, so the argument after it must still be read as the file name. The cases
// put it first, last, and between another option's value and the path.
TEST(Options, SkipBadSitesIsAFlagForVcf) {
  // The vector type is spelled out for each item because a range-for cannot deduce an element type
  // from nested braces. The list lives until the loop ends, so the reference to each item stays
  // valid.
  for (const std::vector<std::string_view>& args :
       {std::vector<std::string_view>{"--skip-bad-sites", "x.vcf"},
        std::vector<std::string_view>{"x.bcf", "--skip-bad-sites"},
        std::vector<std::string_view>{"--samples", "b", "--skip-bad-sites",
                                      "-"}}) {
    const OptionsResult r = parse_options(args);
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_TRUE(r.options.skip_bad_sites);
    // The file is the last argument except in the case where the flag itself comes last; there the
    // file is the x.bcf before it.
    EXPECT_EQ(r.options.path,
              args.back() == "--skip-bad-sites" ? "x.bcf" : args.back());
  }
  // The default is off. This same command line is asserted to parse in CountsNameTheFields, so the
  // false read here comes from an accepted line and not from a refused one.
  const std::vector<std::string_view> without = {"x.vcf"};
  EXPECT_FALSE(parse_options(without).options.skip_bad_sites);
}

// This test covers the options standing alone, where no file name is asked for. Their refusal next
// to another argument, on either side of it, is in BadCommandLinesAreNamed ("--version x.vcf" and
// "x.vcf -h").
TEST(Options, VersionAndHelpOnlyAlone) {
  const std::vector<std::string_view> version = {"--version"};
  EXPECT_TRUE(parse_options(version).options.version);
  for (const std::string_view help : {"--help", "-h"}) {
    const std::vector<std::string_view> args = {help};
    const OptionsResult r = parse_options(args);
    // Both spellings must set the same flag and leave version unset. The three conditions share
    // one check, so a failure names the spelling but not which condition broke.
    EXPECT_TRUE(r.ok && r.options.help && !r.options.version) << help;
  }
}

// A value option followed by something that looks like an option reports a missing value, as in
// "--samples --counts=AD". One that takes the last argument while no file is left is named as the
// likely cause, as in "--samples calls.vcf". The attached form "--samples=calls.vcf" cannot have
// taken a file name by mistake and gets the general message.
TEST(Options, BadCommandLinesAreNamed) {
  const struct {
    std::vector<std::string_view> args;
    // Only the middle of the message: the loop adds the program prefix in front and the full stop
    // and line feed behind. A row that ended in its own full stop would therefore expect two.
    std::string message;
  } cases[] = {
      {{},
       "no input file (- reads standard input); see trajectory_import "
       "--help"},
      {{"--sync"},
       "no input file (- reads standard input); see trajectory_import "
       "--help"},
      // The value of an option forgotten: it takes the file name.
      {{"--samples", "calls.vcf"},
       "no input file: --samples took the last argument, \"calls.vcf\", as "
       "its value; if that is the file, the value of --samples is missing"},
      {{"--counts", "AD", "--samples", "x.vcf"},
       "no input file: --samples took the last argument, \"x.vcf\", as its "
       "value; if that is the file, the value of --samples is missing"},
      {{"--sync", "--columns", "2"},
       "no input file: --columns took the last argument, \"2\", as its "
       "value; if that is the file, the value of --columns is missing"},
      {{"--samples=calls.vcf"},
       "no input file (- reads standard input); see trajectory_import "
       "--help"},
      {{"--samples", "a", "--"},
       "no input file (- reads standard input); see trajectory_import "
       "--help"},
      {{"a.vcf", "b.vcf"},
       "more than one input file (\"a.vcf\" and \"b.vcf\")"},
      {{"--version", "x.vcf"}, "--version takes no other arguments"},
      {{"x.vcf", "-h"}, "-h takes no other arguments"},
      {{"--sample", "a", "x.vcf"},
       "unknown option \"--sample\"; see trajectory_import --help"},
      {{"-s", "x.vcf"}, "unknown option \"-s\"; see trajectory_import --help"},
      // A list left out, at the end or before another option.
      {{"x.vcf", "--samples"},
       "--samples needs a value: a comma-separated list of sample names"},
      {{"--sync", "x.sync", "--columns"},
       "--columns needs a value: a comma-separated list of population "
       "numbers"},
      {{"--samples", "--counts=AD", "x.vcf"},
       "--samples needs a value: a comma-separated list of sample names"},
      {{"--sync", "--columns", "--", "x.sync"},
       "--columns needs a value: a comma-separated list of population "
       "numbers"},
      {{"x.vcf", "--counts"}, "--counts needs a value: AD, RD,AD or RO,AO"},
      {{"--counts", "AD,RD", "x.vcf"},
       "--counts: \"AD,RD\" is none of AD, RD,AD and RO,AO"},
      {{"--counts=ad", "x.vcf"},
       "--counts: \"ad\" is none of AD, RD,AD and RO,AO"},
      {{"--counts", "AD", "--counts", "AD", "x.vcf"},
       "--counts is given twice"},
      {{"--sync", "--counts", "AD", "x.sync"},
       "--counts applies to VCF and BCF files only"},
      {{"--skip-bad-sites", "--sync", "x.sync"},
       "--skip-bad-sites applies to VCF and BCF files only"},
      {{"--skip-bad-sites", "x.vcf", "--skip-bad-sites"},
       "--skip-bad-sites is given twice"},
      {{"--skip-bad-sites=yes", "x.vcf"},
       "unknown option \"--skip-bad-sites=yes\"; see trajectory_import "
       "--help"},
      {{"--samples", "--skip-bad-sites", "x.vcf"},
       "--samples needs a value: a comma-separated list of sample names"},
      {{"--samples", "", "x.vcf"}, "--samples: empty item in \"\""},
      {{"--samples=a,,b", "x.vcf"}, "--samples: empty item in \"a,,b\""},
      {{"--samples", "a,", "x.vcf"}, "--samples: empty item in \"a,\""},
      {{"--samples", "a,b,a", "x.vcf"},
       "--samples: sample \"a\" is listed twice"},
      {{"--samples", "a", "--samples", "b", "x.vcf"},
       "--samples is given twice"},
      {{"--sync", "--sync", "x"}, "--sync is given twice"},
      {{"--sync", "--samples", "a", "x"},
       "--samples applies to VCF and BCF files; sync files take --columns"},
      {{"--columns", "1", "x"},
       "--columns applies to sync files only; add --sync"},
      {{"--sync", "--columns", "0", "x"},
       "--columns: population 0 is out of range; populations are numbered "
       "from 1"},
      {{"--sync", "--columns", "4294967296", "x"},
       "--columns: population 4294967296 is out of range"},
      {{"--sync", "--columns", "2,x", "x"},
       "--columns: \"x\" is not a population number"},
      {{"--sync", "--columns", "+1", "x"},
       "--columns: \"+1\" is not a population number"},
      {{"--sync", "--columns", "1,2,01", "x"},
       "--columns: population 1 is listed twice"},
      {{"--sync", "--columns=", "x"}, "--columns: empty item in \"\""},
  };
  for (const auto& c : cases) {
    const OptionsResult r = parse_options(c.args);
    // The label is the message and not args[0], because the first case has no arguments at all.
    // EXPECT lets the remaining rows run after a failure.
    EXPECT_FALSE(r.ok) << c.message;
    EXPECT_EQ(r.message, "trajectory_import: error: " + c.message + ".\n");
  }
}

// Feeds the lines of `input` (split at line feeds) to a reader; returns
// what it wrote, with the message of the line that failed, if any, after
// "!".
std::string convert(const std::vector<std::uint32_t>& columns,
                    std::string_view input) {
  SyncReader reader(columns, "pools.sync");
  std::string out;
  while (!input.empty()) {
    const std::size_t nl = input.find('\n');
    // Without a line feed nl is npos, and substr(0, npos) takes the whole rest, so a last line
    // needs no line feed. The reader gets the line without its line feed, but with a carriage
    // return if there is one.
    const tp::import::Status status = reader.convert(input.substr(0, nl), out);
    if (!status.ok) return out + "!" + status.message;
    // npos is tested first because npos + 1 wraps to 0: nothing would be removed and the loop
    // would never end.
    input.remove_prefix(nl == std::string_view::npos ? input.size() : nl + 1);
  }
  // For empty input this is the only call the reader gets, so the title row must come from here:
  // "name" alone, or "name", 2 and 1 when columns 2 and 1 were asked for.
  reader.finish(out);
  return out;
}

// One conversion: the arguments of convert and the whole text it must return.
struct SyncCase {
  // Used only as the label of a failed comparison; it has no effect on the conversion.
  const char* rule;
  // Empty means every population in file order. Otherwise it holds the numbers, counted from 1, of
  // the populations to write, in the order of the output columns.
  std::vector<std::uint32_t> columns;
  std::string input;
  // The table as written and, for a line that fails, "!" with the complete message after it. The
  // comparison is exact, tabs and line feeds included.
  std::string expected;
};

// A population's six counts stand in the order A, T, C, G, N, deletion. Each output value is the
// chosen allele's count, a comma, and the depth. One allele is chosen per site from the totals
// over the populations, so a population may show 0 for it.
TEST(SyncReader, ChoosesTheAlternativeAllele) {
  // The first case traced: the reference A is excluded, and the totals of the others are T 2, C 0
  // + 3 = 3 and G 1, so C is chosen. Population 1 has 0 of 10 + 2 + 0 + 1 = 13 reads and
  // population 2 has 3 of 8 + 3 = 11. In the case near 2^63, the A total is 2^63 - 1 + 5, which a
  // signed 64-bit sum could not hold.
  const SyncCase cases[] = {
      {"largest count over all populations; depth is A+T+C+G",
       {},
       "2L\t100\tA\t10:2:0:1:5:7\t8:0:3:0:0:0\n",
       "name\t1\t2\n2L:100:A>C\t0,13\t3,11\n"},
      {"the reference is excluded even when it is not the largest",
       {},
       "2L\t1\tG\t0:1:2:9:0:0\n",
       "name\t1\n2L:1:G>C\t2,12\n"},
      {"a lower-case reference is upper-cased and still excluded",
       {},
       "2L\t5\tt\t0:9:4:0:0:0\t1:20:0:0:0:0\n",
       "name\t1\t2\n2L:5:T>C\t4,13\t0,21\n"},
      {"a reference N excludes none, and N reads are no depth",
       {},
       "X\t6\tN\t1:0:5:0:9:0\nX\t7\tn\t0:3:0:0:0:0\n",
       "name\t1\nX:6:N>C\t5,6\nX:7:N>T\t3,3\n"},
      {"another letter in the reference column excludes none",
       {},
       "X\t8\tR\t4:0:0:0:0:0\n",
       "name\t1\nX:8:R>A\t4,4\n"},
      {"ties go to the first in the order A, T, C, G",
       {},
       "3R\t1\tG\t0:4:4:0:0:0\n"
       "3R\t2\tT\t3:0:0:3:0:0\n"
       "3R\t3\tA\t9:0:2:2:0:0\n"
       "3R\t4\tC\t1:1:0:1:0:0\n",
       "name\t1\n3R:1:G>T\t4,8\n3R:2:T>A\t3,6\n3R:3:A>C\t2,13\n"
       "3R:4:C>A\t1,3\n"},
      {"a site with no read of another base is left out; N and deletions "
       "do not count",
       {},
       "2L\t1\tA\t7:0:0:0:3:2\n"
       "2L\t2\tA\t0:0:0:0:0:0\n"
       "2L\t3\tC\t0:0:1:0:0:0\n",
       "name\t1\n"},
      {"the sites left out, then one that is kept",
       {},
       "2L\t1\tA\t7:0:0:0:3:2\n"
       "2L\t2\tA\t0:0:0:0:0:0\n"
       "2L\t4\tG\t0:0:0:1:0:0\n"
       "2L\t5\tG\t0:0:0:1:0:1\n"
       "2L\t6\tG\t0:1:0:1:0:0\n",
       "name\t1\n2L:6:G>T\t1,2\n"},
      {"chromosome and position are written as given",
       {},
       "chr2L_random\t0012\tA\t1:2:0:0:0:0\n",
       "name\t1\nchr2L_random:0012:A>T\t2,3\n"},
      {"counts up to 2^63 - 1; totals over populations may pass it",
       {},
       "2L\t1\tC\t9223372036854775807:0:0:0:0:0\t5:0:0:0:0:0\t0:9:0:0:0:0\n",
       "name\t1\t2\t3\n2L:1:C>A\t9223372036854775807,9223372036854775807\t5,"
       "5\t0,9\n"},
      {"N and deletion counts are checked but never added",
       {},
       "2L\t1\tC\t0:1:0:0:9223372036854775807:9223372036854775807\n",
       "name\t1\n2L:1:C>T\t1,1\n"},
      {"an empty file is a header alone", {}, "", "name\n"},
      {"an empty file with --columns keeps their titles",
       {2, 1},
       "",
       "name\t2\t1\n"},
  };
  for (const SyncCase& c : cases)
    EXPECT_EQ(convert(c.columns, c.input), c.expected) << c.rule;
}

// The allele is chosen from the picked populations alone. Over all three, T has 6 and C has 1 + 8
// = 9, so C wins; with population 1 alone, T's 6 beats C's 1. Population 3 has only reference
// reads, so picking it alone leaves just the title row.
TEST(SyncReader, ColumnsPickPopulationsAndChangeTheWinner) {
  // Population 1 has more T, population 2 more C; over both, C wins.
  const std::string input =
      "2L\t10\tA\t5:6:1:0:0:0\t5:0:8:0:0:0\t9:0:0:0:0:0\n";
  const SyncCase cases[] = {
      {"all", {}, input, "name\t1\t2\t3\n2L:10:A>C\t1,12\t8,13\t0,9\n"},
      {"first alone", {1}, input, "name\t1\n2L:10:A>T\t6,12\n"},
      {"reordered", {3, 2}, input, "name\t3\t2\n2L:10:A>C\t0,9\t8,13\n"},
      {"a population without other bases alone leaves the site out",
       {3},
       input,
       "name\t3\n"},
  };
  for (const SyncCase& c : cases)
    EXPECT_EQ(convert(c.columns, c.input), c.expected) << c.rule;
}

TEST(SyncReader, AHeaderLineNamesThePopulations) {
  const std::string header = "#chr\tpos\tref\tgen0\tgen10\tgen20\n";
  // T has 1, 3 and 9 reads at depths 6, 7 and 10. No two populations give the same output, so a
  // value under the wrong name shows up in the comparison.
  const std::string site = "2L\t5\tA\t5:1:0:0:0:0\t4:3:0:0:0:0\t1:9:0:0:0:0\n";
  const SyncCase cases[] = {
      {"the names are the titles",
       {},
       header + site,
       "name\tgen0\tgen10\tgen20\n2L:5:A>T\t1,6\t3,7\t9,10\n"},
      {"the chosen populations' names, in their order",
       {3, 1},
       header + site,
       "name\tgen20\tgen0\n2L:5:A>T\t9,10\t1,6\n"},
      {"a header without sites is the table's header alone",
       {2},
       header,
       "name\tgen10\n"},
      {"names may hold spaces and any bytes but tabs",
       {},
       "#\t\t\tpool A\tpool\xC3\xA9\n2L\t1\tA\t0:1:0:0:0:0\t0:2:0:0:0:0\n",
       "name\tpool A\tpool\xC3\xA9\n2L:1:A>T\t1,1\t2,2\n"},
      {"lines counted from the header",
       {},
       header + site + "2L\t6\tA\t5:1:0:0:0:0\n",
       "name\tgen0\tgen10\tgen20\n2L:5:A>T\t1,6\t3,7\t9,10\n"
       "!trajectory_import: error: pools.sync, line 3: found 1 population, "
       "but the header names 3.\n"},
      {"--columns checked against the header",
       {4},
       header + site,
       "!trajectory_import: error: pools.sync: --columns: population 4 is "
       "out of range; its header names 3 populations.\n"},
      {"a header without names",
       {},
       "#chr\tpos\tref\n" + site,
       "!trajectory_import: error: pools.sync, line 1: the header line names "
       "no population: expected three titles (chromosome, position, "
       "reference base), then one name per population, tab-separated; found "
       "3 columns.\n"},
      {"a header of one column",
       {},
       "# made by hand\n" + site,
       "!trajectory_import: error: pools.sync, line 1: the header line names "
       "no population: expected three titles (chromosome, position, "
       "reference base), then one name per population, tab-separated; found "
       "1 column.\n"},
      {"an empty name",
       {},
       "#chr\tpos\tref\tgen0\t\tgen20\n" + site,
       "!trajectory_import: error: pools.sync, line 1: the header line has no "
       "name in column 5.\n"},
      {"a header after the first line",
       {},
       site + header,
       "name\t1\t2\t3\n2L:5:A>T\t1,6\t3,7\t9,10\n"
       "!trajectory_import: error: pools.sync, line 2: a header line "
       "(starting with #) may only be the first.\n"},
  };
  for (const SyncCase& c : cases)
    EXPECT_EQ(convert(c.columns, c.input), c.expected) << c.rule;
}

// The tally after a header and three sites. Site 1 has two T reads against the reference A, and
// site 3 one G read against C, so both become records. Site 2 has only reference and N reads, so
// it counts as a site without an allele.
TEST(SyncReader, TalliesSitesAndRecords) {
  SyncReader reader({}, "pools.sync");
  std::string out;
  // The lines go to the reader directly, without line feeds, as the helper above also passes them.
  // The tally is read without a call to finish.
  for (const char* line :
       {"#c\tp\tr\ta\tb", "2L\t1\tA\t1:2:0:0:0:0\t0:0:0:0:0:0",
        "2L\t2\tA\t7:0:0:0:3:0\t1:0:0:0:0:0",
        "2L\t3\tC\t0:0:4:1:0:0\t0:0:0:0:0:0"})
    ASSERT_TRUE(reader.convert(line, out).ok) << line;
  const tp::import::Tally& t = reader.tally();
  // The header line is not counted: four lines were converted, but three sites.
  EXPECT_EQ(t.sites, 3u);
  EXPECT_EQ(t.records, 2u);
  EXPECT_EQ(t.sites_without_allele, 1u);
  // Zeros are counts too. Population 2 is 0:0:0:0:0:0 at sites 1 and 3, and neither is tallied as
  // a value without counts.
  EXPECT_EQ(t.values_without_counts, 0u);
  // The 2 and the 1 written for the chosen alleles set this. When it is false although records
  // were written, the summary warns that every count is 0, as a case of SummaryAndWarnings shows.
  EXPECT_TRUE(t.nonzero_count);
}

// Columns are numbered over the whole line, so population 1 is column 4. A --columns number past
// the last population is reported without a line number, since the fault lies in the option and
// not in a line.
TEST(SyncReader, BadLinesStopWithTheirLineNumber) {
  const std::string good = "2L\t1\tA\t0:1:0:0:0:0\t0:2:0:0:0:0\n";
  // What the good line alone converts to. A has no reads, so each depth equals its T count.
  const std::string out = "name\t1\t2\n2L:1:A>T\t1,1\t2,2\n";
  // The order of the checks shows in the messages. Digits come before size, so
  // 99999999999999999999x is no whole number rather than too large. Size comes before the sum:
  // 2^63 is refused as a single count, while 2^63 - 1 passes and fails only when one G read is
  // added to it. The carriage return advice depends on the line's last byte, whichever check
  // failed.
  const SyncCase cases[] = {
      {"too few columns",
       {},
       "2L\t100\tA\n",
       "!trajectory_import: error: pools.sync, line 1: expected at least 4 "
       "tab-separated columns "
       "(chromosome, position, reference base, counts), found 3.\n"},
      {"an empty line",
       {},
       good + "\n",
       out + "!trajectory_import: error: pools.sync, line 2: expected at least "
             "4 tab-separated columns "
             "(chromosome, position, reference base, counts), found 1.\n"},
      {"fewer populations than line 1",
       {},
       good + "2L\t2\tA\t0:1:0:0:0:0\n",
       out + "!trajectory_import: error: pools.sync, line 2: found 1 "
             "population, but line 1 has 2.\n"},
      {"more populations than line 1",
       {},
       good + good + "2L\t2\tA\t0:1:0:0:0:0\t1:1:1:1:1:1\t1:1:1:1:1:1\n",
       out + "2L:1:A>T\t1,1\t2,2\n"
             "!trajectory_import: error: pools.sync, line 3: found 3 "
             "populations, but line 1 has 2.\n"},
      {"a trailing tab is an empty population",
       {},
       "2L\t1\tA\t0:1:0:0:0:0\t\n",
       "!trajectory_import: error: pools.sync, line 1: expected 6 counts "
       "separated by ':' in column 5, "
       "found \"\".\n"},
      {"too few counts",
       {},
       "2L\t1\tA\t0:1:0:0:0:0\t1:2:3\n",
       "!trajectory_import: error: pools.sync, line 1: expected 6 counts "
       "separated by ':' in column 5, "
       "found \"1:2:3\".\n"},
      {"too many counts",
       {},
       "2L\t1\tA\t1:2:3:4:5:6:7\n",
       "!trajectory_import: error: pools.sync, line 1: expected 6 counts "
       "separated by ':' in column 4, "
       "found \"1:2:3:4:5:6:7\".\n"},
      {"a fraction",
       {},
       "2L\t1\tA\t1.5:0:0:0:0:0\n",
       "!trajectory_import: error: pools.sync, line 1: count \"1.5\" in column "
       "4 is not a whole number.\n"},
      {"a sign",
       {},
       "2L\t1\tA\t0:-1:0:0:0:0\n",
       "!trajectory_import: error: pools.sync, line 1: count \"-1\" in column "
       "4 is not a whole number.\n"},
      {"a plus sign",
       {},
       "2L\t1\tA\t0:0:+1:0:0:0\n",
       "!trajectory_import: error: pools.sync, line 1: count \"+1\" in column "
       "4 is not a whole number.\n"},
      {"an empty count",
       {},
       "2L\t1\tA\t0:0:0::0:0\n",
       "!trajectory_import: error: pools.sync, line 1: count \"\" in column 4 "
       "is not a whole number.\n"},
      {"a space",
       {},
       "2L\t1\tA\t0:0:0:0:0: 1\n",
       "!trajectory_import: error: pools.sync, line 1: count \" 1\" in column "
       "4 is not a whole number.\n"},
      {"a carriage return is data, shown as such, and the line ending named",
       {},
       "2L\t1\tA\t0:0:0:0:0:0\r\n",
       "!trajectory_import: error: pools.sync, line 1: count \"0\\x0D\" in "
       "column 4 is not a whole number; the line ends in a carriage return, "
       "as lines with Windows (CRLF) line endings do: convert the file "
       "first, e.g. with dos2unix or tr -d '\\r'.\n"},
      {"whatever the fault a carriage return at the end makes",
       {},
       "2L\t1\tA\t0:0:0:0:0:0\t\r\n",
       "!trajectory_import: error: pools.sync, line 1: expected 6 counts "
       "separated by ':' in column 5, found \"\\x0D\"; the line ends in a "
       "carriage return, as lines with Windows (CRLF) line endings do: "
       "convert the file first, e.g. with dos2unix or tr -d '\\r'.\n"},
      {"a carriage return inside a line is named as data only",
       {},
       "2L\t1\tA\t0:0\r:0:0:0:0\n",
       "!trajectory_import: error: pools.sync, line 1: count \"0\\x0D\" in "
       "column 4 is not a whole number.\n"},
      {"a letter after too many digits is still no whole number",
       {},
       "2L\t1\tA\t0:99999999999999999999x:0:0:0:0\n",
       "!trajectory_import: error: pools.sync, line 1: count "
       "\"99999999999999999999x\" in column 4 is not "
       "a whole number.\n"},
      {"2^63",
       {},
       "2L\t1\tA\t9223372036854775808:0:0:0:0:0\n",
       "!trajectory_import: error: pools.sync, line 1: count "
       "\"9223372036854775808\" in column 4 is larger "
       "than 9223372036854775807.\n"},
      {"reads of one population past 2^63 - 1",
       {},
       "2L\t1\tA\t0:0:0:0:0:0\t9223372036854775807:0:0:1:0:0\n",
       "!trajectory_import: error: pools.sync, line 1: the A, T, C and G "
       "counts in column 5 add up to more "
       "than 9223372036854775807.\n"},
      {"a population that is not chosen is checked too",
       {2},
       "2L\t1\tA\t0:x:0:0:0:0\t0:1:0:0:0:0\n",
       "!trajectory_import: error: pools.sync, line 1: count \"x\" in column 4 "
       "is not a whole number.\n"},
      {"a reference of two bases",
       {},
       "2L\t1\tAT\t0:1:0:0:0:0\n",
       "!trajectory_import: error: pools.sync, line 1: expected one reference "
       "base in column 3, found "
       "\"AT\".\n"},
      {"an empty reference",
       {},
       "2L\t1\t\t0:1:0:0:0:0\n",
       "!trajectory_import: error: pools.sync, line 1: expected one reference "
       "base in column 3, found "
       "\"\".\n"},
      {"a chosen population past those of line 1",
       {1, 3},
       good,
       "!trajectory_import: error: pools.sync: --columns: population 3 is "
       "out of range; line 1 has 2 populations.\n"},
      {"one population only",
       {2},
       "2L\t1\tA\t0:1:0:0:0:0\n",
       "!trajectory_import: error: pools.sync: --columns: population 2 is "
       "out of range; line 1 has 1 population.\n"},
  };
  for (const SyncCase& c : cases)
    EXPECT_EQ(convert(c.columns, c.input), c.expected) << c.rule;
}

// Any warning comes before the summary line. With no record written, the warning gives the cause:
// no sites, sites left out for unusable counts, sites without an allele, or a mixture. It then
// stands in place of the warning about zero counts, even though nonzero_count is false.
TEST(Messages, SummaryAndWarnings) {
  const struct {
    // Filled by position: sites, records, sites without an allele, values without counts, and
    // whether a count was not 0. Three optional ones follow: lines without a line feed, sites left
    // out, and whether to report those. The last one makes "0 sites left out" appear in the row of
    // 4 sites; shorter rows do not mention it.
    tp::import::Tally tally;
    // In these cases this text shows up only in the warning that every count is 0, which is why
    // rows that cannot reach that warning may leave it empty.
    std::string_view fields;
    std::string expected;
  } cases[] = {
      {{11343, 12192, 0, 12, true},
       "FORMAT/AD",
       "trajectory_import: 11343 sites, 12192 records, 0 sites without an "
       "allele, 12 sample values without counts\n"},
      {{1, 1, 1, 1, true},
       "FORMAT/AD",
       "trajectory_import: 1 site, 1 record, 1 site without an allele, 1 "
       "sample value without counts\n"},
      {{3, 2, 1, 6, false},
       "FORMAT/RO and FORMAT/AO",
       "trajectory_import: warning: every count written is 0, so no record "
       "can show a change (no converted site has FORMAT/RO and FORMAT/AO "
       "values for the chosen samples).\n"
       "trajectory_import: 3 sites, 2 records, 1 site without an allele, 6 "
       "sample values without counts\n"},
      // Sites left out, whenever they may be; a table that is all left
      // out says so.
      {{12, 3, 1, 0, true, 0, 8, true},
       "FORMAT/AD",
       "trajectory_import: 12 sites, 3 records, 1 site without an allele, 0 "
       "sample values without counts, 8 sites left out for unusable counts\n"},
      {{4, 4, 0, 0, true, 0, 0, true},
       "FORMAT/AD",
       "trajectory_import: 4 sites, 4 records, 0 sites without an allele, 0 "
       "sample values without counts, 0 sites left out for unusable counts\n"},
      {{1, 0, 0, 0, false, 0, 1, true},
       "FORMAT/AD",
       "trajectory_import: warning: no record was written: its one site was "
       "left out for unusable counts.\n"
       "trajectory_import: 1 site, 0 records, 0 sites without an allele, 0 "
       "sample values without counts, 1 site left out for unusable counts\n"},
      {{3, 0, 1, 0, false, 0, 2, true},
       "FORMAT/AD",
       "trajectory_import: warning: no record was written: of its 3 sites, 2 "
       "were left out for unusable counts and the others have no allele to "
       "convert.\n"
       "trajectory_import: 3 sites, 0 records, 1 site without an allele, 0 "
       "sample values without counts, 2 sites left out for unusable counts\n"},
      // The line without a line feed, only when there is one.
      {{2, 2, 0, 0, true, 1},
       "FORMAT/AD",
       "trajectory_import: 2 sites, 2 records, 0 sites without an allele, 0 "
       "sample values without counts, 1 line without a line feed\n"},
      {{0, 0, 0, 0, false},
       "FORMAT/AD",
       "trajectory_import: warning: no record was written: the input has no "
       "sites.\n"
       "trajectory_import: 0 sites, 0 records, 0 sites without an allele, 0 "
       "sample values without counts\n"},
      {{1, 0, 1, 0, false},
       "",
       "trajectory_import: warning: no record was written: its one site has "
       "no allele to convert.\n"
       "trajectory_import: 1 site, 0 records, 1 site without an allele, 0 "
       "sample values without counts\n"},
      {{4, 0, 4, 0, false},
       "",
       "trajectory_import: warning: no record was written: none of its 4 "
       "sites has an allele to convert.\n"
       "trajectory_import: 4 sites, 0 records, 4 sites without an allele, 0 "
       "sample values without counts\n"},
  };
  // The lines are made from the tally and the field names alone, so combinations can be set
  // directly without converting a file.
  for (const auto& c : cases)
    EXPECT_EQ(tp::import::summary_lines(c.tally, c.fields), c.expected);
}

TEST(Messages, HtslibLinesAreWordedAsOurs) {
  const struct {
    std::string_view line;
    // Empty means the line is dropped. That applies to the warnings about names the header does
    // not define, not to everything from the same function: the vcf_parse error about a dummy
    // header is still passed on.
    std::string expected;
  } cases[] = {
      {"[E::bgzf_uncompress] CRC32 checksum mismatch",
       "trajectory_import: error: htslib: CRC32 checksum mismatch.\n"},
      {"[W::bgzf_read_block] EOF marker is absent. The input may be "
       "truncated",
       "trajectory_import: warning: htslib: EOF marker is absent. The input "
       "may be truncated.\n"},
      {"[W::bcf_hrec_check] Invalid contig name: \"<2R>\"",
       "trajectory_import: warning: htslib: Invalid contig name: \"<2R>\".\n"},
      // Names the header lacks: the VCF reader says so itself, with the
      // file and line.
      {"[W::vcf_parse] Contig '2R' is not defined in the header. (Quick "
       "workaround: index the file with tabix.)",
       ""},
      {"[W::vcf_parse_format] FORMAT 'GQ' at 2R:10 is not defined in the "
       "header, assuming Type=String",
       ""},
      {"[W::vcf_parse_filter] FILTER 'q10' is not defined in the header", ""},
      {"[E::vcf_parse] Could not add dummy header for contig '2L,x'",
       "trajectory_import: error: htslib: Could not add dummy header for "
       "contig '2L,x'.\n"},
      {"[I::hts_idx_load3] Done.", "trajectory_import: htslib: Done.\n"},
      {"no brackets at all",
       "trajectory_import: htslib: no brackets at all.\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tp::import::htslib_message(c.line), c.expected);
}

}  // namespace
