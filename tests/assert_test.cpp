// TP_ASSERT checks in the sanitizer and ThreadSanitizer builds and costs
// nothing in release builds, where its condition is not even evaluated.
#include "base/assert.h"

#include <gtest/gtest.h>

namespace {

TEST(Assert, ChecksOnlyWhereChecksAreOn) {
  int evaluated = 0;
  TP_ASSERT(++evaluated > 0);
#if defined(TP_CHECKS)
  EXPECT_EQ(evaluated, 1);
  EXPECT_DEATH(TP_ASSERT(evaluated == 2),
               "internal check failed: evaluated == 2");
#else
  EXPECT_EQ(evaluated, 0);
  TP_ASSERT(evaluated == 2);  // not evaluated, so it cannot fail
#endif
}

}  // namespace
