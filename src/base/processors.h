// The processors this process may run on: its affinity mask, which taskset
// and batch schedulers' cpusets set, at least 1; and keeping a thread on
// one of them.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <cstddef>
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

// Keeps the calling thread on the index-th processor of the process's
// affinity mask (counting round it when index is past the last), so that
// its caches stay its own. Returns whether it did; where the mask cannot
// be read or set, the thread runs wherever the system puts it.
inline bool pin_this_thread(unsigned index) noexcept {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
  const int count = CPU_COUNT(&allowed);
  if (count <= 0) return false;
  unsigned wanted = index % static_cast<unsigned>(count);
  for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    if (wanted-- == 0) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      return pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0;
    }
  }
  return false;
}

}  // namespace tp
