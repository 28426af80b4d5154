#include "random/mt_jump.h"

#include <bit>
#include <cstring>
#include <iterator>
#include <memory>

// Where a jump starts and ends. MT19937's linear state is 19937 bits: in
// the sequence of untempered words x_k, the window of the top bit of x_k
// and all of x_{k+1} .. x_{k+623} determines every later word, and one
// step of the recurrence (the transition A) moves the window from k to
// k + 1. So the window at k + t is A^t applied to the window at k, and
// A^t = g(A) with g = x^t mod phi, phi the characteristic polynomial of A
// (Cayley-Hamilton). g(A) applied to a window is a sum of windows: with
// y_j the words from k on, window(k + t)[w] = XOR over the terms x^j of g
// of y_{j+w}, so a jump is the words of the sequence up to deg g + 623 and
// a combination of them, whatever t is.
//
// The engine, though, holds the 624 words x_{624b} .. x_{624b+623} of its
// last refill b and an index i into them; its next word is x_{624b+i}. The
// words before the index cannot be dropped (the next refill reads them),
// and x_{624b} is needed whole, not just its top bit, once it is the first
// word of a state. discard(d) ends at refill b' with index i', where
// 624 b' + i' = 624 b + i + d and 1 <= i' <= 624. So a jump moves the
// state by whole refills and the index by the rest: q = d / 624 refills
// are the window at 624 b moved by 624 q - 1 steps (the window at
// 624 (b + q) - 1, which holds x_{624(b+q)} whole) and one more step of the
// recurrence for the state's last word; then the index moves by r = d % 624,
// through one more refill if it passes the end. The polynomial depends on
// d alone, the index arithmetic on the engine, and the result is the
// representation discard(d) leaves, word for word.
//
// The combination costs one load and XOR per word of the window per term
// of g, about 10^4 terms. Taking the terms three at a time, from tables of
// the sums of two and three neighbouring words (330 KB, within L2 cache),
// replaces up to three terms by one: 0.58 as many loads, measured 1.6
// times as fast as term by term; four at a time (660 KB) gained nothing
// more.

namespace tp {

namespace {

#pragma GCC diagnostic ignored "-Wpsabi"

// Found by Berlekamp-Massey on 2 x 19937 bits of one bit position of the
// engine's output; the tests find it again.
constexpr std::uint32_t phi_exponents[] = {
    0,     1189,  1416,  1585,  1643,  1870,  2493,  2773,  3000,  3227,  3454,
    3681,  3908,  4135,  4362,  4753,  5661,  6337,  6569,  7129,  7477,  7525,
    7583,  7752,  7979,  8206,  9505,  9901,  9969,  10128, 10693, 10761, 10920,
    11089, 11147, 11157, 11215, 11321, 11374, 11384, 11485, 11611, 11712, 11717,
    11838, 11881, 11944, 11997, 12277, 12335, 12393, 12504, 12509, 12620, 12673,
    12731, 12736, 12789, 12905, 12958, 12963, 13137, 13185, 13190, 13243, 13301,
    13412, 13528, 13533, 13639, 13697, 13760, 13813, 13866, 14093, 14151, 14209,
    14320, 14325, 14436, 14547, 14552, 14605, 14721, 14774, 14779, 14953, 15001,
    15006, 15059, 15117, 15228, 15344, 15349, 15455, 15513, 15576, 15629, 15682,
    15909, 15967, 16025, 16136, 16141, 16252, 16363, 16368, 16421, 16537, 16590,
    16595, 16817, 16822, 16875, 16933, 17044, 17160, 17271, 17329, 17445, 17498,
    17725, 17783, 17841, 17952, 18068, 18179, 18237, 18406, 18633, 18691, 18860,
    19087, 19314, 19937};

constexpr std::size_t n = Mt19937::state_size;
// Terms of the jump polynomial taken together, through 2^(bits - 1)
// tables of sums of neighbouring words.
constexpr std::size_t group_bits = 3;
static_assert(std::size(phi_exponents) == 135 && phi_exponents[134] == 19937);

// A register's worth of words: SSE2's four in the baseline, AVX2's eight.
using Four = std::uint32_t __attribute__((vector_size(16)));
using Eight = std::uint32_t __attribute__((vector_size(32)));

// The output in tiles of Tile registers that stay in registers while every
// tap is added to them; a tap costs one load and one XOR per register.
template <class Words, std::size_t Tile>
[[gnu::always_inline]] inline void combine_body(const std::uint32_t* words,
                                                const std::uint32_t* taps,
                                                std::size_t count,
                                                std::uint32_t* out) noexcept {
  constexpr std::size_t lanes = sizeof(Words) / sizeof(std::uint32_t);
  static_assert(n % (lanes * Tile) == 0);
  for (std::size_t w0 = 0; w0 < n; w0 += lanes * Tile) {
    Words acc[Tile] = {};
    const std::uint32_t* base = words + w0;
    for (std::size_t t = 0; t < count; ++t) {
      const std::uint32_t* p = base + taps[t];
#pragma GCC unroll 16
      for (std::size_t k = 0; k < Tile; ++k) {
        Words v;
        __builtin_memcpy(&v, p + k * lanes, sizeof v);
        acc[k] ^= v;
      }
    }
#pragma GCC unroll 16
    for (std::size_t k = 0; k < Tile; ++k)
      __builtin_memcpy(out + w0 + k * lanes, &acc[k], sizeof acc[k]);
  }
}

// 12 and 13 of the 16 registers, dividing the 624 words evenly.
void combine_baseline(const std::uint32_t* words, const std::uint32_t* taps,
                      std::size_t count, std::uint32_t* out) noexcept {
  combine_body<Four, 12>(words, taps, count, out);
}

#if defined(__x86_64__)
[[gnu::target("avx2")]] void combine_avx2(const std::uint32_t* words,
                                          const std::uint32_t* taps,
                                          std::size_t count,
                                          std::uint32_t* out) noexcept {
  combine_body<Eight, 13>(words, taps, count, out);
}
#endif

}  // namespace

const std::vector<std::uint32_t>& mt_characteristic_exponents() {
  static const std::vector<std::uint32_t> exponents(std::begin(phi_exponents),
                                                    std::end(phi_exponents));
  return exponents;
}

const SparseModulus& mt_characteristic_modulus() {
  static const SparseModulus modulus(mt_characteristic_exponents());
  return modulus;
}

const MtJumpKernel& mt_jump_kernel_baseline() noexcept {
  static const MtJumpKernel kernel = {combine_baseline,
                                      &mt_block_kernel_baseline(), "baseline"};
  return kernel;
}

const MtJumpKernel* mt_jump_kernel_avx2() noexcept {
#if defined(__x86_64__)
  static const MtJumpKernel kernel = {combine_avx2, mt_block_kernel_avx2(),
                                      "avx2"};
  return kernel.block ? &kernel : nullptr;
#else
  return nullptr;
#endif
}

const MtJumpKernel& mt_jump_kernel() noexcept {
  static const MtJumpKernel& chosen = mt_jump_kernel_avx2()
                                          ? *mt_jump_kernel_avx2()
                                          : mt_jump_kernel_baseline();
  return chosen;
}

MtJump::MtJump(std::uint64_t distance)
    : distance_(distance), blocks_(distance / n), rest_(distance % n) {
  if (blocks_ == 0) return;
  const Gf2Poly g = mt_characteristic_modulus().x_power(n * blocks_ - 1);
  span_ = static_cast<std::size_t>(g.degree()) + n + group_bits;
  // Group by group of group_bits terms: pattern h << s, h odd, is table
  // h / 2 at the group's start plus s.
  for (std::size_t j = 0; j < g.words.size() * 64; j += group_bits) {
    unsigned pattern = 0;
    for (std::size_t b = 0; b < group_bits; ++b)
      pattern |= static_cast<unsigned>(g.coefficient(j + b)) << b;
    if (pattern == 0) continue;
    const auto s = static_cast<unsigned>(std::countr_zero(pattern));
    taps_.push_back(
        static_cast<std::uint32_t>(((pattern >> s) / 2) * span_ + j + s));
  }
}

void MtJump::apply(Mt19937& engine) const { apply(engine, mt_jump_kernel()); }

void MtJump::apply(Mt19937& engine, const MtJumpKernel& kernel) const {
  if (blocks_ > 0) {
    // The words from x_{624b} up to the last tap's window, then the window
    // at 624 (b + q) - 1 and the word after it: the state after q refills.
    constexpr std::size_t tables = std::size_t{1} << (group_bits - 1);
    std::unique_ptr<std::uint32_t[]> words(new std::uint32_t[tables * span_]);
    std::uint32_t* y = words.get();
    std::memcpy(y, engine.state_.data(), n * sizeof(std::uint32_t));
    kernel.block->extend(y, span_ - n);
    // Table h / 2 holds the sum of y[i + b] over the bits b of h (h odd):
    // table h without its top bit plus y shifted by that bit.
    for (std::size_t h = 3; h < 2 * tables; h += 2) {
      const auto top = static_cast<std::size_t>(std::bit_width(h) - 1);
      const std::uint32_t* from = y + (h - (std::size_t{1} << top)) / 2 * span_;
      std::uint32_t* to = y + h / 2 * span_;
      const std::size_t used = span_ - group_bits;
      for (std::size_t i = 0; i < used; ++i) to[i] = from[i] ^ y[i + top];
    }
    std::uint32_t window[n + 1];
    kernel.combine(y, taps_.data(), taps_.size(), window);
    kernel.block->extend(window, 1);
    std::memcpy(engine.state_.data(), window + 1, n * sizeof(std::uint32_t));
  }
  const std::size_t index = engine.index_ + rest_;
  if (index <= n) {
    engine.index_ = index;
  } else {
    kernel.block->twist(engine.state_.data());
    engine.index_ = index - n;
  }
}

}  // namespace tp
