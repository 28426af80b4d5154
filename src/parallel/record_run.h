// One record's simulations at one engine offset: how they are cut into
// chunks, how workers claim and publish chunks without a lock, and the
// in-order scan of the chunks' hit bits that finds the stopping hit.
//
// An activation is one attempt at the record's simulations from one
// offset; the scheduler starts a new one when the offset changes (a
// record before it turned out to stop elsewhere than assumed) and cancels
// it when the offset is no longer known. Everything a worker does carries
// the activation it claimed under: once the run is activated again or
// cancelled, its claims fail and what it publishes is dropped, so a slow
// or preempted worker can never mix the results of two offsets.
//
// Threads:
// - prepare(), activate() and cancel() run one at a time (the scheduler's
//   lock), prepare() only while no other thread uses the run.
// - claimable(), claim() and activation() may run on any thread at any
//   time, even while the run is being prepared for another record: they
//   read only the run's own atomics.
// - publish(), reclaim(), scan() and hits_before() read the per-chunk
//   storage: only between a successful claim (or activation()) and the end
//   of the caller's use of the record, which the scheduler keeps from
//   being prepared again meanwhile.
// - A chunk is published once per activation: the first publisher wins,
//   later ones (a chunk run again after a preemption) are dropped.
//
// Memory: per chunk four words and its hit bits, sized by prepare() and
// reused by later records.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "parallel/limits.h"

namespace tp {

// Simulations of a record made apart from its run (at other words, their
// results thrown away): evidence of how far the record will probably run,
// never counted in its p-value.
struct Evidence {
  std::int64_t simulations = 0;
  std::int32_t hits = 0;
};

// Hits among the evidence that tell a record's rate well enough (within
// some 35%) to foretell its stop.
inline constexpr std::int32_t telling_hits = 8;

// Whether a record whose scan saw `hits` in its first `simulations`, with
// `prior` besides, will probably run all `limit` simulations: the hits
// still to come at the rate seen (one more, to stay cautious), three
// standard deviations up, stay short of the stop. Needs `needed`
// simulations seen in all.
bool probably_full(std::int32_t hits, std::int64_t simulations, Evidence prior,
                   std::int64_t limit, std::int32_t max_hits,
                   std::int64_t needed) noexcept;

// Chunk c covers simulations [start(c), start(c) + size(c)): early chunks
// of `small` simulations up to the first `early_end` simulations, then
// chunks of `large`, the last cut at the record's limit.
struct ChunkLayout {
  std::size_t small = 0;
  std::size_t large = 0;
  std::size_t early_chunks = 0;
  std::size_t count = 0;
  std::size_t simulations = 0;

  // Chunk sizes are whole blocks, at least the limits' simulations and
  // words each. With evidence: a record that will probably run in full
  // has only large chunks, as no stop is looked for early; one whose stop
  // the evidence foretells has early chunks of a chain_split-th of the
  // simulations to it, so that few workers (whose caches must first take
  // in the record's tables) share a record that is soon done.
  static ChunkLayout make(std::size_t block, std::uint64_t words_per_simulation,
                          std::int32_t max_simulations, std::int32_t max_hits,
                          const Limits& limits, Evidence evidence = {});

  std::size_t start(std::size_t c) const noexcept {
    if (c < early_chunks) return c * small;
    return early_chunks * small + (c - early_chunks) * large;
  }
  std::size_t size(std::size_t c) const noexcept {
    const std::size_t s = start(c);
    const std::size_t n = c < early_chunks ? small : large;
    return s + n <= simulations ? n : simulations - s;
  }
  // Hit words of chunk c.
  std::size_t words(std::size_t c) const noexcept {
    return (size(c) + 63) / 64;
  }
};

class RecordRun {
 public:
  // Activation ids are the scheduler's, unique for the whole run; 0 means
  // none.
  static constexpr std::uint64_t none = 0;

  RecordRun() = default;
  RecordRun(const RecordRun&) = delete;
  RecordRun& operator=(const RecordRun&) = delete;

  // Sizes the run for a record's layout, with no activation.
  void prepare(const ChunkLayout& layout, std::uint64_t words_per_simulation,
               std::int32_t max_hits, std::int64_t speculation_evidence);
  const ChunkLayout& layout() const noexcept { return layout_; }

  // Starts activation `id` at engine offset `offset`: no chunk claimed,
  // none published, nothing scanned. Waits for a publication of the
  // previous activation that is under way (a few words' copy) and for a
  // scan in progress. Returns whether `prior` alone makes the record
  // probably run all its simulations: every chunk is then claimable.
  bool activate(std::uint64_t id, std::uint64_t offset, Evidence prior);
  bool activate(std::uint64_t id, std::uint64_t offset) {
    return activate(id, offset, Evidence{});
  }
  // Ends the current activation: claims fail and publications are dropped.
  void cancel() noexcept;

  std::uint64_t activation() const noexcept {
    return claim_.load(std::memory_order_acquire) >> chunk_bits;
  }
  // The offset of the current activation; read under it (see claim()).
  std::uint64_t offset() const noexcept { return offset_.load(); }

  struct Claim {
    std::uint64_t activation = none;
    std::size_t chunk = 0;
    std::uint64_t offset = 0;  // the engine offset of the record's first word
  };

  // Whether the next chunk is below the claim limit: a hint, read without
  // ordering, for choosing work.
  bool claimable() const noexcept {
    const std::uint64_t c = claim_.load(std::memory_order_relaxed);
    return (c >> chunk_bits) != none &&
           (c & chunk_mask) < limit_.load(std::memory_order_relaxed);
  }
  // The next chunk of the current activation, if it is below the claim
  // limit and `can_run(first_word)` allows it, first_word being the engine
  // offset of the chunk's first word; claimed for the caller.
  template <class CanRun>
  std::optional<Claim> claim(CanRun&& can_run) noexcept;

  // Chunks that can be claimed now, read without ordering.
  std::size_t open_chunks() const noexcept {
    const std::uint64_t c = claim_.load(std::memory_order_relaxed);
    const std::uint64_t limit = limit_.load(std::memory_order_relaxed);
    if ((c >> chunk_bits) == none || (c & chunk_mask) >= limit) return 0;
    return static_cast<std::size_t>(limit - (c & chunk_mask));
  }

  // The engine offset of the next chunk's first word, if it is below the
  // claim limit: a hint, like claimable().
  std::optional<std::uint64_t> next_first_word() const noexcept;

  // Whether reclaim() would give a chunk now.
  bool stale(std::int64_t stale_before) const noexcept;

  // The first chunk the scan waits for, when another worker claimed it
  // before `stale_before` (steady-clock nanoseconds) and has not
  // published it: given to the caller to run again, once per activation.
  std::optional<Claim> reclaim(std::int64_t stale_before) noexcept;
  // Records when chunk c was claimed, for reclaim().
  void claimed_at(std::size_t c, std::int64_t now) noexcept {
    claimed_at_[c].store(now, std::memory_order_relaxed);
  }

  // The hits of the simulations before chunk c when every chunk before it
  // is scanned, so that the chunk may stop at the stopping hit; else -1.
  std::int64_t hits_before(std::uint64_t activation,
                           std::size_t chunk) const noexcept;

  // Publishes chunk c's hit bits (layout().words(c) words; bits past the
  // stopping hit are never read). Returns false when dropped.
  bool publish(std::uint64_t activation, std::size_t chunk,
               const std::uint64_t* bits) noexcept;

  struct Progress {
    std::uint64_t activation = none;
    bool finished = false;  // the stop or the last simulation is scanned
    std::int64_t simulations = 0;
    std::int32_t hits = 0;
    bool runs_in_full = false;  // probably, from the hits scanned so far
    // What this scan changed; each change is returned by one scan only.
    bool became_finished = false;
    bool became_full = false;
    std::size_t newly_claimable = 0;  // chunks the claim limit rose by
  };
  // Scans the published chunks in order. Returns nothing when another
  // thread is scanning (which then also scans what this thread published)
  // or there is no activation.
  std::optional<Progress> scan() noexcept;

  // The simulations the scan has passed and the hits among them, read
  // without ordering: for hints (BlockScratch::few_hits).
  Evidence scanned() const noexcept {
    const std::uint64_t w = scan_word_.load(std::memory_order_relaxed);
    const auto chunks =
        std::min(static_cast<std::size_t>(w >> 32), layout_.count);
    return {static_cast<std::int64_t>(
                std::min(layout_.start(chunks), layout_.simulations)),
            static_cast<std::int32_t>(w & 0xffffffffu)};
  }

  // The engine offset where the simulations the scan has passed end (the
  // first chunk not scanned yet, or the one holding the stop, starts
  // there; the last chunk may be cut short), read without ordering: for
  // the low mark of the engine words still needed, which may lag behind.
  std::uint64_t scanned_end() const noexcept {
    return offset() + static_cast<std::uint64_t>(scanned().simulations) *
                          words_per_simulation_.load(std::memory_order_relaxed);
  }

  // The p-value once finished: (hits + 1) / (simulations + 1).
  static double pvalue(const Progress& p) noexcept {
    return static_cast<double>(p.hits + 1) /
           static_cast<double>(p.simulations + 1);
  }

 private:
  static constexpr unsigned chunk_bits = 24;
  static constexpr std::uint64_t chunk_mask = (std::uint64_t{1} << 24) - 1;
  enum Phase : std::uint64_t { open = 0, writing = 1, done = 2 };
  static std::uint64_t tag(std::uint64_t id, Phase p) noexcept {
    return id << 2 | p;
  }
  // Simulations probably needed, from what is scanned: as many again as
  // the hits so far suggest it takes to reach the stop, and some more.
  std::size_t horizon_chunks() const noexcept;
  bool probably_full() const noexcept;
  std::optional<std::size_t> stale_chunk(
      std::uint64_t claim, std::int64_t stale_before) const noexcept;
  // From the atomics only: see claim().
  std::uint64_t first_word(std::uint64_t chunk) const noexcept {
    const std::uint64_t early = early_chunks_.load(std::memory_order_relaxed);
    const std::uint64_t small = small_.load(std::memory_order_relaxed);
    const std::uint64_t start =
        chunk < early
            ? chunk * small
            : early * small +
                  (chunk - early) * large_.load(std::memory_order_relaxed);
    return offset_.load(std::memory_order_relaxed) +
           start * words_per_simulation_.load(std::memory_order_relaxed);
  }
  void scan_chunks(std::uint64_t id) noexcept;

  ChunkLayout layout_;
  std::int32_t max_hits_ = 0;
  std::int64_t evidence_ = 0;
  Evidence prior_;

  // activation << chunk_bits | next chunk to claim.
  alignas(64) std::atomic<std::uint64_t> claim_{0};
  std::atomic<std::uint64_t> limit_{0};  // chunks claimable
  std::atomic<std::uint64_t> offset_{0};
  // The layout again, for claim(), which may run while prepare() changes
  // it for the next record: a claim that read a value of the next layout
  // then fails, as its activation is gone.
  std::atomic<std::uint64_t> small_{0};
  std::atomic<std::uint64_t> large_{0};
  std::atomic<std::uint64_t> early_chunks_{0};
  std::atomic<std::uint64_t> words_per_simulation_{0};
  // scanned chunks << 32 | hits in them, for hits_before().
  alignas(64) std::atomic<std::uint64_t> scan_word_{0};
  std::atomic<bool> scanning_{false};

  // Scan state, under scanning_.
  std::size_t scanned_ = 0;
  std::int64_t simulations_ = 0;
  std::int32_t hits_ = 0;
  bool finished_ = false;
  bool full_ = false;

  std::vector<std::atomic<std::uint64_t>> tags_;  // per chunk: tag()
  std::vector<std::atomic<std::int64_t>> claimed_at_;
  std::vector<std::atomic<std::uint64_t>> rerun_;  // activation run again
  std::vector<std::size_t> bit_start_;
  std::vector<std::uint64_t> bits_;
};

template <class CanRun>
std::optional<RecordRun::Claim> RecordRun::claim(CanRun&& can_run) noexcept {
  std::uint64_t c = claim_.load(std::memory_order_acquire);
  for (;;) {
    const std::uint64_t id = c >> chunk_bits;
    const std::uint64_t next = c & chunk_mask;
    if (id == none || next >= limit_.load(std::memory_order_acquire))
      return std::nullopt;
    if (!can_run(first_word(next))) return std::nullopt;
    if (claim_.compare_exchange_weak(c, c + 1)) {
      // activate() clears the activation before it writes the offset, so
      // the activation seen again after the offset proves it is this one's.
      const std::uint64_t offset = offset_.load();
      if ((claim_.load() >> chunk_bits) != id) return std::nullopt;
      return Claim{id, static_cast<std::size_t>(next), offset};
    }
  }
}

}  // namespace tp
