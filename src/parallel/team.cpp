/*
 * Prepares the shared pieces for a new round, keeping the flag array unless it is too small.
 */
#include "parallel/team.h"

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
  // Stored last with release, so a claim() that sees true also sees the sizes, cleared bits and
  // counter above.
  open_.store(true, std::memory_order_release);
}

}  // namespace tp
