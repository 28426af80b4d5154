// The run's engine output for many threads: engine snapshots at fixed
// stream offsets, from which any thread produces the words at any offset
// itself, so that words never have to travel between cores and no thread
// has to make them all.
//
// Contract:
// - Snapshot i is the engine after exactly i * spacing words of the
//   standard sequence for the seed; fill() writes the stream's words
//   [offset, offset + n) exactly.
// - Snapshots are made a batch at a time by `lanes` producers: lane k makes
//   batches k, k + lanes, k + 2 lanes, ..., jumping over the others' batches
//   (mt_jump.h), so the lanes can run at once. A batch is made only while
//   it fits in the ring of `capacity` snapshots above the low mark, which
//   the caller raises with release_below() once no fill() will start below
//   it. Made batches count in produced() once published, in order.
// - Threads: nothing here locks. produce(lane) runs on one thread at a time
//   per lane, while other threads fill(); the caller serialises everything
//   else (produced(), can_produce(), publish(), release_below()), e.g.
//   under a mutex that each producer also takes before publishing.
// - Memory: `capacity` snapshots of one engine state each (2.5 KiB), and a
//   jump per supply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "random/binomial_sampler.h"
#include "random/mt_jump.h"

namespace tp {

class WordSupply {
 public:
  // Four state blocks: a fill starts on average two blocks of twisting
  // (no tempering) before its first word.
  static constexpr std::uint64_t spacing = 4 * Mt19937::state_size;

  // `capacity` is rounded up to whole batches, at least two per lane.
  WordSupply(Engine::result_type seed, std::size_t capacity, std::size_t batch,
             std::size_t lanes);

  std::size_t lanes() const noexcept { return lanes_.size(); }

  // Snapshots published so far: the words from offsets below
  // produced() * spacing can be filled.
  std::uint64_t produced() const noexcept { return produced_; }

  // Whether lane k's next batch fits above the low mark now.
  bool can_produce(std::size_t lane) const noexcept;

  // Makes lane k's next batch; only after can_produce(lane) said it fits.
  // May throw std::bad_alloc (the jump's scratch).
  void produce(std::size_t lane);

  // Counts lane k's batch made last; produced() moves over every batch
  // made in order.
  void publish(std::size_t lane) noexcept;

  // The snapshot a fill at `offset` starts from.
  static std::uint64_t snapshot_of(std::uint64_t offset) noexcept {
    return offset / spacing;
  }

  // An engine whose next word is the stream's word at `offset`. Requires
  // snapshot_of(offset) < produced() and offset at or above the low mark.
  Engine engine_at(std::uint64_t offset) const noexcept;

  // Writes the n words from stream offset `offset` to out; the same
  // requirements.
  void fill(std::uint64_t offset, std::uint32_t* out,
            std::size_t n) const noexcept {
    engine_at(offset).generate(out, n);
  }

  // No fill will start below `offset` any more: its snapshots may be
  // reused. The mark only moves forward.
  void release_below(std::uint64_t offset) noexcept;
  // The lowest offset a fill may start from now.
  std::uint64_t low_mark() const noexcept { return low_ * spacing; }

 private:
  struct Lane {
    Engine engine;       // at the start of batch `next`
    std::uint64_t next;  // the batch it makes next
  };

  std::uint64_t batch_;  // snapshots per batch
  std::vector<Engine> ring_;
  std::vector<Lane> lanes_;
  std::optional<MtJump> skip_;      // over the other lanes' batches
  std::vector<std::uint8_t> made_;  // per batch of the ring: made, unpublished
  std::uint64_t produced_ = 0;
  std::uint64_t low_ = 0;  // first snapshot that may still be read
};

}  // namespace tp
