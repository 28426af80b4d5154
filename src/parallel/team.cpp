#include "parallel/team.h"

#include <algorithm>

#include "base/assert.h"

namespace tp {

void TeamPieces::reset(std::size_t pieces, std::size_t simulations) {
  TP_ASSERT(members() == 0);
  pieces_ = pieces;
  simulations_ = simulations;
  bits_.assign(pieces * bit_words(), 0);
  if (ready_size_ < pieces) {
    ready_ = std::make_unique<std::atomic<bool>[]>(pieces);
    ready_size_ = pieces;
  }
  for (std::size_t k = 0; k < pieces; ++k)
    ready_[k].store(false, std::memory_order_relaxed);
  next_.store(0, std::memory_order_relaxed);
  open_.store(true, std::memory_order_release);
}

void score_piece(const RecordPlan& plan, TermCache& cache,
                 BlockScratch& scratch, double* statistics, MarkedStream& words,
                 std::size_t simulations, std::uint64_t* bits) {
  TP_ASSERT(plan.block > 0 && simulations % plan.block == 0);
  std::fill(bits, bits + (simulations + 63) / 64, 0);
  const double observed = plan.observed_statistic;
  for (std::size_t first = 0; first < simulations; first += plan.block) {
    score_block(plan, cache, scratch, words.peek(block_words(plan)),
                statistics);
    for (std::size_t q = 0; q < plan.block; ++q)
      if (is_hit(statistics[q], observed))
        bits[(first + q) / 64] |= std::uint64_t{1} << ((first + q) % 64);
    words.consume(plan.block * plan.words_per_simulation);
  }
}

}  // namespace tp
