// A chain record's simulations shared out: once the spine finds that a
// record which stops will still need many simulations, idle helpers join
// it as a team. The simulations from where the spine was are cut into
// pieces of whole blocks, each a pure function of the record's offset;
// team members (the spine among them) claim pieces in order from one
// atomic counter, score them at their own words and publish their hit
// bits; the spine reads the pieces in order and finds the stop as its
// own loop would.
//
// Threads: reset() by the spine while no member is inside (members()
// is 0); claim(), publish() and the member count from any thread;
// ready() and the piece's bits, once ready, from any thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/assert.h"
#include "stats/fast_pvalue.h"

namespace tp {

class TeamPieces {
 public:
  // `pieces` pieces of `simulations` simulations each.
  void reset(std::size_t pieces, std::size_t simulations);
  std::size_t pieces() const noexcept { return pieces_; }
  std::size_t simulations() const noexcept { return simulations_; }
  std::size_t bit_words() const noexcept { return (simulations_ + 63) / 64; }

  // The next piece nobody has claimed, claimed for the caller.
  std::optional<std::size_t> claim() noexcept {
    if (!open_.load(std::memory_order_acquire)) return std::nullopt;
    const std::size_t k = next_.fetch_add(1, std::memory_order_relaxed);
    if (k >= pieces_) return std::nullopt;
    return k;
  }
  // No piece is claimed from now on.
  void close() noexcept { open_.store(false, std::memory_order_release); }
  bool open() const noexcept { return open_.load(std::memory_order_acquire); }

  // Bits of piece k to fill before publish(k); simulation i of the piece
  // is a hit when bit i % 64 of word i / 64 is set.
  std::uint64_t* bits(std::size_t k) noexcept {
    return bits_.data() + k * bit_words();
  }
  const std::uint64_t* bits(std::size_t k) const noexcept {
    return bits_.data() + k * bit_words();
  }
  void publish(std::size_t k) noexcept {
    ready_[k].store(true, std::memory_order_release);
  }
  bool ready(std::size_t k) const noexcept {
    return ready_[k].load(std::memory_order_acquire);
  }

  void join() noexcept { members_.fetch_add(1, std::memory_order_relaxed); }
  void leave() noexcept { members_.fetch_sub(1, std::memory_order_release); }
  int members() const noexcept {
    return members_.load(std::memory_order_acquire);
  }

  std::size_t bytes() const noexcept {
    return bits_.capacity() * sizeof(std::uint64_t) + ready_size_;
  }

 private:
  std::size_t pieces_ = 0;
  std::size_t simulations_ = 0;
  std::vector<std::uint64_t> bits_;
  std::unique_ptr<std::atomic<bool>[]> ready_;
  std::size_t ready_size_ = 0;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> open_{false};
  std::atomic<int> members_{0};
};

// Scores `simulations` simulations of `plan` (whole blocks of it) at the
// words `words` is at, and sets their hit bits in `bits` (cleared first,
// (simulations + 63) / 64 words). Consumes the words of all of them,
// unless stop(), asked before each block, says to give up: the bits are
// then incomplete.
template <class Stop>
void score_piece(const RecordPlan& plan, TermCache& cache,
                 BlockScratch& scratch, double* statistics, WordStream& words,
                 std::size_t simulations, std::uint64_t* bits, Stop&& stop) {
  TP_ASSERT(plan.block > 0 && simulations % plan.block == 0);
  std::fill(bits, bits + (simulations + 63) / 64, 0);
  const double observed = plan.observed_statistic;
  for (std::size_t first = 0; first < simulations; first += plan.block) {
    if (stop()) return;
    score_block(plan, cache, scratch, words.peek(block_words(plan)),
                statistics);
    for (std::size_t q = 0; q < plan.block; ++q)
      if (is_hit(statistics[q], observed))
        bits[(first + q) / 64] |= std::uint64_t{1} << ((first + q) % 64);
    words.consume(plan.block * plan.words_per_simulation);
  }
}

}  // namespace tp
