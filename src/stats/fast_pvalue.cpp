#include "fast_pvalue.h"

#include "random/draw_kernel.h"
#include "random/binomial_sampler.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace tp {

namespace {

constexpr std::size_t block_simulations = 32;  // at most 32: a hit mask
// Blocks a record simulates on the caller's thread before it uses the
// others: most records stop within them, and a round costs a wake-up.
constexpr std::size_t serial_blocks = 8;
constexpr std::size_t round_blocks_per_thread = 8;
constexpr std::size_t scoring_group = 8;  // simulations scored together
constexpr std::size_t block_words_limit = std::size_t{1} << 16;
// Bounds the term cache of one record (in doubles); past it the cache
// starts over, which costs time, never a different result.
constexpr std::size_t term_pool_limit = std::size_t{1} << 21;
constexpr std::int64_t total_cache_size = 4096;

// A cached term not computed yet: a NaN payload arithmetic never produces.
constexpr std::uint64_t unfilled_bits = 0x7ff4dead00000000ull;

bool is_unfilled(double v) noexcept {
  return std::bit_cast<std::uint64_t>(v) == unfilled_bits;
}

// Finite, non-negative counts: the values for which every simulated
// statistic is a sum of non-negative terms over whole-number counts.
bool within_model(std::span<const Sample> trajectory) noexcept {
  for (const Sample& s : trajectory)
    if (!(std::isfinite(s.alt) && std::isfinite(s.depth) && s.alt >= 0 &&
          s.depth >= 0))
      return false;
  return true;
}

// The counting loop of calculate_pvalue when every simulation has the same
// outcome; returns the p-value and sets the number of simulations made.
double constant_outcome(bool hit, std::int32_t max_simulations,
                        std::int32_t max_hits, std::int64_t& simulations) {
  std::int32_t hits = 0;
  std::int32_t made = 0;
  while (made < max_simulations) {
    ++made;
    if (hit) ++hits;
    if (hits > max_hits) break;
  }
  simulations = made;
  return static_cast<double>(hits + 1) / static_cast<double>(made + 1);
}

}  // namespace


// Per-thread state: the draws of a block and the cache of bands and terms
// for the record being simulated.
class PvalueCalculator::Scorer {
 public:
  // The hits among the first `count` simulations of the block whose words
  // start at `words`, as a mask (bit q for simulation q).
  // seed: a scorer whose cache for this record this one may copy first.
  std::uint32_t score_block(const Plan& plan, const std::uint32_t* words,
                            std::size_t count, double observed,
                            const Scorer* seed);

 private:
  struct Entry {
    double p0;
    double q0;
    std::size_t terms;  // offset of this entry's term rows in term_pool_
    std::size_t bands;  // offset of its per-sample bands in band_pool_
  };
  static constexpr std::size_t group = scoring_group;

  void start(const Plan& plan);
  void clear_cache();
  void draw_block(const Plan& plan, const std::uint32_t* words);
  double plain_statistic(const Plan& plan, std::size_t simulation);
  void cached_statistics(const Plan& plan, std::size_t first, double* out);
  lrt::Terms rare_terms(const Plan& plan, const Entry& e, std::size_t j,
                        std::int32_t x, double* terms);
  std::size_t entry_for(const Plan& plan, std::int64_t total);
  std::size_t find_entry(const Plan& plan, std::int64_t total);

  std::uint64_t record_ = ~std::uint64_t{0};
  std::vector<Sample> simulated_;
  std::vector<std::int32_t> draws_;  // [s * stride + slot]
  std::vector<std::int64_t> totals_;

  std::vector<double> term_pool_;
  std::vector<lrt::Band> band_pool_;
  std::vector<Entry> entries_;
  std::vector<std::int32_t> slot_entry_;  // open addressing on p0; -1 empty
  std::vector<std::uint64_t> slot_key_;
  std::vector<std::int32_t> by_total_;  // entry per small total; -1 none
  std::uint64_t cache_generation_ = 0;
};

struct PvalueCalculator::Round {
  PvalueCalculator* self;
  const std::uint32_t* words;
  double observed;
  std::size_t remaining;  // simulations still allowed
  bool parallel;
};

PvalueCalculator::PvalueCalculator(Engine::result_type seed,
                                   std::size_t threads)
    : words_(seed) {
  threads = std::max<std::size_t>(threads, 1);
  serial_ = std::make_unique<Scorer>();
  if (threads > 1) {
    pool_ = std::make_unique<WorkerPool>(threads);
    for (std::size_t t = 0; t < threads; ++t)
      round_scorers_.push_back(std::make_unique<Scorer>());
  }
  hit_masks_.resize(threads * round_blocks_per_thread);
}

PvalueCalculator::~PvalueCalculator() = default;

double PvalueCalculator::calculate(std::span<const Sample> trajectory,
                                   std::int32_t max_simulations,
                                   std::int32_t max_hits) {
  // The generator's null frequency: all samples, zero-depth ones included.
  double alt_sum = 0.0;
  double all_depth_sum = 0.0;
  for (const Sample& s : trajectory) {
    alt_sum += s.alt;
    all_depth_sum += s.depth;
  }
  double null_frequency = alt_sum / all_depth_sum;
  if (null_frequency > null_frequency_cap) null_frequency = null_frequency_cap;

  Plan& plan = plan_;
  plan.observed.clear();
  plan.trials.clear();
  plan.depth_sum = 0.0;
  std::size_t drawing = 0;
  const bool frequency_draws = null_frequency > 0.0 && null_frequency < 1.0;
  for (const Sample& s : trajectory) {
    if (!is_informative(s)) continue;
    plan.observed.push_back(s);
    plan.depth_sum += s.depth;
    plan.trials.push_back(trials_from_depth(s.depth));
    if (frequency_draws && plan.trials.back() > 0) ++drawing;
  }
  const double observed = calculate_LRT(plan.observed);
  std::int64_t simulations = 0;

  if (drawing == 0) {
    // No engine words: every simulation yields the same trajectory.
    std::vector<Sample> fixed = plan.observed;
    for (std::size_t j = 0; j < fixed.size(); ++j)
      fixed[j].alt =
          plan.trials[j] > 0 && null_frequency >= 1.0 ? plan.trials[j] : 0;
    return constant_outcome(calculate_LRT(fixed) >= observed, max_simulations,
                            max_hits, simulations);
  }

  const std::uint64_t record_words = 2 * drawing;
  const bool model = within_model(trajectory);
  if (model && observed == 0.0) {
    const double p =
        constant_outcome(true, max_simulations, max_hits, simulations);
    words_.consume(static_cast<std::uint64_t>(simulations) * record_words);
    return p;
  }

  prepare(null_frequency);
  // Whole-number totals stay exact in a double sum below 2^53; a record
  // too long for the cache to hold many frequencies is scored directly.
  plan.cached = model &&
                static_cast<double>(drawing) * 2147483647.0 < 0x1p53 &&
                2 * plan.row_total <= term_pool_limit / 16;

  // Rounds of blocks are drawn and scored, then scanned in order, so the
  // words of simulations past the stopping point are never consumed.
  const std::size_t block = plan.block;
  std::size_t blocks_done = 0;
  std::int32_t hits = 0;
  while (simulations < max_simulations) {
    const auto remaining =
        static_cast<std::size_t>(max_simulations - simulations);
    const std::size_t wanted_blocks = (remaining + block - 1) / block;
    const std::size_t blocks =
        pool_ && blocks_done >= serial_blocks
            ? std::min(wanted_blocks, hit_masks_.size())
            : 1;
    // The kernel may read a few words past the last block; unused.
    const std::uint32_t* words =
        words_.peek(blocks * block * record_words + 2 * draw_lanes);
    Round round{this, words, observed, remaining, blocks > 1};
    if (blocks == 1)
      run_block(&round, 0, 0);
    else
      pool_->run(blocks, run_block, &round, generate_ahead);
    blocks_done += blocks;

    const std::size_t in_round = std::min(remaining, blocks * block);
    for (std::size_t s = 0; s < in_round; ++s) {
      ++simulations;
      if (hit_masks_[s / block] >> (s % block) & 1u) ++hits;
      if (hits > max_hits) {
        words_.consume((s + 1) * record_words);
        return static_cast<double>(hits + 1) /
               static_cast<double>(simulations + 1);
      }
    }
    words_.consume(in_round * record_words);
  }
  return static_cast<double>(hits + 1) / static_cast<double>(simulations + 1);
}

// The next round will most likely need as many words as this one: the
// caller's thread produces them while the other threads simulate.
void PvalueCalculator::generate_ahead(void* context) {
  const Round& r = *static_cast<const Round*>(context);
  const Plan& plan = r.self->plan_;
  r.self->words_.fill_ahead(r.self->hit_masks_.size() * plan.block *
                            plan.record_words);
}

void PvalueCalculator::run_block(void* context, std::size_t index,
                                 std::size_t thread) {
  const Round& r = *static_cast<const Round*>(context);
  PvalueCalculator& self = *r.self;
  const Plan& plan = self.plan_;
  const std::size_t first = index * plan.block;
  const std::size_t count = std::min(plan.block, r.remaining - first);
  const std::uint32_t* words = r.words + first * plan.record_words;
  self.hit_masks_[index] =
      r.parallel ? self.round_scorers_[thread]->score_block(
                       plan, words, count, r.observed, self.serial_.get())
                 : self.serial_->score_block(plan, words, count, r.observed,
                                             nullptr);
}

std::uint32_t PvalueCalculator::Scorer::score_block(const Plan& plan,
                                                    const std::uint32_t* words,
                                                    std::size_t count,
                                                    double observed,
                                                    const Scorer* seed) {
  if (plan.record != record_) {
    start(plan);
    if (seed != nullptr && seed->record_ == plan.record) {
      term_pool_ = seed->term_pool_;
      band_pool_ = seed->band_pool_;
      entries_ = seed->entries_;
      slot_entry_ = seed->slot_entry_;
      slot_key_ = seed->slot_key_;
      by_total_ = seed->by_total_;
    }
  }
  draw_block(plan, words);
  std::uint32_t mask = 0;
  for (std::size_t first = 0; first < count; first += group) {
    double statistics[group];
    if (plan.cached)
      cached_statistics(plan, first, statistics);
    else
      for (std::size_t q = 0; q < group; ++q)
        statistics[q] = plain_statistic(plan, first + q);
    for (std::size_t q = 0; q < group && first + q < count; ++q)
      if (statistics[q] >= observed) mask |= std::uint32_t{1} << (first + q);
  }
  return mask;
}

void PvalueCalculator::prepare(double null_frequency) {
  Plan& p = plan_;
  ++p.record;
  p.samplers.clear();
  p.sampler_sample.clear();
  for (std::size_t j = 0; j < p.trials.size(); ++j) {
    if (p.trials[j] <= 0) continue;
    p.samplers.emplace_back(p.trials[j], null_frequency);
    p.sampler_sample.push_back(j);
  }
  const std::size_t drawing = p.samplers.size();
  const std::size_t informative = p.trials.size();
  p.block = std::max<std::size_t>(
      scoring_group, std::min(block_simulations, block_words_limit / (2 * drawing)) /
                 scoring_group * scoring_group);

  p.table_thresholds.resize(drawing * search_table_capacity);
  p.values.resize(drawing * search_table_capacity);
  p.table_size.resize(drawing);
  for (std::size_t d = 0; d < drawing; ++d)
    p.table_size[d] = static_cast<std::int32_t>(build_search_table(
        p.samplers[d], &p.table_thresholds[d * search_table_capacity],
        &p.values[d * search_table_capacity], search_table_capacity));

  // The kernel's form of the tables: samplers in groups of draw_lanes, each
  // group comparing as many keys as its longest table needs.
  const std::size_t groups = (drawing + draw_lanes - 1) / draw_lanes;
  const std::size_t lanes = groups * draw_lanes;
  p.modes.assign(lanes, 0);
  p.sizes.assign(lanes, -1);
  p.bases.assign(lanes, 0);
  p.rounds.assign(groups, 0);
  p.regular.assign(drawing, true);
  p.keys.clear();
  std::vector<std::int64_t>& keys = p.keys;
  for (std::size_t g = 0; g < groups; ++g) {
    std::int64_t lane_keys[draw_lanes][search_table_capacity];
    std::size_t longest = 0;
    for (std::size_t lane = 0; lane < draw_lanes; ++lane) {
      const std::size_t d = g * draw_lanes + lane;
      std::size_t n = 0;
      if (d < drawing) {
        const double* t = &p.table_thresholds[d * search_table_capacity];
        const std::int32_t* v = &p.values[d * search_table_capacity];
        p.modes[d] = p.samplers[d].parameters().mode;
        p.sizes[d] = p.table_size[d];
        for (std::int32_t c = 0; c < p.table_size[d]; ++c) {
          if (v[c] != value_at_position(c, p.modes[d])) p.regular[d] = false;
          bool never = false;
          const std::uint64_t word = threshold_word(t[c], never);
          if (never) break;  // thresholds only grow: the rest are never
          if (word == 0) {
            ++p.bases[d];
            continue;
          }
          lane_keys[lane][n++] =
              static_cast<std::int64_t>((word - 1) ^ (std::uint64_t{1} << 63));
        }
      }
      for (std::size_t k = n; k < search_table_capacity; ++k)
        lane_keys[lane][k] = never_key;
      longest = std::max(longest, n);
    }
    p.rounds[g] = longest;
    for (std::size_t k = 0; k < longest; ++k)
      for (std::size_t lane = 0; lane < draw_lanes; ++lane)
        keys.push_back(lane_keys[lane][k]);
  }
  p.draw_plan = {groups, p.rounds.data(), p.keys.data(), p.modes.data(), p.sizes.data(),
           p.bases.data()};

  // Draws are stored by simulation, one slot per lane plus a last slot
  // that stays 0 for the samples that never draw.
  p.stride = lanes + 1;
  p.source.assign(informative, lanes);
  for (std::size_t d = 0; d < drawing; ++d) p.source[p.sampler_sample[d]] = d;

  // Term rows: one slot pair per count a table can return; counts beyond
  // (from the fallback search) are computed when they occur.
  p.row_first.assign(informative, 0);
  p.row_length.assign(informative, 1);
  for (std::size_t d = 0; d < drawing; ++d) {
    const std::int32_t* v = &p.values[d * search_table_capacity];
    const auto [low, high] = std::minmax_element(v, v + p.table_size[d]);
    p.row_first[p.sampler_sample[d]] = *low;
    p.row_length[p.sampler_sample[d]] = *high - *low + 1;
  }
  p.row_start.resize(informative);
  p.row_total = 0;
  for (std::size_t j = 0; j < informative; ++j) {
    p.row_start[j] = 2 * p.row_total;
    p.row_total += static_cast<std::size_t>(p.row_length[j]);
  }

  p.record_words = 2 * drawing;
}

void PvalueCalculator::Scorer::start(const Plan& plan) {
  record_ = plan.record;
  simulated_ = plan.observed;
  totals_.resize(plan.block);
  // Samples that never draw read the last slot, which stays 0.
  draws_.assign(plan.block * plan.stride, 0);
  clear_cache();
}

void PvalueCalculator::Scorer::clear_cache() {
  ++cache_generation_;
  term_pool_.clear();
  band_pool_.clear();
  entries_.clear();
  slot_entry_.assign(64, -1);
  slot_key_.assign(64, 0);
  by_total_.assign(total_cache_size, -1);
}

void PvalueCalculator::Scorer::draw_block(const Plan& plan,
                                          const std::uint32_t* words) {
  const std::size_t drawing = plan.samplers.size();
  const bool past = draw_simulations(plan.draw_plan, words, drawing, plan.block,
                                     draws_.data(), plan.stride, totals_.data());
  // Draws past their table, and every draw of a table whose values do not
  // follow the usual order, are completed by the search itself.
  for (std::size_t d = 0; d < drawing; ++d) {
    if (!past && plan.regular[d]) continue;
    for (std::size_t s = 0; s < plan.block; ++s) {
      std::int32_t& x = draws_[s * plan.stride + d];
      if (x != -1 && plan.regular[d]) continue;
      const std::uint32_t* w = words + 2 * (s * drawing + d);
      const std::int32_t drawn =
          plan.samplers[d].search(unit_from_words(w[0], w[1]));
      totals_[s] += drawn - x;
      x = drawn;
    }
  }
}

double PvalueCalculator::Scorer::plain_statistic(const Plan& plan,
                                                 std::size_t simulation) {
  const std::int32_t* x = &draws_[simulation * plan.stride];
  for (std::size_t j = 0; j < simulated_.size(); ++j)
    simulated_[j].alt = x[plan.source[j]];
  return calculate_LRT(simulated_);
}

// Several simulations at once: each sum still runs over its samples in
// order, but the sums are independent, so their additions overlap.
void PvalueCalculator::Scorer::cached_statistics(const Plan& plan,
                                                 std::size_t first,
                                                 double* out) {
  // Look every entry up first: a lookup may add an entry (moving the
  // others) or start the cache over, in which case the group looks up
  // again; the cache holds far more entries than a group needs.
  std::size_t index[group];
  for (;;) {
    const std::uint64_t generation = cache_generation_;
    for (std::size_t q = 0; q < group; ++q)
      index[q] = entry_for(plan, totals_[first + q]);
    if (generation == cache_generation_) break;
  }
  double* terms[group];
  const Entry* entries[group];
  double sum[group];
  for (std::size_t q = 0; q < group; ++q) {
    entries[q] = &entries_[index[q]];
    terms[q] = term_pool_.data() + entries[q]->terms;
    sum[q] = 0.0;
  }
  const std::int32_t* draws = &draws_[first * plan.stride];
  for (std::size_t j = 0; j < plan.observed.size(); ++j) {
    const std::int32_t* x = draws + plan.source[j];
    const std::int32_t row_first = plan.row_first[j];
    const auto row_length = static_cast<std::uint32_t>(plan.row_length[j]);
    const std::size_t row_start = plan.row_start[j];
#pragma GCC unroll 8
    for (std::size_t q = 0; q < group; ++q) {
      const std::int32_t xq = x[q * plan.stride];
      const auto in_row = static_cast<std::uint32_t>(xq - row_first);
      const double* slot = in_row < row_length
                               ? terms[q] + row_start + 2 * std::size_t{in_row}
                               : nullptr;
      lrt::Terms t;
      if (slot != nullptr && !is_unfilled(slot[0]))
        t = {slot[0], slot[1]};
      else
        t = rare_terms(plan, *entries[q], j, xq, terms[q]);
      sum[q] += t.first;
      sum[q] += t.second;
    }
  }
  // The statistic is 0 when the pooled frequency is not above 0; the rows
  // of such an entry hold only -0.0, which already gives 0.
  for (std::size_t q = 0; q < group; ++q) out[q] = sum[q];
}

// A term not cached yet, or for a count past its row (from the fallback
// search).
lrt::Terms PvalueCalculator::Scorer::rare_terms(const Plan& plan,
                                                const Entry& e, std::size_t j,
                                                std::int32_t x, double* terms) {
  const double depth = plan.observed[j].depth;
  const auto in_row = static_cast<std::uint32_t>(x - plan.row_first[j]);
  if (in_row < static_cast<std::uint32_t>(plan.row_length[j])) {
    double* slot = terms + plan.row_start[j] + 2 * std::size_t{in_row};
    const lrt::Terms fresh = lrt::outside_terms(x, depth, e.p0, e.q0);
    slot[0] = fresh.first;
    slot[1] = fresh.second;
    return fresh;
  }
  if (e.p0 > 0.0 && band_pool_[e.bands + j].outside(x))
    return lrt::outside_terms(x, depth, e.p0, e.q0);
  return {-0.0, -0.0};
}

std::size_t PvalueCalculator::Scorer::entry_for(const Plan& plan,
                                                 std::int64_t total) {
  // Most totals are small: remember their entries directly, and keep the
  // frequency's hash for the others (and for totals sharing a frequency,
  // such as every total past the cap).
  const bool small = total >= 0 && total < total_cache_size;
  if (small && by_total_[static_cast<std::size_t>(total)] >= 0)
    return static_cast<std::size_t>(by_total_[static_cast<std::size_t>(total)]);
  const std::size_t found = find_entry(plan, total);
  if (small)
    by_total_[static_cast<std::size_t>(total)] = static_cast<std::int32_t>(found);
  return found;
}

std::size_t PvalueCalculator::Scorer::find_entry(const Plan& plan,
                                                  std::int64_t total) {
  double p0 = static_cast<double>(total) / plan.depth_sum;
  if (p0 > null_frequency_cap) p0 = null_frequency_cap;
  const auto key = std::bit_cast<std::uint64_t>(p0);
  std::size_t mask = slot_entry_.size() - 1;
  std::size_t i = (key * 0x9e3779b97f4a7c15ull) >> 40 & mask;
  while (slot_entry_[i] >= 0) {
    if (slot_key_[i] == key) return static_cast<std::size_t>(slot_entry_[i]);
    i = (i + 1) & mask;
  }

  const std::size_t informative = plan.observed.size();
  if (term_pool_.size() + 2 * plan.row_total > term_pool_limit && !entries_.empty()) {
    clear_cache();
    return find_entry(plan, total);
  }
  if (2 * (entries_.size() + 1) > slot_entry_.size()) {
    // Grow the table and place every entry again.
    slot_entry_.assign(slot_entry_.size() * 2, -1);
    slot_key_.assign(slot_entry_.size(), 0);
    for (std::size_t n = 0; n < entries_.size(); ++n) {
      const auto k = std::bit_cast<std::uint64_t>(entries_[n].p0);
      std::size_t at = (k * 0x9e3779b97f4a7c15ull) >> 40 & (slot_entry_.size() - 1);
      while (slot_entry_[at] >= 0) at = (at + 1) & (slot_entry_.size() - 1);
      slot_entry_[at] = static_cast<std::int32_t>(n);
      slot_key_[at] = k;
    }
    return find_entry(plan, total);
  }

  Entry e{p0, 1.0 - p0, term_pool_.size(), band_pool_.size()};
  term_pool_.resize(term_pool_.size() + 2 * plan.row_total);
  band_pool_.resize(band_pool_.size() + informative);
  const double unfilled = std::bit_cast<double>(unfilled_bits);
  for (std::size_t j = 0; j < informative; ++j) {
    const lrt::Band b = lrt::band(plan.observed[j].depth, e.p0, e.q0);
    band_pool_[e.bands + j] = b;
    double* row = &term_pool_[e.terms + plan.row_start[j]];
    for (std::int32_t k = 0; k < plan.row_length[j]; ++k) {
      const double x = plan.row_first[j] + k;
      const double fill = e.p0 > 0.0 && b.outside(x) ? unfilled : -0.0;
      row[2 * k] = fill;
      row[2 * k + 1] = fill;
    }
  }
  slot_entry_[i] = static_cast<std::int32_t>(entries_.size());
  slot_key_[i] = key;
  entries_.push_back(e);
  return entries_.size() - 1;
}

}  // namespace tp
