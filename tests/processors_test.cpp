// The default thread count under other work: the running count read from
// /proc/loadavg's text, and the processors that leaves free.
#include "base/processors.h"

#include <gtest/gtest.h>

namespace {

TEST(Processors, RunningThreadsFromLoadavg) {
  struct Case {
    const char* text;
    unsigned running;
  };
  const Case cases[] = {
      {"0.52 0.58 0.59 3/312 12345\n", 3},
      {"15.02 14.90 12.00 31/980 7", 31},
      {"0.00 0.00 0.00 1/1 1", 1},
      {"", 0},
      {"0.52 0.58 0.59 /312 12345", 0},  // no count
      {"3/312", 0},                      // not the fourth field's form
      {"0.52 0.58 0.59 x3/312 1", 0},
      {"0.1 0.1 0.1 99999999999/3 1", 0},  // past any real count
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tp::running_threads(c.text), c.running);
  }
}

TEST(Processors, FreeProcessors) {
  struct Case {
    const char* what;
    unsigned available, online, running, free;
  };
  const Case cases[] = {
      {"an idle machine: the caller alone runs", 15, 15, 1, 15},
      {"a few busy", 15, 15, 5, 11},
      {"as many busy as processors", 15, 15, 16, 1},
      {"more busy than processors", 15, 15, 40, 1},
      {"a mask of two on an idle machine", 2, 15, 1, 2},
      {"a mask of two, most others busy", 2, 15, 14, 2},
      {"a mask of two, all others busy", 2, 15, 16, 1},
      {"the count unknown", 8, 8, 0, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(tp::free_processors(c.available, c.online, c.running), c.free);
  }
}

TEST(Processors, TheRunningCountOfThisMachineIncludesTheCaller) {
  EXPECT_GE(tp::running_threads_now(), 1u);
}

}  // namespace
