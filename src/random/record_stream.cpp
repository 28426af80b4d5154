#include "random/record_stream.h"

#include <algorithm>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace tp {

namespace {

// Words made at a time, at least: a block of a short record reads a few
// thousand, and making them in fewer calls keeps the vector kernel in its
// loop.
constexpr std::size_t chunk = std::size_t{1} << 12;

}  // namespace

ArsStream record_stream(std::uint32_t seed, std::string_view text) noexcept {
  const XXH128_hash_t h = XXH3_128bits_withSeed(text.data(), text.size(), seed);
  ArsStream s;
  s.key[0] = static_cast<std::uint32_t>(h.low64);
  s.key[1] = static_cast<std::uint32_t>(h.low64 >> 32);
  s.key[2] = static_cast<std::uint32_t>(h.high64);
  s.key[3] = static_cast<std::uint32_t>(h.high64 >> 32);
  return s;
}

void RecordWords::seek(const ArsStream& stream, std::uint64_t offset) noexcept {
  stream_ = stream;
  buffer_start_ = offset;
  made_ = 0;
  offset_ = offset;
}

const std::uint32_t* RecordWords::peek(std::size_t n) {
  // Words already made from offset_ on are kept (a block reads a little
  // past what it consumes, and the next block starts there); the rest are
  // made anew.
  if (offset_ < buffer_start_ || offset_ > buffer_start_ + made_) {
    buffer_start_ = offset_;
    made_ = 0;
  }
  const auto kept_from = static_cast<std::size_t>(offset_ - buffer_start_);
  const std::size_t kept = made_ - kept_from;
  if (kept >= n) return buffer_.data() + kept_from;
  const std::size_t wanted = std::max(n, chunk);
  if (buffer_.size() < wanted) buffer_.resize(wanted);
  if (kept_from > 0)
    std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(kept_from),
              buffer_.begin() + static_cast<std::ptrdiff_t>(made_),
              buffer_.begin());
  ars_words(stream_, offset_ + kept, wanted - kept, buffer_.data() + kept);
  buffer_start_ = offset_;
  made_ = wanted;
  return buffer_.data();
}

}  // namespace tp
