// VCF and BCF sites as table records, through htslib.
//
// - The counts come from FORMAT fields of Type=Integer, chosen by the
//   header unless the caller names them, the first of: AD with a value
//   per allele (Number=R, or anything but 1); RD and AD of one value each
//   (VarScan: the reference reads and the ALT reads); RO of one value and
//   AO of one per ALT allele (freebayes); AD declared Number=1 alone,
//   which holds only ALT reads and so converts no site with counts. The
//   chosen samples must all be in the header.
// - A sample's values at a site are the reference's and every ALT
//   allele's count. All of them present: alt is the allele's count, depth
//   their sum, symbolic alleles' reads included. Some missing ("." or the
//   field absent): the sample has no counts there, "0,0". More values than
//   a field has alleles to count, fewer (with any present), or a negative
//   value is an error: such counts mean nothing, and written they would
//   be wrong. With skip_bad_sites(), such a site is left out instead, and
//   counted; the first few are named in a warning each.
// - A site without an ALT allele that is not symbolic gives no record,
//   and its values are not looked at.
// - Records are named CHROM:POS:REF>ALT as written in the file; a name,
//   and the name of a chosen sample, must hold no tab or line feed, which
//   would break the table.
// - A bgzipped file must end with the BGZF end-of-file block: without it
//   the file was cut short, though it may read as a whole one. Compressed
//   data that htslib cannot decompress is reported as corrupt, also when
//   what it made of it before the check failed read as a bad record.
// - A contig, INFO, FORMAT or FILTER name the header does not declare is
//   read as htslib reads it (a contig as any other, a tag as a String),
//   with a warning the first time the name is met: such files are common
//   (VarScan writes no ##contig lines) and their counts are whole. A
//   record htslib cannot parse otherwise (a wrong number of columns,
//   values past its limits, bad characters, a name it cannot declare)
//   stops the run.
// - A plain VCF file whose last line has no line feed may have been cut
//   in the middle of that line, which leaves counts that read as whole
//   ones: its site is converted with a warning, and an error on it says
//   the file was probably cut short.
// - Where an error is: "line N" of a VCF (text) file, "record N" of a BCF
//   file, counting sites from 1.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "import/trajectory_import.h"

struct htsFile;
struct bcf_hdr_t;
struct bcf1_t;
struct bcf_fmt_t;

namespace tp::import {

class VcfReader {
 public:
  // The file stays the caller's, to close after this reader is gone;
  // `name` is how messages call it.
  VcfReader(htsFile* file, std::string name);
  ~VcfReader();
  VcfReader(const VcfReader&) = delete;
  VcfReader& operator=(const VcfReader&) = delete;

  // Sites with unusable counts are left out with a warning, not an error;
  // before start().
  void skip_bad_sites() {
    skip_bad_sites_ = true;
    tally_.leaves_out_sites = true;
  }

  // Checks the end-of-file block of a seekable bgzipped file, so that
  // threads may decompress after it. Reads and checks the header, chooses
  // the count fields (detect: from the header), picks the samples (empty:
  // all, in file order) and appends the table's header line.
  Status start(const std::vector<std::string>& samples, Counts counts,
               std::string& out);

  // Reads the next site and appends its records (none when every ALT
  // allele is symbolic), and to `warnings` the warning lines it calls for.
  // Sets `end` instead at the end of the file.
  Status next(std::string& out, std::string& warnings, bool& end);

  // Whether the end-of-file block of a bgzipped file is still to be seen
  // when the reading ends, which decompressing threads would hide: a
  // stream's cannot be checked at the start.
  bool checks_end() const { return check_end_; }

  const Tally& tally() const { return tally_; }
  // The fields the counts come from, as messages name them: "FORMAT/AD",
  // "FORMAT/RD and FORMAT/AD", "FORMAT/RO and FORMAT/AO".
  const std::string& fields() const { return fields_; }

 private:
  Status read_site(std::string& out, std::string& warnings, bool& end);
  std::string where() const;
  // "NAME, line N: WHAT at CHROM:POS", then `why`.
  std::string site_fault(const std::string& what,
                         std::string_view why = {}) const;
  Status site_error(const std::string& what, std::string_view why = {}) const;
  // A site whose counts cannot be used, with skip_bad_sites(): `fault` says
  // why.
  Status leave_out(const std::string& fault, std::string& warnings);
  Status truncated() const;
  // The warnings for the names htslib declared in the header, from its
  // declaration `first` on, while it read the current record.
  void warn_undeclared(int first, std::string& warnings) const;
  Status choose_fields(Counts counts);
  // A bad input found in compressed data may be what htslib made of
  // corrupt data before its check failed: the rest is read to see.
  Status explain(Status bad);
  // The fault of the sample's counts, if they cannot be used.
  std::string check_sample(std::size_t k, int alleles, const bcf_fmt_t* ref,
                           const bcf_fmt_t* alt, bool& has_counts);

  htsFile* file_;
  std::string name_;
  bcf_hdr_t* header_ = nullptr;
  bcf1_t* record_ = nullptr;
  // The field with the reference reads (RD, RO), or -1 when the alt field
  // (AD) has a value for every allele, the reference's first.
  int ref_id_ = -1;
  int alt_id_ = -1;
  std::string ref_field_;  // "FORMAT/RD", ...
  std::string alt_field_;
  std::string fields_;
  std::string short_hint_;  // why a short AD may be short
  bool text_ = false;       // VCF rather than BCF: errors give a line number
  bool check_end_ = false;  // a bgzipped stream: its last block must be EOF
  bool plain_ = false;      // plain text, read through fp.hfile
  bool cut_ = false;        // the current line has no line feed
  bool skip_bad_sites_ = false;
  std::uint64_t sites_ = 0;
  std::vector<int> chosen_;  // sample indices in output order
  // Per chosen sample, its depth and its values for the current site;
  // reused.
  std::vector<std::int64_t> depths_;
  std::vector<std::int64_t> values_;
  std::string name_prefix_;
  Tally tally_;
};

}  // namespace tp::import
