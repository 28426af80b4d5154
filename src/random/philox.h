// The words of a counter-based stream: Philox4x32-10 (Salmon, Moraes,
// Dror and Shaw, "Parallel random numbers: as easy as 1, 2, 3", SC'11),
// exactly as Random123 defines it, laid out so that any word can be had
// directly.
//
// Contract:
// - A stream is a Philox key (k0, k1) and the two upper counter words
//   (c2, c3). Its word w (w from 0) is word w mod 4 of
//   Philox4x32-10({lo32(w / 4), hi32(w / 4), c2, c3}, {k0, k1}), the four
//   output words in Random123's order.
// - philox_words() writes words [first, first + count) of a stream; every
//   variant writes the same words. It allocates nothing and may run on any
//   number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tp {

struct PhiloxStream {
  std::uint32_t k0 = 0, k1 = 0;  // the key
  std::uint32_t c2 = 0, c3 = 0;  // the counter's upper words
};

// The instruction sets philox_words() may use; best is the widest this
// processor runs.
enum class PhiloxVariant { best, baseline, avx2, avx512 };

bool philox_supported(PhiloxVariant variant) noexcept;

// The variant `best` resolves to on this processor.
PhiloxVariant philox_best() noexcept;

void philox_words(const PhiloxStream& stream, std::uint64_t first,
                  std::size_t count, std::uint32_t* out,
                  PhiloxVariant variant = PhiloxVariant::best) noexcept;

// One block: the four words of counter {c0, c1, c2, c3} under key {k0, k1}.
struct PhiloxBlock {
  std::uint32_t w[4];
};
PhiloxBlock philox4x32_10(std::uint32_t c0, std::uint32_t c1, std::uint32_t c2,
                          std::uint32_t c3, std::uint32_t k0,
                          std::uint32_t k1) noexcept;

}  // namespace tp
