/*
 * Lends term caches by pointer, reusing a returned one before making another, so no more are made
 * than were ever lent at once; made_ owns them until the pool dies, and spare_ lists those not
 * lent.
 */
#include "parallel/cache_pool.h"

#include <algorithm>

#include "base/assert.h"

namespace tp {

CachePool::CachePool(std::size_t count, std::size_t total_bytes,
                     ByteCount* bytes)
    : count_(std::max<std::size_t>(count, 1)),
      bytes_each_(total_bytes / std::max<std::size_t>(count, 1)),
      bytes_(bytes) {}

TermCache* CachePool::take(const RecordPlan& plan) {
  TermCache* cache = nullptr;
  if (!spare_.empty()) {
    cache = spare_.back();
    spare_.pop_back();
  } else if (made_.size() < count_) {
    made_.push_back(std::make_unique<TermCache>(bytes_each_, bytes_));
    cache = made_.back().get();
  } else {
    return nullptr;
  }
  cache->reset(plan);
  return cache;
}

void CachePool::give_back(TermCache* cache) {
  TP_ASSERT(cache != nullptr);
  TP_ASSERT(spare_.size() < made_.size());
  // Listed twice, a cache would be lent to two records at once.
  TP_ASSERT(std::find(spare_.begin(), spare_.end(), cache) == spare_.end());
  spare_.push_back(cache);
}

}  // namespace tp
