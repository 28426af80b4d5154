#include "random/mt_block.h"

#include "random/cpu_features.h"

namespace tp {

namespace {

// Helpers are always inlined into each variant, so the ABI of passing
// vectors between functions never applies.
#pragma GCC diagnostic ignored "-Wpsabi"

// Eight words: one AVX2 register, or two SSE2 registers in the baseline
// variant, from the same source; sixteen for AVX-512.
using Words = std::uint32_t __attribute__((vector_size(32)));
using Words16 = std::uint32_t __attribute__((vector_size(64)));

template <class V>
constexpr std::size_t lanes = sizeof(V) / sizeof(std::uint32_t);

constexpr std::size_t n = 624;
constexpr std::size_t m = 397;
constexpr std::uint32_t upper_mask = 0x80000000u;
constexpr std::uint32_t lower_mask = 0x7fffffffu;
constexpr std::uint32_t matrix_a = 0x9908b0dfu;

template <class V>
[[gnu::always_inline]] inline V load(const std::uint32_t* p) noexcept {
  V v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}

template <class V>
[[gnu::always_inline]] inline void store(std::uint32_t* p, V v) noexcept {
  __builtin_memcpy(p, &v, sizeof v);
}

template <class T>
[[gnu::always_inline]] inline T next_word(T hi, T lo, T far) noexcept {
  const T y = (hi & upper_mask) | (lo & lower_mask);
  return far ^ (y >> 1) ^ ((0u - (y & 1u)) & matrix_a);
}

template <class T>
[[gnu::always_inline]] inline T tempered(T y) noexcept {
  y ^= y >> 11;
  y ^= (y << 7) & 0x9d2c5680u;
  y ^= (y << 15) & 0xefc60000u;
  y ^= y >> 18;
  return y;
}

template <class V>
[[gnu::always_inline]] inline void temper_body(const std::uint32_t* in,
                                               std::uint32_t* out,
                                               std::size_t count) noexcept {
  constexpr std::size_t l = lanes<V>;
  std::size_t i = 0;
  for (; i + l <= count; i += l) store(out + i, tempered(load<V>(in + i)));
  for (; i < count; ++i) out[i] = tempered(in[i]);
}

// The refill in place, split where the words it reads wrap around: up to
// n - m each new word reads old words only; after that its far word is one
// written 227 words earlier, so eight or sixteen at a time still read
// finished words.
template <class V>
[[gnu::always_inline]] inline void twist_body(std::uint32_t* mt) noexcept {
  constexpr std::size_t l = lanes<V>;
  std::size_t i = 0;
  for (; i + l <= n - m; i += l)
    store(mt + i,
          next_word(load<V>(mt + i), load<V>(mt + i + 1), load<V>(mt + i + m)));
  for (; i < n - m; ++i) mt[i] = next_word(mt[i], mt[i + 1], mt[i + m]);
  for (; i + l <= n - 1; i += l)
    store(mt + i, next_word(load<V>(mt + i), load<V>(mt + i + 1),
                            load<V>(mt + i + m - n)));
  for (; i < n - 1; ++i) mt[i] = next_word(mt[i], mt[i + 1], mt[i + m - n]);
  mt[n - 1] = next_word(mt[n - 1], mt[0], mt[m - 1]);
}

// The same recurrence on a linear array: each new word's far word lies 227
// back, so a vector at a time reads finished words only.
template <class V>
[[gnu::always_inline]] inline void extend_body(std::uint32_t* w,
                                               std::size_t count) noexcept {
  constexpr std::size_t l = lanes<V>;
  const std::size_t end = n + count;
  std::size_t i = n;
  for (; i + l <= end; i += l)
    store(w + i, next_word(load<V>(w + i - n), load<V>(w + i - n + 1),
                           load<V>(w + i - n + m)));
  for (; i < end; ++i) w[i] = next_word(w[i - n], w[i - n + 1], w[i - n + m]);
}

void twist_baseline(std::uint32_t* state) noexcept { twist_body<Words>(state); }
void temper_baseline(const std::uint32_t* in, std::uint32_t* out,
                     std::size_t count) noexcept {
  temper_body<Words>(in, out, count);
}

void extend_baseline(std::uint32_t* words, std::size_t count) noexcept {
  extend_body<Words>(words, count);
}

#if defined(__x86_64__)
[[gnu::target("avx2")]] void twist_avx2(std::uint32_t* state) noexcept {
  twist_body<Words>(state);
}
[[gnu::target("avx2")]] void temper_avx2(const std::uint32_t* in,
                                         std::uint32_t* out,
                                         std::size_t count) noexcept {
  temper_body<Words>(in, out, count);
}
[[gnu::target("avx2")]] void extend_avx2(std::uint32_t* words,
                                         std::size_t count) noexcept {
  extend_body<Words>(words, count);
}

[[gnu::target("avx512f")]] void twist_avx512(std::uint32_t* state) noexcept {
  twist_body<Words16>(state);
}
[[gnu::target("avx512f")]] void temper_avx512(const std::uint32_t* in,
                                              std::uint32_t* out,
                                              std::size_t count) noexcept {
  temper_body<Words16>(in, out, count);
}
[[gnu::target("avx512f")]] void extend_avx512(std::uint32_t* words,
                                              std::size_t count) noexcept {
  extend_body<Words16>(words, count);
}
#endif

constexpr MtBlockKernel baseline = {twist_baseline, temper_baseline,
                                    extend_baseline, "baseline"};
#if defined(__x86_64__)
constexpr MtBlockKernel avx2 = {twist_avx2, temper_avx2, extend_avx2, "avx2"};
constexpr MtBlockKernel avx512 = {twist_avx512, temper_avx512, extend_avx512,
                                  "avx512"};
#endif

}  // namespace

const MtBlockKernel& mt_block_kernel_baseline() noexcept { return baseline; }

const MtBlockKernel* mt_block_kernel_avx2() noexcept {
#if defined(__x86_64__)
  static const bool has = cpu_has_avx2();
  return has ? &avx2 : nullptr;
#else
  return nullptr;
#endif
}

const MtBlockKernel* mt_block_kernel_avx512() noexcept {
#if defined(__x86_64__)
  static const bool has = cpu_has_avx512();
  return has ? &avx512 : nullptr;
#else
  return nullptr;
#endif
}

const MtBlockKernel& mt_block_kernel() noexcept {
  // A function-local choice rather than a namespace-scope one, so that an
  // engine used during another file's static initialisation finds it made.
  static const MtBlockKernel& chosen =
      mt_block_kernel_avx512() ? *mt_block_kernel_avx512()
      : mt_block_kernel_avx2() ? *mt_block_kernel_avx2()
                               : baseline;
  return chosen;
}

}  // namespace tp
