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

// Helpers here are always inlined into each variant, so the ABI of passing
// vectors between functions never applies.
#pragma GCC diagnostic ignored "-Wpsabi"

using Whole = long long __attribute__((vector_size(32)));
using Half = int __attribute__((vector_size(16)));

double unit_of(std::uint64_t w) noexcept {
  return unit_from_words(static_cast<std::uint32_t>(w),
                         static_cast<std::uint32_t>(w >> 32));
}

[[gnu::always_inline]] inline Whole load(const void* p) noexcept {
  Whole v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}

[[gnu::always_inline]] inline Whole value_at(Whole c, Whole mode) noexcept {
  const Whole odd = -(c & 1);
  const Whole below =
      (odd & (mode - ((c + 1) >> 1))) | (~odd & (mode + (c >> 1)));
  const Whole upward = c >= mode + mode;
  return (upward & c) | (~upward & below);
}

[[gnu::always_inline]] inline bool draw_body(
    const DrawPlan& plan, const std::uint32_t* words, std::size_t samplers,
    std::size_t simulations, std::int32_t* out, std::size_t stride,
    std::int64_t* totals) noexcept {
  const Whole flip = {INT64_MIN, INT64_MIN, INT64_MIN, INT64_MIN};
  Whole past = {0, 0, 0, 0};
  for (std::size_t s = 0; s < simulations; ++s) {
    const std::uint32_t* w = words + s * 2 * samplers;
    Whole total = {0, 0, 0, 0};
    const std::int64_t* keys = plan.keys;
    for (std::size_t g = 0; g < plan.groups; ++g) {
      const std::size_t d = g * draw_lanes;
      const Whole word = load(w + 2 * d) ^ flip;
      Whole c = load(plan.bases + d);
      // Two comparisons per step: the table lengths are even more often
      // than not, and the loop's own overhead halves.
      const std::size_t rounds = plan.rounds[g];
      std::size_t k = 0;
      for (; k + 1 < rounds; k += 2) {
        c -= word > load(keys + k * draw_lanes);  // true is -1
        c -= word > load(keys + (k + 1) * draw_lanes);
      }
      if (k < rounds) c -= word > load(keys + k * draw_lanes);
      keys += plan.rounds[g] * draw_lanes;
      const Whole end = c == load(plan.sizes + d);
      past |= end;
      const Whole x =
          end |
          (plan.counted_values[g] ? c : value_at(c, load(plan.modes + d)));
      total += x;
      const Half narrow = __builtin_convertvector(x, Half);
      __builtin_memcpy(out + s * stride + d, &narrow, sizeof narrow);
    }
    totals[s] = total[0] + total[1] + total[2] + total[3];
  }
  return (past[0] | past[1] | past[2] | past[3]) != 0;
}

[[gnu::target("avx2")]] bool draw_avx2(const DrawPlan& plan,
                                       const std::uint32_t* words,
                                       std::size_t samplers,
                                       std::size_t simulations,
                                       std::int32_t* out, std::size_t stride,
                                       std::int64_t* totals) noexcept {
  return draw_body(plan, words, samplers, simulations, out, stride, totals);
}

using Variant = bool (*)(const DrawPlan&, const std::uint32_t*, std::size_t,
                         std::size_t, std::int32_t*, std::size_t,
                         std::int64_t*) noexcept;

bool has_avx2() noexcept {
#if defined(__x86_64__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

const Variant chosen = has_avx2() ? draw_avx2 : draw_simulations_baseline;

using MaskVariant = void (*)(const std::int32_t*, const std::int32_t*,
                             const std::int32_t*, std::size_t,
                             std::uint64_t*) noexcept;

void masks_portable(const std::int32_t* x, const std::int32_t* lower,
                    const std::int32_t* upper, std::size_t lanes,
                    std::uint64_t* masks) noexcept {
  for (std::size_t w = 0; w < (lanes + 63) / 64; ++w) masks[w] = 0;
  for (std::size_t j = 0; j < lanes; ++j)
    masks[j / 64] |= std::uint64_t{lower[j] > x[j] || x[j] > upper[j]}
                     << (j % 64);
}

#if defined(__x86_64__)
[[gnu::target("avx2")]] void masks_avx2(const std::int32_t* x,
                                        const std::int32_t* lower,
                                        const std::int32_t* upper,
                                        std::size_t lanes,
                                        std::uint64_t* masks) noexcept {
  for (std::size_t w = 0; w < (lanes + 63) / 64; ++w) masks[w] = 0;
  for (std::size_t j = 0; j < lanes; j += 8) {
    const __m256i v =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + j));
    const __m256i lo =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lower + j));
    const __m256i hi =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(upper + j));
    const __m256i out =
        _mm256_or_si256(_mm256_cmpgt_epi32(lo, v), _mm256_cmpgt_epi32(v, hi));
    const auto bits = static_cast<std::uint64_t>(
        _mm256_movemask_ps(_mm256_castsi256_ps(out)));
    masks[j / 64] |= bits << (j % 64);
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

void outside_masks(const std::int32_t* x, const std::int32_t* lower,
                   const std::int32_t* upper, std::size_t lanes,
                   std::uint64_t* masks, KernelVariant variant) noexcept {
  switch (variant) {
    case KernelVariant::best:
      return chosen_masks(x, lower, upper, lanes, masks);
    case KernelVariant::baseline:
      return masks_portable(x, lower, upper, lanes, masks);
    case KernelVariant::avx2:
      return masks_avx2(x, lower, upper, lanes, masks);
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

bool draw_simulations_baseline(const DrawPlan& plan, const std::uint32_t* words,
                               std::size_t samplers, std::size_t simulations,
                               std::int32_t* out, std::size_t stride,
                               std::int64_t* totals) noexcept {
  return draw_body(plan, words, samplers, simulations, out, stride, totals);
}

bool draw_simulations(const DrawPlan& plan, const std::uint32_t* words,
                      std::size_t samplers, std::size_t simulations,
                      std::int32_t* out, std::size_t stride,
                      std::int64_t* totals) noexcept {
  return chosen(plan, words, samplers, simulations, out, stride, totals);
}

void DrawTables::build(std::span<const BinomialSampler> samplers) {
  samplers_.assign(samplers.begin(), samplers.end());
  const std::size_t drawing = samplers_.size();
  thresholds_.resize(drawing * search_table_capacity);
  values_.resize(drawing * search_table_capacity);
  lowest_.resize(drawing);
  highest_.resize(drawing);
  std::vector<std::int32_t> table_size(drawing);
  for (std::size_t d = 0; d < drawing; ++d) {
    std::int32_t* v = &values_[d * search_table_capacity];
    table_size[d] = static_cast<std::int32_t>(build_search_table(
        samplers_[d], &thresholds_[d * search_table_capacity], v,
        search_table_capacity));
    const auto [low, high] = std::minmax_element(v, v + table_size[d]);
    lowest_[d] = *low;
    highest_[d] = *high;
  }

  // Samplers in groups of draw_lanes, each group comparing as many keys as
  // its longest table needs.
  const std::size_t groups = (drawing + draw_lanes - 1) / draw_lanes;
  const std::size_t lanes = groups * draw_lanes;
  modes_.assign(lanes, 0);
  sizes_.assign(lanes, -1);
  bases_.assign(lanes, 0);
  rounds_.assign(groups, 0);
  regular_.assign(drawing, 1);
  keys_.clear();
  for (std::size_t g = 0; g < groups; ++g) {
    std::int64_t lane_keys[draw_lanes][search_table_capacity];
    std::size_t longest = 0;
    for (std::size_t lane = 0; lane < draw_lanes; ++lane) {
      const std::size_t d = g * draw_lanes + lane;
      std::size_t n = 0;
      if (d < drawing) {
        const double* t = &thresholds_[d * search_table_capacity];
        const std::int32_t* v = &values_[d * search_table_capacity];
        modes_[d] = samplers_[d].parameters().mode;
        sizes_[d] = table_size[d];
        for (std::int32_t c = 0; c < table_size[d]; ++c) {
          if (v[c] != value_at_position(c, modes_[d])) regular_[d] = 0;
          bool never = false;
          const std::uint64_t word = threshold_word(t[c], never);
          if (never) break;  // thresholds only grow: the rest are never
          if (word == 0) {
            ++bases_[d];
            continue;
          }
          lane_keys[lane][n++] =
              static_cast<std::int64_t>((word - 1) ^ (std::uint64_t{1} << 63));
        }
      }
      for (std::size_t k = n; k < search_table_capacity; ++k)
        lane_keys[lane][k] = never_key;
      longest = std::max(longest, n);
    }
    rounds_[g] = longest;
    for (std::size_t k = 0; k < longest; ++k)
      for (std::size_t lane = 0; lane < draw_lanes; ++lane)
        keys_.push_back(lane_keys[lane][k]);
  }
  all_regular_ =
      std::find(regular_.begin(), regular_.end(), 0) == regular_.end();
  counted_values_.assign(groups, 1);
  for (std::size_t d = 0; d < lanes; ++d)
    if (modes_[d] != 0) counted_values_[d / draw_lanes] = 0;
  plan_ = {groups,        rounds_.data(), keys_.data(),          modes_.data(),
           sizes_.data(), bases_.data(),  counted_values_.data()};
}

void DrawTables::draw(const std::uint32_t* words, std::size_t simulations,
                      std::int32_t* out, std::size_t stride,
                      std::int64_t* totals,
                      KernelVariant variant) const noexcept {
  const std::size_t drawing = samplers_.size();
  const Variant run = variant == KernelVariant::best ? chosen
                      : variant == KernelVariant::baseline
                          ? draw_simulations_baseline
                          : draw_avx2;
  const bool past =
      run(plan_, words, drawing, simulations, out, stride, totals);
  // Draws past their table, and every draw of a table whose values do not
  // follow the usual order, are completed by the search itself.
  const auto complete = [&](std::size_t s, std::size_t d) {
    std::int32_t& x = out[s * stride + d];
    const std::uint32_t* w = words + 2 * (s * drawing + d);
    const std::int32_t drawn = samplers_[d].search(unit_from_words(w[0], w[1]));
    totals[s] += drawn - x;
    x = drawn;
  };
  if (past) {
    for (std::size_t s = 0; s < simulations; ++s) {
      const std::int32_t* x = out + s * stride;
      for (std::size_t d = 0; d < drawing; ++d)
        if (x[d] == -1 && regular_[d]) complete(s, d);
    }
  }
  if (all_regular_) return;
  for (std::size_t d = 0; d < drawing; ++d)
    if (!regular_[d])
      for (std::size_t s = 0; s < simulations; ++s) complete(s, d);
}

}  // namespace tp
