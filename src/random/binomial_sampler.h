// Random numbers for the trajectory test: the run's MT19937 engine, unit
// draws and the binomial sampler.
//
// Contract:
// - Engine produces the standard 32-bit MT19937 sequence for its seed; it is
//   a value (copy it to fork the stream, compare copies with ==) and can be
//   advanced with discard() or filled in bulk with generate(). Both work a
//   whole state at a time with the block kernels of mt_block.h; MtJump
//   (mt_jump.h) moves an engine far ahead without visiting the words between.
// - unit_draw() consumes exactly two engine words and returns a double in
//   [0, 1]; the value 1 is possible (rounding) and deliberately not clamped.
// - BinomialSampler::draw() consumes exactly two words, or none when the
//   result is fixed (0 trials, probability 0 or 1, or parameters outside the
//   model). The p-values of the tool depend on that consumption, so it is
//   part of the contract, not an implementation detail.
// - Nothing here allocates, throws or prints. The sampler is immutable after
//   set-up and may be shared between threads; an engine may not.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tp {

struct MtBlockKernel;
class MtJump;

// MT19937 (Matsumoto and Nishimura, 1998) with the standard parameters.
// Written out rather than taken from <random> so that whole blocks of output
// can be produced at once (generate) for the simulation fast path.
class Mt19937 {
 public:
  using result_type = std::uint32_t;
  static constexpr std::size_t state_size = 624;
  static constexpr result_type default_seed = 5489u;

  explicit Mt19937(result_type seed = default_seed) noexcept;

  static constexpr result_type min() noexcept { return 0; }
  static constexpr result_type max() noexcept { return 0xffffffffu; }

  result_type operator()() noexcept {
    if (index_ == state_size) refill();
    return temper(state_[index_++]);
  }

  // Writes the next n words of the sequence to out, as n calls would.
  void generate(result_type* out, std::size_t n) noexcept;

  // Advances by n words without tempering any.
  void discard(unsigned long long n) noexcept;

  // The same with a given block kernel instead of the one chosen for this
  // processor: for tests and benchmarks of each variant.
  void generate(result_type* out, std::size_t n,
                const MtBlockKernel& kernel) noexcept;
  void discard(unsigned long long n, const MtBlockKernel& kernel) noexcept;

  friend bool operator==(const Mt19937& a, const Mt19937& b) noexcept;

 private:
  static result_type temper(result_type y) noexcept {
    y ^= y >> 11;
    y ^= (y << 7) & 0x9d2c5680u;
    y ^= (y << 15) & 0xefc60000u;
    y ^= y >> 18;
    return y;
  }
  void refill() noexcept;

  friend class MtJump;

  std::array<result_type, state_size> state_;
  std::size_t index_;  // next state word to temper; state_size: refill first
};

using Engine = Mt19937;

inline constexpr Engine::result_type engine_seed = 42;

// w2 * 2^32 + w1 is rounded once to double, then scaled by 2^-64 (exact).
inline double unit_from_words(std::uint32_t w1, std::uint32_t w2) noexcept {
  return (static_cast<double>(w2) * 4294967296.0 + static_cast<double>(w1)) *
         0x1p-64;
}

inline double unit_draw(Engine& engine) noexcept {
  const std::uint32_t w1 = engine();
  const std::uint32_t w2 = engine();
  return unit_from_words(w1, w2);
}

struct BinomialParameters {
  std::int32_t trials = 0;
  double probability = 0.0;
  double mode_probability = 0.0;
  double odds_ratio = 0.0;
  std::int32_t mode = 0;
};

// Inversion by a search that walks outward from the mode, subtracting the
// probabilities of the values below and above it alternately.
class BinomialSampler {
 public:
  BinomialSampler(std::int32_t trials, double probability) noexcept;

  // True when draw() consumes engine words; false when its result is fixed.
  bool uses_engine() const noexcept;

  std::int32_t draw(Engine& engine) const noexcept;

  // The search for a given unit value, without touching an engine: draw()
  // is search(unit_draw(engine)) whenever uses_engine().
  std::int32_t search(double unit) const noexcept;

  // Visits the values the search tries after the mode, in its order, with
  // the probability it subtracts for each: step(probability, value) returns
  // true to stop. The walk also stops once nothing more can be subtracted:
  // a side is exhausted or its probability has underflowed to 0 (only
  // rounding can leave a search unfinished by then). Requires uses_engine().
  template <class Step>
  void walk(Step&& step) const noexcept;

  const BinomialParameters& parameters() const noexcept { return params_; }

 private:
  BinomialParameters params_;
};

// Each probability comes from its neighbour by the ratio of consecutive
// binomial probabilities, in the operation order the parentheses show; the
// whole-number differences are formed in 64 bits before conversion.
template <class Step>
void BinomialSampler::walk(Step&& step) const noexcept {
  const std::int64_t trials = params_.trials;
  const double odds = params_.odds_ratio;
  double pd = params_.mode_probability;
  double pu = pd;
  std::int64_t rd = params_.mode;
  std::int64_t ru = params_.mode;
  for (;;) {
    if (rd >= 1) {
      pd = pd * (static_cast<double>(rd) /
                 (odds * static_cast<double>(trials - rd + 1)));
      if (step(pd, static_cast<std::int32_t>(rd - 1))) return;
    }
    if (rd != 0) --rd;
    ++ru;
    if (ru <= trials) {
      pu = pu * ((static_cast<double>(trials - ru + 1) * odds) /
                 static_cast<double>(ru));
      if (step(pu, static_cast<std::int32_t>(ru))) return;
    }
    const bool down_done = rd == 0 || pd == 0.0;
    const bool up_done = ru >= trials || pu == 0.0;
    if (down_done && up_done) return;
  }
}

}  // namespace tp
