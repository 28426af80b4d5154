// The bulk engine paths, each block-kernel variant on its own, against
// std::mt19937: long runs, odd lengths and odd starting points, so that
// every split of a request (rest of a state, whole states, part of the next)
// and every position of the scalar tails inside a state is exercised.
#include "random/mt_block.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "random/binomial_sampler.h"
#include "random/cpu_features.h"

namespace {

using tp::Engine;
using tp::MtBlockKernel;

std::vector<const MtBlockKernel*> kernels() {
  std::vector<const MtBlockKernel*> all = {&tp::mt_block_kernel_baseline()};
  if (tp::mt_block_kernel_avx2()) all.push_back(tp::mt_block_kernel_avx2());
  if (tp::mt_block_kernel_avx512()) all.push_back(tp::mt_block_kernel_avx512());
  return all;
}

TEST(MtBlockKernel, VectorVariantsAreOfferedExactlyWhenTheProcessorHasThem) {
  __builtin_cpu_init();
  const bool avx2 = __builtin_cpu_supports("avx2");
  const bool avx512 = tp::cpu_has_avx512();
  EXPECT_EQ(tp::mt_block_kernel_avx2() != nullptr, avx2);
  EXPECT_EQ(tp::mt_block_kernel_avx512() != nullptr, avx512);
  // The operating-system check only ever narrows what the processor says.
  if (avx512) {
    EXPECT_TRUE(__builtin_cpu_supports("avx512f"));
  }
  // The dispatched kernel is the widest one offered.
  EXPECT_EQ(&tp::mt_block_kernel(), avx512 ? tp::mt_block_kernel_avx512()
                                    : avx2 ? tp::mt_block_kernel_avx2()
                                           : &tp::mt_block_kernel_baseline());
}

// Lengths chosen to end short of, on and past state boundaries, and to be
// neither multiples of eight (the vector width) nor of 624.
constexpr std::size_t odd_lengths[] = {1,    7,    9,    617,  623,
                                       624,  625,  631,  1247, 1248,
                                       1249, 3001, 5000, 13,   624 * 5 + 3};

void check_against_standard(const MtBlockKernel& kernel, std::uint32_t seed) {
  Engine ours(seed);
  std::mt19937 reference(seed);
  std::vector<std::uint32_t> words;
  std::uint64_t position = 0;
  // Cycle through the lengths until well past four million words.
  for (std::size_t round = 0; position < 4'200'000; ++round) {
    const std::size_t n =
        odd_lengths[round % std::size(odd_lengths)] * (1 + round % 3);
    words.assign(n + 1, 0xdeadbeefu);
    ours.generate(words.data(), n, kernel);
    for (std::size_t i = 0; i < n; ++i)
      ASSERT_EQ(words[i], reference())
          << kernel.name << " seed " << seed << " word " << position + i;
    ASSERT_EQ(words[n], 0xdeadbeefu) << "wrote past the end";
    position += n;
  }
  // The engine is left where word-by-word calls would leave it.
  for (int i = 0; i < 700; ++i) ASSERT_EQ(ours(), reference());
}

TEST(MtBlockKernel, GenerateMatchesStandardLibraryForSeed42) {
  for (const MtBlockKernel* k : kernels()) check_against_standard(*k, 42);
}

TEST(MtBlockKernel, GenerateMatchesStandardLibraryForDefaultSeed) {
  for (const MtBlockKernel* k : kernels()) check_against_standard(*k, 5489);
}

// From every starting index inside a state (after 0 to 623 single calls,
// and after a refill), a request of each length.
TEST(MtBlockKernel, GenerateFromEveryStartingIndex) {
  for (const MtBlockKernel* k : kernels()) {
    for (std::size_t start : {0u, 1u, 5u, 8u, 226u, 227u, 228u, 300u, 396u,
                              397u, 398u, 616u, 619u, 622u, 623u, 624u}) {
      for (std::size_t n : {1u, 3u, 8u, 624u, 1000u, 1871u}) {
        Engine ours(42);
        std::mt19937 reference(42);
        for (std::size_t i = 0; i < start; ++i) ASSERT_EQ(ours(), reference());
        std::vector<std::uint32_t> words(n);
        ours.generate(words.data(), n, *k);
        for (std::size_t i = 0; i < n; ++i)
          ASSERT_EQ(words[i], reference())
              << k->name << " start " << start << " n " << n << " i " << i;
        ASSERT_EQ(ours(), reference());
      }
    }
  }
}

TEST(MtBlockKernel, DiscardMatchesStandardLibrary) {
  for (const MtBlockKernel* k : kernels()) {
    for (std::uint32_t seed : {42u, 5489u}) {
      Engine ours(seed);
      std::mt19937 reference(seed);
      std::uint64_t position = 0;
      for (std::size_t round = 0; position < 3'000'000; ++round) {
        const std::size_t n =
            odd_lengths[round % std::size(odd_lengths)] * (1 + round % 5);
        ours.discard(n, *k);
        reference.discard(n);
        position += n;
        ASSERT_EQ(ours(), reference()) << k->name << " after " << position;
        ++position;
      }
    }
  }
}

// The dispatched paths leave the same representation as the variants, so
// copies made by either compare equal, state word for state word.
TEST(MtBlockKernel, DispatchedAndVariantEnginesCompareEqual) {
  for (const MtBlockKernel* k : kernels()) {
    Engine a(42), b(42);
    std::vector<std::uint32_t> wa(2000), wb(2000);
    a.generate(wa.data(), 1500);
    b.generate(wb.data(), 1500, *k);
    EXPECT_EQ(wa, wb);
    EXPECT_TRUE(a == b);
    a.discard(100000);
    b.discard(100000, *k);
    EXPECT_TRUE(a == b);
  }
}

std::uint32_t textbook_temper(std::uint32_t y) {
  y ^= y >> 11;
  y ^= (y << 7) & 0x9d2c5680u;
  y ^= (y << 15) & 0xefc60000u;
  y ^= y >> 18;
  return y;
}

TEST(MtBlockKernel, KernelsOnRawStates) {
  // A state that no seed gives (every bit pattern in the words), so that
  // the twist's masks and the tempering are tested on all bits.
  std::mt19937 fill(7);
  std::vector<std::uint32_t> start(624);
  for (std::uint32_t& w : start) w = static_cast<std::uint32_t>(fill());
  std::vector<std::uint32_t> twisted = start;
  tp::mt_block_kernel_baseline().twist(twisted.data());
  // The textbook refill, one word at a time.
  std::vector<std::uint32_t> expected = start;
  for (std::size_t i = 0; i < 624; ++i) {
    const std::uint32_t y =
        (expected[i] & 0x80000000u) | (expected[(i + 1) % 624] & 0x7fffffffu);
    expected[i] =
        expected[(i + 397) % 624] ^ (y >> 1) ^ ((y & 1u) ? 0x9908b0dfu : 0u);
  }
  EXPECT_EQ(twisted, expected);
  for (const MtBlockKernel* k : kernels()) {
    std::vector<std::uint32_t> state = start;
    k->twist(state.data());
    EXPECT_EQ(state, expected) << k->name;
    // Tempering apart and in place at every length up to two of the widest
    // vectors and a bit: nothing past the length is written.
    constexpr std::size_t most = 33;
    for (std::size_t len = 0; len <= most; ++len) {
      std::vector<std::uint32_t> in_place(start.begin(), start.begin() + most);
      std::vector<std::uint32_t> apart(most, 0u);
      k->temper(in_place.data(), in_place.data(), len);
      k->temper(start.data(), apart.data(), len);
      for (std::size_t i = 0; i < most; ++i) {
        const std::uint32_t want = textbook_temper(start[i]);
        ASSERT_EQ(apart[i], i < len ? want : 0u) << k->name << " " << len;
        ASSERT_EQ(in_place[i], i < len ? want : start[i])
            << k->name << " " << len;
      }
    }
  }
}

// The seed's initial state continued on a linear array, at lengths that
// end inside the vector loop and in its scalar tail, is the standard
// sequence once tempered.
TEST(MtBlockKernel, ExtendContinuesTheSequence) {
  std::vector<std::uint32_t> seeded(624);
  seeded[0] = 5489u;
  for (std::uint32_t i = 1; i < 624; ++i)
    seeded[i] = 1812433253u * (seeded[i - 1] ^ (seeded[i - 1] >> 30)) + i;
  for (const MtBlockKernel* k : kernels()) {
    for (std::size_t count :
         {1u, 7u, 8u, 9u, 15u, 16u, 17u, 227u, 228u, 624u, 20563u}) {
      std::vector<std::uint32_t> words = seeded;
      words.resize(624 + count + 1, 0xdeadbeefu);
      k->extend(words.data(), count);
      ASSERT_TRUE(std::equal(seeded.begin(), seeded.end(), words.begin()));
      ASSERT_EQ(words[624 + count], 0xdeadbeefu) << "wrote past the end";
      std::mt19937 reference(5489u);
      for (std::size_t i = 0; i < count; ++i)
        ASSERT_EQ(textbook_temper(words[624 + i]), reference())
            << k->name << " count " << count << " word " << i;
    }
  }
}

}  // namespace
