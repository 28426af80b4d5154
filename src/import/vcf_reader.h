// VCF and BCF sites as table records, through htslib.
//
// - The header must declare FORMAT/AD with Type=Integer; the chosen
//   samples must all be in it.
// - A sample's AD values are read up to the allele count: missing ones
//   (".", or fewer values than alleles) count 0, a sample or a whole site
//   without AD gives "0,0". A sample with more AD values than the site has
//   alleles, or a negative value, is an error: its counts mean nothing.
// - Records are named CHROM:POS:REF>ALT as written in the file; a name,
//   and the name of a chosen sample, must hold no tab or line feed, which
//   would break the table.
// - A bgzipped file must end with the BGZF end-of-file block: without it
//   the file was cut short, though it may read as a whole one.
// - Where an error is: "line N" of a VCF (text) file, "record N" of a BCF
//   file, counting sites from 1.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "import/trajectory_import.h"

struct htsFile;
struct bcf_hdr_t;
struct bcf1_t;

namespace tp::import {

class VcfReader {
 public:
  // The file stays the caller's, to close after this reader is gone;
  // `name` is how messages call it.
  VcfReader(htsFile* file, std::string name);
  ~VcfReader();
  VcfReader(const VcfReader&) = delete;
  VcfReader& operator=(const VcfReader&) = delete;

  // Checks the end-of-file block of a seekable bgzipped file, so that
  // threads may decompress after it. Reads and checks the header, picks
  // the samples (empty: all, in file order) and appends the table's
  // header line.
  Status start(const std::vector<std::string>& samples, std::string& out);

  // Reads the next site and appends its records (none when every ALT
  // allele is symbolic). Sets `end` instead at the end of the file.
  Status next(std::string& out, bool& end);

  // Whether the end-of-file block of a bgzipped file is still to be seen
  // when the reading ends, which decompressing threads would hide: a
  // stream's cannot be checked at the start.
  bool checks_end() const { return check_end_; }

 private:
  std::string where() const;
  Status site_error(const std::string& what) const;
  Status truncated() const;

  htsFile* file_;
  std::string name_;
  bcf_hdr_t* header_ = nullptr;
  bcf1_t* record_ = nullptr;
  int ad_id_ = -1;
  bool text_ = false;       // VCF rather than BCF: errors give a line number
  bool check_end_ = false;  // a bgzipped stream: its last block must be EOF
  std::uint64_t sites_ = 0;
  std::vector<int> chosen_;  // sample indices in output order
  // Per chosen sample, its AD values for the current site; reused.
  std::vector<std::int64_t> depths_;
  std::vector<std::int64_t> values_;
  std::string name_prefix_;
};

}  // namespace tp::import
