// The p-values of a run's records on several threads, with exactly the
// results PvalueCalculator gives one record after another.
//
// A record's simulations are independent once the engine offset of its
// first word is known, and that offset is where the record before it
// stopped. So:
// - record plans (everything that does not depend on the engine) are built
//   ahead by any worker;
// - a record's simulations are cut into chunks, which workers draw from
//   the words they fill themselves from engine snapshots (word_supply.h)
//   and score with the record's shared term cache;
// - chunk results are scanned in order for the stopping hit, which fixes
//   the next record's offset;
// - when a record is unlikely to stop before its last simulation, the next
//   record's chunks start at the offset it will have if it runs them all.
//   Such work counts only once that offset is proven, and is done again at
//   the right offset otherwise; so the results never depend on the number
//   of threads or on their timing;
// - a worker with nothing else to do runs one chunk of the first record
//   that waits for its offset, at words already at hand, and throws the
//   results away, so that the record's term cache is warm when its real
//   chunks start.
//
// Threads: submit(), close() and abort() are for one producer thread,
// take() for one consumer thread (they may be the same). Workers block
// when there is nothing to do; nothing spins: on a machine busy with other
// work, a spinning thread would take a processor from one that counts.
//
// Memory: a bounded window of records (their trajectories and plans), one
// term cache per record being simulated (bounded, term_cache.h), engine
// snapshots for a bounded stretch of the stream, and a block of scratch
// per worker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "random/binomial_sampler.h"
#include "stats/trajectory_test.h"

namespace tp {

class ParallelPvalues {
 public:
  struct Result {
    std::string name;
    Trajectory trajectory;
    double pvalue = 0.0;
  };

  ParallelPvalues(Engine::result_type seed, unsigned workers,
                  std::int32_t max_simulations, std::int32_t max_hits);
  ~ParallelPvalues();
  ParallelPvalues(const ParallelPvalues&) = delete;
  ParallelPvalues& operator=(const ParallelPvalues&) = delete;

  // Queues a record, waiting while the window is full. Returns false once
  // abort() was called: the record was not queued.
  bool submit(std::string name, Trajectory trajectory);

  // No more records will be submitted.
  void close();

  // Stops the workers; take() and submit() then return false.
  void abort();

  // The next record in submission order with its p-value, waiting until it
  // is known. Returns false after the last record of a closed run, or once
  // aborted.
  bool take(Result& result);

  // Engine words the records taken so far consumed.
  std::uint64_t words_consumed() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Worker threads for a run: the processors the process may use
// (sched_getaffinity), lowered by `limit` when it is above 0.
unsigned available_processors() noexcept;

}  // namespace tp
