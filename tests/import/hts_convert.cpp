// Test helper: rewrites a VCF file with htslib as BCF or bgzipped VCF, so
// the tests make their own binary fixtures and need no bcftools.
//
// Usage: hts_convert bcf|ubcf|vcf.gz|vcf IN OUT
//   bcf     compressed BCF      ubcf    uncompressed BCF
//   vcf.gz  bgzipped VCF        vcf     plain VCF
#include <htslib/hts.h>
#include <htslib/vcf.h>

#include <cstdio>
#include <cstring>
#include <string_view>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: hts_convert bcf|ubcf|vcf.gz|vcf IN OUT\n");
    return 2;
  }
  const std::string_view kind = argv[1];
  const char* mode = kind == "bcf"      ? "wb"
                     : kind == "ubcf"   ? "wbu"
                     : kind == "vcf.gz" ? "wz"
                     : kind == "vcf"    ? "w"
                                        : nullptr;
  if (mode == nullptr) {
    std::fprintf(stderr, "hts_convert: unknown output kind %s\n", argv[1]);
    return 2;
  }
  htsFile* in = hts_open(argv[2], "r");
  if (in == nullptr) {
    std::fprintf(stderr, "hts_convert: cannot open %s\n", argv[2]);
    return 1;
  }
  bcf_hdr_t* header = bcf_hdr_read(in);
  htsFile* out = header != nullptr ? hts_open(argv[3], mode) : nullptr;
  if (out == nullptr || bcf_hdr_write(out, header) != 0) {
    std::fprintf(stderr, "hts_convert: cannot convert the header\n");
    return 1;
  }
  bcf1_t* record = bcf_init();
  int got;
  while ((got = bcf_read(in, header, record)) == 0) {
    if (bcf_write(out, header, record) != 0) {
      std::fprintf(stderr, "hts_convert: cannot write a record\n");
      return 1;
    }
  }
  if (got < -1) {
    std::fprintf(stderr, "hts_convert: cannot read a record\n");
    return 1;
  }
  bcf_destroy(record);
  bcf_hdr_destroy(header);
  const int closed_in = hts_close(in);
  if (hts_close(out) != 0 || closed_in != 0) {
    std::fprintf(stderr, "hts_convert: cannot close the files\n");
    return 1;
  }
  return 0;
}
