// A record's own stream of words, for the mode in which records do not
// share the engine: word w of a record is a pure function of the run's
// seed, the record's text and w, so that a record's simulations are the
// same whatever runs before or beside it.
//
// Contract:
// - record_stream(seed, text): the 128-bit XXH3 hash (xxHash 0.8, output
//   frozen) of `text` with `seed` as its 64-bit seed, h = (low64, high64),
//   is the key of the record's ARS-7 stream (ars.h): key words 0 and 1 the
//   low and high 32 bits of low64, words 2 and 3 those of high64 (the hash
//   as one 128-bit number, low word first). `text` is the record as the output
//   writes it, without the p-value and the line end: the name, then a tab
//   and "alt,depth" per sample.
// - RecordWords reads one record's stream as WordStream reads the
//   engine's (peek, consume, offset), and can be placed at any word
//   (seek); peeks of up to n words allocate only while n grows. A value
//   belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "random/ars.h"

namespace tp {

ArsStream record_stream(std::uint32_t seed, std::string_view text) noexcept;

class RecordWords {
 public:
  RecordWords() = default;

  // Word 0 of `stream` is next.
  void start(const ArsStream& stream) noexcept { seek(stream, 0); }
  void seek(const ArsStream& stream, std::uint64_t offset) noexcept;

  const std::uint32_t* peek(std::size_t n);
  void consume(std::uint64_t n) noexcept { offset_ += n; }
  std::uint64_t offset() const noexcept { return offset_; }

  std::size_t bytes() const noexcept {
    return buffer_.capacity() * sizeof(std::uint32_t);
  }

 private:
  ArsStream stream_;
  std::vector<std::uint32_t> buffer_;
  std::uint64_t buffer_start_ = 0;  // the word in buffer_[0]
  std::size_t made_ = 0;            // words of buffer_ made
  std::uint64_t offset_ = 0;        // the next word
};

}  // namespace tp
