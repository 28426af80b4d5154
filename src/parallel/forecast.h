// When a record is taken to run all its simulations before it has: the
// bet that lets the next record start at once, where running them all
// leaves the engine; and how many more a record that will stop probably
// needs. Both from the rate of the hits seen, with one hit more, to stay
// cautious.
#pragma once

#include <cstdint>

namespace tp {

// Whether a record whose in-order simulations showed `hits` in their first
// `simulations` will probably run all `limit`: the hits still to come at
// the rate seen (one more, to stay cautious), three standard deviations
// up, stay short of the stop at max_hits + 1. Never before `needed`
// simulations are seen. A wrong bet costs time (the records after it run
// again), never a result.
bool probably_full(std::int32_t hits, std::int64_t simulations,
                   std::int64_t limit, std::int32_t max_hits,
                   std::int64_t needed) noexcept;

// The simulations after the first `simulations` (which showed `hits`) a
// record probably needs to reach max_hits + 1 hits at that rate, at most
// the `limit - simulations` it has left. The record run's forecast of the
// same, for how far its members claim ahead, is move_limit in
// records/record_run.cpp; block_for (stats/fast_pvalue.h) cuts a block
// short by it.
double simulations_to_stop(std::int32_t hits, std::int64_t simulations,
                           std::int64_t limit, std::int32_t max_hits) noexcept;

}  // namespace tp
