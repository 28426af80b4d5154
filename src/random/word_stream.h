// The run's engine output held ahead of its use, so that a block of
// simulations can read its words in place and consume exactly the words
// of the simulations that count. A stream can also say where it is as an
// engine (mark) and be moved to any other place (seek): in a threaded run
// a record handed to another thread goes with a mark of the stream where
// it stopped, and a thread that must start again elsewhere seeks there.
//
// Contract:
// - peek(n) gives the next n words, not consumed; consume(n) moves past n
//   words, discarding those not made yet.
// - mark() is an engine at or before offset(), at most some 2^16 words
//   before it in the stream of peeks no larger than that:
//   mark().engine_at(offset()) is exactly this stream's place.
// - seek(engine, offset): the stream continues from `engine`, whose next
//   word is the stream's word at `offset`.
// - A value belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "random/binomial_sampler.h"

namespace tp {

struct StreamMark {
  Engine engine;  // before the word at `offset`
  std::uint64_t offset = 0;

  // An engine whose next word is the word at `at`, at or after `offset`.
  Engine engine_at(std::uint64_t at) const {
    Engine e = engine;
    e.discard(at - offset);
    return e;
  }
};

class WordStream {
 public:
  explicit WordStream(Engine::result_type seed);

  const std::uint32_t* peek(std::size_t n);
  void consume(std::uint64_t n);
  std::uint64_t offset() const noexcept { return consumed_; }

  StreamMark mark() const;
  void seek(const Engine& engine, std::uint64_t offset);

  std::size_t bytes() const noexcept {
    return buffer_.capacity() * sizeof(std::uint32_t);
  }

 private:
  // Words generated at a time. A block of 40 samplers' simulations reads
  // about 2600: with room for three, the unread rest is moved to the front
  // once every two or three blocks rather than after each; 32 KiB still
  // stays in the first-level cache.
  static constexpr std::size_t chunk = std::size_t{1} << 13;

  Engine engine_;  // before the word at buffer_start_ + end_
  std::vector<std::uint32_t> buffer_;
  std::uint64_t buffer_start_ = 0;  // offset of buffer_[0]
  std::size_t begin_ = 0;           // next unconsumed word in buffer_
  std::size_t end_ = 0;             // one past the last word made
  std::uint64_t consumed_ = 0;
  // Engines at two earlier places, at least one of them at or before
  // consumed_: a new one every mark_spacing words, each a 2.5 KiB copy,
  // so that a mark costs the thread that uses it a short discard and the
  // stream next to nothing.
  static constexpr std::uint64_t mark_spacing = std::uint64_t{1} << 16;
  StreamMark marks_[2];
  std::size_t newest_ = 0;
};

}  // namespace tp
