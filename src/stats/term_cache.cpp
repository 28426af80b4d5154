#include "stats/term_cache.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>

#include "base/assert.h"
#include "stats/band_kernel.h"

namespace tp {

namespace {

// Totals indexed directly. Past this the frequency is nearly always capped
// already: only records of tens of millions of reads have more distinct
// frequencies, and they are scored directly.
constexpr std::int64_t index_limit = std::int64_t{1} << 16;
constexpr std::size_t chunk_bytes = std::size_t{256} << 10;

std::size_t round_up(std::size_t n) noexcept {
  constexpr std::size_t a = alignof(std::max_align_t);
  return (n + a - 1) / a * a;
}

}  // namespace

TermCache::TermCache(std::size_t byte_limit, ByteCount* bytes)
    : byte_limit_(byte_limit), counted_(bytes) {}

TermCache::~TermCache() {
  if (counted_ != nullptr) counted_->remove(held_ + split_bytes_);
}

void TermCache::reset(const RecordPlan& plan) {
  plan_ = &plan;
  rows_.resize(plan.observed.size());
  for (std::size_t j = 0; j < rows_.size(); ++j)
    rows_[j] = {plan.row_first[j],
                static_cast<std::uint32_t>(plan.row_length[j]),
                plan.row_start[j]};
  split_below_ =
      std::nextafter(plan.observed_statistic - plan.split_margin, -INFINITY);
  split_above_ =
      std::nextafter(plan.observed_statistic + plan.split_margin, INFINITY);
  // Only cached records read split terms; the rows are kept, and only
  // their first words marked, for the next record.
  if (plan.cached) {
    splits_.resize(plan.row_total);
    const double unfilled = std::bit_cast<double>(unfilled_term_bits);
    for (lrt::Split& slot : splits_) slot.c = unfilled;
    const std::size_t bytes = splits_.capacity() * sizeof(lrt::Split);
    if (counted_ != nullptr && bytes > split_bytes_)
      counted_->add(bytes - split_bytes_);
    split_bytes_ = std::max(split_bytes_, bytes);
  }
  index_size_ = static_cast<std::size_t>(
      std::clamp<std::int64_t>(plan.max_total + 1, 1, index_limit));
  if (by_total_.size() < index_size_) by_total_.resize(index_size_, nullptr);
  // Only the slots the last record set: most records meet few totals.
  for (const std::int64_t t : indexed_) {
    TP_ASSERT(t >= 0 && t < index_limit);
    by_total_[static_cast<std::size_t>(t)] = nullptr;
  }
  indexed_.clear();
  capped_ = nullptr;
  gate_ready_.store(nullptr, std::memory_order_relaxed);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < chunks_.size(); ++i) {
    if (chunk_sizes_[i] > chunk_bytes) {
      held_ -= chunk_sizes_[i];
      if (counted_ != nullptr) counted_->remove(chunk_sizes_[i]);
      continue;
    }
    chunks_[kept] = std::move(chunks_[i]);
    chunk_sizes_[kept] = chunk_sizes_[i];
    ++kept;
  }
  chunks_.resize(kept);
  chunk_sizes_.resize(kept);
  chunk_ = 0;
  chunk_used_ = 0;
  used_ = 0;
}

const RecordGate* TermCache::build_gate() {
  const std::unique_lock<std::mutex> hold(gate_lock_, std::try_to_lock);
  if (!hold.owns_lock()) return nullptr;
  const RecordGate* g = gate_ready_.load(std::memory_order_relaxed);
  if (g != nullptr) return g;
  gate_.build(*plan_);
  gate_ready_.store(&gate_, std::memory_order_release);
  return &gate_;
}

// entry_for's way when the total has no entry of its own yet.
const TermCache::Entry* TermCache::find_or_create(std::int64_t total) {
  double p0 = static_cast<double>(total) / plan_->depth_sum;
  const bool capped = p0 > null_frequency_cap;
  const bool indexed =
      total >= 0 && static_cast<std::uint64_t>(total) < index_size_;
  if (capped) {
    p0 = null_frequency_cap;
    const Entry* e =
        std::atomic_ref<const Entry*>(capped_).load(std::memory_order_acquire);
    if (e != nullptr) {
      // Filed under the total too, so that its next lookup is direct (and
      // listed, so that the next reset clears it).
      if (indexed) {
        const std::lock_guard<std::mutex> hold(allocate_lock_);
        const Entry* none = nullptr;
        if (std::atomic_ref<const Entry*>(
                by_total_[static_cast<std::size_t>(total)])
                .compare_exchange_strong(none, e, std::memory_order_acq_rel))
          indexed_.push_back(total);
      }
      return e;
    }
  } else if (!indexed) {
    return nullptr;
  }
  return create(total, p0);
}

void* TermCache::allocate(std::size_t bytes) {
  bytes = round_up(bytes);
  if (used_ + bytes > byte_limit_) return nullptr;
  while (chunk_ < chunks_.size() &&
         chunk_used_ + bytes > chunk_sizes_[chunk_]) {
    ++chunk_;
    chunk_used_ = 0;
  }
  if (chunk_ == chunks_.size()) {
    // A chunk is a whole number of max_align_t, whose size (32 here) is a
    // multiple of the alignment (16) a request is rounded to: the count
    // rounds up, or an entry of its own chunk would end past it.
    constexpr std::size_t unit = sizeof(std::max_align_t);
    const std::size_t units = (std::max(chunk_bytes, bytes) + unit - 1) / unit;
    chunks_.emplace_back(new std::max_align_t[units]);
    chunk_sizes_.push_back(units * unit);
    held_ += units * unit;
    if (counted_ != nullptr) counted_->add(units * unit);
    chunk_used_ = 0;
  }
  TP_ASSERT(chunk_used_ + bytes <= chunk_sizes_[chunk_]);
  void* p = reinterpret_cast<char*>(chunks_[chunk_].get()) + chunk_used_;
  chunk_used_ += bytes;
  used_ += bytes;
  return p;
}

const TermCache::Entry* TermCache::create(std::int64_t total, double p0) {
  const bool capped =
      p0 == null_frequency_cap &&
      static_cast<double>(total) / plan_->depth_sum > null_frequency_cap;
  // A total of its own lies in the index: find_or_create() sends the
  // others away, and the next reset() clears exactly the slots listed.
  TP_ASSERT(capped ||
            (total >= 0 && static_cast<std::uint64_t>(total) < index_size_));
  const std::atomic_ref<const Entry*> slot(
      capped ? capped_ : by_total_[static_cast<std::size_t>(total)]);
  // A total whose frequency another total's entry already has shares it.
  if (!capped && p0 == null_frequency_cap) {
    if (const Entry* e = std::atomic_ref<const Entry*>(capped_).load(
            std::memory_order_acquire)) {
      const std::lock_guard<std::mutex> hold(allocate_lock_);
      const Entry* none = nullptr;
      if (slot.compare_exchange_strong(none, e, std::memory_order_acq_rel))
        indexed_.push_back(total);
      return slot.load(std::memory_order_acquire);
    }
  }

  const RecordPlan& plan = *plan_;
  const std::size_t informative = plan.observed.size();
  const std::size_t lanes = plan.mask_lanes;
  const std::size_t band_bytes = round_up(informative * sizeof(lrt::Band));
  char* memory = nullptr;
  {
    const std::lock_guard<std::mutex> hold(allocate_lock_);
    memory = static_cast<char*>(allocate(entry_bytes(plan)));
  }
  if (memory == nullptr) return nullptr;
  char* entry_memory = memory;
  memory += round_up(sizeof(Entry));
  auto* bands = reinterpret_cast<lrt::Band*>(memory);
  auto* lower = reinterpret_cast<std::int32_t*>(memory + band_bytes);
  std::int32_t* upper = lower + lanes;

  // The logarithms only serve p0 > 0: a total of 0 scores 0.
  const double q0 = 1.0 - p0;
  const double log_p0 = p0 > 0.0 ? std::log(p0) : 0.0;
  const double log_q0 = p0 > 0.0 ? std::log(q0) : 0.0;
  Entry* e = new (entry_memory)
      Entry{p0, q0, log_p0, log_q0, bands, lower, upper, true};
  for (std::size_t j = 0; j < lanes; ++j) {
    lower[j] = INT32_MIN;  // padding: never outside
    upper[j] = INT32_MAX;
  }
  e->narrow = sample_bands(plan.depths.data(), informative,
                           plan.every_sample_draws ? informative : 0, e->p0,
                           e->q0, bands, lower, upper);
  // Built outside the lock; another thread may have published the same
  // entry meanwhile, and then this one is left unused.
  const std::lock_guard<std::mutex> hold(allocate_lock_);
  const Entry* none = nullptr;
  if (!slot.compare_exchange_strong(none, e, std::memory_order_acq_rel))
    return none;
  if (!capped) indexed_.push_back(total);
  return e;
}

lrt::Split TermCache::fill(std::size_t j, std::int32_t x,
                           lrt::Split* slot) const {
  const lrt::Split fresh = lrt::split_terms(x, plan_->observed[j].depth);
  std::atomic_ref<double>(slot->w1).store(fresh.w1, std::memory_order_relaxed);
  std::atomic_ref<double>(slot->w2).store(fresh.w2, std::memory_order_relaxed);
  std::atomic_ref<double>(slot->c).store(fresh.c, std::memory_order_release);
  return fresh;
}

std::size_t TermCache::entry_bytes(const RecordPlan& plan) noexcept {
  return round_up(sizeof(Entry)) +
         round_up(plan.observed.size() * sizeof(lrt::Band)) +
         round_up(2 * plan.mask_lanes * sizeof(std::int32_t));
}

}  // namespace tp
