// What a worker does next: the scheduler's priorities, as a query apart
// from the claim that follows it. The probe answers each question from
// the run's state; questions are asked in order of priority and only as
// far as needed. Between the answer and the claim the state may change:
// the claim can fail, and the worker then asks again.
//
// The order, and why:
// 1. a chunk of the chain record: the next record's offset waits on it,
//    and every other record's after it;
// 2. snapshots the chain needs and that are not made yet;
// 3. the chain record's oldest chunk, claimed long ago and still not
//    done, run again: its thread was probably preempted;
// 4. plans of the records the chain is about to reach, at once;
// 5. snapshots ahead of the chain, up to a bound: a batch is quick to
//    make, and a chain that runs past them waits for a whole batch;
// 6. plans of the records after those, each with a warm-up (limits.h):
//    its term cache then holds what its first chunks would otherwise make
//    on the chain, and its hits may show that it runs in full, so that it
//    never holds up the chain at all;
// 7. the next chunk of the bulk record the worker ran last, whose tables
//    and term cache are still in its caches;
// 8. any bulk record's next chunk, the earliest record first;
// 9. a bulk record's oldest chunk claimed long ago, run again.
#pragma once

#include <cstdint>

namespace tp {

enum class Work : std::uint8_t {
  none,
  chain_chunk,
  urgent_snapshots,
  chain_rerun,
  urgent_plans,
  snapshots,
  plans,
  preferred_chunk,
  bulk_chunk,
  bulk_rerun,
};

template <class Probe>
Work choose_work(Probe& p) {
  if (p.chain_chunk()) return Work::chain_chunk;
  if (p.urgent_snapshots()) return Work::urgent_snapshots;
  if (p.chain_rerun()) return Work::chain_rerun;
  if (p.urgent_plans()) return Work::urgent_plans;
  if (p.snapshots()) return Work::snapshots;
  if (p.plans()) return Work::plans;
  if (p.preferred_chunk()) return Work::preferred_chunk;
  if (p.bulk_chunk()) return Work::bulk_chunk;
  if (p.bulk_rerun()) return Work::bulk_rerun;
  return Work::none;
}

}  // namespace tp
