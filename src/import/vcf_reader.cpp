#include "import/vcf_reader.h"

#include <htslib/bgzf.h>
#include <htslib/hfile.h>
#include <htslib/hts.h>
#include <htslib/vcf.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string_view>

#include "import/text_input.h"
#include "table/trajectory_table.h"

namespace tp::import {

namespace {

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

// What htslib reports of a record and still parses in full: a contig or
// a tag the header does not declare, which it declares itself.
constexpr int undeclared_name = BCF_ERR_CTG_UNDEF | BCF_ERR_TAG_UNDEF;

// "contig \"2L\"", "INFO field \"DP\"", ..., and the header line that
// declares it.
std::string declaration_text(const bcf_hrec_t& hrec, std::string_view id) {
  std::string what;
  const char* line = "";
  switch (hrec.type) {
    case BCF_HL_CTG:
      what = "contig";
      line = "##contig";
      break;
    case BCF_HL_INFO:
      what = "INFO field";
      line = "##INFO";
      break;
    case BCF_HL_FMT:
      what = "FORMAT field";
      line = "##FORMAT";
      break;
    case BCF_HL_FLT:
      what = "FILTER";
      line = "##FILTER";
      break;
    default:
      what = hrec.key != nullptr ? hrec.key : "name";
      line = nullptr;
      break;
  }
  what += " \"";
  what += quote_piece(id);
  what += "\" is not declared in the header";
  if (line != nullptr) {
    what += " (no ";
    what += line;
    what += " line)";
  }
  return what;
}

// A FORMAT field's Number as the header writes it: "1", "R", ".", ...
std::string number_text(const bcf_hdr_t* header, int id) {
  switch (bcf_hdr_id2length(header, BCF_HL_FMT, id)) {
    case BCF_VL_FIXED:
      return std::to_string(bcf_hdr_id2number(header, BCF_HL_FMT, id));
    case BCF_VL_A:
      return "A";
    case BCF_VL_G:
      return "G";
    case BCF_VL_R:
      return "R";
    default:
      return ".";
  }
}

// One field's values for one sample.
struct FieldValues {
  int given = 0;              // values given, up to the first vector end
  int present = 0;            // of those, the ones not missing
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

// One sample's values of a field, of BCF width T, into out[0..want);
// values past `want` are only counted, for the caller to reject, and a
// missing one leaves 0.
template <typename T>
FieldValues read_values(const std::uint8_t* p, int n, int want, T missing,
                        T vector_end, std::int64_t* out) {
  FieldValues f;
  for (int i = 0; i < want; ++i) out[i] = 0;
  for (int i = 0; i < n; ++i) {
    const T v = load_le<T>(p + static_cast<std::size_t>(i) * sizeof(T));
    if (v == vector_end) break;
    ++f.given;
    if (v == missing) continue;
    ++f.present;
    if (v < 0 && f.negative == 0) f.negative = v;
    if (i < want) out[i] = v;
  }
  return f;
}

// The values are read from the record's own bytes, in the width BCF keeps
// them in, rather than through bcf_get_format_int32: that copies and widens
// every sample's values into a buffer of its own for each site, where a
// wide file's site here touches only the chosen samples' bytes, once. The
// VCF fuzz target checks the two agree. A field the record lacks gives
// nothing.
FieldValues read_values(const bcf_fmt_t* fmt, int sample, int want,
                        std::int64_t* out) {
  if (fmt == nullptr) {
    for (int i = 0; i < want; ++i) out[i] = 0;
    return {};
  }
  const std::uint8_t* p = fmt->p + static_cast<std::size_t>(sample) *
                                       static_cast<std::size_t>(fmt->size);
  switch (fmt->type) {
    case BCF_BT_INT8:
      return read_values<std::int8_t>(p, fmt->n, want, bcf_int8_missing,
                                      bcf_int8_vector_end, out);
    case BCF_BT_INT16:
      return read_values<std::int16_t>(p, fmt->n, want, bcf_int16_missing,
                                       bcf_int16_vector_end, out);
    default:
      return read_values<std::int32_t>(p, fmt->n, want, bcf_int32_missing,
                                       bcf_int32_vector_end, out);
  }
}

bool holds_integers(const bcf_fmt_t* fmt) {
  return fmt == nullptr || fmt->type == BCF_BT_INT8 ||
         fmt->type == BCF_BT_INT16 || fmt->type == BCF_BT_INT32;
}

// "2 alleles", "1 ALT allele", "the reference allele".
std::string alleles_text(int n, bool alt_only, bool reference) {
  if (reference) return "the reference allele";
  std::string out;
  append_number(out, static_cast<std::int64_t>(n));
  out += alt_only ? " ALT allele" : " allele";
  if (n != 1) out.push_back('s');
  return out;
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

std::string VcfReader::site_fault(const std::string& what,
                                  std::string_view why) const {
  std::string message = where() + ": " + what + " at ";
  message += bcf_seqname_safe(header_, record_);
  message.push_back(':');
  append_number(message, static_cast<std::int64_t>(record_->pos + 1));
  message += why;
  return message;
}

Status VcfReader::site_error(const std::string& what,
                             std::string_view why) const {
  return bad_input(site_fault(what, why));
}

Status VcfReader::leave_out(const std::string& fault, std::string& warnings) {
  ++tally_.sites_left_out;
  if (tally_.sites_left_out <= named_sites_left_out)
    warnings += warning_line(fault + "; the site is left out");
  else if (tally_.sites_left_out == named_sites_left_out + 1)
    warnings += warning_line(
        name_ +
        ": more sites with unusable counts are left out, without a warning "
        "each; the summary line counts them all");
  return {};
}

Status VcfReader::truncated() const {
  return bad_input(name_ +
                   ": the file ends without the BGZF end-of-file block; it "
                   "is probably truncated");
}

Status VcfReader::explain(Status bad) {
  // BGZF checks each block before handing it on; gzip only at the end.
  if (bad.ok || !file_->is_bgzf || !file_->fp.bgzf->is_gzip) return bad;
  BGZF* bgzf = file_->fp.bgzf;
  if (bgzf->errcode == 0) {
    std::vector<char> scratch(64 * 1024);
    while (bgzf_read(bgzf, scratch.data(), scratch.size()) > 0) {
    }
  }
  if (bgzf->errcode == 0) return bad;
  Status fault = compressed_fault(bgzf, name_);
  // A read that failed says nothing of the data: the first fault stands.
  return fault.error_number != 0 ? bad : fault;
}

void VcfReader::warn_undeclared(int first, std::string& warnings) const {
  for (int i = first; i < header_->nhrec; ++i) {
    const bcf_hrec_t& hrec = *header_->hrec[i];
    for (int k = 0; k < hrec.nkeys; ++k) {
      if (std::strcmp(hrec.keys[k], "ID") != 0) continue;
      warnings +=
          warning_line(where() + ": " + declaration_text(hrec, hrec.vals[k]) +
                       "; read all the same");
      break;
    }
  }
}

Status VcfReader::choose_fields(Counts counts) {
  const auto declared = [&](const char* field) {
    const int id = bcf_hdr_id2int(header_, BCF_DT_ID, field);
    return bcf_hdr_idinfo_exists(header_, BCF_HL_FMT, id) ? id : -1;
  };
  const auto is_one = [&](int id) {
    return id >= 0 &&
           bcf_hdr_id2length(header_, BCF_HL_FMT, id) == BCF_VL_FIXED &&
           bcf_hdr_id2number(header_, BCF_HL_FMT, id) == 1;
  };
  const int ad = declared("AD");
  const int rd = declared("RD");
  const int ro = declared("RO");
  const int ao = declared("AO");
  if (counts == Counts::detect) {
    // AD with a value per allele, the standard; VarScan's RD and AD;
    // freebayes' RO and AO (freebayes declares AD too); last an AD of one
    // value alone, whose sites are refused with the reason.
    if (ad >= 0 && !is_one(ad))
      counts = Counts::ad;
    else if (is_one(ad) && is_one(rd))
      counts = Counts::rd_ad;
    else if (is_one(ro) && ao >= 0 &&
             bcf_hdr_id2length(header_, BCF_HL_FMT, ao) == BCF_VL_A)
      counts = Counts::ro_ao;
    else if (ad >= 0)
      counts = Counts::ad;
    else if (ro >= 0 && ao >= 0)
      // Declared, but not as freebayes declares them: the values may not
      // be what the rule reads them as.
      return bad_input(name_ + ": the header declares FORMAT/RO Number=" +
                       number_text(header_, ro) +
                       " and FORMAT/AO Number=" + number_text(header_, ao) +
                       ", not freebayes' RO Number=1 and AO Number=A, and no "
                       "FORMAT/AD; --counts RO,AO reads them as those");
    else
      return bad_input(name_ +
                       ": the header declares no FORMAT fields to read the "
                       "counts from: FORMAT/AD (allelic depths), FORMAT/RD "
                       "and FORMAT/AD, or FORMAT/RO and FORMAT/AO");
  } else {
    const char* option = counts == Counts::ad      ? "AD"
                         : counts == Counts::rd_ad ? "RD,AD"
                                                   : "RO,AO";
    const char* missing = counts == Counts::ad      ? (ad < 0 ? "AD" : nullptr)
                          : counts == Counts::rd_ad ? (rd < 0   ? "RD"
                                                       : ad < 0 ? "AD"
                                                                : nullptr)
                          : ro < 0                  ? "RO"
                          : ao < 0                  ? "AO"
                                                    : nullptr;
    if (missing != nullptr)
      return bad_input(name_ + ": --counts " + option +
                       ": the header declares no FORMAT/" + missing);
  }
  switch (counts) {
    case Counts::rd_ad:
      ref_id_ = rd;
      alt_id_ = ad;
      ref_field_ = "FORMAT/RD";
      alt_field_ = "FORMAT/AD";
      break;
    case Counts::ro_ao:
      ref_id_ = ro;
      alt_id_ = ao;
      ref_field_ = "FORMAT/RO";
      alt_field_ = "FORMAT/AO";
      break;
    default:
      alt_id_ = ad;
      alt_field_ = "FORMAT/AD";
      if (is_one(ad))
        short_hint_ = rd >= 0 ? "; FORMAT/AD is declared Number=1, the ALT "
                                "reads alone: --counts RD,AD reads it with "
                                "FORMAT/RD"
                              : "; FORMAT/AD is declared Number=1, the ALT "
                                "reads alone, and no field gives the "
                                "reference reads";
      break;
  }
  fields_ = ref_id_ < 0 ? alt_field_ : ref_field_ + " and " + alt_field_;
  for (const int id : {ref_id_, alt_id_}) {
    if (id < 0) continue;
    const std::uint32_t type = bcf_hdr_id2type(header_, BCF_HL_FMT, id);
    if (type != BCF_HT_INT)
      return bad_input(name_ + ": FORMAT/" +
                       bcf_hdr_int2id(header_, BCF_DT_ID, id) +
                       " is declared Type=" + type_name(type) +
                       "; read counts must be Integer");
  }
  return {};
}

Status VcfReader::start(const std::vector<std::string>& samples, Counts counts,
                        std::string& out) {
  const htsExactFormat format = hts_get_format(file_)->format;
  if (format != vcf && format != bcf) {
    std::string message = name_ + " is not a VCF or BCF file";
    if (format == text_format) message += " (for a sync file, add --sync)";
    if (format == empty_format) message += " (it is empty)";
    return bad_input(message);
  }
  text_ = format == vcf;
  plain_ = text_ && !file_->is_bgzf;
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
    return explain(bad_input(name_ + ": htslib cannot read the VCF header"));
  const Status chosen = choose_fields(counts);
  if (!chosen.ok) return chosen;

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
        return bad_input(name_ + ": no sample \"" + quote_piece(sample) +
                         "\" in the file");
      chosen_.push_back(index);
    }
  }
  // The names are the table's column titles.
  for (const int i : chosen_) {
    const std::string_view sample = header_->samples[i];
    if (sample.find_first_of("\t\n") != std::string_view::npos)
      return bad_input(name_ + ": a tab or line feed in the name of sample \"" +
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

// values_[k * alleles ...] gets the sample's count of each allele, the
// reference's first, and depths_[k] their sum.
std::string VcfReader::check_sample(std::size_t k, int alleles,
                                    const bcf_fmt_t* ref, const bcf_fmt_t* alt,
                                    bool& has_counts) {
  std::int64_t* values = values_.data() + k * static_cast<std::size_t>(alleles);
  const int sample = chosen_[k];
  struct Field {
    const std::string* name;
    FieldValues values;
    int want;
    bool alt_only;
    bool reference;
  };
  Field fields[2];
  int n = 0;
  if (ref_id_ >= 0) {
    fields[n++] = {&ref_field_, read_values(ref, sample, 1, values), 1, false,
                   true};
    fields[n++] = {&alt_field_,
                   read_values(alt, sample, alleles - 1, values + 1),
                   alleles - 1, true, false};
  } else {
    fields[n++] = {&alt_field_, read_values(alt, sample, alleles, values),
                   alleles, false, false};
  }
  const auto count_error = [&](const Field& f, const char* hint) {
    std::string what = "sample \"";
    what += quote_piece(header_->samples[sample]);
    what += "\" has ";
    append_number(what, static_cast<std::int64_t>(f.values.given));
    what += ' ';
    what += *f.name;
    what += f.values.given == 1 ? " value for " : " values for ";
    what += alleles_text(f.want, f.alt_only, f.reference);
    return site_fault(what, hint);
  };
  bool complete = true;
  for (int i = 0; i < n; ++i) {
    const Field& f = fields[i];
    if (f.values.given > f.want) return count_error(f, "");
    if (f.values.negative < 0) {
      std::string what = "sample \"";
      what += quote_piece(header_->samples[sample]);
      what += "\" has a negative ";
      what += *f.name;
      what += " value (";
      append_number(what, f.values.negative);
      what += ")";
      return site_fault(what);
    }
    // Fewer values than alleles count no allele's reads for sure: which
    // ones they are is a guess.
    if (f.values.present > 0 && f.values.given < f.want)
      return count_error(f, ref_id_ < 0 ? short_hint_.c_str() : "");
    if (f.values.present < f.want) complete = false;
  }
  has_counts = complete;
  std::int64_t depth = 0;
  if (complete)
    for (int a = 0; a < alleles; ++a) depth += values[a];
  depths_[k] = depth;
  return {};
}

Status VcfReader::next(std::string& out, std::string& warnings, bool& end) {
  Status status = read_site(out, warnings, end);
  if (!cut_ || end) return status;
  if (status.ok) {
    ++tally_.lines_without_line_feed;
    std::string read = "the counts read at ";
    read += bcf_seqname_safe(header_, record_);
    read.push_back(':');
    append_number(read, static_cast<std::int64_t>(record_->pos + 1));
    warnings += no_line_feed_warning(where(), read);
  } else if (status.error_number == 0) {
    status.message = cut_short_error(status.message);
  }
  return status;
}

Status VcfReader::read_site(std::string& out, std::string& warnings,
                            bool& end) {
  end = false;
  cut_ = false;
  // htslib declares the names the header lacks as it meets them.
  const int declared = header_->nhrec;
  // What a line takes of a plain file is its text and the line feed, if
  // there is one (htslib drops it, and a carriage return before it).
  const off_t line_start = plain_ ? htell(file_->fp.hfile) : 0;
  const int got = bcf_read(file_, header_, record_);
  if (plain_ && got != -1) {
    const off_t taken = htell(file_->fp.hfile) - line_start;
    cut_ = taken >= 0 && static_cast<std::size_t>(taken) == file_->line.l;
  }
  // htslib may take data it could not decompress for the end of the file,
  // or, with threads, skip it: a fault leaves its mark on the stream.
  if (file_->is_bgzf && file_->fp.bgzf->errcode != 0)
    return compressed_fault(file_->fp.bgzf, name_);
  if (got == -1) {
    // A bgzipped file cut at a block boundary reads as a shorter whole
    // one; only the missing end-of-file block gives it away.
    if (check_end_ && !file_->fp.bgzf->last_block_eof) return truncated();
    end = true;
    return {};
  }
  ++sites_;
  // A plain file that could not be read is no bad record.
  if (got < -1 && !file_->is_bgzf && herrno(file_->fp.hfile) != 0)
    return {false, {}, herrno(file_->fp.hfile)};
  if (got < -1 || (record_->errcode & ~undeclared_name) != 0 ||
      bcf_unpack(record_, BCF_UN_STR | BCF_UN_FMT) < 0)
    return explain(bad_input(where() + ": htslib cannot parse the record"));
  // htslib reads a line cut before its REF column as a record without
  // alleles, not as a failed read.
  if (record_->n_allele == 0)
    return explain(
        bad_input(where() + ": the line ends before its REF column"));
  warn_undeclared(declared, warnings);
  ++tally_.sites;

  // No ALT allele that names a base change (or not even REF), no record,
  // and nothing to check.
  const int alleles = record_->n_allele;
  bool convertible = false;
  for (int a = 1; a < alleles; ++a)
    if (!is_symbolic(record_->d.allele[a])) convertible = true;
  if (!convertible) {
    ++tally_.sites_without_allele;
    return {};
  }

  const auto width = static_cast<std::size_t>(alleles);
  values_.resize(chosen_.size() * width);
  const bcf_fmt_t* ref =
      ref_id_ >= 0 ? bcf_get_fmt_id(record_, ref_id_) : nullptr;
  const bcf_fmt_t* alt = bcf_get_fmt_id(record_, alt_id_);
  if (!holds_integers(ref))
    return explain(site_error(ref_field_ + " holds no integers"));
  if (!holds_integers(alt))
    return explain(site_error(alt_field_ + " holds no integers"));
  std::uint64_t without_counts = 0;
  for (std::size_t k = 0; k < chosen_.size(); ++k) {
    bool has_counts = false;
    const std::string fault = check_sample(k, alleles, ref, alt, has_counts);
    if (!fault.empty()) {
      // The samples before it leave no trace: the site is not written.
      if (skip_bad_sites_) return leave_out(fault, warnings);
      return explain(bad_input(fault));
    }
    if (!has_counts) {
      ++without_counts;
      for (std::size_t a = 0; a < width; ++a) values_[k * width + a] = 0;
    }
  }

  // CHROM:POS:REF> is shared by the site's records.
  name_prefix_ = bcf_seqname_safe(header_, record_);
  name_prefix_.push_back(':');
  append_number(name_prefix_, static_cast<std::int64_t>(record_->pos + 1));
  name_prefix_.push_back(':');
  name_prefix_ += record_->d.allele[0];
  name_prefix_.push_back('>');
  const std::size_t before = out.size();
  std::uint64_t records = 0;
  bool nonzero = false;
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
    for (std::size_t k = 0; k < chosen_.size(); ++k) {
      const std::int64_t count =
          values_[k * width + static_cast<std::size_t>(a)];
      nonzero = nonzero || count != 0 || depths_[k] != 0;
      append_field(out, count, depths_[k]);
    }
    out.push_back('\n');
    ++records;
  }
  tally_.records += records;
  tally_.values_without_counts += without_counts;
  tally_.nonzero_count = tally_.nonzero_count || nonzero;
  return {};
}

}  // namespace tp::import
