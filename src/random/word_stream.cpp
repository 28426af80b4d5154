#include "word_stream.h"

#include <cstring>

namespace tp {

WordStream::WordStream(Engine::result_type seed)
    : engine_(seed), buffer_(chunk) {}

const std::uint32_t* WordStream::peek(std::size_t n) {
  if (end_ - begin_ < n) {
    const std::size_t pending = end_ - begin_;
    std::memmove(buffer_.data(), buffer_.data() + begin_,
                 pending * sizeof(std::uint32_t));
    begin_ = 0;
    end_ = pending;
    if (buffer_.size() < n) buffer_.resize(n);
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
  begin_ = end_ = 0;
  engine_.discard(n - held);
}

}  // namespace tp
