// Which optional x86-64 instruction sets this processor has, for the
// kernels that pick a variant at run time. Release builds assume only the
// x86-64 baseline (SSE2), so anything beyond it is asked for here.
#pragma once

namespace tp {

inline bool cpu_has_avx2() noexcept {
#if defined(__x86_64__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

}  // namespace tp
