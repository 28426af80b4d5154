// A count of bytes held, and the most it reached, that any number of
// threads may change and read at once. The peak is exact: each change
// compares the count it made with the peak.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tp {

class ByteCount {
 public:
  void add(std::size_t n) noexcept {
    const std::uint64_t now = held_.fetch_add(n, std::memory_order_relaxed) + n;
    std::uint64_t peak = peak_.load(std::memory_order_relaxed);
    while (now > peak &&
           !peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
  }
  void remove(std::size_t n) noexcept {
    held_.fetch_sub(n, std::memory_order_relaxed);
  }
  // From one count of a changing size to the next. Most counts come back
  // unchanged (a worker's scratch after each chunk): those leave the
  // shared count alone rather than write its line from every core.
  void change(std::size_t before, std::size_t after) noexcept {
    if (after > before)
      add(after - before);
    else if (after < before)
      remove(before - after);
  }
  std::uint64_t peak() const noexcept {
    return peak_.load(std::memory_order_relaxed);
  }

 private:
  std::atomic<std::uint64_t> held_{0};
  std::atomic<std::uint64_t> peak_{0};
};

}  // namespace tp
