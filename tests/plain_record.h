// The record-stream mode the plain way, for the tests and the plain
// reference run: calculate_pvalue's loop and readable statistic, each draw
// taking the next two words of the record's own stream, the stream made
// word by word from Random123's ARS-7 (with the AES instructions, which
// the tests' build enables) and xxHash as the man page defines it, with
// none of the program's own code for either.
#pragma once

#include <Random123/ars.h>

#include <cstdint>
#include <span>
#include <string_view>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "random/binomial_sampler.h"
#include "stats/trajectory_test.h"

namespace tp::plain {

class RecordWordSource {
 public:
  RecordWordSource(std::uint32_t seed, std::string_view text) {
    const XXH128_hash_t h =
        XXH3_128bits_withSeed(text.data(), text.size(), seed);
    key_ = {{static_cast<std::uint32_t>(h.low64),
             static_cast<std::uint32_t>(h.low64 >> 32),
             static_cast<std::uint32_t>(h.high64),
             static_cast<std::uint32_t>(h.high64 >> 32)}};
  }
  // Word w of the stream.
  std::uint32_t word(std::uint64_t w) const {
    const std::uint64_t block = w / 4;
    const r123::ARS4x32_R<7>::ctr_type ctr = {
        {static_cast<std::uint32_t>(block),
         static_cast<std::uint32_t>(block >> 32), 0, 0}};
    return r123::ARS4x32_R<7>()(ctr, key_).v[w % 4];
  }
  std::uint32_t operator()() { return word(next_++); }
  std::uint64_t used() const { return next_; }

 private:
  r123::ARS4x32_R<7>::key_type key_;
  std::uint64_t next_ = 0;
};

inline double record_pvalue(std::uint32_t seed, std::string_view text,
                            std::span<const Sample> trajectory,
                            std::int32_t max_simulations,
                            std::int32_t max_hits) {
  RecordWordSource words(seed, text);
  BinomialTrajectoryGenerator generator(trajectory);
  Engine never_used(0);  // draws that use no words take it, untouched
  const double observed = calculate_LRT(generator.observed);
  std::int32_t hits = 0;
  std::int32_t simulations = 0;
  while (simulations < max_simulations) {
    for (std::size_t j = 0; j < generator.alt_generators.size(); ++j) {
      const BinomialSampler& sampler = generator.alt_generators[j].sampler;
      std::int32_t d = 0;
      if (sampler.uses_engine()) {
        const std::uint32_t w1 = words();
        const std::uint32_t w2 = words();
        d = sampler.search(unit_from_words(w1, w2));
      } else {
        d = sampler.draw(never_used);
      }
      generator.simulated[j].alt = d;
    }
    ++simulations;
    if (calculate_LRT(generator.simulated) >= observed) ++hits;
    if (hits > max_hits) break;
  }
  return monte_carlo_pvalue(hits, simulations);
}

}  // namespace tp::plain
