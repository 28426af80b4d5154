#include "parallel/record_run.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <thread>

#include "base/assert.h"

namespace tp {

bool probably_full(std::int32_t hits, std::int64_t simulations, Evidence prior,
                   std::int64_t limit, std::int32_t max_hits,
                   std::int64_t needed) noexcept {
  const std::int64_t seen = simulations + prior.simulations;
  if (seen < needed || seen == 0) return false;
  const double rate =
      static_cast<double>(hits + prior.hits + 1) / static_cast<double>(seen);
  const double expected = rate * static_cast<double>(limit - simulations);
  return static_cast<double>(hits) + expected + 3.0 * std::sqrt(expected) <
         static_cast<double>(max_hits) + 1.0;
}

ChunkLayout ChunkLayout::make(std::size_t block,
                              std::uint64_t words_per_simulation,
                              std::int32_t max_simulations,
                              std::int32_t max_hits, const Limits& limits,
                              Evidence evidence) {
  ChunkLayout l;
  l.simulations = static_cast<std::size_t>(std::max(max_simulations, 0));
  block = std::max<std::size_t>(block, 1);
  const auto words = static_cast<std::size_t>(
      std::max<std::uint64_t>(words_per_simulation, 1));
  const auto blocks_of = [&](std::size_t simulations, std::size_t least) {
    const std::size_t wanted =
        std::max(simulations, (least + words - 1) / words);
    return std::max<std::size_t>(1, (wanted + block - 1) / block) * block;
  };
  std::size_t small = limits.early_chunk;
  std::size_t early = std::min(l.simulations, limits.early_simulations);
  if (probably_full(0, 0, evidence, static_cast<std::int64_t>(l.simulations),
                    max_hits, limits.speculation_evidence)) {
    early = 0;
  } else if (evidence.hits >= telling_hits) {
    const double stop = static_cast<double>(max_hits + 1) *
                        static_cast<double>(evidence.simulations) /
                        static_cast<double>(evidence.hits);
    const double share = stop / static_cast<double>(std::max<std::size_t>(
                                    limits.chain_split, 1));
    small = std::max(small, static_cast<std::size_t>(
                                std::min(share, static_cast<double>(early))));
  }
  l.small = blocks_of(small, limits.early_chunk_words);
  l.large = blocks_of(limits.late_chunk, limits.late_chunk_words);
  l.early_chunks = (early + l.small - 1) / l.small;
  l.count = l.early_chunks;
  const std::size_t early_end = l.early_chunks * l.small;
  if (l.simulations > early_end)
    l.count += (l.simulations - early_end + l.large - 1) / l.large;
  return l;
}

void RecordRun::prepare(const ChunkLayout& layout,
                        std::uint64_t words_per_simulation,
                        std::int32_t max_hits,
                        std::int64_t speculation_evidence) {
  TP_ASSERT(layout.count < (std::size_t{1} << chunk_bits));
  claim_.store(0);
  limit_.store(0);
  layout_ = layout;
  max_hits_ = max_hits;
  evidence_ = speculation_evidence;
  small_.store(layout.small, std::memory_order_relaxed);
  large_.store(layout.large, std::memory_order_relaxed);
  early_chunks_.store(layout.early_chunks, std::memory_order_relaxed);
  words_per_simulation_.store(words_per_simulation, std::memory_order_relaxed);
  const std::size_t n = layout.count;
  if (tags_.size() < n) {
    tags_ = std::vector<std::atomic<std::uint64_t>>(n);
    claimed_at_ = std::vector<std::atomic<std::int64_t>>(n);
    rerun_ = std::vector<std::atomic<std::uint64_t>>(n);
  }
  bit_start_.resize(n + 1);
  std::size_t words = 0;
  for (std::size_t c = 0; c < n; ++c) {
    bit_start_[c] = words;
    words += layout.words(c);
  }
  bit_start_[n] = words;
  bits_.resize(words);
  for (std::size_t c = 0; c < n; ++c) {
    tags_[c].store(tag(none, done), std::memory_order_relaxed);
    rerun_[c].store(none, std::memory_order_relaxed);
  }
}

bool RecordRun::activate(std::uint64_t id, std::uint64_t offset,
                         Evidence prior) {
  TP_ASSERT(id != none);
  // Claims of the old activation fail from here on, and the offset is
  // written while no activation is visible (see claim()).
  claim_.store(0);
  offset_.store(offset);
  while (scanning_.exchange(true, std::memory_order_acquire))
    std::this_thread::yield();
  for (std::size_t c = 0; c < layout_.count; ++c) {
    // A publisher of the old activation may be copying its bits: let it
    // end, so that no two publications ever write the same bits at once.
    // The tag is swapped, not stored: a publisher that took the old open
    // tag between a look and a store would then mark the chunk done under
    // the old activation, and the scan would wait for it for ever.
    std::uint64_t t = tags_[c].load(std::memory_order_acquire);
    for (;;) {
      if ((t & 3) == writing) {
        std::this_thread::yield();
        t = tags_[c].load(std::memory_order_acquire);
      } else if (tags_[c].compare_exchange_weak(t, tag(id, open),
                                                std::memory_order_acq_rel)) {
        break;
      }
    }
    claimed_at_[c].store(INT64_MAX, std::memory_order_relaxed);
  }
  scanned_ = 0;
  simulations_ = 0;
  hits_ = 0;
  finished_ = false;
  prior_ = prior;
  full_ = probably_full();
  // Once the activation is visible a scan may set full_ and report that
  // it became full: answer from what the prior alone says, or the record
  // would be taken to run in full twice.
  const bool full = full_;
  scan_word_.store(0);
  limit_.store(full ? layout_.count
                    : std::min(layout_.count, horizon_chunks()));
  scanning_.store(false, std::memory_order_release);
  claim_.store(id << chunk_bits);
  return full;
}

void RecordRun::cancel() noexcept {
  // Publications check the tags, which keep the old activation: they are
  // dropped once the scan sees no activation.
  claim_.store(0);
}

std::optional<std::uint64_t> RecordRun::next_first_word() const noexcept {
  const std::uint64_t c = claim_.load(std::memory_order_relaxed);
  if ((c >> chunk_bits) == none ||
      (c & chunk_mask) >= limit_.load(std::memory_order_relaxed))
    return std::nullopt;
  return first_word(c & chunk_mask);
}

// The chunk reclaim() would give under activation `id`, if any.
std::optional<std::size_t> RecordRun::stale_chunk(
    std::uint64_t c, std::int64_t stale_before) const noexcept {
  const std::uint64_t id = c >> chunk_bits;
  if (id == none) return std::nullopt;
  const auto first = static_cast<std::size_t>(
      scan_word_.load(std::memory_order_acquire) >> 32);
  if (first >= layout_.count || first >= (c & chunk_mask) ||
      tags_[first].load(std::memory_order_acquire) != tag(id, open) ||
      claimed_at_[first].load(std::memory_order_relaxed) >= stale_before ||
      rerun_[first].load(std::memory_order_relaxed) == id)
    return std::nullopt;
  return first;
}

bool RecordRun::stale(std::int64_t stale_before) const noexcept {
  return stale_chunk(claim_.load(), stale_before).has_value();
}

std::optional<RecordRun::Claim> RecordRun::reclaim(
    std::int64_t stale_before) noexcept {
  const std::uint64_t c = claim_.load();
  const std::uint64_t id = c >> chunk_bits;
  const std::uint64_t offset = offset_.load();
  const std::optional<std::size_t> first = stale_chunk(c, stale_before);
  if (!first) return std::nullopt;
  std::uint64_t previous = rerun_[*first].load(std::memory_order_relaxed);
  if (previous == id || !rerun_[*first].compare_exchange_strong(
                            previous, id, std::memory_order_relaxed))
    return std::nullopt;
  if ((claim_.load() >> chunk_bits) != id) return std::nullopt;
  return Claim{id, *first, offset};
}

std::int64_t RecordRun::hits_before(std::uint64_t activation,
                                    std::size_t chunk) const noexcept {
  const std::uint64_t w = scan_word_.load();
  if ((w >> 32) != chunk || (claim_.load() >> chunk_bits) != activation)
    return -1;
  return static_cast<std::int64_t>(w & 0xffffffffu);
}

bool RecordRun::publish(std::uint64_t activation, std::size_t chunk,
                        const std::uint64_t* bits) noexcept {
  TP_ASSERT(chunk < layout_.count);
  std::uint64_t expected = tag(activation, open);
  if (!tags_[chunk].compare_exchange_strong(expected, tag(activation, writing),
                                            std::memory_order_acquire))
    return false;
  std::copy(bits, bits + layout_.words(chunk), &bits_[bit_start_[chunk]]);
  // Sequentially consistent, like the scanner's release and second look
  // in scan(): one of the two then sees the other's work.
  tags_[chunk].store(tag(activation, done));
  return true;
}

std::size_t RecordRun::horizon_chunks() const noexcept {
  const double needed = static_cast<double>(max_hits_ + 1 - hits_);
  const double rate =
      static_cast<double>(hits_ + prior_.hits + 1) /
      static_cast<double>(simulations_ + prior_.simulations + 1);
  const double more = 1.5 * needed / rate + 128.0;
  const double until = std::min(static_cast<double>(simulations_) + more,
                                static_cast<double>(layout_.simulations));
  // Chunks that start before `until`.
  const auto s = static_cast<std::size_t>(until);
  std::size_t c = 0;
  if (s <= layout_.early_chunks * layout_.small) {
    c = (s + layout_.small - 1) / layout_.small;
  } else {
    c = layout_.early_chunks +
        (s - layout_.early_chunks * layout_.small + layout_.large - 1) /
            layout_.large;
  }
  return std::max<std::size_t>(c, 1);
}

bool RecordRun::probably_full() const noexcept {
  return !finished_ &&
         tp::probably_full(hits_, simulations_, prior_,
                           static_cast<std::int64_t>(layout_.simulations),
                           max_hits_, evidence_);
}

void RecordRun::scan_chunks(std::uint64_t id) noexcept {
  while (!finished_ && scanned_ < layout_.count &&
         tags_[scanned_].load(std::memory_order_acquire) == tag(id, done)) {
    const std::uint64_t* bits = &bits_[bit_start_[scanned_]];
    const std::size_t size = layout_.size(scanned_);
    std::int64_t in_chunk = 0;
    for (std::size_t w = 0; w < layout_.words(scanned_); ++w)
      in_chunk += std::popcount(bits[w]);
    if (hits_ + in_chunk <= max_hits_) {
      hits_ += static_cast<std::int32_t>(in_chunk);
      simulations_ += static_cast<std::int64_t>(size);
    } else {
      // The stop lies in this chunk, which stays the first not scanned
      // through: the next record starts inside it.
      for (std::size_t s = 0; s < size; ++s) {
        ++simulations_;
        if (bits[s / 64] >> (s % 64) & 1) ++hits_;
        if (hits_ > max_hits_) break;
      }
      finished_ = true;
      break;
    }
    ++scanned_;
  }
  if (scanned_ == layout_.count) finished_ = true;
  TP_ASSERT(simulations_ <= static_cast<std::int64_t>(layout_.simulations));
  TP_ASSERT(hits_ <= max_hits_ + 1 && hits_ <= simulations_);
}

std::optional<RecordRun::Progress> RecordRun::scan() noexcept {
  std::optional<Progress> result;
  for (;;) {
    if (scanning_.exchange(true, std::memory_order_acquire)) return result;
    const std::uint64_t id = activation();
    if (id == none) {
      scanning_.store(false);
      return result;
    }
    const bool was_finished = finished_;
    const bool was_full = full_;
    scan_chunks(id);
    if (!full_ && probably_full()) full_ = true;
    scan_word_.store(
        std::uint64_t{scanned_} << 32 | static_cast<std::uint32_t>(hits_),
        std::memory_order_release);
    // Nothing more to claim once the stop is found: chunks still running
    // are wasted, and their workers see the end and stop early.
    const std::uint64_t limit = finished_ ? 0
                                : full_
                                    ? layout_.count
                                    : std::min(layout_.count, horizon_chunks());
    const std::uint64_t old_limit = limit_.exchange(limit);
    Progress p;
    p.activation = id;
    p.finished = finished_;
    p.simulations = simulations_;
    p.hits = hits_;
    p.runs_in_full = full_;
    p.became_finished = finished_ && !was_finished;
    p.became_full = full_ && !was_full;
    p.newly_claimable =
        limit > old_limit ? static_cast<std::size_t>(limit - old_limit) : 0;
    if (result) {
      // Changes of an earlier round of this call count too.
      p.became_finished = p.became_finished || result->became_finished;
      p.became_full = p.became_full || result->became_full;
      p.newly_claimable += result->newly_claimable;
    }
    result = p;
    const bool more = !finished_ && scanned_ < layout_.count;
    const std::size_t next = scanned_;
    scanning_.store(false);
    // A chunk published while this thread held the scan found it taken;
    // look once more, now that it is free.
    if (!more || tags_[next].load() != tag(id, done)) return result;
  }
}

}  // namespace tp
