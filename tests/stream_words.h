// The run's engine words straight from a fresh engine: what every way of
// reaching a place in the stream (snapshots, marks, seeks) must give.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "random/binomial_sampler.h"

namespace tp::test {

inline std::vector<std::uint32_t> stream_words(std::uint64_t offset,
                                               std::size_t n) {
  Engine engine(engine_seed);
  engine.discard(offset);
  std::vector<std::uint32_t> words(n);
  engine.generate(words.data(), n);
  return words;
}

}  // namespace tp::test
