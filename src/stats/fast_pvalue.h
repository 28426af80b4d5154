// The p-value calculation the driver runs: the same results as
// calculate_pvalue, bit for bit, and the same engine words consumed, with
// the run's engine output held in a WordStream.
//
// Where the time goes in the readable version, and what replaces it here:
// - each draw walks the search with a division per step: a table of exact
//   thresholds per sampler turns it into a count of comparisons
//   (draw_kernel.h);
// - the statistic of a simulation recomputes the band and two logarithms
//   per sample outside it: the simulated null frequency depends only on the
//   simulated total, so bands and terms are cached per total, and added in
//   the same order;
// - a record whose observed statistic is 0 and whose values are all finite
//   and non-negative needs no simulation: every simulated statistic is a
//   sum of terms n KL(f, p0) >= 0, so the first max_hits + 1 simulations
//   are all hits; only their engine words are skipped;
// - a record without samplers that draw simulates the same trajectory every
//   time: one statistic decides every simulation.
// Records with values outside the model take the same block loop with the
// readable statistic.
//
// Simulation j of a record reads the words at a fixed offset past the
// record's start, so blocks of simulations are independent: with more than
// one thread, a record that outlives its first blocks runs rounds of blocks
// on all threads, and a scan of their results in order finds the stopping
// point exactly as the sequential loop would. Each thread has its own
// cache; results do not depend on the number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "random/binomial_sampler.h"
#include "random/draw_kernel.h"
#include "random/search_table.h"
#include "random/word_stream.h"
#include "stats/lrt_terms.h"
#include "stats/trajectory_test.h"
#include "stats/worker_pool.h"

namespace tp {

class PvalueCalculator {
 public:
  // threads: how many threads may simulate (1: only the caller's).
  explicit PvalueCalculator(Engine::result_type seed, std::size_t threads = 1);
  ~PvalueCalculator();

  // calculate_pvalue(engine, trajectory, max_simulations, max_hits) for the
  // engine this calculator holds; allocates nothing once its buffers have
  // grown to the longest record.
  double calculate(std::span<const Sample> trajectory,
                   std::int32_t max_simulations, std::int32_t max_hits);

  std::uint64_t words_consumed() const noexcept { return words_.consumed(); }

 private:
  // What every thread reads while simulating one record; fixed during it.
  struct Plan {
    std::uint64_t record = 0;  // changes with every record simulated
    std::vector<Sample> observed;  // informative samples, in order
    std::vector<std::int32_t> trials;
    double depth_sum = 0;  // as the statistic sums it
    bool cached = false;   // scored from cached terms

    std::vector<BinomialSampler> samplers;  // those that draw
    std::vector<std::size_t> sampler_sample;  // informative index of each
    std::vector<double> table_thresholds;     // [d * capacity + k]
    std::vector<std::int32_t> values;         // [d * capacity + k]
    std::vector<std::int32_t> table_size;

    // The kernel's form of the tables.
    std::vector<std::int64_t> keys;
    std::vector<std::size_t> rounds;
    std::vector<std::int64_t> modes;
    std::vector<std::int64_t> sizes;
    std::vector<std::int64_t> bases;
    std::vector<bool> regular;  // values follow value_at_position
    DrawPlan draw_plan{};

    std::size_t stride = 0;            // draws per simulation, with a 0 slot
    std::vector<std::size_t> source;   // per informative sample: its slot
    std::size_t block = 0;             // simulations drawn at once
    std::size_t record_words = 0;      // engine words per simulation

    // Term rows: sample j's counts from row_first[j] on.
    std::vector<std::size_t> row_start;
    std::vector<std::int32_t> row_first;
    std::vector<std::int32_t> row_length;
    std::size_t row_total = 0;
  };

  class Scorer;
  struct Round;

  void prepare(double null_frequency);
  static void run_block(void* round, std::size_t index, std::size_t thread);
  static void generate_ahead(void* round);

  WordStream words_;
  Plan plan_;
  // The caller's thread scores a record's first blocks with serial_; the
  // rounds after them use one scorer per thread, each starting from a copy
  // of serial_'s cache (which rounds never write), so that no thread fills
  // again what the first blocks already filled.
  std::unique_ptr<Scorer> serial_;
  std::vector<std::unique_ptr<Scorer>> round_scorers_;
  std::unique_ptr<WorkerPool> pool_;
  std::vector<std::uint32_t> hit_masks_;  // per block of a round
};

}  // namespace tp
