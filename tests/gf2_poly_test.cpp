// Polynomials over GF(2): Berlekamp-Massey on sequences whose recurrence
// is known, and powers of x modulo sparse polynomials against a plain
// step-by-step reference, with each squaring kernel.
#include "random/gf2_poly.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

using tp::Gf2Poly;
using tp::SparseModulus;
using Exponents = std::vector<std::uint32_t>;

// n bits of the sequence with characteristic polynomial p (exponents) from
// the given first deg p bits.
std::vector<std::uint8_t> lfsr_bits(const Exponents& p,
                                    std::vector<std::uint8_t> bits,
                                    std::size_t n) {
  const std::uint32_t degree = p.back();
  for (std::size_t k = bits.size(); k < n; ++k) {
    std::uint8_t next = 0;
    for (std::uint32_t e : p)
      if (e < degree) next ^= bits[k - degree + e];
    bits.push_back(next);
  }
  return bits;
}

TEST(Gf2Poly, DegreeExponentsAndEquality) {
  const Gf2Poly p = Gf2Poly::from_exponents({0, 5, 64, 130});
  EXPECT_EQ(p.degree(), 130);
  EXPECT_EQ(p.exponents(), (Exponents{0, 5, 64, 130}));
  EXPECT_TRUE(p.coefficient(64));
  EXPECT_FALSE(p.coefficient(63));
  EXPECT_FALSE(p.coefficient(100000));
  Gf2Poly padded = p;
  padded.words.resize(10, 0);
  EXPECT_TRUE(p == padded);
  EXPECT_FALSE(p == Gf2Poly::from_exponents({0, 5, 64}));
  EXPECT_EQ(Gf2Poly{}.degree(), -1);
  // A term given twice cancels.
  EXPECT_EQ(Gf2Poly::from_exponents({3, 7, 3}).exponents(), Exponents{7});
}

// The impulse response (zeros, then a one) of a recurrence has that
// recurrence's polynomial as its minimal polynomial, reducible or not.
TEST(BerlekampMassey, RecoversKnownRecurrences) {
  const Exponents polynomials[] = {
      {0, 1, 2},                // period 3
      {0, 1, 4},                // primitive, period 15
      {0, 2, 5},                //
      {0, 1, 2, 3, 4, 5, 6},    // (x^7 - 1) / (x - 1), reducible
      {0, 3, 20},               //
      {0, 1, 3, 4, 64},         // a whole word
      {0, 27, 28, 30, 31, 65},  // one bit past it
      {0, 1, 2, 100, 129, 130},
  };
  for (const Exponents& p : polynomials) {
    const std::uint32_t degree = p.back();
    std::vector<std::uint8_t> impulse(degree, 0);
    impulse.back() = 1;
    // Exactly 2 deg bits, the fewest that determine the recurrence.
    const auto bits = lfsr_bits(p, impulse, 2 * degree);
    EXPECT_EQ(tp::minimal_polynomial(bits).exponents(), p)
        << "degree " << degree;
  }
  // Any non-zero start of an irreducible one.
  EXPECT_EQ(
      tp::minimal_polynomial(lfsr_bits({0, 1, 4}, {1, 0, 1, 1}, 8)).exponents(),
      (Exponents{0, 1, 4}));
}

TEST(BerlekampMassey, DegenerateSequences) {
  // No terms at all; a single 1 (s_1 = 0 s_0: the polynomial x); a 1 after
  // zeros, which only a recurrence as long as the sequence explains.
  EXPECT_EQ(tp::minimal_polynomial(std::vector<std::uint8_t>(50, 0)),
            Gf2Poly::from_exponents({0}));
  EXPECT_EQ(tp::minimal_polynomial({1, 0, 0, 0, 0, 0}).exponents(),
            Exponents{1});
  EXPECT_EQ(tp::minimal_polynomial({0, 0, 0, 1}).degree(), 4);
  EXPECT_EQ(tp::minimal_polynomial({}).exponents(), Exponents{0});
}

// For random recurrences the answer may be a factor of the polynomial that
// made the bits (the start may lie in a smaller invariant subspace); what
// must hold is that it has at most that degree and generates the bits.
TEST(BerlekampMassey, RandomRecurrencesAreReproduced) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 200; ++round) {
    const std::uint32_t degree = 1 + static_cast<std::uint32_t>(rng() % 150);
    Exponents p = {degree};
    for (std::uint32_t e = 0; e < degree; ++e)
      if (rng() & 1u) p.insert(p.end() - 1, e);
    std::vector<std::uint8_t> start(degree);
    for (auto& b : start) b = static_cast<std::uint8_t>(rng() & 1u);
    const auto bits = lfsr_bits(p, start, 2 * degree + 40);
    const Gf2Poly found = tp::minimal_polynomial(bits);
    ASSERT_LE(found.degree(), static_cast<long>(degree));
    const Exponents q = found.exponents();
    ASSERT_FALSE(q.empty());
    const std::uint32_t d = q.back();
    ASSERT_EQ(
        lfsr_bits(q, std::vector<std::uint8_t>(bits.begin(), bits.begin() + d),
                  bits.size()),
        bits)
        << "round " << round;
  }
}

// The reference: x^e mod f one multiplication by x at a time.
Gf2Poly naive_x_power(const Exponents& f, std::uint64_t e) {
  const std::uint32_t n = f.back();
  std::vector<std::uint8_t> c(n, 0);
  c[0] = 1;
  for (std::uint64_t i = 0; i < e; ++i) {
    const std::uint8_t top = c[n - 1];
    for (std::uint32_t k = n - 1; k > 0; --k) c[k] = c[k - 1];
    c[0] = 0;
    if (top)
      for (std::uint32_t t : f)
        if (t < n) c[t] ^= 1;
  }
  Exponents out;
  for (std::uint32_t k = 0; k < n; ++k)
    if (c[k]) out.push_back(k);
  return Gf2Poly::from_exponents(out);
}

TEST(SparseModulus, PowersOfXMatchOneStepAtATime) {
  // Gaps between the degree and the next term of 1 (a fold of one bit at
  // a time), small, and wide, across word boundaries.
  const Exponents moduli[] = {{0, 1, 4},
                              {0, 2, 5},
                              {0, 12, 13},
                              {0, 1, 3, 4, 64},
                              {0, 63, 64, 127, 128},
                              {5, 70, 200},
                              {0, 64, 129},
                              {0, 3, 31, 90, 192, 300}};
  for (const Exponents& f : moduli) {
    const SparseModulus modulus(f);
    EXPECT_EQ(modulus.degree(), f.back());
    for (std::uint64_t e = 0; e < 1300; e += 1 + e / 16) {
      ASSERT_EQ(modulus.x_power(e), naive_x_power(f, e))
          << "degree " << f.back() << " e " << e;
    }
  }
}

// A product of two residues reduced, against the powers of x it stands
// for: x^a x^b = x^(a+b), for exponents far beyond one-step reach.
Gf2Poly times(const Gf2Poly& a, const Gf2Poly& b) {
  Gf2Poly p;
  p.words.assign(a.words.size() + b.words.size() + 1, 0);
  for (std::uint32_t i : a.exponents())
    for (std::uint32_t j : b.exponents())
      p.words[(i + j) / 64] ^= std::uint64_t{1} << ((i + j) % 64);
  return p;
}

TEST(SparseModulus, PowersOfXAddExponents) {
  const Exponents f = {0, 11, 12, 160, 161, 170, 200, 701};
  const SparseModulus modulus(f);
  const std::uint64_t exponents[] = {
      700, 701, 702, 1000003, 1ull << 40, 0xffffffffffffffff, 123456789, 98765};
  for (std::uint64_t a : exponents) {
    for (std::uint64_t b : exponents) {
      const std::uint64_t sum = a + b;  // wraps for the largest, skip those
      if (sum < a) continue;
      const Gf2Poly product =
          modulus.reduce(times(modulus.x_power(a), modulus.x_power(b)));
      ASSERT_EQ(product, modulus.x_power(sum)) << a << " " << b;
    }
  }
}

TEST(SparseModulus, ReduceMatchesLongDivision) {
  const Exponents f = {0, 2, 3, 97, 130};
  const SparseModulus modulus(f);
  std::mt19937_64 rng(5);
  for (int round = 0; round < 50; ++round) {
    Gf2Poly a;
    a.words.resize(1 + rng() % 12);
    for (auto& w : a.words) w = rng();
    // Long division, one leading term at a time.
    Gf2Poly want = a;
    for (long top = want.degree(); top >= 130; top = want.degree())
      for (std::uint32_t e : f) {
        const std::size_t k = static_cast<std::size_t>(top) - 130 + e;
        want.words[k / 64] ^= std::uint64_t{1} << (k % 64);
      }
    ASSERT_EQ(modulus.reduce(a), want) << round;
  }
}

TEST(SparseModulus, RejectsConstants) {
  EXPECT_THROW((void)SparseModulus({0}), std::invalid_argument);
  EXPECT_THROW((void)SparseModulus({}), std::invalid_argument);
  EXPECT_THROW((void)SparseModulus({4, 4}), std::invalid_argument);
}

}  // namespace
