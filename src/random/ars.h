// The words of a counter-based stream: ARS-7, the AES-round generator of
// Random123 (Salmon, Moraes, Dror and Shaw, "Parallel random numbers: as
// easy as 1, 2, 3", SC'11), laid out so that any word can be had directly.
//
// Contract:
// - A stream is a 128-bit key, four 32-bit words k[0..3] (k[0] the lowest).
//   Its word w (w from 0) is 32-bit word w mod 4 of ARS-7 of the counter
//   {lo32(w / 4), hi32(w / 4), 0, 0} under that key: exactly Random123's
//   ars4x32_R(7, ctr, key), words in its order. ARS-7 is: v = ctr xor k0;
//   v = AESENC(v, k_r) for r = 1..6; v = AESENCLAST(v, k7), where
//   k_r = key + r (0xBB67AE8584CAA73B, 0x9E3779B97F4A7C15) in two 64-bit
//   lanes (high, low), modulo 2^64 each.
// - ars_words() writes words [first, first + count) of a stream; every
//   variant writes the same words. It allocates nothing and may run on any
//   number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tp {

struct ArsStream {
  std::uint32_t key[4] = {0, 0, 0, 0};
};

// The instruction sets ars_words() may use; best is the widest this
// processor runs: baseline computes the AES rounds in plain code (for
// processors without AES instructions), aesni with the 128-bit AES
// instructions, vaes256 with AVX2's two-lane VAES ones, vaes with
// AVX-512's four-lane ones.
enum class ArsVariant { best, baseline, aesni, vaes256, vaes };

bool ars_supported(ArsVariant variant) noexcept;

// The variant `best` resolves to on this processor.
ArsVariant ars_best() noexcept;

void ars_words(const ArsStream& stream, std::uint64_t first, std::size_t count,
               std::uint32_t* out,
               ArsVariant variant = ArsVariant::best) noexcept;

// One block in plain code: the four words of counter {c[0..3]}.
struct ArsBlock {
  std::uint32_t w[4];
};
ArsBlock ars4x32_7(const std::uint32_t (&counter)[4],
                   const std::uint32_t (&key)[4]) noexcept;

// One AES encryption round as AESENC computes it (ShiftRows, SubBytes,
// MixColumns, then the xor of the round key), or the last one as
// AESENCLAST does (no MixColumns), on 16 bytes in the instructions' order.
void aes_round(std::uint8_t (&state)[16], const std::uint8_t (&key)[16],
               bool last) noexcept;

}  // namespace tp
