#include "worker_pool.h"

#include <sched.h>

namespace tp {

namespace {
inline void pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}
}  // namespace

std::size_t available_processors() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<std::size_t>(count) : 1;
}

WorkerPool::WorkerPool(std::size_t threads) {
  for (std::size_t t = 1; t < threads; ++t)
    workers_.emplace_back([this, t] { serve(t); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  start_.notify_all();
  for (std::thread& w : workers_) w.join();
}

void WorkerPool::work(std::size_t thread, Task task, void* context,
                      std::size_t tasks) {
  for (;;) {
    const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
    if (i >= tasks) return;
    task(context, i, thread);
    done_.fetch_add(1, std::memory_order_release);
  }
}

void WorkerPool::serve(std::size_t thread) {
  // About a millisecond of polling before sleeping: long enough to span the
  // gap between two records, short enough not to hold a processor idle.
  constexpr int spin_limit = 1 << 14;
  std::uint64_t seen = 0;
  for (;;) {
    for (int i = 0; i < spin_limit &&
                    round_.load(std::memory_order_relaxed) == seen;
         ++i)
      pause();
    Task task;
    void* context;
    std::size_t tasks;
    {
      std::unique_lock lock(mutex_);
      start_.wait(lock, [&] { return stop_ || round_ != seen; });
      if (stop_) return;
      seen = round_;
      task = task_;
      context = context_;
      tasks = tasks_;
      ++active_;
    }
    work(thread, task, context, tasks);
    {
      std::lock_guard lock(mutex_);
      if (--active_ == 0) idle_.notify_one();
    }
  }
}

void WorkerPool::run(std::size_t tasks, Task task, void* context,
                     void (*aside)(void* context)) {
  if (workers_.empty()) {
    if (aside != nullptr) aside(context);
    for (std::size_t i = 0; i < tasks; ++i) task(context, i, 0);
    return;
  }
  {
    // A worker that woke too late for the last round may still be leaving
    // it; the counters are reset only once none is inside.
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return active_ == 0; });
    task_ = task;
    context_ = context;
    tasks_ = tasks;
    next_.store(0, std::memory_order_relaxed);
    done_.store(0, std::memory_order_relaxed);
    ++round_;
  }
  start_.notify_all();
  if (aside != nullptr) aside(context);
  work(0, task, context, tasks);
  while (done_.load(std::memory_order_acquire) != tasks)
    std::this_thread::yield();
}

}  // namespace tp
