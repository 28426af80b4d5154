/*
 * Writes any range of a Philox stream by cutting it into a partial leading block, a run of whole
 * blocks and a partial trailing block. The whole blocks go to one of three interchangeable
 * kernels; the partial ones always go to the baseline, which takes each block from Random123. The
 * vector kernels work in steps of several counters and pass what is left over to that same
 * baseline, so the hand-written rounds must agree with the library word for word. The kernel for
 * `best` is picked once, during static initialisation, and only read afterwards.
 */
#include "random/philox.h"

#include <Random123/philox.h>

#include "random/cpu_features.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tp {

namespace {

// These constants serve the vector kernels alone and must equal the ones Random123 uses, since a
// single request can mix words from both.
constexpr std::uint32_t multiplier0 = 0xD2511F53u;
constexpr std::uint32_t multiplier1 = 0xCD9E8D57u;
constexpr std::uint32_t weyl0 = 0x9E3779B9u;
constexpr std::uint32_t weyl1 = 0xBB67AE85u;
// Sets both the library's template argument and the length of the vector key schedules, so the
// variants cannot drift apart in round count.
constexpr int rounds = 10;

void blocks_baseline(const PhiloxStream& s, std::uint64_t counter,
                     std::size_t n, std::uint32_t* out) noexcept {
  for (std::size_t i = 0; i < n; ++i, ++counter, out += 4) {
    const PhiloxBlock b = philox4x32_10(
        static_cast<std::uint32_t>(counter),
        static_cast<std::uint32_t>(counter >> 32), s.c2, s.c3, s.k0, s.k1);
    out[0] = b.w[0];
    out[1] = b.w[1];
    out[2] = b.w[2];
    out[3] = b.w[3];
  }
}

#if defined(__x86_64__)

// Each vector holds whole counters, their four words in output order
// (x0, x1, x2, x3). One round maps them to (hi1 ^ x1 ^ k0, lo1, hi0 ^ x3 ^
// k1, lo0), where (hi0, lo0) = M0 x0 and (hi1, lo1) = M1 x2: the even-lane
// 32x32-bit multiply gives exactly those two products, a reversal of each
// counter's lanes puts them in place, and the xor of x1, x3 and the round's
// key goes to the even lanes. Several vectors at once hide the multiply's
// latency.

// GCC 12 takes the placeholder source operand of some AVX-512 intrinsics
// (_mm512_undefined_epi32) for an uninitialised variable.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// Counters per 512-bit vector, and vectors per step.
constexpr std::size_t lanes512 = 4;
constexpr std::size_t group512 = 4;

[[gnu::target("avx512f")]] void blocks_avx512(const PhiloxStream& s,
                                              std::uint64_t counter,
                                              std::size_t n,
                                              std::uint32_t* out) noexcept {
  constexpr std::size_t step = lanes512 * group512;
  // The multiply reads only the even 32-bit lanes, so each multiplier sits under x0 or x2 and the
  // zeros between are ignored.
  const __m512i mult = _mm512_broadcast_i32x4(_mm_setr_epi32(
      static_cast<int>(multiplier0), 0, static_cast<int>(multiplier1), 0));
  __m512i keys[rounds];
  std::uint32_t k0 = s.k0, k1 = s.k1;
  // Round r uses the stream's key plus r times the Weyl constants, modulo 2^32; round 0 takes the
  // key unchanged. The schedule depends on the key alone, so one computation serves every block of
  // the call.
  for (int r = 0; r < rounds; ++r, k0 += weyl0, k1 += weyl1)
    keys[r] = _mm512_broadcast_i32x4(
        _mm_setr_epi32(static_cast<int>(k0), 0, static_cast<int>(k1), 0));
  const long long upper =
      static_cast<long long>((std::uint64_t{s.c3} << 32) | s.c2);
  // Added as 64-bit lanes, so a carry out of x0 reaches x1, while the zero over (x2, x3) keeps c2
  // and c3 fixed.
  const __m512i advance = _mm512_set_epi64(0, step, 0, step, 0, step, 0, step);
  __m512i base[group512];
  for (std::size_t g = 0; g < group512; ++g) {
    // Vector g starts 4g counters in: from counter 100, g = 2 holds 108 to 111.
    const auto c = static_cast<long long>(counter + g * lanes512);
    base[g] =
        _mm512_set_epi64(upper, c + 3, upper, c + 2, upper, c + 1, upper, c);
  }
  for (; n >= step; n -= step, out += 4 * step) {
    __m512i x[group512];
    for (std::size_t g = 0; g < group512; ++g) x[g] = base[g];
    for (int r = 0; r < rounds; ++r) {
      for (std::size_t g = 0; g < group512; ++g) {
        const __m512i p = _mm512_mul_epu32(x[g], mult);
        const __m512i swapped = _mm512_shuffle_epi32(
            p, static_cast<_MM_PERM_ENUM>(_MM_SHUFFLE(0, 1, 2, 3)));
        // Copies x1 and x3 down into the even lanes, giving (x1, x1, x3, x3).
        const __m512i odd = _mm512_shuffle_epi32(
            x[g], static_cast<_MM_PERM_ENUM>(_MM_SHUFFLE(3, 3, 1, 1)));
        // 0x96 is the truth table of a three-way xor. The mask 0x5555 applies it to even lanes
        // only, so the odd lanes keep lo1 and lo0 from `swapped`.
        x[g] =
            _mm512_mask_ternarylogic_epi32(swapped, 0x5555, odd, keys[r], 0x96);
      }
    }
    for (std::size_t g = 0; g < group512; ++g) {
      _mm512_storeu_si512(out + 16 * g, x[g]);
      base[g] = _mm512_add_epi64(base[g], advance);
    }
  }
  // The rest, fewer than a step, from where base[0] has got to.
  if (n > 0) {
    // The low 64 bits of base[0] are the first counter not yet written. From counter 5 with n =
    // 35, two steps write 32 blocks, and the baseline makes the last 3 from counter 37.
    alignas(64) std::uint64_t next[8];
    _mm512_store_si512(next, base[0]);
    blocks_baseline(s, next[0], n, out);
  }
}

#pragma GCC diagnostic pop

constexpr std::size_t lanes256 = 2;
constexpr std::size_t group256 = 4;

[[gnu::target("avx2")]] void blocks_avx2(const PhiloxStream& s,
                                         std::uint64_t counter, std::size_t n,
                                         std::uint32_t* out) noexcept {
  constexpr std::size_t step = lanes256 * group256;
  const __m256i mult = _mm256_setr_epi32(
      static_cast<int>(multiplier0), 0, static_cast<int>(multiplier1), 0,
      static_cast<int>(multiplier0), 0, static_cast<int>(multiplier1), 0);
  // Stands in for the AVX-512 lane mask: clearing the odd lanes of the xor term leaves the low
  // product halves untouched.
  const __m256i even = _mm256_setr_epi32(-1, 0, -1, 0, -1, 0, -1, 0);
  __m256i keys[rounds];
  std::uint32_t k0 = s.k0, k1 = s.k1;
  for (int r = 0; r < rounds; ++r, k0 += weyl0, k1 += weyl1)
    keys[r] =
        _mm256_setr_epi32(static_cast<int>(k0), 0, static_cast<int>(k1), 0,
                          static_cast<int>(k0), 0, static_cast<int>(k1), 0);
  const long long upper =
      static_cast<long long>((std::uint64_t{s.c3} << 32) | s.c2);
  const __m256i advance = _mm256_set_epi64x(0, step, 0, step);
  __m256i base[group256];
  for (std::size_t g = 0; g < group256; ++g) {
    const auto c = static_cast<long long>(counter + g * lanes256);
    base[g] = _mm256_set_epi64x(upper, c + 1, upper, c);
  }
  for (; n >= step; n -= step, out += 4 * step) {
    __m256i x[group256];
    for (std::size_t g = 0; g < group256; ++g) x[g] = base[g];
    for (int r = 0; r < rounds; ++r) {
      for (std::size_t g = 0; g < group256; ++g) {
        const __m256i p = _mm256_mul_epu32(x[g], mult);
        const __m256i swapped =
            _mm256_shuffle_epi32(p, _MM_SHUFFLE(0, 1, 2, 3));
        const __m256i odd = _mm256_shuffle_epi32(x[g], _MM_SHUFFLE(3, 3, 1, 1));
        x[g] = _mm256_xor_si256(
            swapped, _mm256_and_si256(_mm256_xor_si256(odd, keys[r]), even));
      }
    }
    for (std::size_t g = 0; g < group256; ++g) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8 * g), x[g]);
      base[g] = _mm256_add_epi64(base[g], advance);
    }
  }
  if (n > 0) {
    alignas(32) std::uint64_t next[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(next), base[0]);
    blocks_baseline(s, next[0], n, out);
  }
}

#endif

using Blocks = void (*)(const PhiloxStream&, std::uint64_t, std::size_t,
                        std::uint32_t*) noexcept;

// Does not check the processor: a vector variant named by the caller must be one
// philox_supported() accepts. Without x86-64 every variant gets the baseline.
Blocks blocks_for(PhiloxVariant variant) noexcept {
  switch (variant) {
#if defined(__x86_64__)
    case PhiloxVariant::avx512:
      return blocks_avx512;
    case PhiloxVariant::avx2:
      return blocks_avx2;
#endif
    default:
      return blocks_baseline;
  }
}

PhiloxVariant resolve_best() noexcept {
  if (cpu_has_avx512()) return PhiloxVariant::avx512;
  if (cpu_has_avx2()) return PhiloxVariant::avx2;
  return PhiloxVariant::baseline;
}

const PhiloxVariant best_variant = resolve_best();
// Must stay below best_variant, because initialisation within a file follows the order of
// definition.
const Blocks best_blocks = blocks_for(best_variant);

}  // namespace

PhiloxBlock philox4x32_10(std::uint32_t c0, std::uint32_t c1, std::uint32_t c2,
                          std::uint32_t c3, std::uint32_t k0,
                          std::uint32_t k1) noexcept {
  const r123::Philox4x32_R<rounds>::ctr_type ctr = {{c0, c1, c2, c3}};
  const r123::Philox4x32_R<rounds>::key_type key = {{k0, k1}};
  const auto r = r123::Philox4x32_R<rounds>()(ctr, key);
  return {{r.v[0], r.v[1], r.v[2], r.v[3]}};
}

bool philox_supported(PhiloxVariant variant) noexcept {
  switch (variant) {
    case PhiloxVariant::best:
    case PhiloxVariant::baseline:
      return true;
    case PhiloxVariant::avx2:
      return cpu_has_avx2();
    case PhiloxVariant::avx512:
      return cpu_has_avx512();
  }
  return false;
}

PhiloxVariant philox_best() noexcept { return best_variant; }

// For first = 6 and count = 9, counter 1 gives words 6 and 7, counter 2 is a whole block with
// words 8 to 11, and counter 3 gives words 12 to 14.
void philox_words(const PhiloxStream& stream, std::uint64_t first,
                  std::size_t count, std::uint32_t* out,
                  PhiloxVariant variant) noexcept {
  const Blocks blocks =
      variant == PhiloxVariant::best ? best_blocks : blocks_for(variant);
  std::uint64_t counter = first / 4;
  std::uint32_t partial[4];
  if (const auto skip = static_cast<std::size_t>(first % 4); skip != 0) {
    blocks_baseline(stream, counter++, 1, partial);
    // Capped by count, since a short request may end inside its first block: first = 5, count = 2
    // copies two words and leaves nothing for the later steps.
    const std::size_t n = count < 4 - skip ? count : 4 - skip;
    for (std::size_t i = 0; i < n; ++i) out[i] = partial[skip + i];
    out += n;
    count -= n;
  }
  const std::size_t whole = count / 4;
  if (whole > 0) blocks(stream, counter, whole, out);
  counter += whole;
  out += 4 * whole;
  if (const std::size_t rest = count % 4; rest != 0) {
    // Goes through `partial` because a kernel writes all four words of a block, which would run
    // past the end of `out`.
    blocks_baseline(stream, counter, 1, partial);
    for (std::size_t i = 0; i < rest; ++i) out[i] = partial[i];
  }
}

}  // namespace tp
