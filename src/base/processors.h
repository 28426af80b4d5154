// The processors this process may run on: its affinity mask, which taskset
// and batch schedulers' cpusets set, at least 1; and keeping a thread on
// one of them.
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <string_view>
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

// Threads running or ready to run on the whole system, from the text of
// /proc/loadavg ("0.52 0.58 0.59 3/312 12345": the 3); 0 where the text
// is not of that form.
inline unsigned running_threads(std::string_view loadavg) noexcept {
  const std::size_t slash = loadavg.find('/');
  if (slash == std::string_view::npos) return 0;
  std::size_t start = slash;
  while (start > 0 && loadavg[start - 1] >= '0' && loadavg[start - 1] <= '9')
    --start;
  if (start == slash || start == 0 || loadavg[start - 1] != ' ') return 0;
  unsigned n = 0;
  for (std::size_t i = start; i < slash; ++i) {
    if (n > 1000000) return 0;
    n = n * 10 + static_cast<unsigned>(loadavg[i] - '0');
  }
  return n;
}

// The same, read now; 0 where /proc/loadavg cannot be read.
inline unsigned running_threads_now() noexcept {
  const int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[128];
  const ssize_t n = ::read(fd, text, sizeof text);
  ::close(fd);
  if (n <= 0) return 0;
  return running_threads(std::string_view(text, static_cast<std::size_t>(n)));
}

inline unsigned online_processors() noexcept {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

// Of `available` processors, those other work leaves free: `running`
// threads were running or ready on `online` processors, one of them the
// caller's. At least 1; all of them where running is unknown (0).
inline unsigned free_processors(unsigned available, unsigned online,
                                unsigned running) noexcept {
  if (running == 0) return std::max(available, 1u);
  const unsigned busy = running - 1;
  const unsigned free = online > busy ? online - busy : 0;
  return std::max(std::min(available, free), 1u);
}

}  // namespace tp
