// A worker's place in the engine's stream: the words it made last and the
// engine after them. Blocks of one chunk overlap by the few words the draw
// kernel reads past a block, and a chunk that starts where the worker's
// last one ended goes on from here without a snapshot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "random/binomial_sampler.h"

namespace tp {

class WordCursor {
 public:
  // The stream from `offset` on, `engine` being the state before it.
  void start(const Engine& engine, std::uint64_t offset) {
    engine_ = engine;
    first_ = offset;
    have_ = 0;
    valid_ = true;
  }

  std::size_t bytes() const noexcept {
    return words_.capacity() * sizeof(std::uint32_t);
  }

  // Whether words from `offset` can be had without a snapshot: at most
  // `gap` words past what was made.
  bool reaches(std::uint64_t offset, std::uint64_t gap) const noexcept {
    return valid_ && offset >= first_ && offset - first_ <= have_ + gap;
  }

  // The n words of the stream from `offset`, which reaches() must allow
  // (with any gap); valid until the next call.
  const std::uint32_t* at(std::uint64_t offset, std::size_t n) {
    const std::uint64_t skip = offset - first_;
    if (skip > have_) {
      engine_.discard(skip - have_);
      have_ = 0;
    } else if (skip > 0) {
      const auto kept = static_cast<std::size_t>(have_ - skip);
      std::memmove(words_.data(), words_.data() + skip,
                   kept * sizeof(std::uint32_t));
      have_ = kept;
    }
    first_ = offset;
    if (words_.size() < n) words_.resize(n);
    if (have_ < n) {
      engine_.generate(words_.data() + have_, n - have_);
      have_ = n;
    }
    return words_.data();
  }

 private:
  Engine engine_;  // before the word at first_ + have_
  std::vector<std::uint32_t> words_;
  std::uint64_t first_ = 0;  // offset of words_[0]
  std::size_t have_ = 0;
  bool valid_ = false;
};

}  // namespace tp
