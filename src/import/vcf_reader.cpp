#include "import/vcf_reader.h"

#include <htslib/bgzf.h>
#include <htslib/hts.h>
#include <htslib/vcf.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string_view>

#include "table/trajectory_table.h"

namespace tp::import {

namespace {

Status failure(std::string message) {
  message += ".\n";
  return {false, std::move(message)};
}

// The symbolic alleles: "*" (a deletion upstream), and any "<...>" such as
// <*>, <NON_REF> or <DEL>. Their reads are real, so they count in the
// depth, but they name no base change to follow.
bool is_symbolic(const char* allele) {
  return allele[0] == '<' || (allele[0] == '*' && allele[1] == '\0');
}

const char* type_name(std::uint32_t type) {
  switch (type) {
    case BCF_HT_FLAG:
      return "Flag";
    case BCF_HT_REAL:
      return "Float";
    case BCF_HT_STR:
      return "String";
    default:
      return "another type";
  }
}

struct SampleValues {
  std::int64_t depth = 0;
  int count = 0;              // values given, up to the first vector end
  std::int64_t negative = 0;  // the first negative value, if any
};

// A little-endian integer of BCF at any byte offset. hts_endian.h's
// le_to_i16 and le_to_i32 load through a pointer cast that only GCC is
// told may be unaligned; under clang those are misaligned loads.
template <typename T>
T load_le(const std::uint8_t* p) {
  std::array<std::uint8_t, sizeof(T)> bytes;
  std::memcpy(bytes.data(), p, sizeof(T));
  if constexpr (std::endian::native == std::endian::big)
    std::reverse(bytes.begin(), bytes.end());
  return std::bit_cast<T>(bytes);
}

// One sample's AD values, of BCF width T, into alt[0..alleles); values
// past the alleles are only counted, for the caller to reject.
template <typename T>
SampleValues read_sample(const std::uint8_t* p, int n, int alleles, T missing,
                         T vector_end, std::int64_t* alt) {
  SampleValues s;
  for (int i = 0; i < alleles; ++i) alt[i] = 0;
  for (int i = 0; i < n; ++i) {
    const T v = load_le<T>(p + static_cast<std::size_t>(i) * sizeof(T));
    if (v == vector_end) break;
    ++s.count;
    if (v == missing || i >= alleles) continue;
    if (v < 0 && s.negative == 0) s.negative = v;
    alt[i] = v;
    s.depth += v;
  }
  return s;
}

// The values are read from the record's own bytes, in the width BCF keeps
// them in, rather than through bcf_get_format_int32: that copies and widens
// every sample's values into a buffer of its own for each site, where a
// wide file's site here touches only the chosen samples' bytes, once, and
// sums them on the way. The VCF fuzz target checks the two agree.
SampleValues read_sample(const bcf_fmt_t& fmt, int sample, int alleles,
                         std::int64_t* alt) {
  const std::uint8_t* p = fmt.p + static_cast<std::size_t>(sample) *
                                      static_cast<std::size_t>(fmt.size);
  switch (fmt.type) {
    case BCF_BT_INT8:
      return read_sample<std::int8_t>(p, fmt.n, alleles, bcf_int8_missing,
                                      bcf_int8_vector_end, alt);
    case BCF_BT_INT16:
      return read_sample<std::int16_t>(p, fmt.n, alleles, bcf_int16_missing,
                                       bcf_int16_vector_end, alt);
    default:
      return read_sample<std::int32_t>(p, fmt.n, alleles, bcf_int32_missing,
                                       bcf_int32_vector_end, alt);
  }
}

}  // namespace

VcfReader::VcfReader(htsFile* file, std::string name)
    : file_(file), name_(std::move(name)) {}

VcfReader::~VcfReader() {
  if (record_ != nullptr) bcf_destroy(record_);
  if (header_ != nullptr) bcf_hdr_destroy(header_);
}

std::string VcfReader::where() const {
  std::string out = name_;
  out += text_ ? ", line " : ", record ";
  append_number(out, text_ ? static_cast<std::int64_t>(file_->lineno)
                           : static_cast<std::int64_t>(sites_));
  return out;
}

Status VcfReader::site_error(const std::string& what) const {
  std::string message = "Error: " + where() + ": " + what + " at ";
  message += bcf_seqname_safe(header_, record_);
  message.push_back(':');
  append_number(message, static_cast<std::int64_t>(record_->pos + 1));
  return failure(std::move(message));
}

Status VcfReader::truncated() const {
  return failure("Error: " + name_ +
                 ": the file ends without the BGZF end-of-file block; it is "
                 "probably truncated");
}

Status VcfReader::start(const std::vector<std::string>& samples,
                        std::string& out) {
  const htsExactFormat format = hts_get_format(file_)->format;
  if (format != vcf && format != bcf) {
    std::string message = "Error: " + name_ + " is not a VCF or BCF file";
    if (format == text_format) message += " (for a sync file, add --sync)";
    if (format == empty_format) message += " (it is empty)";
    return failure(std::move(message));
  }
  text_ = format == vcf;
  // A seekable file's end-of-file block can be checked before anything
  // is read; a stream's only once it ends.
  BGZF* bgzf = file_->is_bgzf ? file_->fp.bgzf : nullptr;
  if (bgzf != nullptr && bgzf->is_compressed && !bgzf->is_gzip) {
    const int eof = bgzf_check_EOF(bgzf);
    if (eof == 0) return truncated();
    check_end_ = eof != 1;
  }
  header_ = bcf_hdr_read(file_);
  if (header_ == nullptr)
    return failure("Error: " + name_ + ": htslib cannot read the VCF header");
  ad_id_ = bcf_hdr_id2int(header_, BCF_DT_ID, "AD");
  if (!bcf_hdr_idinfo_exists(header_, BCF_HL_FMT, ad_id_))
    return failure("Error: " + name_ +
                   ": the header declares no FORMAT/AD (allelic depths), "
                   "which the counts come from");
  const std::uint32_t type = bcf_hdr_id2type(header_, BCF_HL_FMT, ad_id_);
  if (type != BCF_HT_INT)
    return failure("Error: " + name_ + ": FORMAT/AD is declared Type=" +
                   type_name(type) + "; allelic depths must be Integer");

  const int in_file = bcf_hdr_nsamples(header_);
  if (samples.empty()) {
    for (int i = 0; i < in_file; ++i) chosen_.push_back(i);
  } else {
    for (const std::string& sample : samples) {
      const int index =
          sample.find('\0') == std::string::npos
              ? bcf_hdr_id2int(header_, BCF_DT_SAMPLE, sample.c_str())
              : -1;
      if (index < 0)
        return failure("Error: " + name_ + ": no sample \"" +
                       quote_piece(sample) + "\" in the file");
      chosen_.push_back(index);
    }
  }
  // The names are the table's column titles.
  for (const int i : chosen_) {
    const std::string_view sample = header_->samples[i];
    if (sample.find_first_of("\t\n") != std::string_view::npos)
      return failure("Error: " + name_ +
                     ": a tab or line feed in the name of "
                     "sample \"" +
                     quote_piece(sample) + "\"");
  }
  depths_.resize(chosen_.size());

  out += "name";
  for (const int i : chosen_) {
    out.push_back('\t');
    out += header_->samples[i];
  }
  out.push_back('\n');
  record_ = bcf_init();
  return {};
}

Status VcfReader::next(std::string& out, bool& end) {
  end = false;
  const int got = bcf_read(file_, header_, record_);
  if (got == -1) {
    // A bgzipped file cut at a block boundary reads as a shorter whole
    // one; only the missing end-of-file block gives it away.
    if (check_end_ && !file_->fp.bgzf->last_block_eof) return truncated();
    end = true;
    return {};
  }
  ++sites_;
  if (got < -1 || bcf_unpack(record_, BCF_UN_STR | BCF_UN_FMT) < 0)
    return failure("Error: " + where() + ": htslib cannot parse the record");

  const int alleles = record_->n_allele;
  const auto width = static_cast<std::size_t>(alleles);
  values_.resize(chosen_.size() * width);
  const bcf_fmt_t* ad = bcf_get_fmt_id(record_, ad_id_);
  if (ad != nullptr && ad->type != BCF_BT_INT8 && ad->type != BCF_BT_INT16 &&
      ad->type != BCF_BT_INT32)
    return site_error("FORMAT/AD holds no integers");
  for (std::size_t k = 0; k < chosen_.size(); ++k) {
    // data(), not [k * width]: a site htslib reads without alleles has
    // nothing to index.
    std::int64_t* alt = values_.data() + k * width;
    if (ad == nullptr) {
      for (std::size_t a = 0; a < width; ++a) alt[a] = 0;
      depths_[k] = 0;
      continue;
    }
    const SampleValues s = read_sample(*ad, chosen_[k], alleles, alt);
    const char* sample = header_->samples[chosen_[k]];
    if (s.count > alleles) {
      std::string what = "sample \"";
      what += quote_piece(sample);
      what += "\" has ";
      append_number(what, static_cast<std::int64_t>(s.count));
      what += " FORMAT/AD values for ";
      append_number(what, static_cast<std::int64_t>(alleles));
      what += " alleles";
      return site_error(what);
    }
    if (s.negative < 0) {
      std::string what = "sample \"";
      what += quote_piece(sample);
      what += "\" has a negative FORMAT/AD value (";
      append_number(what, s.negative);
      what += ")";
      return site_error(what);
    }
    depths_[k] = s.depth;
  }

  // No ALT allele (or not even REF), no record.
  if (alleles < 2) return {};
  // CHROM:POS:REF> is shared by the site's records.
  name_prefix_ = bcf_seqname_safe(header_, record_);
  name_prefix_.push_back(':');
  append_number(name_prefix_, static_cast<std::int64_t>(record_->pos + 1));
  name_prefix_.push_back(':');
  name_prefix_ += record_->d.allele[0];
  name_prefix_.push_back('>');
  const std::size_t before = out.size();
  for (int a = 1; a < alleles; ++a) {
    const char* allele = record_->d.allele[a];
    if (is_symbolic(allele)) continue;
    const std::size_t name_start = out.size();
    out += name_prefix_;
    out += allele;
    if (std::string_view(out).substr(name_start).find_first_of("\t\n") !=
        std::string_view::npos) {
      out.resize(before);
      return site_error("a tab or line feed in the record's name");
    }
    for (std::size_t k = 0; k < chosen_.size(); ++k)
      append_field(out, values_[k * width + static_cast<std::size_t>(a)],
                   depths_[k]);
    out.push_back('\n');
  }
  return {};
}

}  // namespace tp::import
