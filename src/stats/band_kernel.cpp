#include "stats/band_kernel.h"

#include <cmath>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "random/cpu_features.h"

namespace tp {

namespace {

constexpr double bound_limit = 1 << 30;

// Sample j's whole-number bounds from its band; false for a bound past
// the form. For a whole number x, lower > x exactly when ceil(lower) > x,
// and x > cap exactly when x > floor(cap); a not-a-number bound never
// holds.
bool bound_one(const lrt::Band& b, std::size_t j, std::int32_t* lower,
               std::int32_t* upper) noexcept {
  bool narrow = true;
  if (b.lower == b.lower) {
    if (b.lower > bound_limit)
      narrow = false;
    else
      lower[j] = static_cast<std::int32_t>(std::ceil(b.lower));
  }
  if (b.cap == b.cap) {
    if (b.cap > bound_limit || b.cap < -bound_limit)
      narrow = false;
    else
      upper[j] = static_cast<std::int32_t>(std::floor(b.cap));
  }
  return narrow;
}

// Samples from `first` on, one at a time.
bool bands_portable(const double* depths, std::size_t first, std::size_t count,
                    std::size_t bounded, double p0, double q0, lrt::Band* bands,
                    std::int32_t* lower, std::int32_t* upper) noexcept {
  bool narrow = true;
  for (std::size_t j = first; j < count; ++j) {
    bands[j] = lrt::band(depths[j], p0, q0);
    if (j < bounded) narrow = bound_one(bands[j], j, lower, upper) && narrow;
  }
  return narrow;
}

#if defined(__x86_64__)
// The four 64-bit lanes of a comparison's result as 32-bit lanes.
[[gnu::target("avx2"), gnu::always_inline]] inline __m128i narrow_mask(
    __m256d m) noexcept {
  return _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(
      _mm256_castpd_si256(m), _mm256_setr_epi32(0, 2, 4, 6, 0, 0, 0, 0)));
}

// Four samples at a time: lrt::band's operations, each comparison and its
// assignment a compare and a blend (ordered, so a not-a-number operand
// keeps the value, as the scalar comparison's false does); floor and ceil
// exact, as the scalar ones are.
[[gnu::target("avx2")]] bool bands_avx2(const double* depths, std::size_t count,
                                        std::size_t bounded, double p0,
                                        double q0, lrt::Band* bands,
                                        std::int32_t* lower,
                                        std::int32_t* upper) noexcept {
  const __m256d p = _mm256_set1_pd(p0);
  const __m256d q = _mm256_set1_pd(q0);
  const __m256d half = _mm256_set1_pd(band_margin);
  const __m256d zero = _mm256_setzero_pd();
  const __m256d limit = _mm256_set1_pd(bound_limit);
  const __m256d negative_limit = _mm256_set1_pd(-bound_limit);
  __m256d wide = zero;   // lanes with a bound past the form
  bool straddle = true;  // no such bound among those bounded one at a time
  std::size_t j = 0;
  for (; j + 4 <= count; j += 4) {
    const __m256d n = _mm256_loadu_pd(depths + j);
    const __m256d mu = _mm256_mul_pd(n, p);
    const __m256d sigma = _mm256_sqrt_pd(_mm256_mul_pd(q, mu));
    __m256d low = _mm256_sub_pd(_mm256_floor_pd(mu), half);
    const __m256d down = _mm256_sub_pd(mu, sigma);
    low = _mm256_blendv_pd(low, down, _mm256_cmp_pd(down, low, _CMP_LT_OQ));
    low = _mm256_blendv_pd(low, zero, _mm256_cmp_pd(low, zero, _CMP_LT_OQ));
    __m256d high = _mm256_add_pd(_mm256_ceil_pd(mu), half);
    const __m256d up = _mm256_add_pd(mu, sigma);
    high = _mm256_blendv_pd(high, up, _mm256_cmp_pd(up, high, _CMP_GT_OQ));
    const __m256d cap =
        _mm256_blendv_pd(high, n, _mm256_cmp_pd(n, high, _CMP_LT_OQ));
    const __m256d a = _mm256_unpacklo_pd(low, cap);  // samples 0 and 2
    const __m256d b = _mm256_unpackhi_pd(low, cap);  // samples 1 and 3
    double* out = reinterpret_cast<double*>(bands + j);
    _mm256_storeu_pd(out, _mm256_permute2f128_pd(a, b, 0x20));
    _mm256_storeu_pd(out + 4, _mm256_permute2f128_pd(a, b, 0x31));
    if (j + 4 > bounded) {
      // Past the bounded samples, or across their end: one at a time.
      for (std::size_t k = j; k < bounded; ++k)
        straddle = bound_one(bands[k], k, lower, upper) && straddle;
      continue;
    }
    const __m256d low_set = _mm256_cmp_pd(low, low, _CMP_ORD_Q);
    const __m256d low_wide = _mm256_cmp_pd(low, limit, _CMP_GT_OQ);
    const __m256d cap_set = _mm256_cmp_pd(cap, cap, _CMP_ORD_Q);
    const __m256d cap_wide =
        _mm256_or_pd(_mm256_cmp_pd(cap, limit, _CMP_GT_OQ),
                     _mm256_cmp_pd(cap, negative_limit, _CMP_LT_OQ));
    wide = _mm256_or_pd(wide, _mm256_or_pd(low_wide, cap_wide));
    // Truncating a whole number is exact; lanes not written keep their
    // old bounds.
    auto* lo = reinterpret_cast<__m128i*>(lower + j);
    auto* hi = reinterpret_cast<__m128i*>(upper + j);
    _mm_storeu_si128(
        lo, _mm_blendv_epi8(_mm_loadu_si128(lo),
                            _mm256_cvttpd_epi32(_mm256_ceil_pd(low)),
                            narrow_mask(_mm256_andnot_pd(low_wide, low_set))));
    _mm_storeu_si128(
        hi, _mm_blendv_epi8(_mm_loadu_si128(hi),
                            _mm256_cvttpd_epi32(_mm256_floor_pd(cap)),
                            narrow_mask(_mm256_andnot_pd(cap_wide, cap_set))));
  }
  const bool rest =
      bands_portable(depths, j, count, bounded, p0, q0, bands, lower, upper);
  return rest && straddle && _mm256_movemask_pd(wide) == 0;
}
#endif

using BandVariant = bool (*)(const double*, std::size_t, std::size_t, double,
                             double, lrt::Band*, std::int32_t*,
                             std::int32_t*) noexcept;

bool bands_baseline(const double* depths, std::size_t count,
                    std::size_t bounded, double p0, double q0, lrt::Band* bands,
                    std::int32_t* lower, std::int32_t* upper) noexcept {
  return bands_portable(depths, 0, count, bounded, p0, q0, bands, lower, upper);
}

#if defined(__x86_64__)
constexpr KernelTable<BandVariant> band_kernels{bands_baseline, bands_avx2,
                                                bands_avx2};
#else
constexpr KernelTable<BandVariant> band_kernels{bands_baseline, bands_baseline,
                                                bands_baseline};
#endif

}  // namespace

bool sample_bands(const double* depths, std::size_t count, std::size_t bounded,
                  double p0, double q0, lrt::Band* bands, std::int32_t* lower,
                  std::int32_t* upper, KernelVariant variant) noexcept {
  return band_kernels[variant](depths, count, bounded, p0, q0, bands, lower,
                               upper);
}

}  // namespace tp
