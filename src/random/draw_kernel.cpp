#include "draw_kernel.h"

#include <cmath>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>

#include "random/binomial_sampler.h"
#include "random/search_table.h"

namespace tp {

namespace {

// The guide byte of a bucket whose W do not all draw the same value. A
// table's values are at most 64 consecutive whole numbers (the search
// walks outward from the mode), so a value less the lowest never is 0xff.
constexpr std::uint8_t mixed_bucket = 0xff;
constexpr unsigned guide_shift = 64 - DrawTables::guide_bits;

double unit_of(std::uint64_t w) noexcept {
  return unit_from_words(static_cast<std::uint32_t>(w),
                         static_cast<std::uint32_t>(w >> 32));
}

bool has_avx2() noexcept {
#if defined(__x86_64__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

// What a kernel variant reads of a DrawTables.
struct Kernel {
  const std::uint8_t* guides;
  const std::int32_t* bases;
  const std::uint8_t* positions;
  const std::uint64_t* keys;
  std::size_t key_stride;
  const std::int32_t* values;
  const std::int32_t* sizes;
  const BinomialSampler* samplers;
  std::size_t count;  // samplers
  std::size_t lanes;
  bool narrow_sums;
};

// The draw of sampler d from word w when w's bucket is mixed: the keys
// from the bucket's first position on, then the search itself if w passes
// the last threshold. Out of line, so that the loops around the common
// case stay small.
[[gnu::noinline]] std::int32_t mixed_draw(const Kernel& k, std::size_t d,
                                          std::uint64_t w) noexcept {
  std::size_t c = k.positions[d * DrawTables::guide_size + (w >> guide_shift)];
  const std::uint64_t* keys = k.keys + d * k.key_stride;
  while (w > keys[c]) ++c;
  if (c == static_cast<std::size_t>(k.sizes[d]))
    return k.samplers[d].search(unit_of(w));
  return k.values[d * search_table_capacity + c];
}

std::uint64_t word_at(const std::uint32_t* w, std::size_t d) noexcept {
  return (std::uint64_t{w[2 * d + 1]} << 32) | std::uint64_t{w[2 * d]};
}

// One draw per sampler and simulation, one guide byte each.
void draw_baseline(const Kernel& k, const std::uint32_t* words,
                   std::size_t simulations, std::int32_t* out,
                   std::size_t stride, std::int64_t* totals) noexcept {
  // Locals, not k's members: for all the compiler knows, the call in the
  // loop could change those.
  const std::uint8_t* const guides = k.guides;
  const std::int32_t* const bases = k.bases;
  const std::size_t count = k.count;
  const std::size_t lanes = k.lanes;
  for (std::size_t s = 0; s < simulations; ++s) {
    const std::uint32_t* w = words + s * 2 * count;
    std::int32_t* x = out + s * stride;
    std::int64_t total = 0;
    const std::uint8_t* guide = guides;
    for (std::size_t d = 0; d < count; ++d) {
      const std::uint64_t word = word_at(w, d);
      const unsigned g = guide[word >> guide_shift];
      const std::int32_t drawn = g != mixed_bucket
                                     ? bases[d] + static_cast<std::int32_t>(g)
                                     : mixed_draw(k, d, word);
      x[d] = drawn;
      total += drawn;
      guide += DrawTables::guide_size;
    }
    for (std::size_t d = count; d < lanes; ++d) x[d] = 0;
    totals[s] = total;
  }
}

#if defined(__x86_64__)
// Eight samplers at a time: their high words, shifted, index their guides
// through one gather; lanes in mixed buckets are drawn one by one after.
// The sums are taken in 32 bits, which narrow_sums allows.
[[gnu::target("avx2")]] void draw_avx2(const Kernel& k,
                                       const std::uint32_t* words,
                                       std::size_t simulations,
                                       std::int32_t* out, std::size_t stride,
                                       std::int64_t* totals) noexcept {
  if (!k.narrow_sums) {
    draw_baseline(k, words, simulations, out, stride, totals);
    return;
  }
  constexpr int g = static_cast<int>(DrawTables::guide_size);
  const __m256i offsets =
      _mm256_setr_epi32(0, g, 2 * g, 3 * g, 4 * g, 5 * g, 6 * g, 7 * g);
  const __m256i byte = _mm256_set1_epi32(0xff);
  const std::uint8_t* const guides = k.guides;
  const std::int32_t* const bases = k.bases;
  const std::size_t count = k.count;
  const std::size_t lanes = k.lanes;
  // The four-lane tail reads 8 words; a full group reads 16.
  const std::size_t full = lanes / 8 * 8;
  for (std::size_t s = 0; s < simulations; ++s) {
    const std::uint32_t* w = words + s * 2 * count;
    std::int32_t* x = out + s * stride;
    __m256i sum = _mm256_setzero_si256();
    std::int64_t mixed_sum = 0;
    const auto fix = [&](std::size_t first, unsigned mask) {
      for (; mask != 0; mask &= mask - 1) {
        const std::size_t d =
            first + static_cast<std::size_t>(__builtin_ctz(mask));
        x[d] = mixed_draw(k, d, word_at(w, d));
        mixed_sum += x[d];
      }
    };
    std::size_t d = 0;
    for (; d < full; d += 8) {
      const __m256i a =
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 2 * d));
      const __m256i b =
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 2 * d + 8));
      // The odd words are the high halves: samplers 0 1 4 5 2 3 6 7, put
      // back in order by swapping the middle quarters.
      const __m256i high = _mm256_permute4x64_epi64(
          _mm256_castps_si256(_mm256_shuffle_ps(_mm256_castsi256_ps(a),
                                                _mm256_castsi256_ps(b), 0xdd)),
          0xd8);
      const __m256i index = _mm256_add_epi32(
          _mm256_srli_epi32(high, 32 - DrawTables::guide_bits), offsets);
      const __m256i guide = _mm256_and_si256(
          _mm256_i32gather_epi32(
              reinterpret_cast<const int*>(guides + d * DrawTables::guide_size),
              index, 1),
          byte);
      const __m256i mixed = _mm256_cmpeq_epi32(guide, byte);
      const __m256i drawn = _mm256_andnot_si256(
          mixed, _mm256_add_epi32(
                     guide, _mm256_loadu_si256(
                                reinterpret_cast<const __m256i*>(bases + d))));
      sum = _mm256_add_epi32(sum, drawn);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(x + d), drawn);
      const auto mask =
          static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(mixed)));
      if (mask != 0) [[unlikely]]
        fix(d, mask);
    }
    if (d < lanes) {
      const __m256i a =
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 2 * d));
      const __m128i high = _mm256_castsi256_si128(_mm256_permute4x64_epi64(
          _mm256_castps_si256(_mm256_shuffle_ps(_mm256_castsi256_ps(a),
                                                _mm256_castsi256_ps(a), 0xdd)),
          0xd8));
      const __m128i index =
          _mm_add_epi32(_mm_srli_epi32(high, 32 - DrawTables::guide_bits),
                        _mm256_castsi256_si128(offsets));
      const __m128i guide = _mm_and_si128(
          _mm_i32gather_epi32(
              reinterpret_cast<const int*>(guides + d * DrawTables::guide_size),
              index, 1),
          _mm256_castsi256_si128(byte));
      const __m128i mixed =
          _mm_cmpeq_epi32(guide, _mm256_castsi256_si128(byte));
      const __m128i drawn = _mm_andnot_si128(
          mixed,
          _mm_add_epi32(guide, _mm_loadu_si128(reinterpret_cast<const __m128i*>(
                                   bases + d))));
      sum = _mm256_add_epi32(sum, _mm256_castsi128_si256(drawn));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(x + d), drawn);
      const auto mask =
          static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(mixed)));
      if (mask != 0) [[unlikely]]
        fix(d, mask);
    }
    __m128i half = _mm_add_epi32(_mm256_castsi256_si128(sum),
                                 _mm256_extracti128_si256(sum, 1));
    half = _mm_add_epi32(half, _mm_shuffle_epi32(half, 0x4e));
    half = _mm_add_epi32(half, _mm_shuffle_epi32(half, 0xb1));
    totals[s] = _mm_cvtsi128_si32(half) + mixed_sum;
  }
}
#endif

using DrawVariant = void (*)(const Kernel&, const std::uint32_t*, std::size_t,
                             std::int32_t*, std::size_t,
                             std::int64_t*) noexcept;

#if defined(__x86_64__)
const DrawVariant chosen_draw = has_avx2() ? draw_avx2 : draw_baseline;
#else
const DrawVariant chosen_draw = draw_baseline;
#endif

using MaskVariant = void (*)(const std::int32_t*, std::size_t,
                             const std::int32_t* const*,
                             const std::int32_t* const*, std::size_t,
                             std::size_t, std::uint64_t*) noexcept;

void masks_portable(const std::int32_t* x, std::size_t stride,
                    const std::int32_t* const* lower,
                    const std::int32_t* const* upper, std::size_t simulations,
                    std::size_t lanes, std::uint64_t* masks) noexcept {
  const std::size_t words = (lanes + 63) / 64;
  for (std::size_t s = 0; s < simulations; ++s, x += stride) {
    const std::int32_t* lo = lower[s];
    const std::int32_t* hi = upper[s];
    for (std::size_t w = 0; w < words; ++w) {
      std::uint64_t bits = 0;
      for (std::size_t j = w * 64; j < std::min(lanes, w * 64 + 64); ++j)
        bits |= std::uint64_t{lo[j] > x[j] || x[j] > hi[j]} << (j % 64);
      masks[s * words + w] = bits;
    }
  }
}

#if defined(__x86_64__)
[[gnu::target("avx2")]] void masks_avx2(
    const std::int32_t* x, std::size_t stride, const std::int32_t* const* lower,
    const std::int32_t* const* upper, std::size_t simulations,
    std::size_t lanes, std::uint64_t* masks) noexcept {
  const std::size_t words = (lanes + 63) / 64;
  for (std::size_t s = 0; s < simulations; ++s, x += stride) {
    const std::int32_t* lo = lower[s];
    const std::int32_t* hi = upper[s];
    for (std::size_t w = 0; w < words; ++w) {
      std::uint64_t bits = 0;
      for (std::size_t j = w * 64; j < std::min(lanes, w * 64 + 64); j += 8) {
        const __m256i v =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + j));
        const __m256i below = _mm256_cmpgt_epi32(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lo + j)), v);
        const __m256i above = _mm256_cmpgt_epi32(
            v, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hi + j)));
        bits |= static_cast<std::uint64_t>(_mm256_movemask_ps(
                    _mm256_castsi256_ps(_mm256_or_si256(below, above))))
                << (j % 64);
      }
      masks[s * words + w] = bits;
    }
  }
}
#endif

#if defined(__x86_64__)
const MaskVariant chosen_masks = has_avx2() ? masks_avx2 : masks_portable;
#else
const MaskVariant chosen_masks = masks_portable;
#endif

}  // namespace

bool kernel_supported(KernelVariant variant) noexcept {
  return variant != KernelVariant::avx2 || has_avx2();
}

void outside_masks(const std::int32_t* x, std::size_t stride,
                   const std::int32_t* const* lower,
                   const std::int32_t* const* upper, std::size_t simulations,
                   std::size_t lanes, std::uint64_t* masks,
                   KernelVariant variant) noexcept {
  switch (variant) {
    case KernelVariant::best:
      return chosen_masks(x, stride, lower, upper, simulations, lanes, masks);
    case KernelVariant::baseline:
      return masks_portable(x, stride, lower, upper, simulations, lanes, masks);
    case KernelVariant::avx2:
#if defined(__x86_64__)
      return masks_avx2(x, stride, lower, upper, simulations, lanes, masks);
#else
      return masks_portable(x, stride, lower, upper, simulations, lanes, masks);
#endif
  }
}

std::uint64_t threshold_word(double t, bool& never) noexcept {
  never = false;
  if (!(t > 0.0)) return 0;
  if (!(unit_of(UINT64_MAX) >= t)) {
    never = true;
    return 0;
  }
  // unit_of is monotone: search for the first W that reaches t, starting
  // from the bracket its inverse suggests.
  std::uint64_t lo = 0;           // unit_of(lo) < t, or lo == 0
  std::uint64_t hi = UINT64_MAX;  // unit_of(hi) >= t
  const double scaled = std::ldexp(t, 64);
  if (scaled < 0x1p64) {
    const auto guess = static_cast<std::uint64_t>(scaled);
    const std::uint64_t slack = std::uint64_t{1} << 12;
    const std::uint64_t below = guess > slack ? guess - slack : 0;
    const std::uint64_t above =
        guess < UINT64_MAX - slack ? guess + slack : UINT64_MAX;
    if (unit_of(below) < t) lo = below;
    if (unit_of(above) >= t) hi = above;
  }
  if (unit_of(lo) >= t) return lo;  // only when lo == 0
  while (hi - lo > 1) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    if (unit_of(mid) >= t)
      hi = mid;
    else
      lo = mid;
  }
  return hi;
}

void DrawTables::build(std::span<const BinomialSampler> samplers) {
  samplers_.assign(samplers.begin(), samplers.end());
  const std::size_t n = samplers_.size();
  const std::size_t lane_count = lanes();
  thresholds_.resize(n * search_table_capacity);
  values_.resize(n * search_table_capacity);
  lowest_.resize(n);
  highest_.resize(n);
  sizes_.resize(n);
  std::size_t longest = 0;
  std::int64_t highest_sum = 0;
  for (std::size_t d = 0; d < n; ++d) {
    std::int32_t* v = &values_[d * search_table_capacity];
    const std::size_t size = build_search_table(
        samplers_[d], &thresholds_[d * search_table_capacity], v,
        search_table_capacity);
    sizes_[d] = static_cast<std::int32_t>(size);
    const auto [low, high] = std::minmax_element(v, v + size);
    lowest_[d] = *low;
    highest_[d] = *high;
    highest_sum += *high;
    longest = std::max(longest, size);
  }
  narrow_sums_ = highest_sum < std::int64_t{1} << 31;
  key_stride_ = longest + 1;
  keys_.resize(n * key_stride_);
  positions_.resize(n * guide_size);
  // Four bytes more: a gather reads a whole 32-bit word at a guide byte.
  guides_.assign(lane_count * guide_size + 4, 0);
  bases_.assign(lane_count, 0);

  for (std::size_t d = 0; d < n; ++d) {
    const double* t = &thresholds_[d * search_table_capacity];
    const std::int32_t* v = &values_[d * search_table_capacity];
    const auto size = static_cast<std::size_t>(sizes_[d]);
    // W_c per position; from the first threshold no W reaches on, no W
    // reaches any (thresholds only grow), so the reachable positions end
    // there.
    std::uint64_t word[search_table_capacity];
    std::size_t reach = size;
    for (std::size_t c = 0; c < size; ++c) {
      bool never = false;
      word[c] = threshold_word(t[c], never);
      if (never) {
        reach = c;
        break;
      }
    }
    std::uint64_t* keys = &keys_[d * key_stride_];
    // A threshold every W passes (W_c = 0) is never compared: the guide
    // counts it already.
    for (std::size_t c = 0; c < reach; ++c)
      keys[c] = word[c] == 0 ? 0 : word[c] - 1;
    for (std::size_t c = reach; c < key_stride_; ++c) keys[c] = UINT64_MAX;

    // Bucket b holds the W from b << guide_shift on. Its first W has
    // passed the thresholds with W_c at or below it: those whose bucket
    // starts at or before W_c, counted by spans of buckets. The bucket
    // draws that position's value throughout unless a threshold falls
    // inside it, past its first W, or the position is the table's size.
    bases_[d] = lowest_[d];
    std::uint8_t* guide = &guides_[d * guide_size];
    std::uint8_t* position = &positions_[d * guide_size];
    constexpr std::uint64_t inside = (std::uint64_t{1} << guide_shift) - 1;
    std::size_t from = 0;  // first bucket of the current span
    for (std::size_t c = 0; c <= reach; ++c) {
      const std::size_t to =
          c == reach ? guide_size
                     : static_cast<std::size_t>(word[c] >> guide_shift) +
                           ((word[c] & inside) != 0);
      std::fill(position + from, position + to, static_cast<std::uint8_t>(c));
      std::fill(guide + from, guide + to,
                c < size ? static_cast<std::uint8_t>(v[c] - lowest_[d])
                         : mixed_bucket);
      from = std::max(from, to);
    }
    for (std::size_t c = 0; c < reach; ++c)
      if ((word[c] & inside) != 0) guide[word[c] >> guide_shift] = mixed_bucket;
  }
}

void DrawTables::draw(const std::uint32_t* words, std::size_t simulations,
                      std::int32_t* out, std::size_t stride,
                      std::int64_t* totals,
                      KernelVariant variant) const noexcept {
  const Kernel k{guides_.data(), bases_.data(),    positions_.data(),
                 keys_.data(),   key_stride_,      values_.data(),
                 sizes_.data(),  samplers_.data(), samplers_.size(),
                 lanes(),        narrow_sums_};
  switch (variant) {
    case KernelVariant::best:
      return chosen_draw(k, words, simulations, out, stride, totals);
    case KernelVariant::baseline:
      return draw_baseline(k, words, simulations, out, stride, totals);
    case KernelVariant::avx2:
#if defined(__x86_64__)
      return draw_avx2(k, words, simulations, out, stride, totals);
#else
      return draw_baseline(k, words, simulations, out, stride, totals);
#endif
  }
}

}  // namespace tp
