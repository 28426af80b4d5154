#include "random/word_supply.h"

#include <algorithm>

namespace tp {

WordSupply::WordSupply(Engine::result_type seed, std::size_t capacity,
                       std::size_t batch, std::size_t lanes)
    : batch_(std::max<std::size_t>(batch, 1)) {
  lanes = std::max<std::size_t>(lanes, 1);
  const std::size_t batches =
      std::max((capacity + batch_ - 1) / batch_, 2 * lanes);
  ring_.assign(batches * batch_, Engine(seed));
  made_.assign(batches, 0);
  Engine start(seed);
  if (lanes > 1) {
    const MtJump one_batch(batch_ * spacing);
    for (std::size_t k = 0; k < lanes; ++k) {
      lanes_.push_back({start, k});
      one_batch.apply(start);
    }
    skip_.emplace((lanes - 1) * batch_ * spacing);
  } else {
    lanes_.push_back({start, 0});
  }
}

bool WordSupply::can_produce(std::size_t lane) const noexcept {
  // The batch's slots must hold no snapshot still needed, and its flag no
  // batch still unpublished: the low mark can run ahead of what is
  // published, when records skip words without reading them.
  const std::uint64_t b = lanes_[lane].next;
  return (b + 1) * batch_ <= low_ + ring_.size() &&
         b < produced_ / batch_ + made_.size();
}

void WordSupply::produce(std::size_t lane) {
  Lane& l = lanes_[lane];
  const std::uint64_t first = l.next * batch_;
  for (std::uint64_t i = first; i < first + batch_; ++i) {
    ring_[i % ring_.size()] = l.engine;
    l.engine.discard(spacing);
  }
  if (skip_) skip_->apply(l.engine);
}

void WordSupply::publish(std::size_t lane) noexcept {
  Lane& l = lanes_[lane];
  made_[l.next % made_.size()] = 1;
  l.next += lanes_.size();
  for (;;) {
    std::uint8_t& flag = made_[(produced_ / batch_) % made_.size()];
    if (!flag) break;
    flag = 0;
    produced_ += batch_;
  }
}

Engine WordSupply::engine_at(std::uint64_t offset) const noexcept {
  const std::uint64_t i = snapshot_of(offset);
  Engine engine = ring_[i % ring_.size()];
  engine.discard(offset - i * spacing);
  return engine;
}

void WordSupply::release_below(std::uint64_t offset) noexcept {
  low_ = std::max(low_, snapshot_of(offset));
}

}  // namespace tp
