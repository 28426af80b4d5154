// The run's engine output for many threads: engine snapshots at fixed
// stream offsets, from which any thread produces the words at any offset
// itself, so that words never have to travel between cores and no thread
// has to make them all.
//
// Contract:
// - Snapshot i is the engine after exactly i * spacing() words of the
//   standard sequence for the seed; engine_at() gives an engine whose next
//   word is the stream's word at the offset asked for.
// - Snapshots are made a batch at a time by `lanes` producers: lane k makes
//   batches k, k + lanes, k + 2 lanes, ..., jumping over the others' batches
//   (mt_jump.h), so the lanes can run at once. A batch is made only while
//   it fits in the ring of `capacity` snapshots above the low mark, which
//   the caller raises with release_below() once no reader will ask for
//   words below it. Made batches count in produced() once published, in
//   order.
// - Threads: every member may be called from any thread at any time, with
//   these rules: produce(k) and publish(k) only by the thread that claimed
//   lane k with claim_lane(); engine_at(reader, ...) by one thread at a
//   time per reader number. A reader pins the snapshot it copies, so a
//   producer never overwrites it meanwhile, even when the low mark has
//   passed it (the reader then learns its words are no longer kept).
// - Memory: `capacity` snapshots of one engine state each (2.5 KiB),
//   touched only as the ring fills, and a jump per supply.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "random/binomial_sampler.h"
#include "random/mt_jump.h"

namespace tp {

class WordSupply {
 public:
  // `capacity` is rounded up to whole batches, at least two per lane;
  // snapshots lie `spacing_blocks` state blocks (624 words) apart.
  WordSupply(Engine::result_type seed, std::size_t capacity, std::size_t batch,
             std::size_t lanes, std::size_t readers,
             std::size_t spacing_blocks = 4);
  WordSupply(const WordSupply&) = delete;
  WordSupply& operator=(const WordSupply&) = delete;

  std::uint64_t spacing() const noexcept { return spacing_; }
  std::size_t lanes() const noexcept { return lane_count_; }

  // Snapshots published so far: the words from offsets below
  // produced() * spacing() can be had.
  std::uint64_t produced() const noexcept {
    return produced_.load(std::memory_order_acquire);
  }
  // Whether a reader may ask for `offset` now: made and not below the mark.
  bool available(std::uint64_t offset) const noexcept {
    const std::uint64_t i = offset / spacing_;
    return i < produced() && i >= low_.load(std::memory_order_relaxed);
  }

  // A lane whose next batch fits above the low mark now, claimed for the
  // caller, who then calls produce(k) and publish(k).
  std::optional<std::size_t> claim_lane() noexcept;
  // Whether some lane could produce now (a hint).
  bool can_produce() const noexcept;
  // Whether no lane's next batch fits above the low mark, busy or not.
  bool ring_full() const noexcept;
  // Whether the snapshot of `offset` lies within the ring's reach above
  // the low mark now, made or not: the lanes can make it without the mark
  // moving on.
  bool within_reach(std::uint64_t offset) const noexcept {
    return (offset / spacing_ / batch_ + 1) * batch_ <=
           low_.load(std::memory_order_acquire) + ring_size_;
  }

  // Makes lane k's claimed batch. May throw std::bad_alloc (the jump's
  // scratch), leaving the lane claimed.
  void produce(std::size_t lane);
  // Counts lane k's batch and frees the lane; produced() moves over every
  // batch made, in order.
  void publish(std::size_t lane) noexcept;

  // Sets `engine` to the stream's state before the word at `offset` and
  // returns true, unless that word's snapshot is not made yet or lies
  // below the low mark.
  bool engine_at(std::size_t reader, std::uint64_t offset,
                 Engine& engine) const noexcept;

  // No reader will ask for words below `offset` any more: their snapshots
  // may be reused. The mark only moves forward.
  void release_below(std::uint64_t offset) noexcept;
  // The lowest offset a reader may ask for now.
  std::uint64_t low_mark() const noexcept {
    return low_.load(std::memory_order_acquire) * spacing_;
  }

  // For tests: `hook(context, reader)` runs inside engine_at() once the
  // reader's pin is set, before the reader looks at the mark, so that a
  // test can hold a reader there (as a preempted thread would be) while
  // the others go on. Set before any reader starts.
  using PinHook = void (*)(void* context, std::size_t reader);
  void set_pin_hook(PinHook hook, void* context) noexcept {
    pin_hook_ = hook;
    pin_context_ = context;
  }

 private:
  struct Lane {
    Engine engine;  // at the start of the batch it makes next
    // The batch it makes next: written by the lane's owner, read by anyone.
    std::atomic<std::uint64_t> next;
  };
  struct alignas(64) Pin {
    std::atomic<std::uint64_t> snapshot{UINT64_MAX};
  };
  struct alignas(Engine) Stored {
    unsigned char bytes[sizeof(Engine)];
  };
  bool fits(std::uint64_t batch) const noexcept;
  // Each lane's engine at its first batch, and skip_.
  void prepare_lanes();

  std::uint64_t spacing_;
  std::uint64_t batch_;  // snapshots per batch
  std::size_t ring_size_;
  // Made as the ring fills: a new supply touches none of its pages.
  std::unique_ptr<Stored[]> ring_;
  std::unique_ptr<Lane[]> lanes_;
  std::size_t lane_count_;
  std::unique_ptr<std::atomic<bool>[]> lane_busy_;
  std::once_flag lanes_ready_;
  std::optional<MtJump> skip_;  // over the other lanes' batches
  std::mutex publish_lock_;
  std::vector<std::uint8_t> made_;  // per batch of the ring: made, unpublished
  std::atomic<std::uint64_t> produced_{0};
  std::atomic<std::uint64_t> low_{0};  // first snapshot that may still be read
  std::unique_ptr<Pin[]> pins_;
  std::size_t readers_;
  PinHook pin_hook_ = nullptr;
  void* pin_context_ = nullptr;
};

}  // namespace tp
