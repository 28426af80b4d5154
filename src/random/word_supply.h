// The run's engine output for many threads: engine snapshots at fixed
// stream offsets, from which any thread produces the words at any offset
// itself, so that words never have to travel between cores and no thread
// has to make them all.
//
// Contract:
// - Snapshot i is the engine after exactly i * spacing words of the
//   standard sequence for the seed; fill() writes the stream's words
//   [offset, offset + n) exactly.
// - Snapshots are made in order by produce(), at most `capacity` beyond
//   the low mark, and recycled below it: the caller promises, through
//   release_below(), that no fill() will start below that offset again.
//   Made snapshots count in produced() once published.
// - Threads: nothing here locks. produce() runs on one thread at a time,
//   while other threads fill(); the caller serialises everything else
//   (produced(), room(), publish(), release_below()), e.g. under a mutex
//   that produce()'s caller also takes before publishing.
// - Memory: `capacity` snapshots of one engine state each (2.5 KiB).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "random/binomial_sampler.h"

namespace tp {

class WordSupply {
 public:
  // Four state blocks: a fill starts on average two blocks of twisting
  // (no tempering) before its first word.
  static constexpr std::uint64_t spacing = 4 * Mt19937::state_size;

  WordSupply(Engine::result_type seed, std::size_t capacity);

  // Snapshots made so far; the words below produced() * spacing (and a
  // little past) can be filled.
  std::uint64_t produced() const noexcept { return produced_; }
  std::size_t capacity() const noexcept { return ring_.size(); }

  // How many snapshots produce() may add now, given the low mark.
  std::uint64_t room() const noexcept {
    return low_ + ring_.size() - produced_;
  }

  // Makes the next `count` snapshots, which must not exceed room() as it
  // was when the caller decided to produce them.
  void produce(std::uint64_t count) noexcept;

  // Makes the `count` snapshots produce() made last available to fill().
  void publish(std::uint64_t count) noexcept { produced_ += count; }

  // The snapshot a fill at `offset` starts from.
  static std::uint64_t snapshot_of(std::uint64_t offset) noexcept {
    return offset / spacing;
  }

  // An engine whose next word is the stream's word at `offset`. Requires
  // snapshot_of(offset) < produced() and offset >= the low mark.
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

 private:
  Engine next_;  // at made_ * spacing
  std::vector<Engine> ring_;
  std::uint64_t made_ = 0;  // the producer's own count
  std::uint64_t produced_ = 0;
  std::uint64_t low_ = 0;  // first snapshot that may still be read
};

}  // namespace tp
