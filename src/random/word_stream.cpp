/*
 * Serves engine words from a buffer generated ahead of use. A refill in peek may first save the
 * engine as a mark; consume just advances the read position while the buffer lasts. From those
 * saved engines mark picks one not past that position, and seek resets all of it.
 */
#include "random/word_stream.h"

#include <algorithm>
#include <cstring>

#include "base/assert.h"

namespace tp {

WordStream::WordStream(Engine::result_type seed)
    : engine_(seed), buffer_(chunk) {
  marks_[0] = marks_[1] = {engine_, 0};
}

const std::uint32_t* WordStream::peek(std::size_t n) {
  if (end_ - begin_ < n) {
    const std::size_t pending = end_ - begin_;
    // Unread words move to the front, so pointers from earlier peeks go stale.
    std::memmove(buffer_.data(), buffer_.data() + begin_,
                 pending * sizeof(std::uint32_t));
    buffer_start_ += begin_;
    begin_ = 0;
    end_ = pending;
    if (buffer_.size() < 2 * n) buffer_.resize(2 * n);
    const std::uint64_t made = buffer_start_ + end_;  // engine_'s place
    if (made - marks_[newest_].offset >= mark_spacing) {
      // Keep the newest mark when it is the only one not past consumed_.
      if (marks_[newest_].offset <= consumed_) newest_ = 1 - newest_;
      // Saved before generate advances engine_, while its place is still made.
      marks_[newest_] = {engine_, made};
    }
    engine_.generate(buffer_.data() + end_, buffer_.size() - end_);
    end_ = buffer_.size();
  }
  return buffer_.data() + begin_;
}

void WordStream::consume(std::uint64_t n) {
  consumed_ += n;
  const std::uint64_t held = end_ - begin_;
  if (n <= held) {
    begin_ += static_cast<std::size_t>(n);
    return;
  }
  // Held words are already generated: with 100 held and n = 250, the engine skips 150.
  engine_.discard(n - held);
  buffer_start_ = consumed_;
  begin_ = end_ = 0;
}

StreamMark WordStream::mark() const {
  // With nothing unconsumed made, the engine itself is at consumed_.
  if (begin_ == end_) return {engine_, consumed_};
  const StreamMark& newest = marks_[newest_];
  const StreamMark& m =
      newest.offset <= consumed_ ? newest : marks_[1 - newest_];
  TP_ASSERT(m.offset <= consumed_);
  return m;
}

void WordStream::seek(const Engine& engine, std::uint64_t offset) {
  engine_ = engine;
  consumed_ = buffer_start_ = offset;
  begin_ = end_ = 0;
  // Both go, since an old mark could lie past offset or come from another sequence.
  marks_[0] = marks_[1] = {engine_, offset};
}

}  // namespace tp
