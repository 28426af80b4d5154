/*
 * One place is carried through the window front to back, its certainty never rising on the way;
 * activation_for then turns a record's new place into what its simulations must do.
 */
#include "parallel/offset_chain.h"

namespace tp {

Placed place_next(Placed at, const RecordProgress& progress) noexcept {
  using Kind = RecordProgress::Kind;
  if (at.placement == Placement::unknown) return at;
  switch (progress.kind) {
    case Kind::waiting:
    case Kind::running:
      return {Placement::unknown, 0};
    case Kind::fixed:
    case Kind::finished:
      // Behind a bulk record, even a finished one leaves the next merely assumed, as its own start
      // may still move.
      return {at.placement, at.offset + progress.words};
    case Kind::bulk:
      return {Placement::assumed, at.offset + progress.words};
  }
  return {Placement::unknown, 0};
}

void place_all(std::uint64_t start, std::span<const RecordProgress> records,
               std::span<Placed> out) noexcept {
  Placed at{Placement::proven, start};
  for (std::size_t i = 0; i < records.size() && i < out.size(); ++i) {
    out[i] = at;
    at = place_next(at, records[i]);
  }
}

Activation activation_for(bool active, std::uint64_t active_offset,
                          Placed now) noexcept {
  if (now.placement == Placement::unknown)
    return active ? Activation::cancel : Activation::keep;
  // Only the offset counts: assumed at 150, then proven at 150, keeps the simulations already
  // made.
  if (!active || active_offset != now.offset) return Activation::start;
  return Activation::keep;
}

}  // namespace tp
