// A fixed set of threads that run the tasks of one round at a time: the
// caller's thread takes part, and run() returns once every task of the
// round is done. Tasks are claimed in index order but may finish in any
// order; callers write results by task index, so what they compute does
// not depend on which thread ran which task.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace tp {

// The processors this process may run on (its affinity mask), at least 1.
std::size_t available_processors() noexcept;

class WorkerPool {
 public:
  // Starts threads - 1 threads; the caller of run() is the last one.
  explicit WorkerPool(std::size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  std::size_t threads() const noexcept { return workers_.size() + 1; }

  // Calls task(context, index, thread) for every index below tasks, where
  // thread (0 for the caller) identifies the thread running it.
  // Before taking tasks itself, the caller's thread runs aside(context),
  // if given: work that must not wait for the round but may overlap it.
  using Task = void (*)(void* context, std::size_t index, std::size_t thread);
  void run(std::size_t tasks, Task task, void* context,
           void (*aside)(void* context) = nullptr);

 private:
  void work(std::size_t thread, Task task, void* context, std::size_t tasks);
  void serve(std::size_t thread);

  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable start_;
  std::condition_variable idle_;
  // Written under mutex_, also read without it by workers that spin
  // between rounds: a record's rounds follow each other closely, and a
  // sleeping worker would wake too late for most of a round.
  std::atomic<std::uint64_t> round_{0};
  // Guarded by mutex_: the round's parameters, and the workers still
  // inside a round (a new round may not start while any is).
  Task task_ = nullptr;
  void* context_ = nullptr;
  std::size_t tasks_ = 0;
  std::size_t active_ = 0;
  bool stop_ = false;
  std::atomic<std::size_t> next_{0};
  std::atomic<std::size_t> done_{0};
};

}  // namespace tp
