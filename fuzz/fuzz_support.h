// What the fuzz targets share.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string_view>

// Ends the run with a trap, so that libFuzzer keeps the input that broke
// it, after naming the check that failed.
#define CHECK(condition)                                              \
  do {                                                                \
    if (!(condition)) {                                               \
      std::fprintf(stderr, "check failed at line %d: %s\n", __LINE__, \
                   #condition);                                       \
      __builtin_trap();                                               \
    }                                                                 \
  } while (0)

// A hash of an input's bytes (FNV-1a, its high bits folded down), from
// which a target takes choices such as read sizes, so that every corpus
// file stays plain input.
inline std::uint64_t hash_bytes(std::string_view bytes) {
  std::uint64_t h = 1469598103934665603ull;
  for (const char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h ^ (h >> 29);
}
