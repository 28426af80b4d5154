#include "word_stream.h"

#include <algorithm>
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
    // Room for twice the request: fill_ahead can then produce the next
    // request's words while this one's are in use.
    if (buffer_.size() < 2 * n) buffer_.resize(2 * n);
    const std::size_t want = std::min(buffer_.size(), std::max(n, chunk));
    engine_.generate(buffer_.data() + end_, want - end_);
    end_ = want;
  }
  return buffer_.data() + begin_;
}

void WordStream::fill_ahead(std::size_t n) noexcept {
  const std::size_t room = buffer_.size() - end_;
  const std::size_t take = std::min(n, room);
  engine_.generate(buffer_.data() + end_, take);
  end_ += take;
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
