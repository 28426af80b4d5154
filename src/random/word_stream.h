// The run's engine output held ahead of its use, so that a block of
// simulations can read its words in place and consume exactly the words
// of the simulations that count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "random/binomial_sampler.h"

namespace tp {

class WordStream {
 public:
  explicit WordStream(Engine::result_type seed);

  // The next n words, not yet consumed; valid until the next call.
  const std::uint32_t* peek(std::size_t n);

  // Consumes n words. Past what was last peeked, the engine is advanced
  // without producing words.
  void consume(std::uint64_t n);

  std::uint64_t consumed() const noexcept { return consumed_; }

 private:
  // Words generated at a time. A block of 40 samplers' simulations reads
  // about 2600: with room for three, the unread rest is moved to the front
  // once every two or three blocks rather than after each; 32 KiB still
  // stays in the first-level cache.
  static constexpr std::size_t chunk = 1 << 13;

  Engine engine_;
  std::vector<std::uint32_t> buffer_;
  std::size_t begin_ = 0;  // next unconsumed word in buffer_
  std::size_t end_ = 0;    // one past the last generated word
  std::uint64_t consumed_ = 0;
};

}  // namespace tp
