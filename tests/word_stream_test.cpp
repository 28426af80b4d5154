// A thread's word stream against the engine itself: the same words
// whatever the mixture of peeks, consumes past what was made, seeks and
// marks, and a mark always an engine at or shortly before the stream's
// place that leads exactly to it.
#include "random/word_stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "stream_words.h"

namespace {

using tp::Engine;
using tp::WordStream;
using tp::test::stream_words;

void expect_mark_leads_here(const WordStream& stream) {
  const tp::StreamMark mark = stream.mark();
  ASSERT_LE(mark.offset, stream.offset());
  // Peeks here are below 2^16 words; the mark is never further back than
  // two mark spacings and a generation.
  EXPECT_LE(stream.offset() - mark.offset, std::uint64_t{3} << 16);
  Engine here(tp::engine_seed);
  here.discard(stream.offset());
  EXPECT_TRUE(mark.engine_at(stream.offset()) == here);
}

TEST(WordStream, WordsAndMarksThroughPeeksConsumesAndSeeks) {
  struct Step {
    std::size_t peek;       // words peeked, then checked
    std::uint64_t consume;  // then consumed
  };
  // Small steps within one generation, steps past it, peeks larger than
  // the first generation, consumes far past what was made, none at all.
  const Step steps[] = {
      {10, 3},        {100, 100},     {8000, 7999}, {8192, 1},
      {20000, 19000}, {3, 0},         {0, 500000},  {2600, 2600},
      {2600, 2601},   {40000, 40000}, {1, 1},       {65536, 65535},
      {624, 624},     {0, 1},         {5000, 4000}, {5000, 4000},
  };
  WordStream stream(tp::engine_seed);
  std::uint64_t offset = 0;
  for (int round = 0; round < 3; ++round) {
    for (const Step& s : steps) {
      SCOPED_TRACE(offset);
      if (s.peek > 0) {
        const std::uint32_t* got = stream.peek(s.peek);
        ASSERT_EQ(std::vector<std::uint32_t>(got, got + s.peek),
                  stream_words(offset, s.peek));
      }
      expect_mark_leads_here(stream);
      stream.consume(s.consume);
      offset += s.consume;
      ASSERT_EQ(stream.offset(), offset);
      expect_mark_leads_here(stream);
    }
    // Back, then forward: the places a roll-back and a jump move to.
    const std::uint64_t to = round == 1 ? offset / 3 : offset + 123457;
    Engine e(tp::engine_seed);
    e.discard(to);
    stream.seek(e, to);
    offset = to;
    expect_mark_leads_here(stream);
  }
}

// A mark taken while words made before it are still unconsumed (the
// stream's engine is then past its place) must still lead to the place:
// marks handed over mid-record are of that kind.
TEST(WordStream, AMarkMidGenerationLeadsToTheUnconsumedWords) {
  WordStream stream(tp::engine_seed);
  stream.consume(1000003);
  for (std::uint64_t step : {1u, 2599u, 7u, 70000u, 31u}) {
    stream.peek(9000);
    stream.consume(step);
    const tp::StreamMark mark = stream.mark();
    Engine from_mark = mark.engine_at(stream.offset());
    std::vector<std::uint32_t> want(50);
    from_mark.generate(want.data(), want.size());
    const std::uint32_t* got = stream.peek(50);
    EXPECT_EQ(std::vector<std::uint32_t>(got, got + 50), want);
  }
}

}  // namespace
