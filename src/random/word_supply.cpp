#include "random/word_supply.h"

#include <algorithm>

namespace tp {

WordSupply::WordSupply(Engine::result_type seed, std::size_t capacity)
    : next_(seed), ring_(std::max<std::size_t>(capacity, 2), Engine(seed)) {}

void WordSupply::produce(std::uint64_t count) noexcept {
  for (std::uint64_t i = 0; i < count; ++i) {
    ring_[made_ % ring_.size()] = next_;
    next_.discard(spacing);
    ++made_;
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
