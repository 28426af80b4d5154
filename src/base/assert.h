// TP_ASSERT(condition): a check of the bookkeeping a bug would break
// silently (counts, offsets, cache slots, the low mark of the engine
// words). On in the sanitizer and ThreadSanitizer builds (TP_CHECKS), off
// in release builds, where the condition is not evaluated. A failed check
// is a bug in this program, not bad input: it names the condition and
// aborts, as assert() does.
#pragma once

#if defined(TP_CHECKS)
#include <cstdio>
#include <cstdlib>

namespace tp::detail {
[[noreturn]] inline void assertion_failed(const char* condition,
                                          const char* file, int line) {
  std::fprintf(stderr, "%s:%d: internal check failed: %s\n", file, line,
               condition);
  std::abort();
}
}  // namespace tp::detail

#define TP_ASSERT(condition)  \
  ((condition)                \
       ? static_cast<void>(0) \
       : ::tp::detail::assertion_failed(#condition, __FILE__, __LINE__))
#else
// Still compiled, so that a check cannot rot, but never evaluated.
#define TP_ASSERT(condition) static_cast<void>(sizeof((condition) ? 1 : 0))
#endif
