#include "binomial_sampler.h"

#include <algorithm>
#include <cmath>

#include "random/mt_block.h"

namespace tp {

Mt19937::Mt19937(result_type seed) noexcept : index_(state_size) {
  state_[0] = seed;
  for (std::uint32_t i = 1; i < state_size; ++i) {
    const std::uint32_t prev = state_[i - 1];
    state_[i] = 1812433253u * (prev ^ (prev >> 30)) + i;
  }
}

void Mt19937::refill() noexcept {
  mt_block_kernel().twist(state_.data());
  index_ = 0;
}

void Mt19937::generate(result_type* out, std::size_t n) noexcept {
  generate(out, n, mt_block_kernel());
}

void Mt19937::discard(unsigned long long n) noexcept {
  discard(n, mt_block_kernel());
}

// Tempering straight from the twist into out, in one pass, measured no
// faster than the two passes here: the state is in L1 cache either way.
void Mt19937::generate(result_type* out, std::size_t n,
                       const MtBlockKernel& kernel) noexcept {
  while (n > 0) {
    if (index_ == state_size) {
      kernel.twist(state_.data());
      index_ = 0;
    }
    const std::size_t take = std::min(n, state_size - index_);
    kernel.temper(state_.data() + index_, out, take);
    index_ += take;
    out += take;
    n -= take;
  }
}

void Mt19937::discard(unsigned long long n,
                      const MtBlockKernel& kernel) noexcept {
  while (n > 0) {
    if (index_ == state_size) {
      kernel.twist(state_.data());
      index_ = 0;
    }
    const std::size_t take = static_cast<std::size_t>(
        std::min<unsigned long long>(n, state_size - index_));
    index_ += take;
    n -= take;
  }
}

bool operator==(const Mt19937& a, const Mt19937& b) noexcept {
  // Two engines at the same position may differ in representation only if
  // one has refilled and the other has not; compare their future outputs
  // over one full state instead.
  if (a.index_ == b.index_) return a.state_ == b.state_;
  Mt19937 x = a, y = b;
  for (std::size_t i = 0; i < Mt19937::state_size; ++i)
    if (x() != y()) return false;
  return true;
}

BinomialSampler::BinomialSampler(std::int32_t trials,
                                 double probability) noexcept {
  params_.trials = trials;
  params_.probability = probability;
  if (probability > 0.0 && probability < 1.0) {
    const std::int64_t t = trials;
    const std::int32_t mode =
        static_cast<std::int32_t>(static_cast<double>(t + 1) * probability);
    const std::int64_t rest = t - mode;
    // lgamma_r computes the same value as lgamma without writing the global
    // signgam, so set-up may run on several threads at once.
    int sign = 0;
    const double log_probability =
        lgamma_r(static_cast<double>(t) + 1.0, &sign) -
        lgamma_r(static_cast<double>(mode) + 1.0, &sign) -
        lgamma_r(static_cast<double>(rest) + 1.0, &sign) +
        static_cast<double>(mode) * std::log(probability) +
        static_cast<double>(rest) * std::log(1.0 - probability);
    params_.mode = mode;
    params_.mode_probability = std::exp(log_probability);
    params_.odds_ratio = probability / (1.0 - probability);
  }
}

bool BinomialSampler::uses_engine() const noexcept {
  // Negative trials and probabilities that are negative, not a number or
  // above 1 only come from values outside the model; they get a fixed
  // result rather than a search that may not end.
  return params_.trials > 0 && params_.probability > 0.0 &&
         params_.probability < 1.0;
}

std::int32_t BinomialSampler::draw(Engine& engine) const noexcept {
  if (!uses_engine()) {
    if (params_.trials > 0 && params_.probability >= 1.0) return params_.trials;
    return 0;
  }
  return search(unit_draw(engine));
}

std::int32_t BinomialSampler::search(double unit) const noexcept {
  double u = unit - params_.mode_probability;
  if (u < 0) return params_.mode;
  // If every value has been subtracted and u is still not negative (only
  // rounding causes it), the draw is the mode. The search ends as soon as
  // that outcome is certain: a not-a-number u never becomes negative, the
  // walk ends once nothing more can be subtracted, and it is stopped here
  // once the last probability of each side leaves u unchanged. Each side's
  // probabilities only shrink away from the mode, so from then on no
  // subtraction changes u. Without this, a unit draw within rounding of 1
  // on two billion trials would walk millions of steps (probabilities can
  // stay at the smallest subnormal rather than reach 0) to the same answer.
  const std::int32_t mode = params_.mode;
  const std::int32_t trials = params_.trials;
  std::int32_t result = mode;
  bool down_spent = mode == 0;  // no value below the mode is left to try
  bool up_spent = mode >= trials;
  // Until a side has been tried, its next probability is unknown.
  double last_down = INFINITY;
  double last_up = INFINITY;
  walk([&](double probability, std::int32_t value) {
    u = u - probability;
    if (u < 0) {
      result = value;
      return true;
    }
    if (std::isnan(u)) return true;
    if (value < mode) {
      last_down = probability;
      down_spent = down_spent || value == 0;
    } else {
      last_up = probability;
      up_spent = up_spent || value == trials;
    }
    const bool down_idle = down_spent || u - last_down == u;
    const bool up_idle = up_spent || u - last_up == u;
    return down_idle && up_idle;
  });
  return result;
}

}  // namespace tp
