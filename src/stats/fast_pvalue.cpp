#include "fast_pvalue.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "random/binomial_sampler.h"
#include "random/draw_kernel.h"

namespace tp {

namespace {

constexpr std::size_t block_simulations = 32;
constexpr std::size_t block_words_limit = std::size_t{1} << 16;
// Bounds the term cache of one record (in doubles, 8 MiB): past it the
// cache starts over, which costs time, never a different result. Typical
// records use a few hundred KiB; records of deep samples (long rows, many
// distinct totals) use the most.
constexpr std::size_t term_pool_limit = std::size_t{1} << 20;
constexpr std::int64_t total_cache_size = 4096;
constexpr std::size_t max_mask_words = 4;  // samples scored by band masks

// A cached term not computed yet: a NaN payload arithmetic never produces.
constexpr std::uint64_t unfilled_bits = 0x7ff4dead00000000ull;

bool is_unfilled(double v) noexcept {
  return std::bit_cast<std::uint64_t>(v) == unfilled_bits;
}

// Finite, non-negative counts with depths below 2^31: the values for which
// every simulated statistic is a sum of non-negative terms over whole-number
// counts, also after rounding. Past 2^31 the trials saturate, the simulated
// counts fall far below their depths, 1 - f and q0 round to 1, and a sample
// below its band can add a negative term.
bool within_model(std::span<const Sample> trajectory) noexcept {
  for (const Sample& s : trajectory)
    if (!(std::isfinite(s.alt) && s.alt >= 0 && s.depth >= 0 &&
          s.depth < 2147483648.0))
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

double PvalueCalculator::calculate(std::span<const Sample> trajectory,
                                   std::int32_t max_simulations,
                                   std::int32_t max_hits) {
  // The generator's null frequency: all samples, zero-depth ones included.
  const double null_frequency = capped_pooled_frequency(trajectory);

  observed_.clear();
  trials_.clear();
  depth_sum_ = 0.0;
  std::size_t drawing = 0;
  const bool frequency_draws = null_frequency > 0.0 && null_frequency < 1.0;
  for (const Sample& s : trajectory) {
    if (!is_informative(s)) continue;
    observed_.push_back(s);
    depth_sum_ += s.depth;
    trials_.push_back(trials_from_depth(s.depth));
    if (frequency_draws && trials_.back() > 0) ++drawing;
  }
  const double observed = calculate_LRT(observed_);
  std::int64_t simulations = 0;

  if (drawing == 0) {
    // No engine words: every simulation yields the same trajectory.
    simulated_ = observed_;
    for (std::size_t j = 0; j < simulated_.size(); ++j)
      simulated_[j].alt =
          trials_[j] > 0 && null_frequency >= 1.0 ? trials_[j] : 0;
    return constant_outcome(calculate_LRT(simulated_) >= observed,
                            max_simulations, max_hits, simulations);
  }

  const std::uint64_t record_words = 2 * drawing;
  const bool model = within_model(trajectory);
  if (model && observed == 0.0) {
    const double p =
        constant_outcome(true, max_simulations, max_hits, simulations);
    words_.consume(static_cast<std::uint64_t>(simulations) * record_words);
    return p;
  }

  prepare_tables(null_frequency);
  // Whole-number totals stay exact in a double sum below 2^53; a record
  // too long for the cache to hold many frequencies is scored directly.
  const bool cached = model &&
                      static_cast<double>(drawing) * 2147483647.0 < 0x1p53 &&
                      2 * row_total_ <= term_pool_limit / 16;
  simulated_ = observed_;

  // Blocks are drawn whole, scored a group at a time and scanned in order,
  // so the words of simulations past the stopping point are never consumed.
  const std::size_t block = block_;
  std::int32_t hits = 0;
  while (simulations < max_simulations) {
    const auto wanted = std::min<std::size_t>(
        block, static_cast<std::size_t>(max_simulations - simulations));
    // The kernel may read a few words past the block; they are not used.
    draw_block(words_.peek(block * record_words + 2 * draw_lanes));
    for (std::size_t first = 0; first < wanted; first += group) {
      double statistics[group];
      if (cached)
        cached_statistics(first, statistics);
      else
        for (std::size_t q = 0; q < group; ++q)
          statistics[q] = plain_statistic(first + q);
      for (std::size_t q = 0; q < group && first + q < wanted; ++q) {
        ++simulations;
        if (statistics[q] >= observed) ++hits;
        if (hits > max_hits) {
          words_.consume((first + q + 1) * record_words);
          return static_cast<double>(hits + 1) /
                 static_cast<double>(simulations + 1);
        }
      }
    }
    words_.consume(wanted * record_words);
  }
  return static_cast<double>(hits + 1) / static_cast<double>(simulations + 1);
}

void PvalueCalculator::prepare_tables(double null_frequency) {
  samplers_.clear();
  sampler_sample_.clear();
  for (std::size_t j = 0; j < trials_.size(); ++j) {
    if (trials_[j] <= 0) continue;
    samplers_.emplace_back(trials_[j], null_frequency);
    sampler_sample_.push_back(j);
  }
  const std::size_t drawing = samplers_.size();
  const std::size_t informative = trials_.size();
  block_ = std::max<std::size_t>(
      group, std::min(block_simulations, block_words_limit / (2 * drawing)) /
                 group * group);

  table_thresholds_.resize(drawing * search_table_capacity);
  values_.resize(drawing * search_table_capacity);
  table_size_.resize(drawing);
  for (std::size_t d = 0; d < drawing; ++d)
    table_size_[d] = static_cast<std::int32_t>(build_search_table(
        samplers_[d], &table_thresholds_[d * search_table_capacity],
        &values_[d * search_table_capacity], search_table_capacity));

  // The kernel's form of the tables: samplers in groups of draw_lanes, each
  // group comparing as many keys as its longest table needs.
  const std::size_t groups = (drawing + draw_lanes - 1) / draw_lanes;
  const std::size_t lanes = groups * draw_lanes;
  modes_.assign(lanes, 0);
  sizes_.assign(lanes, -1);
  bases_.assign(lanes, 0);
  rounds_.assign(groups, 0);
  regular_.assign(drawing, true);
  keys_.clear();
  for (std::size_t g = 0; g < groups; ++g) {
    std::int64_t lane_keys[draw_lanes][search_table_capacity];
    std::size_t longest = 0;
    for (std::size_t lane = 0; lane < draw_lanes; ++lane) {
      const std::size_t d = g * draw_lanes + lane;
      std::size_t n = 0;
      if (d < drawing) {
        const double* t = &table_thresholds_[d * search_table_capacity];
        const std::int32_t* v = &values_[d * search_table_capacity];
        modes_[d] = samplers_[d].parameters().mode;
        sizes_[d] = table_size_[d];
        for (std::int32_t c = 0; c < table_size_[d]; ++c) {
          if (v[c] != value_at_position(c, modes_[d])) regular_[d] = false;
          bool never = false;
          const std::uint64_t word = threshold_word(t[c], never);
          if (never) break;  // thresholds only grow: the rest are never
          if (word == 0) {
            ++bases_[d];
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
    rounds_[g] = longest;
    for (std::size_t k = 0; k < longest; ++k)
      for (std::size_t lane = 0; lane < draw_lanes; ++lane)
        keys_.push_back(lane_keys[lane][k]);
  }
  all_regular_ =
      std::find(regular_.begin(), regular_.end(), false) == regular_.end();
  counted_values_.assign(groups, 1);
  for (std::size_t d = 0; d < lanes; ++d)
    if (modes_[d] != 0) counted_values_[d / draw_lanes] = 0;
  plan_ = {groups,        rounds_.data(), keys_.data(),          modes_.data(),
           sizes_.data(), bases_.data(),  counted_values_.data()};

  // Draws are stored by simulation, one slot per lane plus a last slot
  // that stays 0 for the samples that never draw.
  stride_ = lanes + 1;
  dense_ = drawing == informative;
  mask_lanes_ = (lanes + 7) / 8 * 8;
  source_.assign(informative, lanes);
  for (std::size_t d = 0; d < drawing; ++d) source_[sampler_sample_[d]] = d;

  // Term rows: one slot pair per count a table can return; counts beyond
  // (from the fallback search) are computed when they occur.
  row_first_.assign(informative, 0);
  row_length_.assign(informative, 1);
  for (std::size_t d = 0; d < drawing; ++d) {
    const std::int32_t* v = &values_[d * search_table_capacity];
    const auto [low, high] = std::minmax_element(v, v + table_size_[d]);
    row_first_[sampler_sample_[d]] = *low;
    row_length_[sampler_sample_[d]] = *high - *low + 1;
  }
  row_start_.resize(informative);
  row_total_ = 0;
  for (std::size_t j = 0; j < informative; ++j) {
    row_start_[j] = 2 * row_total_;
    row_total_ += static_cast<std::size_t>(row_length_[j]);
  }

  totals_.resize(block_);
  // The band masks read a few slots past the last simulation's.
  draws_.assign(block_ * stride_ + 8, 0);
  clear_cache();
}

void PvalueCalculator::clear_cache() {
  ++cache_generation_;
  if (!term_pool_) term_pool_.reset(new double[term_pool_limit]);
  term_pool_used_ = 0;
  band_pool_.clear();
  bound_pool_.clear();
  entries_.clear();
  slot_entry_.assign(64, -1);
  slot_key_.assign(64, 0);
  // Only the totals this record met are reset: most records meet few.
  if (by_total_.empty()) by_total_.assign(total_cache_size, -1);
  for (const std::int64_t t : totals_seen_)
    by_total_[static_cast<std::size_t>(t)] = -1;
  totals_seen_.clear();
}

void PvalueCalculator::draw_block(const std::uint32_t* words) {
  const std::size_t drawing = samplers_.size();
  const bool past = draw_simulations(plan_, words, drawing, block_,
                                     draws_.data(), stride_, totals_.data());
  // Draws past their table, and every draw of a table whose values do not
  // follow the usual order, are completed by the search itself.
  const auto complete = [&](std::size_t s, std::size_t d) {
    std::int32_t& x = draws_[s * stride_ + d];
    const std::uint32_t* w = words + 2 * (s * drawing + d);
    const std::int32_t drawn = samplers_[d].search(unit_from_words(w[0], w[1]));
    totals_[s] += drawn - x;
    x = drawn;
  };
  if (past) {
    for (std::size_t s = 0; s < block_; ++s) {
      const std::int32_t* x = &draws_[s * stride_];
      for (std::size_t d = 0; d < drawing; ++d)
        if (x[d] == -1 && regular_[d]) complete(s, d);
    }
  }
  if (all_regular_) return;
  for (std::size_t d = 0; d < drawing; ++d)
    if (!regular_[d])
      for (std::size_t s = 0; s < block_; ++s) complete(s, d);
}

double PvalueCalculator::plain_statistic(std::size_t simulation) {
  const std::int32_t* x = &draws_[simulation * stride_];
  for (std::size_t j = 0; j < simulated_.size(); ++j)
    simulated_[j].alt = x[source_[j]];
  return calculate_LRT(simulated_);
}

// Several simulations at once: each sum still runs over its samples in
// order, but the sums are independent, so their additions overlap.
// Only samples outside their band add anything: find them by comparing
// whole numbers, then add their cached terms in sample order.
double PvalueCalculator::masked_statistic(const Entry& e,
                                          const std::int32_t* x) {
  if (!(e.p0 > 0.0)) return 0.0;
  double* terms = term_pool_.get() + e.terms;
  std::uint64_t masks[max_mask_words];
  const std::int32_t* lower = &bound_pool_[e.bounds];
  outside_masks(x, lower, lower + mask_lanes_, mask_lanes_, masks);
  double statistic = 0.0;
  for (std::size_t w = 0; w * 64 < mask_lanes_; ++w) {
    for (std::uint64_t m = masks[w]; m != 0; m &= m - 1) {
      const std::size_t j =
          w * 64 + static_cast<std::size_t>(std::countr_zero(m));
      const auto in_row = static_cast<std::uint32_t>(x[j] - row_first_[j]);
      const double* slot = in_row < static_cast<std::uint32_t>(row_length_[j])
                               ? terms + row_start_[j] + 2 * std::size_t{in_row}
                               : nullptr;
      const lrt::Terms t = slot != nullptr && !is_unfilled(slot[0])
                               ? lrt::Terms{slot[0], slot[1]}
                               : rare_terms(e, j, x[j], terms);
      statistic += t.first;
      statistic += t.second;
    }
  }
  return statistic;
}

void PvalueCalculator::cached_statistics(std::size_t first, double* out) {
  // Look every entry up first: a lookup may add an entry (moving the
  // others) or start the cache over, in which case the group looks up
  // again; the cache holds far more entries than a group needs.
  std::size_t index[group];
  for (;;) {
    const std::uint64_t generation = cache_generation_;
    for (std::size_t q = 0; q < group; ++q)
      index[q] = entry_for(totals_[first + q]);
    if (generation == cache_generation_) break;
  }
  if (dense_ && mask_lanes_ <= 64 * max_mask_words) {
    bool narrow = true;
    for (std::size_t q = 0; q < group; ++q)
      narrow = narrow && entries_[index[q]].narrow;
    if (narrow) {
      for (std::size_t q = 0; q < group; ++q)
        out[q] = masked_statistic(entries_[index[q]],
                                  &draws_[(first + q) * stride_]);
      return;
    }
  }
  double* terms[group];
  const Entry* entries[group];
  double sum[group];
  for (std::size_t q = 0; q < group; ++q) {
    entries[q] = &entries_[index[q]];
    terms[q] = term_pool_.get() + entries[q]->terms;
    sum[q] = 0.0;
  }
  const std::int32_t* draws = &draws_[first * stride_];
  for (std::size_t j = 0; j < observed_.size(); ++j) {
    const std::int32_t* x = draws + source_[j];
    const std::int32_t row_first = row_first_[j];
    const auto row_length = static_cast<std::uint32_t>(row_length_[j]);
    const std::size_t row_start = row_start_[j];
#pragma GCC unroll 8
    for (std::size_t q = 0; q < group; ++q) {
      const std::int32_t xq = x[q * stride_];
      const auto in_row = static_cast<std::uint32_t>(xq - row_first);
      const double* slot = in_row < row_length
                               ? terms[q] + row_start + 2 * std::size_t{in_row}
                               : nullptr;
      lrt::Terms t;
      if (slot != nullptr && !is_unfilled(slot[0]))
        t = {slot[0], slot[1]};
      else
        t = rare_terms(*entries[q], j, xq, terms[q]);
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
lrt::Terms PvalueCalculator::rare_terms(const Entry& e, std::size_t j,
                                        std::int32_t x, double* terms) {
  const double depth = observed_[j].depth;
  const auto in_row = static_cast<std::uint32_t>(x - row_first_[j]);
  if (in_row < static_cast<std::uint32_t>(row_length_[j])) {
    double* slot = terms + row_start_[j] + 2 * std::size_t{in_row};
    const lrt::Terms fresh = lrt::outside_terms(x, depth, e.p0, e.q0);
    slot[0] = fresh.first;
    slot[1] = fresh.second;
    return fresh;
  }
  if (e.p0 > 0.0 && band_pool_[e.bands + j].outside(x))
    return lrt::outside_terms(x, depth, e.p0, e.q0);
  return {-0.0, -0.0};
}

std::size_t PvalueCalculator::entry_for(std::int64_t total) {
  // Most totals are small: remember their entries directly, and keep the
  // frequency's hash for the others (and for totals sharing a frequency,
  // such as every total past the cap).
  const bool small = total >= 0 && total < total_cache_size;
  if (small && by_total_[static_cast<std::size_t>(total)] >= 0)
    return static_cast<std::size_t>(by_total_[static_cast<std::size_t>(total)]);
  const std::size_t found = find_entry(total);
  if (small) {
    by_total_[static_cast<std::size_t>(total)] =
        static_cast<std::int32_t>(found);
    totals_seen_.push_back(total);
  }
  return found;
}

std::size_t PvalueCalculator::find_entry(std::int64_t total) {
  double p0 = static_cast<double>(total) / depth_sum_;
  if (p0 > null_frequency_cap) p0 = null_frequency_cap;
  const auto key = std::bit_cast<std::uint64_t>(p0);
  std::size_t mask = slot_entry_.size() - 1;
  std::size_t i = (key * 0x9e3779b97f4a7c15ull) >> 40 & mask;
  while (slot_entry_[i] >= 0) {
    if (slot_key_[i] == key) return static_cast<std::size_t>(slot_entry_[i]);
    i = (i + 1) & mask;
  }

  const std::size_t informative = observed_.size();
  if (term_pool_used_ + 2 * row_total_ > term_pool_limit && !entries_.empty()) {
    clear_cache();
    return find_entry(total);
  }
  if (2 * (entries_.size() + 1) > slot_entry_.size()) {
    // Grow the table and place every entry again.
    slot_entry_.assign(slot_entry_.size() * 2, -1);
    slot_key_.assign(slot_entry_.size(), 0);
    for (std::size_t n = 0; n < entries_.size(); ++n) {
      const auto k = std::bit_cast<std::uint64_t>(entries_[n].p0);
      std::size_t at =
          (k * 0x9e3779b97f4a7c15ull) >> 40 & (slot_entry_.size() - 1);
      while (slot_entry_[at] >= 0) at = (at + 1) & (slot_entry_.size() - 1);
      slot_entry_[at] = static_cast<std::int32_t>(n);
      slot_key_[at] = k;
    }
    return find_entry(total);
  }

  Entry e{p0,  1.0 - p0, term_pool_used_, band_pool_.size(), bound_pool_.size(),
          true};
  term_pool_used_ += 2 * row_total_;
  band_pool_.resize(band_pool_.size() + informative);
  bound_pool_.resize(bound_pool_.size() + 2 * mask_lanes_);
  std::int32_t* lower_bounds = &bound_pool_[e.bounds];
  std::int32_t* upper_bounds = lower_bounds + mask_lanes_;
  for (std::size_t j = 0; j < mask_lanes_; ++j) {
    lower_bounds[j] = INT32_MIN;  // padding: never outside
    upper_bounds[j] = INT32_MAX;
  }
  const double unfilled = std::bit_cast<double>(unfilled_bits);
  for (std::size_t j = 0; j < informative; ++j) {
    const lrt::Band b = lrt::band(observed_[j].depth, e.p0, e.q0);
    band_pool_[e.bands + j] = b;
    // For a whole number x, lower > x exactly when ceil(lower) > x, and
    // x > cap exactly when x > floor(cap); a not-a-number bound never
    // holds. Bounds too large for the form send the entry the long way.
    constexpr double limit = 1 << 30;
    if (dense_ && j < mask_lanes_) {
      if (b.lower == b.lower) {
        if (b.lower > limit)
          e.narrow = false;
        else
          lower_bounds[j] = static_cast<std::int32_t>(std::ceil(b.lower));
      }
      if (b.cap == b.cap) {
        if (b.cap > limit || b.cap < -limit)
          e.narrow = false;
        else
          upper_bounds[j] = static_cast<std::int32_t>(std::floor(b.cap));
      }
    }
    double* row = &term_pool_[e.terms + row_start_[j]];
    for (std::int32_t k = 0; k < row_length_[j]; ++k) {
      const double x = row_first_[j] + k;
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
