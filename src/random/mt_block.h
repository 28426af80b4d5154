// MT19937 a whole state (624 words) at a time: the kernels behind
// Mt19937::generate, discard and the state refill of operator().
//
// Contract:
// - twist(state) replaces the 624 state words by the next 624 of the
//   sequence, exactly as the standard in-place refill does.
// - temper(in, out, n) writes the tempered value of in[i] to out[i] for
//   i < n; in and out may be the same array but must not otherwise overlap.
// - extend(words, n): words[0 .. 624) are 624 consecutive words of the
//   (untempered) sequence; writes the n words that follow them to
//   words[624 .. 624 + n), leaving the first 624 as they are.
// - Each kernel exists as a baseline x86-64 (SSE2) variant, an AVX2 and an
//   AVX-512 variant; they give the same words. mt_block_kernel() is the
//   widest variant this processor (and its operating system) runs, the
//   others are there for tests, benchmarks and machines without it.
//   Nothing here allocates or throws, and the kernels keep no state, so
//   they may run on any number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tp {

struct MtBlockKernel {
  void (*twist)(std::uint32_t* state) noexcept;
  void (*temper)(const std::uint32_t* in, std::uint32_t* out,
                 std::size_t n) noexcept;
  void (*extend)(std::uint32_t* words, std::size_t n) noexcept;
  const char* name;
};

// The variant for this processor, chosen once at first use.
const MtBlockKernel& mt_block_kernel() noexcept;

const MtBlockKernel& mt_block_kernel_baseline() noexcept;

// Null when the processor lacks AVX2.
const MtBlockKernel* mt_block_kernel_avx2() noexcept;

// Null when the processor or the operating system lacks AVX-512F.
const MtBlockKernel* mt_block_kernel_avx512() noexcept;

}  // namespace tp
