#include "fast_pvalue.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace tp {

namespace {

constexpr std::size_t block_simulations = 32;
constexpr std::size_t block_words_limit = std::size_t{1} << 16;
// Bounds the term cache of one record (in doubles); past it the cache
// starts over, which costs time, never a different result.
constexpr std::size_t term_pool_limit = std::size_t{1} << 23;
constexpr double never_passed = 2.0;  // above every unit value
constexpr std::size_t table_stride = search_table_capacity + 1;
constexpr std::size_t guide_buckets = 256;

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
  const bool cached =
      model && static_cast<double>(drawing) * 2147483647.0 < 0x1p53 &&
      2 * row_total_ <= term_pool_limit / 16;
  simulated_ = observed_;

  const std::size_t informative = observed_.size();
  std::int32_t hits = 0;
  while (simulations < max_simulations) {
    std::size_t block = std::min<std::size_t>(
        block_simulations,
        static_cast<std::size_t>(max_simulations - simulations));
    block = std::max<std::size_t>(
        1, std::min<std::size_t>(block, block_words_limit / record_words));
    const std::size_t block_words = block * record_words;
    draw_block(words_.peek(block_words), block);
    for (std::size_t s = 0; s < block; ++s) {
      const std::int32_t* counts = &counts_[s * informative];
      const double statistic =
          cached ? cached_statistic(counts, totals_[s]) : plain_statistic(counts);
      ++simulations;
      if (statistic >= observed) ++hits;
      if (hits > max_hits) {
        words_.consume((s + 1) * record_words);
        return static_cast<double>(hits + 1) /
               static_cast<double>(simulations + 1);
      }
    }
    words_.consume(block_words);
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

  // Each table ends with a threshold no unit value reaches, and a guide
  // per sampler tells how many thresholds lie at or below the start of
  // each 1/guide_buckets of the unit interval: a draw then starts its count
  // there and rarely has a threshold left to pass.
  table_thresholds_.resize(drawing * table_stride);
  values_.resize(drawing * table_stride);
  table_size_.resize(drawing);
  guides_.resize(drawing * (guide_buckets + 1));
  for (std::size_t d = 0; d < drawing; ++d) {
    double* t = &table_thresholds_[d * table_stride];
    const std::size_t n = build_search_table(
        samplers_[d], t, &values_[d * table_stride], search_table_capacity);
    t[n] = never_passed;
    table_size_[d] = static_cast<std::int32_t>(n);
    std::uint8_t* guide = &guides_[d * (guide_buckets + 1)];
    std::size_t below = 0;
    for (std::size_t b = 0; b <= guide_buckets; ++b) {
      const double edge = static_cast<double>(b) / guide_buckets;
      while (below < n && t[below] <= edge) ++below;
      guide[b] = static_cast<std::uint8_t>(below);
    }
  }

  // Term rows: one slot pair per count a table can return; counts beyond
  // (from the fallback search) are computed when they occur.
  const std::size_t informative = trials_.size();
  row_first_.assign(informative, 0);
  row_length_.assign(informative, 1);
  for (std::size_t d = 0; d < drawing; ++d) {
    const std::int32_t* v = &values_[d * table_stride];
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
  // Samples that never draw keep the count 0 in every simulation.
  counts_.assign(block_simulations * informative, 0);
  clear_cache();
}

void PvalueCalculator::clear_cache() {
  term_pool_.clear();
  band_pool_.clear();
  entries_.clear();
  slot_entry_.assign(64, -1);
  slot_key_.assign(64, 0);
}

void PvalueCalculator::draw_block(const std::uint32_t* words,
                                  std::size_t block) {
  const std::size_t drawing = samplers_.size();
  const std::size_t informative = trials_.size();
  totals_.resize(block);
  for (std::size_t s = 0; s < block; ++s) {
    const std::uint32_t* w = words + s * 2 * drawing;
    std::int32_t* counts = &counts_[s * informative];
    std::int64_t total = 0;
    for (std::size_t d = 0; d < drawing; ++d) {
      const double unit = unit_from_words(w[2 * d], w[2 * d + 1]);
      const auto bucket = static_cast<std::size_t>(unit * guide_buckets);
      std::size_t c = guides_[d * (guide_buckets + 1) + bucket];
      const double* t = &table_thresholds_[d * table_stride];
      // Two thresholds in one bucket are common, more are rare: step twice
      // without a branch, then loop only for the rest.
      c += t[c] <= unit;
      c += t[c] <= unit;
      while (t[c] <= unit) ++c;
      const std::int32_t x = c < static_cast<std::size_t>(table_size_[d])
                                 ? values_[d * table_stride + c]
                                 : samplers_[d].search(unit);
      counts[sampler_sample_[d]] = x;
      total += x;
    }
    totals_[s] = total;
  }
}

double PvalueCalculator::plain_statistic(const std::int32_t* counts) {
  for (std::size_t j = 0; j < simulated_.size(); ++j)
    simulated_[j].alt = counts[j];
  return calculate_LRT(simulated_);
}

double PvalueCalculator::cached_statistic(const std::int32_t* counts,
                                          std::int64_t total) {
  const Entry& e = entry_for(total);
  // The total is exact, so this is the statistic's own pooled frequency.
  if (!(e.p0 > 0.0)) return 0.0;
  double* terms = &term_pool_[e.terms];
  double statistic = 0.0;
  for (std::size_t j = 0; j < observed_.size(); ++j) {
    const std::int32_t x = counts[j];
    lrt::Terms t;
    const auto in_row = static_cast<std::uint32_t>(x - row_first_[j]);
    if (in_row < static_cast<std::uint32_t>(row_length_[j])) {
      double* slot = terms + row_start_[j] + 2 * std::size_t{in_row};
      if (is_unfilled(slot[0])) {
        const lrt::Terms fresh =
            lrt::outside_terms(x, observed_[j].depth, e.p0, e.q0);
        slot[0] = fresh.first;
        slot[1] = fresh.second;
      }
      t = {slot[0], slot[1]};
    } else if (band_pool_[e.bands + j].outside(x)) {
      t = lrt::outside_terms(x, observed_[j].depth, e.p0, e.q0);
    } else {
      t = {-0.0, -0.0};
    }
    statistic += t.first;
    statistic += t.second;
  }
  return statistic;
}

const PvalueCalculator::Entry& PvalueCalculator::entry_for(std::int64_t total) {
  double p0 = static_cast<double>(total) / depth_sum_;
  if (p0 > null_frequency_cap) p0 = null_frequency_cap;
  const auto key = std::bit_cast<std::uint64_t>(p0);
  std::size_t mask = slot_entry_.size() - 1;
  std::size_t i = (key * 0x9e3779b97f4a7c15ull) >> 40 & mask;
  while (slot_entry_[i] >= 0) {
    if (slot_key_[i] == key)
      return entries_[static_cast<std::size_t>(slot_entry_[i])];
    i = (i + 1) & mask;
  }

  const std::size_t informative = observed_.size();
  if (term_pool_.size() + 2 * row_total_ > term_pool_limit && !entries_.empty()) {
    clear_cache();
    return entry_for(total);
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
    return entry_for(total);
  }

  Entry e{p0, 1.0 - p0, term_pool_.size(), band_pool_.size()};
  term_pool_.resize(term_pool_.size() + 2 * row_total_);
  band_pool_.resize(band_pool_.size() + informative);
  const double unfilled = std::bit_cast<double>(unfilled_bits);
  for (std::size_t j = 0; j < informative; ++j) {
    const lrt::Band b = lrt::band(observed_[j].depth, e.p0, e.q0);
    band_pool_[e.bands + j] = b;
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
  return entries_.back();
}

}  // namespace tp
