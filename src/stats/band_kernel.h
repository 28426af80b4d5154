// The bands of a record's samples under one null frequency, several
// samples at a time: what a new simulated total costs the term cache.
// Compiled for baseline x86-64 and AVX2, with the choice made at run time
// (cpu_features.h: KernelVariant; avx512 runs the AVX2 code); each variant
// makes the correctly rounded operations of lrt::band, in its order, on
// every sample, so all give the same bits.
#pragma once

#include <cstddef>
#include <cstdint>

#include "random/cpu_features.h"
#include "stats/lrt_terms.h"

namespace tp {

// bands[j] = lrt::band(depths[j], p0, q0) for j below `count`; and for j
// below `bounded` (at most count), the whole-number bounds the band masks
// compare with: lower[j] = ceil(bands[j].lower), upper[j] =
// floor(bands[j].cap). A bound that is not a number leaves its slot as it
// was (never outside), and so does one past what the form holds (a lower
// bound above 2^30, a cap above 2^30 or below -2^30), for which the result
// is false; otherwise it is true. `variant` must be supported.
bool sample_bands(const double* depths, std::size_t count, std::size_t bounded,
                  double p0, double q0, lrt::Band* bands, std::int32_t* lower,
                  std::int32_t* upper,
                  KernelVariant variant = KernelVariant::best) noexcept;

}  // namespace tp
