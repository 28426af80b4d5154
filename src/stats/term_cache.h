// What simulated statistics need, cached for one record.
//
// A simulation's null frequency depends only on its simulated total, so the
// bands of every sample, and ln p0 and ln q0, are shared by all simulations
// of the same total: an entry per total. The split terms of a (sample,
// count) (lrt::Split: c, w1 = n f, w2 = n (1 - f)) do not depend on the
// total at all: one row per sample for the whole record, so that a new
// total costs its bands and two logarithms, not terms of its own. A cached
// value is a pure function of its arguments: the cache changes how fast a
// statistic is found, never its value.
//
// Threads: reset() runs alone; after it, any number of threads may call
// entry_for() and split() at once. An entry is built by the thread that
// first needs it and published whole (should two build the same one, the
// first published wins); a split slot may be filled by several threads at
// once, but each writes the same bits, through atomics, so readers see
// either "not filled" or the final value.
//
// Memory: at most `byte_limit` bytes of entries per record, kept between
// records; past it entry_for() returns nullptr and the caller scores that
// simulation directly (slower, same result). Entries too large for a
// shared chunk (records of thousands of samples) get chunks of their own,
// given back at the next reset(): kept, chunks of every size a run of long
// records meets would pile up. The split rows take 24 bytes per count slot
// of the plan (RecordPlan::row_total, at most 2^15 for cached records),
// kept between records. The record's gate (gate()) takes a few bytes per
// total its draws can sum to.
//
// The gate is built once per record, by the first thread that asks for it
// with `build` set; threads that ask meanwhile go on without it.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/assert.h"
#include "base/byte_count.h"
#include "stats/lrt_terms.h"
#include "stats/record_plan.h"
#include "stats/total_bound.h"

namespace tp {

// A split slot not filled yet: a NaN payload that arithmetic never
// produces.
inline constexpr std::uint64_t unfilled_term_bits = 0x7ff4dead00000000ull;

class TermCache {
 public:
  struct Entry {
    double p0;
    double q0;
    double log_p0;  // ln p0 and ln q0, where p0 > 0
    double log_q0;
    const lrt::Band* bands;  // per informative sample
    // Whole-number bounds per mask lane: a count x is outside its band when
    // lower[j] > x or x > upper[j].
    const std::int32_t* lower;
    const std::int32_t* upper;
    bool narrow;  // every bound fits the whole-number form
  };

  // The bytes of entries held are also counted into `bytes`, if given.
  explicit TermCache(std::size_t byte_limit = std::size_t{8} << 20,
                     ByteCount* bytes = nullptr);
  ~TermCache();
  TermCache(const TermCache&) = delete;
  TermCache& operator=(const TermCache&) = delete;

  // Empties the cache for the simulations of `plan`, which must outlive
  // every later call.
  void reset(const RecordPlan& plan);

  // Bytes of entries the cache holds, in use or kept for the next record;
  // while no other thread uses the cache.
  std::size_t bytes_held() const noexcept { return held_; }

  // A simulation whose split sum C - W1 ln p0 - W2 ln q0 lies below
  // split_below() is not a hit, one above split_above() is: the observed
  // statistic less and plus the plan's split_margin, as of reset(), rounded
  // outward. A not-a-number observed statistic decides nothing.
  double split_below() const noexcept { return split_below_; }
  double split_above() const noexcept { return split_above_; }

  // Bytes one entry of `plan` takes.
  static std::size_t entry_bytes(const RecordPlan& plan) noexcept;

  // The entry for a simulated total, created on first use; nullptr when the
  // cache is full or the total falls outside what it indexes.
  const Entry* entry_for(std::int64_t total) {
    if (static_cast<std::uint64_t>(total) < index_size_) {
      const Entry* e = std::atomic_ref<const Entry*>(
                           by_total_[static_cast<std::size_t>(total)])
                           .load(std::memory_order_acquire);
      if (e != nullptr) return e;
    }
    return find_or_create(total);
  }

  // The record's gate decisions (plan.gate records only): nullptr until a
  // call with `build` set has built them, and while another thread builds
  // them. Building costs about two logarithms per sample and per total the
  // draws can sum to below the frequency cap, which pays only for records
  // that run many simulations.
  const RecordGate* gate(bool build) {
    const RecordGate* g = gate_ready_.load(std::memory_order_acquire);
    if (g != nullptr || !build || !plan_->gate) return g;
    return build_gate();
  }

  // Sample j's split terms at count x.
  lrt::Split split(std::size_t j, std::int32_t x) const {
    TP_ASSERT(j < rows_.size());
    const Row& row = rows_[j];
    const auto in_row = static_cast<std::uint32_t>(x - row.first);
    if (in_row < row.length) [[likely]] {
      lrt::Split* slot = &splits_[row.start + std::size_t{in_row}];
      // The weights are stored before c is published, so a filled c means
      // filled weights.
      const double c =
          std::atomic_ref<double>(slot->c).load(std::memory_order_acquire);
      if (std::bit_cast<std::uint64_t>(c) != unfilled_term_bits)
        return {
            c,
            std::atomic_ref<double>(slot->w1).load(std::memory_order_relaxed),
            std::atomic_ref<double>(slot->w2).load(std::memory_order_relaxed)};
      return fill(j, x, slot);
    }
    // A count past its row, from the fallback search.
    return lrt::split_terms(x, plan_->observed[j].depth);
  }

 private:
  lrt::Split fill(std::size_t j, std::int32_t x, lrt::Split* slot) const;
  const Entry* find_or_create(std::int64_t total);
  const RecordGate* build_gate();
  const Entry* create(std::int64_t total, double p0);
  void* allocate(std::size_t bytes);

  const RecordPlan* plan_ = nullptr;
  // The plan's rows (RecordPlan::row_first, row_length, row_start), side
  // by side for the lookups of split().
  struct Row {
    std::int32_t first;
    std::uint32_t length;
    std::size_t start;
  };
  std::vector<Row> rows_;
  double split_below_ = 0.0;
  double split_above_ = 0.0;
  // The split terms per (sample, count), written through std::atomic_ref.
  mutable std::vector<lrt::Split> splits_;
  std::size_t byte_limit_;
  std::size_t index_size_ = 0;
  // Entries by total, read and written through std::atomic_ref; totals
  // whose frequency is capped share capped_. The index grows (in reset())
  // to the totals of the records met: most records' draws sum to a few
  // hundred, and a cache of every thread of a run then costs a few pages,
  // not half a megabyte mapped and unmapped each.
  std::vector<const Entry*> by_total_;
  const Entry* capped_ = nullptr;

  std::mutex allocate_lock_;
  std::vector<std::int64_t> indexed_;  // totals whose slot is set
  // Memory handed out in chunks, kept between records.
  std::vector<std::unique_ptr<std::max_align_t[]>> chunks_;
  std::vector<std::size_t> chunk_sizes_;
  std::size_t chunk_ = 0;        // chunk being filled
  std::size_t chunk_used_ = 0;   // bytes used in it
  std::size_t used_ = 0;         // bytes handed out since reset
  std::size_t held_ = 0;         // bytes of all chunks
  std::size_t split_bytes_ = 0;  // of splits_, counted into counted_ too
  ByteCount* counted_;

  std::mutex gate_lock_;
  RecordGate gate_;
  std::atomic<const RecordGate*> gate_ready_{nullptr};
};

}  // namespace tp
