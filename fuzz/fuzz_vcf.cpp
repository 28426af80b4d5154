// libFuzzer target: trajectory_import's VCF reader on VCF text, handed to
// htslib from memory. Each input is read twice: by the reader, and by the
// plain reference below, which takes the FORMAT/AD values through htslib's
// own bcf_get_format_int32 where the reader reads the record's bytes in
// the width they were stored in. Both must give the same bytes, records
// and message alike. The samples to convert are picked by the input's
// hash among those of its header, now and then with one it lacks. Every
// check ends the run with a trap, so that libFuzzer keeps the input that
// broke it.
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
  return m.starts_with("Error: ") && m.ends_with(".\n") &&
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
  std::string message;  // empty: the conversion ends well
};

// Reading stops at the first fault: the output so far and its message.
Expected stop(Expected e, const std::string& message) {
  e.message = "Error: " + message + ".\n";
  return e;
}

// The reader's rules the plain way, on its own htsFile over the same
// bytes, for the samples `chosen` (indices into the header; -1 is one the
// file lacks, named `missing`).
Expected reference(std::string_view bytes, const std::vector<int>& chosen,
                   const std::string& missing) {
  Expected e;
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
  const int ad = bcf_hdr_id2int(header.get(), BCF_DT_ID, "AD");
  if (!bcf_hdr_idinfo_exists(header.get(), BCF_HL_FMT, ad))
    return stop(e, std::string(name) +
                       ": the header declares no FORMAT/AD (allelic "
                       "depths), which the counts come from");
  const std::uint32_t type = bcf_hdr_id2type(header.get(), BCF_HL_FMT, ad);
  if (type != BCF_HT_INT) {
    const char* type_name = type == BCF_HT_FLAG   ? "Flag"
                            : type == BCF_HT_REAL ? "Float"
                            : type == BCF_HT_STR  ? "String"
                                                  : "another type";
    return stop(e, std::string(name) + ": FORMAT/AD is declared Type=" +
                       type_name + "; allelic depths must be Integer");
  }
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

  const Record record(bcf_init());
  AdValues ad_values;
  for (;;) {
    const int got = bcf_read(file.get(), header.get(), record.get());
    if (got == -1) return e;
    const std::string at =
        std::string(name) + ", line " + std::to_string(file->lineno);
    if (got < -1 || bcf_unpack(record.get(), BCF_UN_STR | BCF_UN_FMT) < 0)
      return stop(e, at + ": htslib cannot parse the record");
    const bcf1_t& r = *record;
    const std::string site = std::string(bcf_seqname_safe(header.get(), &r)) +
                             ":" + std::to_string(r.pos + 1);
    const int alleles = r.n_allele;
    const int total =
        bcf_get_format_int32(header.get(), record.get(), "AD",
                             &ad_values.values, &ad_values.capacity);
    const int32_t* values = ad_values.values;
    // Negative: the site has no AD, which counts as zeros.
    const int samples = bcf_hdr_nsamples(header.get());
    const int per_sample = total > 0 && samples > 0 ? total / samples : 0;
    std::vector<std::vector<std::int64_t>> alt(chosen.size());
    std::vector<std::int64_t> depth(chosen.size());
    for (std::size_t k = 0; k < chosen.size(); ++k) {
      alt[k].assign(static_cast<std::size_t>(alleles), 0);
      int given = 0;
      std::int64_t negative = 0;
      for (int j = 0; j < per_sample; ++j) {
        const int32_t v = values[chosen[k] * per_sample + j];
        if (v == bcf_int32_vector_end) break;
        ++given;
        if (v == bcf_int32_missing || j >= alleles) continue;
        if (v < 0 && negative == 0) negative = v;
        alt[k][static_cast<std::size_t>(j)] = v;
        depth[k] += v;
      }
      const std::string sample =
          "sample \"" + tp::quote_piece(header->samples[chosen[k]]) + "\"";
      if (given > alleles)
        return stop(e, at + ": " + sample + " has " + std::to_string(given) +
                           " FORMAT/AD values for " + std::to_string(alleles) +
                           " alleles at " + site);
      if (negative < 0)
        return stop(e, at + ": " + sample +
                           " has a negative FORMAT/AD value (" +
                           std::to_string(negative) + ") at " + site);
    }
    for (int a = 1; a < alleles; ++a) {
      const std::string allele = r.d.allele[a];
      if (is_symbolic(allele)) continue;
      const std::string record_name = site + ":" + r.d.allele[0] + ">" + allele;
      if (record_name.find_first_of("\t\n") != std::string::npos)
        return stop(
            e, at + ": a tab or line feed in the record's name at " + site);
      e.out += record_name;
      for (std::size_t k = 0; k < chosen.size(); ++k) {
        e.out += '\t';
        e.out += std::to_string(alt[k][static_cast<std::size_t>(a)]);
        e.out += ',';
        e.out += std::to_string(depth[k]);
      }
      e.out += '\n';
    }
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
  std::string out;
  std::string message;
  {
    tp::import::VcfReader reader(file.get(), name);
    tp::import::Status status = reader.start(names, out);
    while (status.ok) {
      bool end = false;
      status = reader.next(out, end);
      if (end) break;
    }
    if (!status.ok) message = status.message;
  }
  CHECK(message.empty() || is_message_line(message));

  const Expected expected = reference(bytes, chosen, missing);
  CHECK(out == expected.out);
  CHECK(message == expected.message);
  if (!out.empty()) {
    CHECK(out.starts_with("name"));
    check_table(out, chosen.size());
  }
  return 0;
}
