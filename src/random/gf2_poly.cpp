#include "random/gf2_poly.h"

#include <algorithm>
#include <bit>
#include <stdexcept>

namespace tp {

namespace {

std::size_t words_for(std::size_t bits) { return (bits + 63) / 64; }

bool bit_of(const std::vector<std::uint64_t>& w, std::size_t k) noexcept {
  return ((w[k / 64] >> (k % 64)) & 1u) != 0;
}

void flip(std::vector<std::uint64_t>& w, std::size_t k) noexcept {
  w[k / 64] ^= std::uint64_t{1} << (k % 64);
}

// The 64 bits of w from bit position `at` on; w must hold the word after.
std::uint64_t bits_at(const std::uint64_t* w, std::size_t at) noexcept {
  const std::size_t i = at / 64;
  const unsigned s = at % 64;
  // (x << 1) << (63 - s) is x << (64 - s) without the undefined shift by 64.
  return (w[i] >> s) | ((w[i + 1] << 1) << (63 - s));
}

// w ^= c * x^offset, for c in words c[0 .. n) with c[n] == 0; w must reach
// the word holding bit offset + 64 n.
void add_shifted(std::uint64_t* w, const std::uint64_t* c, std::size_t n,
                 std::size_t offset) noexcept {
  std::uint64_t* to = w + offset / 64;
  const unsigned s = offset % 64;
  if (s == 0) {
    for (std::size_t j = 0; j < n; ++j) to[j] ^= c[j];
    return;
  }
  to[0] ^= c[0] << s;
  for (std::size_t j = 1; j <= n; ++j)
    to[j] ^= (c[j] << s) | (c[j - 1] >> (64 - s));
}

std::uint64_t spread(std::uint64_t v) noexcept {
  v = (v | (v << 16)) & 0x0000ffff0000ffffu;
  v = (v | (v << 8)) & 0x00ff00ff00ff00ffu;
  v = (v | (v << 4)) & 0x0f0f0f0f0f0f0f0fu;
  v = (v | (v << 2)) & 0x3333333333333333u;
  v = (v | (v << 1)) & 0x5555555555555555u;
  return v;
}

// Squaring over GF(2) puts coefficient k at 2k and nothing else.
void square(const std::uint64_t* a, std::size_t n,
            std::uint64_t* out) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = spread(a[i] & 0xffffffffu);
    out[2 * i + 1] = spread(a[i] >> 32);
  }
}

}  // namespace

long Gf2Poly::degree() const noexcept {
  for (std::size_t i = words.size(); i-- > 0;)
    if (words[i] != 0)
      return static_cast<long>(
          64 * i + 63 - static_cast<std::size_t>(std::countl_zero(words[i])));
  return -1;
}

std::vector<std::uint32_t> Gf2Poly::exponents() const {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < words.size(); ++i)
    for (std::uint64_t w = words[i]; w != 0; w &= w - 1)
      out.push_back(static_cast<std::uint32_t>(
          64 * i + static_cast<std::size_t>(std::countr_zero(w))));
  return out;
}

Gf2Poly Gf2Poly::from_exponents(const std::vector<std::uint32_t>& exponents) {
  Gf2Poly p;
  for (std::uint32_t e : exponents) {
    if (e / 64 >= p.words.size()) p.words.resize(e / 64 + 1, 0);
    flip(p.words, e);
  }
  return p;
}

bool operator==(const Gf2Poly& a, const Gf2Poly& b) noexcept {
  const std::size_t n = std::max(a.words.size(), b.words.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t x = i < a.words.size() ? a.words[i] : 0;
    const std::uint64_t y = i < b.words.size() ? b.words[i] : 0;
    if (x != y) return false;
  }
  return true;
}

// Berlekamp-Massey on packed bits. The discrepancy at step k is the parity
// of c(x)'s coefficients against s_k, s_{k-1}, ..., s_{k-L}; with the
// sequence stored reversed those are consecutive bits from position
// N - 1 - k, so it is an AND and a popcount per word.
Gf2Poly minimal_polynomial(const std::vector<std::uint8_t>& bits) {
  const std::size_t total = bits.size();
  std::vector<std::uint64_t> reversed(words_for(2 * total) + 2, 0);
  for (std::size_t k = 0; k < total; ++k)
    if (bits[k] & 1u) flip(reversed, total - 1 - k);
  const std::size_t size = words_for(total + 1) + 2;
  std::vector<std::uint64_t> c(size, 0), b(size, 0), previous;
  c[0] = b[0] = 1;
  std::size_t length = 0;  // L: the degree of the current recurrence
  std::size_t b_length = 0;
  std::size_t gap = 1;  // steps since b was the current polynomial
  for (std::size_t k = 0; k < total; ++k) {
    const std::size_t from = total - 1 - k;
    std::uint64_t parity = 0;
    for (std::size_t j = 0; j <= length / 64; ++j)
      parity ^= c[j] & bits_at(reversed.data(), from + 64 * j);
    if ((std::popcount(parity) & 1) == 0) {
      ++gap;
      continue;
    }
    const bool grows = 2 * length <= k;
    if (grows) previous = c;
    // c(x) += x^gap b(x); b has degree at most b_length.
    add_shifted(c.data(), b.data(), b_length / 64 + 1, gap);
    if (grows) {
      b_length = length;
      length = k + 1 - length;
      b.swap(previous);
      gap = 1;
    } else {
      ++gap;
    }
  }
  // The recurrence s_k = c_1 s_{k-1} + ... + c_L s_{k-L} has the
  // characteristic polynomial x^L c(1/x).
  Gf2Poly p;
  p.words.assign(words_for(length + 1), 0);
  for (std::size_t i = 0; i <= length; ++i)
    if (bit_of(c, i)) flip(p.words, length - i);
  return p;
}

SparseModulus::SparseModulus(std::vector<std::uint32_t> exponents) {
  std::sort(exponents.begin(), exponents.end());
  // Terms given twice cancel.
  std::vector<std::uint32_t> terms;
  for (std::size_t i = 0; i < exponents.size();) {
    std::size_t j = i;
    while (j < exponents.size() && exponents[j] == exponents[i]) ++j;
    if ((j - i) % 2 == 1) terms.push_back(exponents[i]);
    i = j;
  }
  if (terms.empty() || terms.back() == 0)
    throw std::invalid_argument("SparseModulus: degree below 1");
  degree_ = terms.back();
  terms.pop_back();
  lower_ = std::move(terms);
  // A step folds the bits [lo, lo + chunk) down onto bits below lo, which
  // holds as long as the chunk is no longer than the distance between the
  // degree and the next term.
  chunk_bits_ = lower_.empty() ? degree_ : degree_ - lower_.back();
}

// Top down, chunk by chunk: the chunk at [lo, top] is x^(lo - n) times a
// polynomial c of degree < chunk, and x^n = (the lower terms) mod f.
void SparseModulus::reduce_words(
    std::vector<std::uint64_t>& words,
    std::vector<std::uint64_t>& chunk) const noexcept {
  const std::size_t n = degree_;
  std::size_t used = words.size();
  while (used > 0 && words[used - 1] == 0) --used;
  if (used * 64 <= n) return;
  std::size_t top = 64 * used - 1 -
                    static_cast<std::size_t>(std::countl_zero(words[used - 1]));
  // Room for the word past each read and each shifted add.
  if (words.size() < used + 2) words.resize(used + 2, 0);
  if (chunk.size() < words_for(chunk_bits_) + 1)
    chunk.resize(words_for(chunk_bits_) + 1);
  while (top >= n) {
    const std::size_t lo =
        std::max(n, top + 1 - std::min(top + 1, chunk_bits_));
    const std::size_t len = top - lo + 1;
    const std::size_t count = words_for(len);
    for (std::size_t j = 0; j < count; ++j)
      chunk[j] = bits_at(words.data(), lo + 64 * j);
    if (len % 64 != 0) chunk[count - 1] &= (std::uint64_t{1} << (len % 64)) - 1;
    chunk[count] = 0;
    // The bits from lo up are not cleared: nothing below reads them, and
    // they are cut off at the end.
    for (std::uint32_t e : lower_)
      add_shifted(words.data(), chunk.data(), count, lo - n + e);
    top = lo - 1;
  }
  words.resize(words_for(n));
  if (n % 64 != 0) words.back() &= (std::uint64_t{1} << (n % 64)) - 1;
}

Gf2Poly SparseModulus::reduce(Gf2Poly a) const {
  std::vector<std::uint64_t> chunk;
  reduce_words(a.words, chunk);
  return a;
}

// Left to right over the bits of e. The leading bits give an exponent
// below the degree, which is a monomial as it stands, so the squarings
// start there.
Gf2Poly SparseModulus::x_power(std::uint64_t e) const {
  const std::size_t n = degree_;
  int bit = 63 - std::countl_zero(e);  // -1 for e == 0
  std::uint64_t start = 0;
  while (bit >= 0 && ((start << 1) | ((e >> bit) & 1u)) < n) {
    start = (start << 1) | ((e >> bit) & 1u);
    --bit;
  }
  const std::size_t size = words_for(n);
  std::vector<std::uint64_t> r(size, 0), wide, chunk;
  flip(r, static_cast<std::size_t>(start));
  for (; bit >= 0; --bit) {
    wide.assign(2 * size + 2, 0);
    square(r.data(), size, wide.data());
    reduce_words(wide, chunk);
    r.swap(wide);
    if ((e >> bit) & 1u) {
      // Times x: one bit up, and x^n folded back if it appears.
      std::uint64_t carry = 0;
      for (std::uint64_t& w : r) {
        const std::uint64_t next = w >> 63;
        w = (w << 1) | carry;
        carry = next;
      }
      const bool overflow = n % 64 == 0 ? carry != 0 : bit_of(r, n);
      if (n % 64 != 0) r.back() &= (std::uint64_t{1} << (n % 64)) - 1;
      if (overflow)
        for (std::uint32_t t : lower_) flip(r, t);
    }
  }
  return Gf2Poly{std::move(r)};
}

}  // namespace tp
