// Polynomials over GF(2), as far as the engine's jump-ahead needs them:
// the minimal polynomial of a bit sequence (Berlekamp-Massey), and powers
// of x modulo a sparse polynomial.
//
// Contract:
// - A polynomial is a Gf2Poly: bit k of words[k / 64] is the coefficient
//   of x^k. Words past the degree may be present and are zero.
// - minimal_polynomial(bits) returns the monic polynomial
//   P = x^L + p_{L-1} x^{L-1} + ... + p_0 of least degree L with
//   s_{k+L} = p_{L-1} s_{k+L-1} + ... + p_0 s_k for all k where both sides
//   are defined. It is unique, and the sequence's true one, once the
//   sequence has at least 2L bits.
// - SparseModulus(f) works modulo a polynomial given by its exponents;
//   x_power(e) is x^e mod f for any 64-bit e, with fewer than deg f
//   coefficients. The cost is in folding the squares back below deg f,
//   once per term of f, which is why f should be sparse; the squaring
//   itself is a spreading of bits (carry-less multiplication, PCLMULQDQ,
//   measured no faster there: bench/README.md).
// - Nothing keeps state between calls: a SparseModulus is immutable after
//   construction and may be shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tp {

struct Gf2Poly {
  std::vector<std::uint64_t> words;

  // -1 for the zero polynomial.
  long degree() const noexcept;
  bool coefficient(std::size_t k) const noexcept {
    return k / 64 < words.size() && ((words[k / 64] >> (k % 64)) & 1u) != 0;
  }
  // The exponents of the non-zero terms, ascending.
  std::vector<std::uint32_t> exponents() const;
  static Gf2Poly from_exponents(const std::vector<std::uint32_t>& exponents);

  // Equal as polynomials: trailing zero words do not count.
  friend bool operator==(const Gf2Poly& a, const Gf2Poly& b) noexcept;
};

// bits[k] is s_k, 0 or 1.
Gf2Poly minimal_polynomial(const std::vector<std::uint8_t>& bits);

class SparseModulus {
 public:
  // The exponents of f's terms in any order; the highest is its degree,
  // which must be at least 1.
  explicit SparseModulus(std::vector<std::uint32_t> exponents);

  std::size_t degree() const noexcept { return degree_; }

  // x^e mod f by repeated squaring.
  Gf2Poly x_power(std::uint64_t e) const;

  // a mod f, for any a.
  Gf2Poly reduce(Gf2Poly a) const;

 private:
  void reduce_words(std::vector<std::uint64_t>& words,
                    std::vector<std::uint64_t>& chunk) const noexcept;

  std::size_t degree_;
  std::vector<std::uint32_t> lower_;  // exponents below the degree
  std::size_t chunk_bits_;            // reduced in one step
};

}  // namespace tp
