// Which optional x86-64 instruction sets this processor has, and the
// variants of the kernels that pick one by them at run time. Release builds
// assume only the x86-64 baseline (SSE2), so anything beyond it is asked for
// here.
//
// The answers follow what the processor reports (CPUID), and for the
// vector extensions whether the operating system saves their registers
// (XCR0): a processor with AVX-512 under a kernel, hypervisor or emulator
// that does not enable it must not run AVX-512 code. Valgrind, for one,
// reports a processor without AVX-512, and the AVX2 variants run there.
#pragma once

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace tp {

inline bool cpu_has_avx2() noexcept {
#if defined(__x86_64__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

// AVX-512 Foundation, with the mask registers and all 32 vector registers
// at their full width enabled by the operating system. GCC's
// __builtin_cpu_supports("avx512f") checks XCR0 too; the explicit check
// keeps that from being an assumption about one compiler's run-time
// library.
inline bool cpu_has_avx512() noexcept {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("avx512f")) return false;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  constexpr unsigned osxsave = 1u << 27;
  if ((ecx & osxsave) == 0) return false;
  unsigned low = 0, high = 0;
  __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0u));
  // SSE, AVX (upper halves of ymm), opmask, upper halves of zmm0-15,
  // zmm16-31.
  constexpr unsigned states = 0x2u | 0x4u | 0x20u | 0x40u | 0x80u;
  return (low & states) == states;
#else
  return false;
#endif
}

// The compiled variants of the vector kernels (draw_kernel.h,
// band_kernel.h), named by the instruction set they may use: baseline
// x86-64, AVX2, AVX-512 Foundation. Every kernel has an entry for each,
// its fastest code that needs no more than that set, so that a kernel
// without AVX-512 code of its own runs its AVX2 code as avx512; all
// variants of a kernel give the same results. `best` is the widest set
// this processor runs (best_kernel_variant()), what the program uses; the
// others are there for tests and benchmarks to run each on a machine that
// supports it.
enum class KernelVariant { best, baseline, avx2, avx512 };

// Found at the first call, then kept.
inline KernelVariant best_kernel_variant() noexcept {
  static const KernelVariant best = cpu_has_avx512() && cpu_has_avx2()
                                        ? KernelVariant::avx512
                                    : cpu_has_avx2() ? KernelVariant::avx2
                                                     : KernelVariant::baseline;
  return best;
}

inline bool kernel_supported(KernelVariant variant) noexcept {
  switch (variant) {
    case KernelVariant::best:
    case KernelVariant::baseline:
      return true;
    case KernelVariant::avx2:
      return cpu_has_avx2();
    case KernelVariant::avx512:
      return cpu_has_avx512() && cpu_has_avx2();
  }
  return false;
}

// One kernel's dispatch: its function for each variant. Off x86-64 all
// three are the baseline's.
template <class Function>
struct KernelTable {
  Function baseline;
  Function avx2;
  Function avx512;

  // Requires kernel_supported(variant).
  Function operator[](KernelVariant variant) const noexcept {
    switch (variant == KernelVariant::best ? best_kernel_variant() : variant) {
      case KernelVariant::avx2:
        return avx2;
      case KernelVariant::avx512:
        return avx512;
      case KernelVariant::best:
      case KernelVariant::baseline:
        break;
    }
    return baseline;
  }
};

}  // namespace tp
