// libFuzzer target: trajectory_import's VCF reader on VCF text, handed to
// htslib from memory. Each input is read twice: by the reader, and by the
// plain reference below, which takes the FORMAT/AD values through htslib's
// own bcf_get_format_int32 where the reader reads the record's bytes in
// the width they were stored in. Both must give the same bytes, records,
// warnings and message alike, and the same tally. The count fields are
// those the header declares, or, one time in four, a choice picked by the
// hash. The samples to convert are picked by the input's hash among those
// of its header, now and then with one it lacks; one time in four, sites
// with unusable counts are left out rather than stopping the run. Names
// the header does not declare are warned about as htslib declares them,
// once each. Every check ends the run with a trap, so that libFuzzer keeps
// the input that broke it.
//
// Only text goes in: BCF and compressed input would test htslib's binary
// decoders rather than the reader, which meets the same records either way.
#include <htslib/hfile.h>
#include <htslib/hts.h>
#include <htslib/hts_log.h>
#include <htslib/vcf.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "import/trajectory_import.h"
#include "import/vcf_reader.h"
#include "import_checks.h"
#include "table/trajectory_table.h"

namespace {

constexpr const char* name = "fuzz.vcf";

struct HtsFileCloser {
  void operator()(htsFile* file) const { (void)hts_close(file); }
};
struct HeaderFreer {
  void operator()(bcf_hdr_t* header) const { bcf_hdr_destroy(header); }
};
struct RecordFreer {
  void operator()(bcf1_t* record) const { bcf_destroy(record); }
};
using File = std::unique_ptr<htsFile, HtsFileCloser>;
using Header = std::unique_ptr<bcf_hdr_t, HeaderFreer>;
using Record = std::unique_ptr<bcf1_t, RecordFreer>;

// An htsFile over a copy of the bytes, which htslib takes over.
File open_memory(std::string_view bytes) {
  char* copy = static_cast<char*>(std::malloc(bytes.size() + 1));
  CHECK(copy != nullptr);
  if (!bytes.empty()) std::memcpy(copy, bytes.data(), bytes.size());
  hFILE* memory = hopen("mem:", "r:", copy, bytes.size());
  CHECK(memory != nullptr);
  htsFile* file = hts_hopen(memory, name, "r");
  if (file == nullptr) {
    [[maybe_unused]] const int closed = hclose(memory);
  }
  return File(file);
}

bool is_message_line(const std::string& m) {
  return m.starts_with("trajectory_import: error: ") && m.ends_with(".\n") &&
         m.find('\n') == m.size() - 1;
}

bool is_symbolic(const std::string& allele) {
  return allele.starts_with('<') || allele == "*";
}

// bcf_get_format_int32's buffer, which it grows with realloc.
struct AdValues {
  int32_t* values = nullptr;
  int capacity = 0;
  AdValues() = default;
  AdValues(const AdValues&) = delete;
  AdValues& operator=(const AdValues&) = delete;
  ~AdValues() { std::free(values); }
};

struct Expected {
  std::string out;
  std::string message;   // empty: the conversion ends well
  std::string warnings;  // before the message, if any
  tp::import::Tally tally;
};

// The names of each kind the header declares before any record is read,
// and those met undeclared so far: htslib declares them as it goes, and
// each is warned about once, the first time.
struct Names {
  std::set<std::string> declared[4];  // by BCF_HL_FLT, INFO, FMT, CTG
  std::set<std::string> met[4];

  // htslib takes a FILTER for declared when any line declares its name,
  // an INFO or FORMAT field only when a line of its kind does.
  explicit Names(const bcf_hdr_t* h) {
    for (int i = 0; i < h->n[BCF_DT_ID]; ++i) {
      if (h->id[BCF_DT_ID][i].key == nullptr) continue;
      declared[BCF_HL_FLT].insert(h->id[BCF_DT_ID][i].key);
      for (const int type : {BCF_HL_INFO, BCF_HL_FMT})
        if (bcf_hdr_idinfo_exists(h, type, i))
          declared[type].insert(h->id[BCF_DT_ID][i].key);
    }
    for (int i = 0; i < h->n[BCF_DT_CTG]; ++i)
      declared[BCF_HL_CTG].insert(h->id[BCF_DT_CTG][i].key);
  }

  // The warning for `id` of `type` at `at`, the first time it is met
  // undeclared.
  std::string check(int type, const std::string& id, const std::string& at) {
    if (declared[type].contains(id) || !met[type].insert(id).second) return {};
    // Declared by htslib from here on, in the dictionary FILTERs look in.
    if (type != BCF_HL_CTG) declared[BCF_HL_FLT].insert(id);
    static const char* const what[] = {"FILTER", "INFO field", "FORMAT field",
                                       "contig"};
    static const char* const line[] = {"##FILTER", "##INFO", "##FORMAT",
                                       "##contig"};
    return "trajectory_import: warning: " + at + ": " + what[type] + " \"" +
           tp::quote_piece(id) + "\" is not declared in the header (no " +
           line[type] + " line); read all the same.\n";
  }
};

// Reading stops at the first fault: the output so far and its message.
Expected stop(Expected e, const std::string& message) {
  e.message = "trajectory_import: error: " + message + ".\n";
  return e;
}

// A field of the header: its id, or -1 when it is not declared.
int declared(const bcf_hdr_t* header, const char* field) {
  const int id = bcf_hdr_id2int(header, BCF_DT_ID, field);
  return bcf_hdr_idinfo_exists(header, BCF_HL_FMT, id) ? id : -1;
}

bool number_one(const bcf_hdr_t* header, int id) {
  return id >= 0 && bcf_hdr_id2length(header, BCF_HL_FMT, id) == BCF_VL_FIXED &&
         bcf_hdr_id2number(header, BCF_HL_FMT, id) == 1;
}

// A Number as the header declares it, as htslib reads it.
std::string number_text(const bcf_hdr_t* header, int id) {
  const int length = bcf_hdr_id2length(header, BCF_HL_FMT, id);
  if (length == BCF_VL_FIXED)
    return std::to_string(bcf_hdr_id2number(header, BCF_HL_FMT, id));
  static const char* const letters[] = {"", ".", "A", "G", "R"};
  return length >= 1 && length <= 4 ? letters[length] : ".";
}

const char* type_text(std::uint32_t type) {
  return type == BCF_HT_FLAG   ? "Flag"
         : type == BCF_HT_REAL ? "Float"
         : type == BCF_HT_STR  ? "String"
                               : "another type";
}

// The reader's rules the plain way, on its own htsFile over the same
// bytes, for the samples `chosen` (indices into the header; -1 is one the
// file lacks, named `missing`).
Expected reference(std::string_view bytes, const std::vector<int>& chosen,
                   const std::string& missing, tp::import::Counts counts,
                   bool skip) {
  Expected e;
  e.tally.leaves_out_sites = skip;
  const File file = open_memory(bytes);
  CHECK(file != nullptr);
  const htsExactFormat format = hts_get_format(file.get())->format;
  if (format != vcf) {
    std::string what = std::string(name) + " is not a VCF or BCF file";
    if (format == text_format) what += " (for a sync file, add --sync)";
    if (format == empty_format) what += " (it is empty)";
    return stop(e, what);
  }
  const Header header(bcf_hdr_read(file.get()));
  if (header == nullptr)
    return stop(e, std::string(name) + ": htslib cannot read the VCF header");
  // The fields, as the reader is documented to choose them: ref is
  // empty when AD holds the reference's count too.
  const bcf_hdr_t* h = header.get();
  const int ad = declared(h, "AD");
  const int rd = declared(h, "RD");
  const int ro = declared(h, "RO");
  const int ao = declared(h, "AO");
  tp::import::Counts pick = counts;
  if (pick == tp::import::Counts::detect) {
    if (ad >= 0 && !number_one(h, ad))
      pick = tp::import::Counts::ad;
    else if (number_one(h, ad) && number_one(h, rd))
      pick = tp::import::Counts::rd_ad;
    else if (number_one(h, ro) && ao >= 0 &&
             bcf_hdr_id2length(h, BCF_HL_FMT, ao) == BCF_VL_A)
      pick = tp::import::Counts::ro_ao;
    else if (ad >= 0)
      pick = tp::import::Counts::ad;
    else if (ro >= 0 && ao >= 0)
      return stop(e, std::string(name) + ": the header declares FORMAT/RO " +
                         "Number=" + number_text(h, ro) +
                         " and FORMAT/AO Number=" + number_text(h, ao) +
                         ", not freebayes' RO Number=1 and AO Number=A, and "
                         "no FORMAT/AD; --counts RO,AO reads them as those");
    else
      return stop(e, std::string(name) +
                         ": the header declares no FORMAT fields to read the "
                         "counts from: FORMAT/AD (allelic depths), FORMAT/RD "
                         "and FORMAT/AD, or FORMAT/RO and FORMAT/AO");
  }
  const std::string ref = pick == tp::import::Counts::rd_ad   ? "RD"
                          : pick == tp::import::Counts::ro_ao ? "RO"
                                                              : "";
  const std::string alt = pick == tp::import::Counts::ro_ao ? "AO" : "AD";
  const std::string option = ref.empty() ? alt : ref + "," + alt;
  const std::string* both[] = {&ref, &alt};
  for (const std::string* field : both)
    if (const std::string& f = *field; !f.empty() && declared(h, f.c_str()) < 0)
      return stop(e, std::string(name) + ": --counts " + option +
                         ": the header declares no FORMAT/" + f);
  for (const std::string* field : both) {
    const std::string& f = *field;
    if (f.empty()) continue;
    const std::uint32_t type =
        bcf_hdr_id2type(h, BCF_HL_FMT, declared(h, f.c_str()));
    if (type != BCF_HT_INT)
      return stop(e, std::string(name) + ": FORMAT/" + f +
                         " is declared Type=" + type_text(type) +
                         "; read counts must be Integer");
  }
  std::string hint;
  if (ref.empty() && number_one(h, ad))
    hint = rd >= 0 ? "; FORMAT/AD is declared Number=1, the ALT reads "
                     "alone: --counts RD,AD reads it with FORMAT/RD"
                   : "; FORMAT/AD is declared Number=1, the ALT reads "
                     "alone, and no field gives the reference reads";
  for (const int i : chosen)
    if (i < 0)
      return stop(e, std::string(name) + ": no sample \"" +
                         tp::quote_piece(missing) + "\" in the file");

  for (const int i : chosen) {
    const std::string sample = header->samples[i];
    if (sample.find('\t') != std::string::npos ||
        sample.find('\n') != std::string::npos)
      return stop(e, std::string(name) +
                         ": a tab or line feed in the name of sample \"" +
                         tp::quote_piece(sample) + "\"");
  }
  e.out = "name";
  for (const int i : chosen) e.out += std::string("\t") + header->samples[i];
  e.out += '\n';

  Names names(h);
  // A last line without a line feed may be cut short: its site is
  // converted with a warning, and its fault says so.
  const bool cut_end = !bytes.empty() && !bytes.ends_with('\n');
  const auto last_line = static_cast<std::int64_t>(
      std::count(bytes.begin(), bytes.end(), '\n') + (cut_end ? 1 : 0));
  const Record record(bcf_init());
  AdValues ref_values;
  AdValues alt_values;
  for (;;) {
    const int got = bcf_read(file.get(), header.get(), record.get());
    if (got == -1) return e;
    const std::string at =
        std::string(name) + ", line " + std::to_string(file->lineno);
    const bool cut = cut_end && file->lineno == last_line;
    const auto fail = [&](const std::string& message) {
      return stop(e, cut ? message +
                               "; the last line has no line feed: the file "
                               "was probably cut short"
                         : message);
    };
    // After the site is converted.
    const auto done = [&](const std::string& site) {
      if (!cut) return;
      e.warnings += "trajectory_import: warning: " + at +
                    ": the last line has no line feed: if the file was cut "
                    "short there, the counts read at " +
                    site + " are wrong.\n";
      ++e.tally.lines_without_line_feed;
    };
    // An undeclared name is no fault of the record.
    if (got < -1 ||
        (record->errcode & ~(BCF_ERR_CTG_UNDEF | BCF_ERR_TAG_UNDEF)) != 0 ||
        bcf_unpack(record.get(), BCF_UN_ALL) < 0)
      return fail(at + ": htslib cannot parse the record");
    if (record->n_allele == 0)
      return fail(at + ": the line ends before its REF column");
    const bcf1_t& r = *record;
    // In the order of the columns, and of the names in each.
    e.warnings += names.check(BCF_HL_CTG, bcf_seqname_safe(h, &r), at);
    for (int i = 0; i < r.d.n_flt; ++i)
      e.warnings +=
          names.check(BCF_HL_FLT, bcf_hdr_int2id(h, BCF_DT_ID, r.d.flt[i]), at);
    for (int i = 0; i < r.n_info; ++i)
      e.warnings += names.check(
          BCF_HL_INFO, bcf_hdr_int2id(h, BCF_DT_ID, r.d.info[i].key), at);
    for (int i = 0; i < r.n_fmt; ++i)
      e.warnings += names.check(
          BCF_HL_FMT, bcf_hdr_int2id(h, BCF_DT_ID, r.d.fmt[i].id), at);
    ++e.tally.sites;
    const std::string site =
        std::string(bcf_seqname_safe(h, &r)) + ":" + std::to_string(r.pos + 1);
    const int alleles = r.n_allele;
    bool convertible = false;
    for (int a = 1; a < alleles; ++a)
      convertible = convertible || !is_symbolic(r.d.allele[a]);
    if (!convertible) {
      ++e.tally.sites_without_allele;
      done(site);
      continue;
    }
    // Each field's values for every sample, a fixed number per sample; a
    // negative total: the record lacks the field.
    struct Field {
      std::string name;
      const int32_t* values;
      int per_sample;
      int want;
      std::string alleles;
    };
    std::vector<Field> fields;
    const int samples = bcf_hdr_nsamples(h);
    const auto get = [&](const std::string& field, AdValues& buffer, int want,
                         std::string alleles_text) {
      const int total = bcf_get_format_int32(h, record.get(), field.c_str(),
                                             &buffer.values, &buffer.capacity);
      fields.push_back({"FORMAT/" + field, buffer.values,
                        total > 0 && samples > 0 ? total / samples : 0, want,
                        std::move(alleles_text)});
    };
    const auto count = [](int n, const char* what) {
      return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
    };
    if (ref.empty()) {
      get(alt, alt_values, alleles, count(alleles, "allele"));
    } else {
      get(ref, ref_values, 1, "the reference allele");
      get(alt, alt_values, alleles - 1, count(alleles - 1, "ALT allele"));
    }
    // Per chosen sample, its counts of each allele, reference first, and
    // their sum; all 0 when some are missing.
    std::vector<std::vector<std::int64_t>> allele_counts(chosen.size());
    std::vector<std::int64_t> depth(chosen.size());
    std::uint64_t without = 0;
    // The first sample's fault, in the order of the samples and fields.
    std::string fault;
    for (std::size_t k = 0; k < chosen.size() && fault.empty(); ++k) {
      const std::string sample =
          "sample \"" + tp::quote_piece(h->samples[chosen[k]]) + "\"";
      bool complete = true;
      for (const Field& f : fields) {
        int given = 0;
        int present = 0;
        std::int64_t negative = 0;
        for (int j = 0; j < f.per_sample; ++j) {
          const int32_t v = f.values[chosen[k] * f.per_sample + j];
          if (v == bcf_int32_vector_end) break;
          ++given;
          if (v == bcf_int32_missing) continue;
          ++present;
          if (v < 0 && negative == 0) negative = v;
          if (j < f.want) allele_counts[k].push_back(v);
        }
        const std::string values =
            " has " + std::to_string(given) + " " + f.name +
            (given == 1 ? " value for " : " values for ") + f.alleles + " at " +
            site;
        if (given > f.want) {
          fault = at + ": " + sample + values;
        } else if (negative < 0) {
          fault = at + ": " + sample + " has a negative " + f.name +
                  " value (" + std::to_string(negative) + ") at " + site;
        } else if (present > 0 && given < f.want) {
          fault = at + ": " + sample + values + (ref.empty() ? hint : "");
        }
        if (!fault.empty()) break;
        if (present < f.want) complete = false;
      }
      if (!complete) {
        ++without;
        allele_counts[k].assign(static_cast<std::size_t>(alleles), 0);
      }
      for (const std::int64_t c : allele_counts[k]) depth[k] += c;
    }
    if (!fault.empty()) {
      if (!skip) return fail(fault);
      // Left out: the first few named, then one line for the rest.
      const std::uint64_t n = ++e.tally.sites_left_out;
      if (n <= tp::import::named_sites_left_out)
        e.warnings += "trajectory_import: warning: " + fault +
                      "; the site is left out.\n";
      if (n == tp::import::named_sites_left_out + 1)
        e.warnings += std::string("trajectory_import: warning: ") + name +
                      ": more sites with unusable counts are left out, "
                      "without a warning each; the summary line counts them "
                      "all.\n";
      done(site);
      continue;
    }
    for (int a = 1; a < alleles; ++a) {
      const std::string allele = r.d.allele[a];
      if (is_symbolic(allele)) continue;
      const std::string record_name = site + ":" + r.d.allele[0] + ">" + allele;
      if (record_name.find_first_of("\t\n") != std::string::npos)
        return fail(at + ": a tab or line feed in the record's name at " +
                    site);
      e.out += record_name;
      for (std::size_t k = 0; k < chosen.size(); ++k) {
        const std::int64_t c = allele_counts[k][static_cast<std::size_t>(a)];
        e.tally.nonzero_count =
            e.tally.nonzero_count || c != 0 || depth[k] != 0;
        e.out += '\t';
        e.out += std::to_string(c);
        e.out += ',';
        e.out += std::to_string(depth[k]);
      }
      e.out += '\n';
      ++e.tally.records;
    }
    e.tally.values_without_counts += without;
    done(site);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (bytes.starts_with("\x1f\x8b") || bytes.starts_with("BCF")) return 0;
  // htslib's words on what it cannot parse would flood the fuzzer's log.
  hts_set_log_level(HTS_LOG_OFF);
  const std::uint64_t h = hash_bytes(bytes);

  // The samples: all of them, or some picked by the hash in its order,
  // and one time in eight a name the header lacks among them.
  std::vector<int> chosen;
  std::vector<std::string> names;
  std::string missing;
  {
    const File file = open_memory(bytes);
    if (file == nullptr) return 0;
    const Header header(hts_get_format(file.get())->format == vcf
                            ? bcf_hdr_read(file.get())
                            : nullptr);
    const int in_file = header ? bcf_hdr_nsamples(header.get()) : 0;
    if (h % 4 != 0) {
      for (int i = 0; i < in_file && i < 8; ++i) {
        const int pick = static_cast<int>((h >> (4 + 4 * i)) % 16) % in_file;
        if (std::find(chosen.begin(), chosen.end(), pick) == chosen.end()) {
          chosen.push_back(pick);
          names.emplace_back(header->samples[pick]);
        }
      }
      if ((h >> 40) % 8 == 0) {
        missing = "absent";
        while (header && bcf_hdr_id2int(header.get(), BCF_DT_SAMPLE,
                                        missing.c_str()) >= 0)
          missing += '_';
        const auto at =
            static_cast<std::ptrdiff_t>((h >> 44) % (chosen.size() + 1));
        chosen.insert(chosen.begin() + at, -1);
        names.insert(names.begin() + at, missing);
      }
    } else {
      for (int i = 0; i < in_file; ++i) chosen.push_back(i);
    }
  }

  const File file = open_memory(bytes);
  CHECK(file != nullptr);
  const tp::import::Counts counts =
      (h >> 48) % 4 != 0   ? tp::import::Counts::detect
      : (h >> 50) % 3 == 0 ? tp::import::Counts::ad
      : (h >> 50) % 3 == 1 ? tp::import::Counts::rd_ad
                           : tp::import::Counts::ro_ao;
  // One time in four, sites with unusable counts are left out.
  const bool skip = (h >> 52) % 4 == 0;
  std::string out;
  std::string message;
  std::string warnings;
  tp::import::Tally tally;
  {
    tp::import::VcfReader reader(file.get(), name);
    if (skip) reader.skip_bad_sites();
    tp::import::Status status = reader.start(names, counts, out);
    while (status.ok) {
      bool end = false;
      status = reader.next(out, warnings, end);
      if (end) break;
    }
    if (!status.ok) message = status.message;
    tally = reader.tally();
  }
  CHECK(message.empty() || is_message_line(message));

  const Expected expected = reference(bytes, chosen, missing, counts, skip);
  CHECK(out == expected.out);
  CHECK(message == expected.message);
  CHECK(warnings == expected.warnings);
  if (message.empty()) {
    CHECK(tally.sites == expected.tally.sites);
    CHECK(tally.records == expected.tally.records);
    CHECK(tally.sites_without_allele == expected.tally.sites_without_allele);
    CHECK(tally.values_without_counts == expected.tally.values_without_counts);
    CHECK(tally.nonzero_count == expected.tally.nonzero_count);
    CHECK(tally.lines_without_line_feed ==
          expected.tally.lines_without_line_feed);
    CHECK(tally.sites_left_out == expected.tally.sites_left_out);
    CHECK(tally.leaves_out_sites == expected.tally.leaves_out_sites);
    CHECK(tally.sites_left_out <= tally.sites);
  }
  if (!out.empty()) {
    CHECK(out.starts_with("name"));
    check_table(out, chosen.size());
  }
  return 0;
}
