// The processors this process may run on: its affinity mask, which taskset
// and batch schedulers' cpusets set, at least 1.
#pragma once

#include <sched.h>

#include <thread>

namespace tp {

inline unsigned available_processors() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) {
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? n : 1;
  }
  const int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

}  // namespace tp
