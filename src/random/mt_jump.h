// Moving an MT19937 engine far ahead without producing the words between:
// jump-ahead by polynomial arithmetic over GF(2) (Haramoto, Matsumoto,
// Nishimura, Panneton and L'Ecuyer, 2008).
//
// Contract:
// - MtJump(d) prepares a jump of d words. apply(engine) leaves the engine
//   as engine.discard(d) would, from any position (mid-state included):
//   the same words follow, and it is the same representation (state words
//   and index), so it compares equal to the discarded copy in every case.
// - A jump is a value: copyable, immutable once made, and one jump may be
//   applied to any number of engines on any number of threads at once.
// - Costs hardly grow with d: making a jump is about log2(d) - 14
//   squarings modulo phi (0.3 ms for d = 2^24), applying one about 0.12 ms
//   whatever d is, against some 0.11 ms per million words for discard
//   (bench/README.md). So applying a jump made beforehand (one jump for
//   evenly spaced snapshots) pays from about a million words on, making
//   one for a single use from a few million.
// - Construction and apply allocate (apply 330 KB of scratch, freed before
//   it returns) and may throw std::bad_alloc; an engine is unchanged if
//   apply throws.
// - apply's combining step exists as a baseline and an AVX2 variant, chosen
//   at run time like the block kernels; the others can be named for tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "random/binomial_sampler.h"
#include "random/gf2_poly.h"
#include "random/mt_block.h"

namespace tp {

// The characteristic polynomial phi of the MT19937 transition (one word
// per step, on its 19937 bits of state): degree 19937, 135 terms. Its
// exponents, ascending, are a constant checked in the tests against
// Berlekamp-Massey on the engine's output.
const std::vector<std::uint32_t>& mt_characteristic_exponents();
const SparseModulus& mt_characteristic_modulus();

struct MtJumpKernel {
  // out[w] = the XOR of words[t + w] over the taps t, for w < 624.
  void (*combine)(const std::uint32_t* words, const std::uint32_t* taps,
                  std::size_t count, std::uint32_t* out) noexcept;
  const MtBlockKernel* block;  // for the words the taps read
  const char* name;
};

const MtJumpKernel& mt_jump_kernel() noexcept;  // chosen for this processor
const MtJumpKernel& mt_jump_kernel_baseline() noexcept;
const MtJumpKernel* mt_jump_kernel_avx2() noexcept;  // null without AVX2

class MtJump {
 public:
  explicit MtJump(std::uint64_t distance);

  void apply(Mt19937& engine) const;
  void apply(Mt19937& engine, const MtJumpKernel& kernel) const;

  std::uint64_t distance() const noexcept { return distance_; }

 private:
  std::uint64_t distance_;
  std::uint64_t blocks_;  // whole states: distance / 624
  std::size_t rest_;      // distance % 624
  // When blocks > 0, g = x^(624 blocks - 1) mod phi as offsets into the
  // tables apply makes, each of `span_` words.
  std::size_t span_ = 0;
  std::vector<std::uint32_t> taps_;
};

}  // namespace tp
