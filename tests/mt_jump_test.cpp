// Jump-ahead against discard: the characteristic polynomial found again
// from the engine's output, then jumps of many distances from engines at
// many positions (fresh, mid-state, at the end of a state), each kernel
// variant, compositions and concurrent use of one jump.
#include "random/mt_jump.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "random/binomial_sampler.h"

namespace {

using tp::Engine;
using tp::MtJump;

std::vector<const tp::MtJumpKernel*> kernels() {
  std::vector<const tp::MtJumpKernel*> all = {&tp::mt_jump_kernel_baseline()};
  if (tp::mt_jump_kernel_avx2()) all.push_back(tp::mt_jump_kernel_avx2());
  return all;
}

// One bit position of std::mt19937's output (tempering is linear and
// invertible, so every output bit follows the transition's polynomial).
std::vector<std::uint8_t> output_bits(std::uint32_t seed, unsigned bit) {
  std::mt19937 reference(seed);
  std::vector<std::uint8_t> bits(2 * 19937);
  for (auto& b : bits) b = static_cast<std::uint8_t>((reference() >> bit) & 1u);
  return bits;
}

TEST(MtCharacteristicPolynomial, TableIsWhatBerlekampMasseyFinds) {
  const tp::Gf2Poly phi = tp::minimal_polynomial(output_bits(42, 0));
  EXPECT_EQ(phi.degree(), 19937);
  EXPECT_EQ(phi.exponents().size(), 135u);
  EXPECT_EQ(phi.exponents(), tp::mt_characteristic_exponents());
  // The same polynomial from another seed and another bit.
  EXPECT_EQ(tp::minimal_polynomial(output_bits(5489, 31)), phi);
}

TEST(MtCharacteristicPolynomial, AnnihilatesTheStateSequence) {
  // sum over the terms x^e of phi of x_{k+e} is 0 for every k and every
  // bit, whole words at a time.
  Engine e(42);
  std::vector<std::uint32_t> words(19937 + 64);
  e.generate(words.data(), words.size());
  for (std::size_t k = 0; k < 64; ++k) {
    std::uint32_t sum = 0;
    for (std::uint32_t t : tp::mt_characteristic_exponents())
      sum ^= words[k + t];
    ASSERT_EQ(sum, 0u) << k;
  }
}

TEST(MtJumpKernel, AvxVariantIsOfferedExactlyWhenTheProcessorHasIt) {
  __builtin_cpu_init();
  const bool has = __builtin_cpu_supports("avx2");
  EXPECT_EQ(tp::mt_jump_kernel_avx2() != nullptr, has);
  EXPECT_EQ(&tp::mt_jump_kernel(),
            has ? tp::mt_jump_kernel_avx2() : &tp::mt_jump_kernel_baseline());
}

// Engines at different positions in their state: fresh (index at the end,
// nothing refilled), after one word, mid-state, on and just past the last
// word of a state, and in a later state.
std::vector<std::uint64_t> starts() { return {0, 1, 300, 623, 624, 625, 1000}; }

// Each start position is advanced once through the ascending distances by
// discard, and each distance's jump is applied to a fresh copy of the start.
void check_jumps(std::uint32_t seed,
                 const std::vector<std::uint64_t>& distances,
                 const std::vector<std::uint64_t>& from) {
  std::vector<MtJump> jumps;
  for (std::uint64_t d : distances) {
    jumps.emplace_back(d);
    ASSERT_EQ(jumps.back().distance(), d);
  }
  for (std::uint64_t start : from) {
    Engine origin(seed);
    for (std::uint64_t i = 0; i < start; ++i) origin();
    Engine discarded = origin;
    std::uint64_t at = 0;
    for (std::size_t i = 0; i < distances.size(); ++i) {
      discarded.discard(distances[i] - at);
      at = distances[i];
      for (const tp::MtJumpKernel* k : kernels()) {
        Engine jumped = origin;
        jumps[i].apply(jumped, *k);
        ASSERT_TRUE(jumped == discarded)
            << k->name << " seed " << seed << " start " << start << " distance "
            << distances[i];
        // The same words follow, through the next refills.
        Engine expect = discarded;
        for (int w = 0; w < 1300; ++w)
          ASSERT_EQ(jumped(), expect())
              << k->name << " start " << start << " distance " << distances[i]
              << " word " << w;
      }
    }
  }
}

TEST(MtJump, MatchesDiscardFromEveryKindOfPosition) {
  check_jumps(42,
              {0, 1, 2, 300, 323, 324, 623, 624, 625, 1247, 1248, 1249, 19936,
               19937, 100000, 1u << 20, 1u << 24},
              starts());
}

TEST(MtJump, MatchesDiscardOverABillionWords) {
  check_jumps(5489, {1'000'000'000}, starts());
}

TEST(MtJump, ApplyDependsOnlyOnTheStartingPosition) {
  // An engine that reached a position by generate and one that reached it
  // by single calls jump to the same place.
  const MtJump jump(5'000'017);
  Engine a(42), b(42);
  std::vector<std::uint32_t> sink(2000);
  a.generate(sink.data(), 1500);
  for (int i = 0; i < 1500; ++i) b();
  jump.apply(a);
  jump.apply(b);
  EXPECT_TRUE(a == b);
  Engine c(42);
  c.discard(1500 + 5'000'017);
  EXPECT_TRUE(a == c);
}

TEST(MtJump, TwoJumpsAreOneJumpOfTheSum) {
  // Remainders (mod 624) that add up to less than, exactly and more than a
  // state, so the index crosses the end of a state in some.
  const std::pair<std::uint64_t, std::uint64_t> pairs[] = {
      {624, 624},         {1, 623},        {300, 400},
      {623, 623},         {1'000'000, 17}, {(1u << 20) + 5, (1u << 24) + 619},
      {123'456'789, 987}, {0, 70'000}};
  for (auto [a, b] : pairs) {
    const MtJump first(a), second(b), both(a + b);
    for (std::uint64_t start : starts()) {
      Engine one(42), two(42);
      one.discard(start);
      two.discard(start);
      first.apply(two);
      second.apply(two);
      both.apply(one);
      ASSERT_TRUE(one == two) << a << " + " << b << " from " << start;
      for (int w = 0; w < 700; ++w) ASSERT_EQ(one(), two());
    }
  }
}

TEST(MtJump, RepeatedJumpsMakeEvenlySpacedSnapshots) {
  // What a supply of words for several threads does: one engine stepped by
  // the same jump, a copy kept at each step.
  const std::uint64_t spacing = 3'000'001;
  const MtJump step(spacing);
  Engine walker(42);
  walker();
  std::vector<Engine> snapshots;
  for (int i = 0; i < 6; ++i) {
    snapshots.push_back(walker);
    step.apply(walker);
  }
  Engine reference(42);
  reference();
  for (const Engine& snapshot : snapshots) {
    ASSERT_TRUE(snapshot == reference);
    reference.discard(spacing);
  }
}

TEST(MtJump, OneJumpAppliedOnManyThreadsAtOnce) {
  const MtJump jump(1u << 22);
  std::vector<Engine> engines;
  for (std::uint32_t s = 0; s < 4; ++s) engines.emplace_back(100 + s);
  std::vector<std::thread> threads;
  for (Engine& e : engines)
    threads.emplace_back([&jump, &e] {
      for (int i = 0; i < 3; ++i) jump.apply(e);
    });
  for (std::thread& t : threads) t.join();
  for (std::uint32_t s = 0; s < 4; ++s) {
    Engine expected(100 + s);
    expected.discard(3ull << 22);
    EXPECT_TRUE(engines[s] == expected) << s;
  }
}

TEST(MtJump, CopiesJumpAlike) {
  const MtJump original(777'777);
  const MtJump copy = original;
  MtJump assigned(1);
  assigned = copy;
  EXPECT_EQ(assigned.distance(), 777'777u);
  Engine a(42), b(42);
  a.discard(5);
  b.discard(5);
  original.apply(a);
  assigned.apply(b);
  EXPECT_TRUE(a == b);
}

}  // namespace
