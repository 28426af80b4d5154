#include "draw_kernel.h"

#include "random/binomial_sampler.h"

namespace tp {

namespace {

// Helpers here are always inlined into each variant, so the ABI of passing
// vectors between functions never applies.
#pragma GCC diagnostic ignored "-Wpsabi"

using Lanes = double __attribute__((vector_size(32)));
using Whole = long long __attribute__((vector_size(32)));

[[gnu::always_inline]] inline Whole value_at(Whole c, Whole mode) noexcept {
  const Whole odd = -(c & 1);
  const Whole below = (odd & (mode - ((c + 1) >> 1))) | (~odd & (mode + (c >> 1)));
  const Whole upward = c >= mode + mode;
  return (upward & c) | (~upward & below);
}

[[gnu::always_inline]] inline bool draw_block_body(const DrawBlock& b) noexcept {
  const std::size_t n = b.simulations;
  for (std::size_t s = 0; s < n; ++s) {
    const std::uint32_t* w = b.words + s * 2 * b.samplers;
    for (std::size_t d = 0; d < b.samplers; ++d)
      b.units[d * n + s] = unit_from_words(w[2 * d], w[2 * d + 1]);
  }
  Whole past = {0, 0, 0, 0};
  for (std::size_t d = 0; d < b.samplers; ++d) {
    const double* t = b.thresholds + d * b.rounds;
    const double* u = b.units + d * n;
    std::int32_t* out = b.counts + b.rows[d] * n;
    const Whole mode = {b.modes[d], b.modes[d], b.modes[d], b.modes[d]};
    const Whole size = {b.sizes[d], b.sizes[d], b.sizes[d], b.sizes[d]};
    for (std::size_t s = 0; s < n; s += draw_block_lanes) {
      Lanes lo, hi;
      __builtin_memcpy(&lo, u + s, sizeof lo);
      __builtin_memcpy(&hi, u + s + 4, sizeof hi);
      Whole c_lo = {0, 0, 0, 0};
      Whole c_hi = {0, 0, 0, 0};
      for (std::size_t k = 0; k < b.rounds; ++k) {
        const Lanes tk = {t[k], t[k], t[k], t[k]};
        c_lo -= tk <= lo;  // a true comparison is -1
        c_hi -= tk <= hi;
      }
      const Whole end_lo = c_lo == size;
      const Whole end_hi = c_hi == size;
      past |= end_lo | end_hi;
      const Whole x_lo = end_lo | value_at(c_lo, mode);
      const Whole x_hi = end_hi | value_at(c_hi, mode);
      Whole total_lo, total_hi;
      __builtin_memcpy(&total_lo, b.totals + s, sizeof total_lo);
      __builtin_memcpy(&total_hi, b.totals + s + 4, sizeof total_hi);
      total_lo += x_lo;
      total_hi += x_hi;
      __builtin_memcpy(b.totals + s, &total_lo, sizeof total_lo);
      __builtin_memcpy(b.totals + s + 4, &total_hi, sizeof total_hi);
      for (std::size_t q = 0; q < 4; ++q) {
        out[s + q] = static_cast<std::int32_t>(x_lo[q]);
        out[s + 4 + q] = static_cast<std::int32_t>(x_hi[q]);
      }
    }
  }
  return (past[0] | past[1] | past[2] | past[3]) != 0;
}

[[gnu::target("avx2")]] bool draw_block_avx2(const DrawBlock& b) noexcept {
  return draw_block_body(b);
}

using Variant = bool (*)(const DrawBlock&) noexcept;

Variant choose_variant() noexcept {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return draw_block_avx2;
#endif
  return draw_block_baseline;
}

const Variant chosen = choose_variant();

}  // namespace

bool draw_block_baseline(const DrawBlock& b) noexcept {
  return draw_block_body(b);
}

bool draw_block(const DrawBlock& b) noexcept { return chosen(b); }

}  // namespace tp
