// Term caches (term_cache.h) for the records being simulated: at most
// `count` of them, made on first need, each allowed an equal share of
// `total_bytes`. A cache is lent to one record at a time and reset for it.
//
// Threads: one at a time (the scheduler's lock).
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "base/byte_count.h"
#include "stats/term_cache.h"

namespace tp {

class CachePool {
 public:
  // The caches count the bytes they hold into `bytes`, if given.
  CachePool(std::size_t count, std::size_t total_bytes,
            ByteCount* bytes = nullptr);

  // Caches take() can still give.
  std::size_t available() const noexcept {
    return spare_.size() + (count_ - made_.size());
  }
  // A cache reset for `plan`, or nullptr when all are lent.
  TermCache* take(const RecordPlan& plan);
  void give_back(TermCache* cache);

 private:
  std::size_t count_;
  std::size_t bytes_each_;
  ByteCount* bytes_;
  std::vector<std::unique_ptr<TermCache>> made_;
  std::vector<TermCache*> spare_;
};

}  // namespace tp
