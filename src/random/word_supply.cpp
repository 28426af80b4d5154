#include "random/word_supply.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/assert.h"

namespace tp {

WordSupply::WordSupply(Engine::result_type seed, std::size_t capacity,
                       std::size_t batch, std::size_t lanes,
                       std::size_t readers, std::size_t spacing_blocks)
    : spacing_(std::max<std::uint64_t>(spacing_blocks, 1) * Engine::state_size),
      batch_(std::max<std::size_t>(batch, 1)),
      readers_(readers) {
  lanes = std::max<std::size_t>(lanes, 1);
  const std::size_t batches =
      std::max((capacity + batch_ - 1) / batch_, 2 * lanes);
  ring_size_ = batches * batch_;
  ring_.reset(new Stored[ring_size_]);
  made_.assign(batches, 0);
  lane_busy_.reset(new std::atomic<bool>[lanes]);
  for (std::size_t k = 0; k < lanes; ++k) lane_busy_[k].store(false);
  pins_.reset(new Pin[readers]);
  lane_count_ = lanes;
  lanes_.reset(new Lane[lanes]);
  const Engine start(seed);
  for (std::size_t k = 0; k < lanes; ++k) {
    lanes_[k].engine = start;
    lanes_[k].next.store(k);
  }
}

// The jumps cost milliseconds of polynomial arithmetic: made by the first
// producer, not by the thread that builds the supply, which is the one
// that then waits for none of it.
void WordSupply::prepare_lanes() {
  if (lane_count_ < 2) return;
  std::call_once(lanes_ready_, [this] {
    const MtJump one_batch(batch_ * spacing_);
    skip_.emplace((lane_count_ - 1) * batch_ * spacing_);
    for (std::size_t k = 1; k < lane_count_; ++k) {
      lanes_[k].engine = lanes_[k - 1].engine;
      one_batch.apply(lanes_[k].engine);
    }
  });
}

// The batch's slots must hold no snapshot still needed (below the low mark
// and every reader's pin), and its flag no batch still unpublished: the
// low mark can run ahead of what is published, when records skip words
// without reading them.
bool WordSupply::fits(std::uint64_t b) const noexcept {
  std::uint64_t floor = low_.load();
  for (std::size_t r = 0; r < readers_; ++r)
    floor = std::min(floor, pins_[r].snapshot.load());
  return (b + 1) * batch_ <= floor + ring_size_ &&
         b < produced() / batch_ + made_.size();
}

bool WordSupply::can_produce() const noexcept {
  for (std::size_t k = 0; k < lane_count_; ++k)
    if (!lane_busy_[k].load(std::memory_order_relaxed) &&
        fits(lanes_[k].next.load(std::memory_order_acquire)))
      return true;
  return false;
}

bool WordSupply::ring_full() const noexcept {
  for (std::size_t k = 0; k < lane_count_; ++k)
    if (fits(lanes_[k].next.load(std::memory_order_acquire))) return false;
  return true;
}

std::optional<std::size_t> WordSupply::claim_lane() noexcept {
  for (std::size_t k = 0; k < lane_count_; ++k) {
    if (lane_busy_[k].load(std::memory_order_relaxed) ||
        lane_busy_[k].exchange(true, std::memory_order_acquire))
      continue;
    if (fits(lanes_[k].next.load(std::memory_order_relaxed))) return k;
    lane_busy_[k].store(false, std::memory_order_release);
  }
  return std::nullopt;
}

void WordSupply::produce(std::size_t lane) {
  prepare_lanes();
  Lane& l = lanes_[lane];
  TP_ASSERT(lane_busy_[lane].load());
  const std::uint64_t first = l.next.load(std::memory_order_relaxed) * batch_;
  for (std::uint64_t i = first; i < first + batch_; ++i) {
    std::memcpy(ring_[i % ring_size_].bytes, &l.engine, sizeof(Engine));
    l.engine.discard(spacing_);
  }
  if (skip_) skip_->apply(l.engine);
}

void WordSupply::publish(std::size_t lane) noexcept {
  Lane& l = lanes_[lane];
  {
    const std::lock_guard<std::mutex> hold(publish_lock_);
    std::uint8_t& made =
        made_[l.next.load(std::memory_order_relaxed) % made_.size()];
    TP_ASSERT(made == 0);  // a batch published twice would be counted twice
    made = 1;
    std::uint64_t produced = produced_.load(std::memory_order_relaxed);
    for (;;) {
      std::uint8_t& flag = made_[(produced / batch_) % made_.size()];
      if (!flag) break;
      flag = 0;
      produced += batch_;
    }
    produced_.store(produced, std::memory_order_release);
  }
  l.next.store(l.next.load(std::memory_order_relaxed) + lane_count_,
               std::memory_order_release);
  lane_busy_[lane].store(false, std::memory_order_release);
}

bool WordSupply::engine_at(std::size_t reader, std::uint64_t offset,
                           Engine& engine) const noexcept {
  TP_ASSERT(reader < readers_);
  const std::uint64_t i = offset / spacing_;
  // Pinned before the mark is read, as fits() reads the mark before the
  // pins: a producer either sees the pin or wrote below a mark this reader
  // then sees too.
  pins_[reader].snapshot.store(i);
  if (pin_hook_ != nullptr) pin_hook_(pin_context_, reader);
  const bool ok = i < produced() && i >= low_.load();
  if (ok) {
    std::memcpy(&engine, ring_[i % ring_size_].bytes, sizeof(Engine));
    engine.discard(offset - i * spacing_);
  }
  pins_[reader].snapshot.store(UINT64_MAX, std::memory_order_release);
  return ok;
}

void WordSupply::release_below(std::uint64_t offset) noexcept {
  const std::uint64_t mark = offset / spacing_;
  std::uint64_t low = low_.load(std::memory_order_relaxed);
  while (low < mark && !low_.compare_exchange_weak(low, mark)) {
  }
}

}  // namespace tp
