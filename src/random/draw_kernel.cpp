#include "draw_kernel.h"

#include <cmath>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <bit>

#include "base/assert.h"
#include "base/float_step.h"
#include "random/binomial_sampler.h"
#include "random/cpu_features.h"
#include "random/search_table.h"

namespace tp {

namespace {

// A guide entry, per bucket of W (its top guide_bits bits): the value
// below and the value above a split in the next 16 bits of W, each less
// the lane's base, and the split, so that W's draw is `above` when those
// bits exceed the split and `below` when they are less. A bucket that
// holds no threshold has both values equal and the split 0xffff; one that
// holds one has the split where its key falls. Where the 16 bits equal the
// split, or the bucket is marked `exact` (it holds more than one
// threshold, or reaches past the last), the draw is made exactly, one
// comparison of the whole word after another.
//
// The mark is free: the walk visits the values around the mode as one
// interval, growing by one value a step (BinomialSampler::walk: below and
// above alternately, then the side that remains), so the values of a table
// of `size` positions span size - 1 at most, and a value less the table's
// lowest is at most search_table_capacity - 1 (checked per table as it is
// built).
constexpr std::uint32_t exact_bucket = 0xff;
static_assert(search_table_capacity - 1 < exact_bucket,
              "a guide entry's values would reach the mark");
constexpr unsigned guide_shift = 64 - DrawTables::guide_bits;
constexpr unsigned split_shift = guide_shift - 16;

constexpr std::uint32_t guide_entry(std::uint32_t below, std::uint32_t above,
                                    std::uint32_t split) noexcept {
  return below | above << 8 | split << 16;
}

double unit_of(std::uint64_t w) noexcept {
  return unit_from_words(static_cast<std::uint32_t>(w),
                         static_cast<std::uint32_t>(w >> 32));
}

// What a kernel variant reads of a DrawTables.
struct Kernel {
  const std::uint32_t* guides;
  // Per lane, where its guide starts; null where each lane has a guide of
  // its own, lane d's at d * guide_size.
  const std::uint32_t* guide_at;
  const std::int32_t* bases;    // per lane
  const std::uint32_t* tables;  // per sampler
  // Per table from here on.
  const std::uint8_t* zeros;
  const std::uint64_t* keys;
  std::size_t key_stride;
  const std::int32_t* values;
  const std::int32_t* sizes;
  const BinomialSampler* samplers;
  std::size_t count;  // samplers
  std::size_t lanes;
  bool narrow_sums;
};

// The exact draw of sampler d from word w: the position is the number of
// keys below w (found by bisection, as the keys only grow), after the
// thresholds every W passes; the search itself makes the draw if w passes
// the last threshold. Out of line, so that the loops around the common
// case stay small.
[[gnu::noinline]] std::int32_t exact_draw(const Kernel& k, std::size_t d,
                                          std::uint64_t w) noexcept {
  const std::size_t t = k.tables[d];
  const std::uint64_t* keys = k.keys + t * k.key_stride;
  const std::uint64_t* past =
      std::partition_point(keys + k.zeros[t], keys + k.key_stride,
                           [w](std::uint64_t key) { return w > key; });
  const auto c = static_cast<std::size_t>(past - keys);
  if (c == static_cast<std::size_t>(k.sizes[t]))
    return k.samplers[t].search(unit_of(w));
  return k.values[t * search_table_capacity + c];
}

std::uint64_t word_at(const std::uint32_t* w, std::size_t d) noexcept {
  return (std::uint64_t{w[2 * d + 1]} << 32) | std::uint64_t{w[2 * d]};
}

// The value at position c of a search that walks from `mode` alternately
// one below and one above, until the values below run out at 0: the order
// BinomialSampler::walk visits them in while both sides remain.
constexpr std::int32_t walk_value(std::int32_t c, std::int32_t mode) noexcept {
  if (c > 2 * mode) return c;
  return (c & 1) != 0 ? mode - (c + 1) / 2 : mode + c / 2;
}

// What the compared kernels read of a DrawTables besides its keys.
struct Compared {
  const std::int32_t* keys;  // group rows of high words, top bits flipped
  const std::size_t* rows;   // per group, its first row; then the end
  const std::int32_t* modes;
  const std::int32_t* sizes;
  bool zero_modes;  // every mode 0: the count is the draw
};

// The compared form's draws without vectors: each one exact.
void compared_baseline(const Kernel& k, const Compared&,
                       const std::uint32_t* words, std::size_t simulations,
                       std::int32_t* out, std::size_t stride,
                       std::int64_t* totals) noexcept {
  for (std::size_t s = 0; s < simulations; ++s) {
    const std::uint32_t* w = words + s * 2 * k.count;
    std::int32_t* x = out + s * stride;
    std::int64_t total = 0;
    for (std::size_t d = 0; d < k.count; ++d) {
      x[d] = exact_draw(k, d, word_at(w, d));
      total += x[d];
    }
    for (std::size_t d = k.count; d < k.lanes; ++d) x[d] = 0;
    totals[s] = total;
  }
}

// One draw per sampler and simulation, one guide entry each.
template <bool Shared>
void draw_baseline_from(const Kernel& k, const std::uint32_t* words,
                        std::size_t simulations, std::int32_t* out,
                        std::size_t stride, std::int64_t* totals) noexcept {
  // Locals, not k's members: for all the compiler knows, the call in the
  // loop could change those.
  const std::uint32_t* const guides = k.guides;
  const std::uint32_t* const guide_at = k.guide_at;
  const std::int32_t* const bases = k.bases;
  const std::size_t count = k.count;
  const std::size_t lanes = k.lanes;
  for (std::size_t s = 0; s < simulations; ++s) {
    const std::uint32_t* w = words + s * 2 * count;
    std::int32_t* x = out + s * stride;
    std::int64_t total = 0;
    for (std::size_t d = 0; d < count; ++d) {
      const std::uint64_t word = word_at(w, d);
      const std::size_t start =
          Shared ? guide_at[d] : d * DrawTables::guide_size;
      const std::uint32_t e = guides[start + (word >> guide_shift)];
      const std::uint32_t bits = (word >> split_shift) & 0xffff;
      const std::uint32_t split = e >> 16;
      const std::uint32_t below = e & 0xff;
      std::int32_t drawn;
      if (below == exact_bucket || bits == split) [[unlikely]] {
        drawn = exact_draw(k, d, word);
      } else {
        const std::uint32_t v = bits > split ? (e >> 8) & 0xff : below;
        drawn = bases[d] + static_cast<std::int32_t>(v);
      }
      x[d] = drawn;
      total += drawn;
    }
    for (std::size_t d = count; d < lanes; ++d) x[d] = 0;
    totals[s] = total;
  }
}

void draw_baseline(const Kernel& k, const std::uint32_t* words,
                   std::size_t simulations, std::int32_t* out,
                   std::size_t stride, std::int64_t* totals) noexcept {
  if (k.guide_at != nullptr)
    draw_baseline_from<true>(k, words, simulations, out, stride, totals);
  else
    draw_baseline_from<false>(k, words, simulations, out, stride, totals);
}

#if defined(__x86_64__)
// The guide entries of n samplers (n = 8, or 4 repeated in both halves),
// where the entries of sampler first + i start at guides + starts[i] (with
// Shared; else at guides + i * guide_size), its words at w + 2 * i; one
// load each.
template <bool Shared, std::size_t N>
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i guide_entries(
    const std::uint32_t* guides, const std::uint32_t* starts,
    const std::uint32_t* w) noexcept {
  const auto at = [&](std::size_t i) {
    const std::size_t start = Shared ? starts[i] : i * DrawTables::guide_size;
    return static_cast<int>(
        guides[start + (w[2 * i + 1] >> (32 - DrawTables::guide_bits))]);
  };
  if constexpr (N == 8) {
    return _mm256_setr_epi32(at(0), at(1), at(2), at(3), at(4), at(5), at(6),
                             at(7));
  } else {
    const __m128i four = _mm_setr_epi32(at(0), at(1), at(2), at(3));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(four), four, 1);
  }
}

// The draws from guide entries `e` and the high words of their samplers:
// the split compared in every lane; lanes that need the exact draw come
// back as 0 with their bit set in `exact`.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i guided(
    __m256i e, __m256i high, __m256i bases, unsigned& exact) noexcept {
  const __m256i byte = _mm256_set1_epi32(0xff);
  const __m256i bits = _mm256_and_si256(
      _mm256_srli_epi32(high, split_shift - 32), _mm256_set1_epi32(0xffff));
  const __m256i split = _mm256_srli_epi32(e, 16);
  const __m256i below = _mm256_and_si256(e, byte);
  const __m256i above = _mm256_and_si256(_mm256_srli_epi32(e, 8), byte);
  const __m256i pass = _mm256_cmpgt_epi32(bits, split);
  const __m256i slow = _mm256_or_si256(_mm256_cmpeq_epi32(bits, split),
                                       _mm256_cmpeq_epi32(below, byte));
  exact = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(slow)));
  return _mm256_andnot_si256(
      slow, _mm256_add_epi32(_mm256_blendv_epi8(below, above, pass), bases));
}

// The loop of the AVX2 kernels: per simulation, its samplers in groups of
// eight, then one of four (a group of eight reads 16 words, the four 8),
// each group's draws from group.draws<N>(d, w, high, exact) (samplers d to
// d + N, N = 8 or 4 repeated in both halves, their high words in `high`;
// lanes it marks in `exact` are drawn by the search), and their total,
// the sums taken in 32 bits: only for kernels whose narrow_sums allows it.
template <class Group>
[[gnu::target("avx2"), gnu::always_inline]] inline void draw_groups_avx2(
    const Kernel& k, const Group& group, const std::uint32_t* words,
    std::size_t simulations, std::int32_t* out, std::size_t stride,
    std::int64_t* totals) noexcept {
  const std::size_t count = k.count;
  const std::size_t lanes = k.lanes;
  const std::size_t full = lanes / 8 * 8;
  for (std::size_t s = 0; s < simulations; ++s) {
    const std::uint32_t* w = words + s * 2 * count;
    std::int32_t* x = out + s * stride;
    __m256i sum = _mm256_setzero_si256();
    std::int64_t exact_sum = 0;
    // Padding lanes may come back marked too; they stay 0.
    const auto fix = [&](std::size_t first, unsigned mask) {
      if (first + 8 > count) mask &= (1u << (count - first)) - 1;
      for (; mask != 0; mask &= mask - 1) {
        const std::size_t d =
            first + static_cast<std::size_t>(__builtin_ctz(mask));
        x[d] = exact_draw(k, d, word_at(w, d));
        exact_sum += x[d];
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
      unsigned exact = 0;
      const __m256i drawn = group.template draws<8>(d, w, high, exact);
      sum = _mm256_add_epi32(sum, drawn);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(x + d), drawn);
      if (exact != 0) [[unlikely]]
        fix(d, exact);
    }
    if (d < lanes) {
      // Four samplers: the high lanes repeat the low ones and are dropped.
      const __m256i a =
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 2 * d));
      const __m256i high = _mm256_permute4x64_epi64(
          _mm256_castps_si256(_mm256_shuffle_ps(_mm256_castsi256_ps(a),
                                                _mm256_castsi256_ps(a), 0xdd)),
          0xd8);
      unsigned exact = 0;
      const __m128i drawn =
          _mm256_castsi256_si128(group.template draws<4>(d, w, high, exact));
      // Zero-extended: the upper half of a plain cast is undefined, and
      // it is added into the sum.
      sum = _mm256_add_epi32(sum, _mm256_zextsi128_si256(drawn));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(x + d), drawn);
      exact &= 0xf;
      if (exact != 0) [[unlikely]]
        fix(d, exact);
    }
    __m128i half = _mm_add_epi32(_mm256_castsi256_si128(sum),
                                 _mm256_extracti128_si256(sum, 1));
    half = _mm_add_epi32(half, _mm_shuffle_epi32(half, 0x4e));
    half = _mm_add_epi32(half, _mm_shuffle_epi32(half, 0xb1));
    totals[s] = _mm_cvtsi128_si32(half) + exact_sum;
  }
}

// Draws from the guides: the guide entries, then the split.
template <bool Shared>
struct GuidedGroups {
  const std::uint32_t* guides;
  const std::uint32_t* guide_at;
  const std::int32_t* bases;

  template <std::size_t N>
  [[gnu::target("avx2"), gnu::always_inline]] __m256i draws(
      std::size_t d, const std::uint32_t* w, __m256i high,
      unsigned& exact) const noexcept {
    const __m256i e =
        Shared ? guide_entries<true, N>(guides, guide_at + d, w + 2 * d)
               : guide_entries<false, N>(guides + d * DrawTables::guide_size,
                                         nullptr, w + 2 * d);
    if constexpr (N == 8) {
      return guided(
          e, high,
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bases + d)),
          exact);
    } else {
      const __m256i four = _mm256_castsi128_si256(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(bases + d)));
      return guided(
          e, high,
          _mm256_inserti128_si256(four, _mm256_castsi256_si128(four), 1),
          exact);
    }
  }
};

// Eight samplers at a time from the guides.
[[gnu::target("avx2")]] void draw_avx2(const Kernel& k,
                                       const std::uint32_t* words,
                                       std::size_t simulations,
                                       std::int32_t* out, std::size_t stride,
                                       std::int64_t* totals) noexcept {
  if (!k.narrow_sums) {
    draw_baseline(k, words, simulations, out, stride, totals);
    return;
  }
  if (k.guide_at != nullptr)
    draw_groups_avx2(k, GuidedGroups<true>{k.guides, k.guide_at, k.bases},
                     words, simulations, out, stride, totals);
  else
    draw_groups_avx2(k, GuidedGroups<false>{k.guides, nullptr, k.bases}, words,
                     simulations, out, stride, totals);
}
#endif

#if defined(__x86_64__)
// The draws of group g's eight lanes from their high words: the keys below
// each counted, row by row; lanes whose high word equals a key's, or whose
// count reaches their table's size, come back as 0 with their bit set in
// `exact`.
template <bool ZeroModes>
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i compared_lanes(
    const Compared& m, std::size_t g, __m256i high, unsigned& exact) noexcept {
  const __m256i flipped = _mm256_xor_si256(high, _mm256_set1_epi32(INT32_MIN));
  __m256i c = _mm256_setzero_si256();
  __m256i tie = _mm256_setzero_si256();
  for (std::size_t r = m.rows[g]; r < m.rows[g + 1]; ++r) {
    const __m256i key =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m.keys + 8 * r));
    c = _mm256_sub_epi32(c, _mm256_cmpgt_epi32(flipped, key));
    tie = _mm256_or_si256(tie, _mm256_cmpeq_epi32(flipped, key));
  }
  __m256i value = c;
  if constexpr (!ZeroModes) {
    // walk_value: past 2 mode, c itself; else mode - (c + 1) / 2 for odd c
    // and mode + c / 2 for even.
    const __m256i one = _mm256_set1_epi32(1);
    const __m256i mode =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m.modes + 8 * g));
    const __m256i odd = _mm256_cmpeq_epi32(_mm256_and_si256(c, one), one);
    const __m256i alternate = _mm256_blendv_epi8(
        _mm256_add_epi32(mode, _mm256_srli_epi32(c, 1)),
        _mm256_sub_epi32(mode, _mm256_srli_epi32(_mm256_add_epi32(c, one), 1)),
        odd);
    const __m256i past = _mm256_cmpgt_epi32(c, _mm256_add_epi32(mode, mode));
    value = _mm256_blendv_epi8(alternate, c, past);
  }
  const __m256i slow = _mm256_or_si256(
      tie,
      _mm256_cmpeq_epi32(c, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(
                                m.sizes + 8 * g))));
  exact = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(slow)));
  return _mm256_andnot_si256(slow, value);
}

// Draws compared with the keys, group by group.
template <bool ZeroModes>
struct ComparedGroups {
  const Compared& m;

  template <std::size_t N>
  [[gnu::target("avx2"), gnu::always_inline]] __m256i draws(
      std::size_t d, const std::uint32_t*, __m256i high,
      unsigned& exact) const noexcept {
    return compared_lanes<ZeroModes>(m, d / 8, high, exact);
  }
};

// The compared form in groups of eight lanes, then one of four, as
// draw_avx2 takes them.
[[gnu::target("avx2")]] void compared_avx2(const Kernel& k, const Compared& m,
                                           const std::uint32_t* words,
                                           std::size_t simulations,
                                           std::int32_t* out,
                                           std::size_t stride,
                                           std::int64_t* totals) noexcept {
  if (m.zero_modes)
    draw_groups_avx2(k, ComparedGroups<true>{m}, words, simulations, out,
                     stride, totals);
  else
    draw_groups_avx2(k, ComparedGroups<false>{m}, words, simulations, out,
                     stride, totals);
}
#endif

using ComparedVariant = void (*)(const Kernel&, const Compared&,
                                 const std::uint32_t*, std::size_t,
                                 std::int32_t*, std::size_t,
                                 std::int64_t*) noexcept;

#if defined(__x86_64__)
constexpr KernelTable<ComparedVariant> compared_kernels{
    compared_baseline, compared_avx2, compared_avx2};
#else
constexpr KernelTable<ComparedVariant> compared_kernels{
    compared_baseline, compared_baseline, compared_baseline};
#endif

using DrawVariant = void (*)(const Kernel&, const std::uint32_t*, std::size_t,
                             std::int32_t*, std::size_t,
                             std::int64_t*) noexcept;

#if defined(__x86_64__)
constexpr KernelTable<DrawVariant> draw_kernels{draw_baseline, draw_avx2,
                                                draw_avx2};
#else
constexpr KernelTable<DrawVariant> draw_kernels{draw_baseline, draw_baseline,
                                                draw_baseline};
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
constexpr KernelTable<MaskVariant> mask_kernels{masks_portable, masks_avx2,
                                                masks_avx2};
#else
constexpr KernelTable<MaskVariant> mask_kernels{masks_portable, masks_portable,
                                                masks_portable};
#endif

// The cut words per sampler, plain and with their top bits flipped (for
// signed comparisons), each kernel reading the one it compares with.
struct CutWords {
  const std::uint64_t* plain;
  const std::uint64_t* flipped;
};

// The cut comparisons: per simulation, whether any word reaches its cut.
std::uint64_t cuts_portable(const CutWords& c, std::size_t count,
                            const std::uint32_t* words,
                            std::size_t simulations) noexcept {
  const std::uint64_t* cuts = c.plain;
  std::uint64_t beyond = 0;
  for (std::size_t s = 0; s < simulations; ++s) {
    const std::uint32_t* w = words + s * 2 * count;
    bool out = false;
    for (std::size_t d = 0; d < count; ++d) out |= word_at(w, d) >= cuts[d];
    beyond |= std::uint64_t{out} << s;
  }
  return beyond;
}

#if defined(__x86_64__)
// Four words at a time, compared as signed numbers once their top bits are
// flipped (the cuts' are flipped already); the last group's lanes past
// `count` are not loaded.
[[gnu::target("avx2")]] std::uint64_t cuts_avx2(
    const CutWords& c, std::size_t count, const std::uint32_t* words,
    std::size_t simulations) noexcept {
  const std::uint64_t* signed_cuts = c.flipped;
  const __m256i flip = _mm256_set1_epi64x(INT64_MIN);
  const std::size_t full = count / 4 * 4;
  const std::size_t rest = count - full;
  const __m256i tail =
      _mm256_cmpgt_epi64(_mm256_set1_epi64x(static_cast<long long>(rest)),
                         _mm256_setr_epi64x(0, 1, 2, 3));
  std::uint64_t beyond = 0;
  for (std::size_t s = 0; s < simulations; ++s) {
    const std::uint32_t* w = words + s * 2 * count;
    // Lanes stay all ones while every word so far is below its cut.
    __m256i below = _mm256_set1_epi64x(-1);
    std::size_t d = 0;
    for (; d < full; d += 4)
      below = _mm256_and_si256(
          below,
          _mm256_cmpgt_epi64(
              _mm256_loadu_si256(
                  reinterpret_cast<const __m256i*>(signed_cuts + d)),
              _mm256_xor_si256(_mm256_loadu_si256(
                                   reinterpret_cast<const __m256i*>(w + 2 * d)),
                               flip)));
    if (rest != 0) {
      const __m256i x = _mm256_xor_si256(
          _mm256_maskload_epi64(reinterpret_cast<const long long*>(w + 2 * d),
                                tail),
          flip);
      below = _mm256_and_si256(
          below, _mm256_or_si256(
                     _mm256_cmpgt_epi64(
                         _mm256_loadu_si256(
                             reinterpret_cast<const __m256i*>(signed_cuts + d)),
                         x),
                     _mm256_xor_si256(tail, _mm256_set1_epi64x(-1))));
    }
    beyond |=
        std::uint64_t{_mm256_movemask_pd(_mm256_castsi256_pd(below)) != 0xf}
        << s;
  }
  return beyond;
}

// Eight words at a time, unsigned compares into a mask register.
[[gnu::target("avx512f")]] std::uint64_t cuts_avx512(
    const CutWords& c, std::size_t count, const std::uint32_t* words,
    std::size_t simulations) noexcept {
  const std::uint64_t* cuts = c.plain;
  const std::size_t full = count / 8 * 8;
  const auto tail = static_cast<__mmask8>((1u << (count - full)) - 1);
  std::uint64_t beyond = 0;
  for (std::size_t s = 0; s < simulations; ++s) {
    const std::uint32_t* w = words + s * 2 * count;
    __mmask8 out = 0;
    std::size_t d = 0;
    for (; d < full; d += 8)
      out |= _mm512_cmpge_epu64_mask(_mm512_loadu_si512(w + 2 * d),
                                     _mm512_loadu_si512(cuts + d));
    if (tail != 0)
      out |= _mm512_mask_cmpge_epu64_mask(
          tail, _mm512_maskz_loadu_epi64(tail, w + 2 * d),
          _mm512_loadu_si512(cuts + d));
    beyond |= std::uint64_t{out != 0} << s;
  }
  return beyond;
}
#endif

using CutVariant = std::uint64_t (*)(const CutWords&, std::size_t,
                                     const std::uint32_t*,
                                     std::size_t) noexcept;

#if defined(__x86_64__)
constexpr KernelTable<CutVariant> cut_kernels{cuts_portable, cuts_avx2,
                                              cuts_avx512};
#else
constexpr KernelTable<CutVariant> cut_kernels{cuts_portable, cuts_portable,
                                              cuts_portable};
#endif

}  // namespace

std::uint64_t DrawTables::beyond_cuts(const std::uint32_t* words,
                                      std::size_t simulations,
                                      KernelVariant variant) const noexcept {
  return cut_kernels[variant]({cuts_.data(), signed_cuts_.data()}, count_,
                              words, simulations);
}

void outside_masks(const std::int32_t* x, std::size_t stride,
                   const std::int32_t* const* lower,
                   const std::int32_t* const* upper, std::size_t simulations,
                   std::size_t lanes, std::uint64_t* masks,
                   KernelVariant variant) noexcept {
  mask_kernels[variant](x, stride, lower, upper, simulations, lanes, masks);
}

std::uint64_t threshold_word(double t, bool& never) noexcept {
  never = false;
  if (!(t > 0.0)) return 0;
  if (!(unit_of(UINT64_MAX) >= t)) {
    never = true;
    return 0;
  }
  // unit_of(W) is fl(W) * 2^-64, with fl(W) W rounded to nearest (ties to
  // even) once; so W reaches t when fl(W) >= T = t * 2^64, which scaling
  // by a power of two gives exactly. Below 2^53 every whole number is a
  // double and fl(W) = W.
  const double scaled = t * 0x1p64;
  if (scaled <= 0x1p53) return static_cast<std::uint64_t>(std::ceil(scaled));
  // Above, T is a whole number, and so is the double P below it. The W
  // between them round to the nearer; the one halfway between, to the one
  // whose last significand bit is 0.
  const double below = step_down(scaled);
  const auto half = static_cast<std::uint64_t>((scaled - below) / 2);
  const std::uint64_t middle = static_cast<std::uint64_t>(below) + half;
  const bool even = (std::bit_cast<std::uint64_t>(scaled) & 1) == 0;
  return even ? middle : middle + 1;
}

namespace {

template <class T>
std::size_t capacity_bytes(const std::vector<T>& v) noexcept {
  return v.capacity() * sizeof(T);
}

// A plain loop, which the compiler turns into vector stores: std::fill of
// 32-bit values was left out of line as a loop of single stores, and the
// guides are a record's largest tables (a kilobyte per sampler).
void fill_entries(std::uint32_t* first, std::uint32_t* last,
                  std::uint32_t entry) noexcept {
  for (; first != last; ++first) *first = entry;
}

}  // namespace

std::size_t DrawTables::bytes() const noexcept {
  return capacity_bytes(samplers_) + capacity_bytes(table_) +
         capacity_bytes(lowest_) + capacity_bytes(highest_) +
         capacity_bytes(guides_) + capacity_bytes(guide_at_) +
         capacity_bytes(bases_) + capacity_bytes(zeros_) +
         capacity_bytes(keys_) + capacity_bytes(values_) +
         capacity_bytes(sizes_) + capacity_bytes(cuts_) +
         capacity_bytes(signed_cuts_) + capacity_bytes(table_cuts_) +
         capacity_bytes(cut_lowest_) + capacity_bytes(cut_highest_) +
         capacity_bytes(thresholds_) + capacity_bytes(words_) +
         capacity_bytes(reaches_) + capacity_bytes(index_) +
         capacity_bytes(first_lane_) + capacity_bytes(group_rows_) +
         capacity_bytes(group_keys_) + capacity_bytes(group_modes_) +
         capacity_bytes(group_sizes_);
}

namespace {

// Samplers whose parameters are equal make the same search, so the same
// tables.
bool same_sampler(const BinomialSampler& a, const BinomialSampler& b) noexcept {
  const BinomialParameters& p = a.parameters();
  const BinomialParameters& q = b.parameters();
  return p.trials == q.trials && p.mode == q.mode &&
         std::bit_cast<std::uint64_t>(p.probability) ==
             std::bit_cast<std::uint64_t>(q.probability) &&
         std::bit_cast<std::uint64_t>(p.mode_probability) ==
             std::bit_cast<std::uint64_t>(q.mode_probability) &&
         std::bit_cast<std::uint64_t>(p.odds_ratio) ==
             std::bit_cast<std::uint64_t>(q.odds_ratio);
}

std::size_t sampler_hash(const BinomialSampler& s) noexcept {
  const BinomialParameters& p = s.parameters();
  std::uint64_t h = std::bit_cast<std::uint64_t>(p.probability) ^
                    static_cast<std::uint64_t>(p.trials);
  h *= 0x9e3779b97f4a7c15u;
  return static_cast<std::size_t>(h ^ (h >> 29));
}

}  // namespace

void DrawTables::build(std::span<const BinomialSampler> samplers,
                       double cut_tail, DrawForm form) {
  const std::size_t n = samplers.size();
  count_ = n;
  // Each sampler's table: the first of its parameters, or a new one.
  const std::size_t slots = std::bit_ceil(std::max<std::size_t>(2 * n, 16));
  index_.assign(slots, UINT32_MAX);
  table_.resize(n);
  samplers_.clear();
  first_lane_.clear();
  for (std::size_t d = 0; d < n; ++d) {
    std::size_t h = sampler_hash(samplers[d]) & (slots - 1);
    while (index_[h] != UINT32_MAX &&
           !same_sampler(samplers_[index_[h]], samplers[d]))
      h = (h + 1) & (slots - 1);
    if (index_[h] == UINT32_MAX) {
      index_[h] = static_cast<std::uint32_t>(samplers_.size());
      samplers_.push_back(samplers[d]);
      first_lane_.push_back(static_cast<std::uint32_t>(d));
    }
    table_[d] = index_[h];
  }
  const std::size_t m = samplers_.size();
  cut_lowest_.resize(m);
  cut_highest_.resize(m);
  thresholds_.resize(m * search_table_capacity);
  words_.resize(m * search_table_capacity);
  reaches_.resize(m);
  values_.resize(m * search_table_capacity);
  lowest_.resize(m);
  highest_.resize(m);
  sizes_.resize(m);
  zeros_.resize(m);
  std::size_t longest = 0;
  for (std::size_t t = 0; t < m; ++t) {
    std::int32_t* v = &values_[t * search_table_capacity];
    const std::size_t size = build_search_table(
        samplers_[t], &thresholds_[t * search_table_capacity], v,
        search_table_capacity);
    sizes_[t] = static_cast<std::int32_t>(size);
    const auto [low, high] = std::minmax_element(v, v + size);
    lowest_[t] = *low;
    highest_[t] = *high;
    TP_ASSERT(std::int64_t{*high} - *low < static_cast<std::int64_t>(size));
    longest = std::max(longest, size);
  }
  std::int64_t highest_sum = 0;
  for (std::size_t d = 0; d < n; ++d) highest_sum += highest_[table_[d]];
  narrow_sums_ = highest_sum < std::int64_t{1} << 31;
  key_stride_ = longest + 1;
  keys_.resize(m * key_stride_);
  // Whether the compared form can take every sampler: short tables in the
  // walk's order whose thresholds no W passes unseen (W_c >= 1), modes far
  // from the 32-bit range, sums in 32 bits as the guided kernel takes them.
  bool compares = form != DrawForm::guided && narrow_sums_;
  table_cuts_.resize(m);

  for (std::size_t t = 0; t < m; ++t) {
    const double* th = &thresholds_[t * search_table_capacity];
    const std::int32_t* v = &values_[t * search_table_capacity];
    const auto size = static_cast<std::size_t>(sizes_[t]);
    // W_c per position; from the first threshold no W reaches on, no W
    // reaches any (thresholds only grow), so the reachable positions end
    // there.
    std::uint64_t* word = &words_[t * search_table_capacity];
    std::size_t reach = size;
    for (std::size_t c = 0; c < size; ++c) {
      bool never = false;
      word[c] = threshold_word(th[c], never);
      if (never) {
        reach = c;
        break;
      }
    }
    reaches_[t] = reach;
    std::uint64_t* keys = &keys_[t * key_stride_];
    // A threshold every W passes (W_c = 0) is never compared: the guide
    // counts it already, and the exact draw starts past it.
    std::size_t zeros = 0;
    for (std::size_t c = 0; c < reach; ++c) {
      keys[c] = word[c] == 0 ? 0 : word[c] - 1;
      zeros += word[c] == 0 ? 1 : 0;
    }
    for (std::size_t c = reach; c < key_stride_; ++c) keys[c] = UINT64_MAX;
    zeros_[t] = static_cast<std::uint8_t>(zeros);
    compares = compares && zeros == 0 && reach <= compared_key_limit &&
               v[0] < (1 << 28);
    for (std::size_t c = 0; c < size && compares; ++c)
      compares = v[c] == walk_value(static_cast<std::int32_t>(c), v[0]);

    // The cut: W below the word of threshold `cut` has passed at most the
    // thresholds before it, so its draw is one of the values up to there.
    // A cut no W reaches lets every W but the largest through.
    std::size_t cut = size - 1;
    for (std::size_t c = 0; c < size; ++c) {
      if (th[c] >= 1.0 - cut_tail) {
        cut = c;
        break;
      }
    }
    const auto [cut_low, cut_high] = std::minmax_element(v, v + cut + 1);
    table_cuts_[t] = cut < reach ? word[cut] : UINT64_MAX;
    cut_lowest_[t] = *cut_low;
    cut_highest_[t] = *cut_high;
  }

  // Per lane: its cut, guide and base; padding lanes never pass their cut,
  // read the guide that always draws 0, and add 0.
  const std::size_t lane_count = lanes();
  cuts_.assign((n + 7) / 8 * 8, UINT64_MAX);
  signed_cuts_.assign(cuts_.size(), INT64_MAX);
  guide_at_.assign(lane_count, static_cast<std::uint32_t>(m * guide_size));
  bases_.assign(lane_count, 0);
  for (std::size_t d = 0; d < n; ++d) {
    const std::size_t t = table_[d];
    cuts_[d] = table_cuts_[t];
    signed_cuts_[d] = cuts_[d] ^ (std::uint64_t{1} << 63);
    guide_at_[d] = static_cast<std::uint32_t>(t * guide_size);
    bases_[d] = lowest_[t];
  }

  // Guides whose starts would pass 32 bits (sixteen million distinct
  // samplers in one record) are never built: every draw is then made
  // exactly.
  exact_only_ = m + 1 > UINT32_MAX / guide_size;
  lane_guides_ = lane_count <= lane_guide_limit;
  compared_ = compares || exact_only_;
  guides_later_ = form == DrawForm::automatic && !exact_only_;
  lazy_->ready.store(!compared_, std::memory_order_relaxed);
  lazy_->drawn.store(0, std::memory_order_relaxed);
  if (!compared_) {
    build_guides();
    return;
  }
  build_compared();
  // Room for the guides, should the record run long (only guides_later_
  // builds them): building them then allocates nothing, and bytes()
  // counts them now.
  if (guides_later_)
    guides_.reserve((lane_guides_ ? lanes() : m + 1) * guide_size);
}

bool DrawTables::compared() const noexcept {
  return !lazy_->ready.load(std::memory_order_acquire);
}

bool DrawTables::guided(std::size_t simulations) const noexcept {
  LazyGuides& lazy = *lazy_;
  if (lazy.ready.load(std::memory_order_acquire)) return true;
  if (!guides_later_ ||
      lazy.drawn.fetch_add(simulations, std::memory_order_relaxed) <
          guides_after)
    return false;
  // One thread builds them; the others draw compared meanwhile.
  const std::unique_lock<std::mutex> hold(lazy.building, std::try_to_lock);
  if (!hold.owns_lock()) return false;
  if (lazy.ready.load(std::memory_order_relaxed)) return true;
  build_guides();
  lazy.ready.store(true, std::memory_order_release);
  return true;
}

// Per group of eight lanes, as the guided kernel groups them (whole
// eights, then a last four whose other half is never written): as many
// key rows as the group's longest reach, each the high words of the
// lanes' keys with their top bits flipped (for signed comparisons), 0x7fff
// ffff past a lane's reach and in padding lanes; and the lanes' modes
// (padding 0) and table sizes (padding: never reached).
void DrawTables::build_compared() {
  const std::size_t n = count_;
  const std::size_t groups = (lanes() + 7) / 8;
  group_rows_.resize(groups + 1);
  group_rows_[0] = 0;
  for (std::size_t g = 0; g < groups; ++g) {
    std::size_t rows = 0;
    for (std::size_t d = 8 * g; d < std::min(n, 8 * g + 8); ++d)
      rows = std::max(rows, reaches_[table_[d]]);
    group_rows_[g + 1] = group_rows_[g] + rows;
  }
  group_keys_.assign(group_rows_[groups] * 8, INT32_MAX);
  group_modes_.assign(groups * 8, 0);
  group_sizes_.assign(groups * 8, INT32_MAX);
  all_modes_zero_ = true;
  for (std::size_t d = 0; d < n; ++d) {
    const std::size_t g = d / 8;
    const std::size_t t = table_[d];
    const std::uint64_t* keys = &keys_[t * key_stride_];
    for (std::size_t c = 0; c < reaches_[t]; ++c)
      group_keys_[(group_rows_[g] + c) * 8 + d % 8] = static_cast<std::int32_t>(
          static_cast<std::uint32_t>(keys[c] >> 32) ^ 0x80000000u);
    group_modes_[d] = values_[t * search_table_capacity];
    group_sizes_[d] = sizes_[t];
    all_modes_zero_ = all_modes_zero_ && group_modes_[d] == 0;
  }
}

void DrawTables::build_guides() const {
  const std::size_t m = samplers_.size();
  // Each table's guide is written below, every entry once, and copied to
  // the other lanes of its table where lanes have guides of their own; the
  // guides past them, the padding lanes', always draw 0.
  const std::size_t first_padding = lane_guides_ ? count_ : m;
  guides_.resize((lane_guides_ ? lanes() : m + 1) * guide_size);
  std::fill(
      guides_.begin() + static_cast<std::ptrdiff_t>(first_padding * guide_size),
      guides_.end(), guide_entry(0, 0, 0xffff));

  for (std::size_t t = 0; t < m; ++t) {
    const std::int32_t* v = &values_[t * search_table_capacity];
    const auto size = static_cast<std::size_t>(sizes_[t]);
    const std::uint64_t* word = &words_[t * search_table_capacity];
    const std::size_t reach = reaches_[t];
    const std::uint64_t* keys = &keys_[t * key_stride_];

    // Bucket b holds the W from b << guide_shift on. Its first W has
    // passed the thresholds with W_c at or below it: those whose bucket
    // starts at or before W_c, filled in by spans of buckets. A bucket
    // draws that position's value throughout unless a threshold falls
    // inside it, past its first W, or the position is the table's size.
    const auto value = [&](std::size_t c) {
      return static_cast<std::uint32_t>(v[c] - lowest_[t]);
    };
    const auto plain = [&](std::size_t c) {
      return c < size ? guide_entry(value(c), value(c), 0xffff) : exact_bucket;
    };
    std::uint32_t* guide =
        &guides_[(lane_guides_ ? first_lane_[t] : t) * guide_size];
    constexpr std::uint64_t inside = (std::uint64_t{1} << guide_shift) - 1;
    std::size_t from = 0;  // first bucket not written yet
    for (std::size_t c = 0; c <= reach; ++c) {
      if (c == reach || (word[c] & inside) == 0) {
        // Up to the bucket W_c starts, or to the end.
        const std::size_t to =
            c == reach ? guide_size
                       : static_cast<std::size_t>(word[c] >> guide_shift);
        if (to <= from) continue;
        fill_entries(guide + from, guide + to, plain(c));
        from = to;
        continue;
      }
      // W_c falls inside its bucket: the buckets before it draw position
      // c's value, and the bucket itself is mixed, unless an earlier
      // threshold in it has written it already.
      const auto bucket = static_cast<std::size_t>(word[c] >> guide_shift);
      if (bucket < from) continue;
      fill_entries(guide + from, guide + bucket, plain(c));
      std::size_t end = c + 1;
      while (end < reach && (word[end] >> guide_shift) == bucket) ++end;
      if (end - c > 1 || end >= size) {
        guide[bucket] = exact_bucket;
      } else {
        // One key in the bucket: W above it in the next 16 bits passes it,
        // W below does not; equal bits need the whole words compared.
        const auto split =
            static_cast<std::uint32_t>((keys[c] >> split_shift) & 0xffff);
        guide[bucket] = guide_entry(value(c), value(end), split);
      }
      from = bucket + 1;
    }
  }
  if (!lane_guides_) return;
  for (std::size_t d = 0; d < count_; ++d) {
    const std::size_t first = first_lane_[table_[d]];
    if (first != d)
      std::copy_n(
          guides_.begin() + static_cast<std::ptrdiff_t>(first * guide_size),
          guide_size,
          guides_.begin() + static_cast<std::ptrdiff_t>(d * guide_size));
  }
}

void DrawTables::draw(const std::uint32_t* words, std::size_t simulations,
                      std::int32_t* out, std::size_t stride,
                      std::int64_t* totals,
                      KernelVariant variant) const noexcept {
  // Before the kernel's pointers are taken: this may build the guides.
  const bool compare = compared_ && !guided(simulations);
  // The compared kernels read no guide: another thread may be writing
  // them.
  const Kernel k{compare ? nullptr : guides_.data(),
                 lane_guides_ ? nullptr : guide_at_.data(),
                 bases_.data(),
                 table_.data(),
                 zeros_.data(),
                 keys_.data(),
                 key_stride_,
                 values_.data(),
                 sizes_.data(),
                 samplers_.data(),
                 count_,
                 lanes(),
                 narrow_sums_};
  if (compare) {
    const Compared m{group_keys_.data(), group_rows_.data(),
                     group_modes_.data(), group_sizes_.data(), all_modes_zero_};
    const ComparedVariant kernel =
        exact_only_ ? compared_baseline : compared_kernels[variant];
    return kernel(k, m, words, simulations, out, stride, totals);
  }
  draw_kernels[variant](k, words, simulations, out, stride, totals);
}

}  // namespace tp
