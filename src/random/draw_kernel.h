// The draws of many simulations at once: the inner loop of the optimised
// simulation. Compiled for baseline x86-64 and AVX2 (and the cut
// comparisons for AVX-512) with the choice made at run time, one dispatch
// table per kernel; all do the same whole-number comparisons, so they
// agree exactly.
//
// A unit value is fl(w2 * 2^32 + w1) * 2^-64, a monotone function of the
// 64-bit number W = w2 * 2^32 + w1, which is how the two words lie in
// memory. So "threshold t at or below the unit value" is "W >= W_t" for a
// whole number W_t found once per threshold (threshold_word), and a draw
// needs no floating point at all: its result is the search table's value
// at position c, the number of thresholds with W >= W_t.
//
// Finding c is a two-level search (indexed search, as in Chen and Asau's
// guide tables for discrete inversion). A sampler's guide, indexed by the
// top bits of W, holds for each bucket of W the draw itself wherever no
// threshold falls inside the bucket, which is where nearly every W lands.
// A bucket that holds a threshold is marked; its draws start from the
// position every W of the bucket has reached and compare the full 64-bit
// W with the keys from there, one or two steps, and past the last
// threshold the search itself makes the draw. The AVX2 variant looks up
// eight samplers' guides at once, with eight loads (one gather measured
// half as fast on the AMD processor of bench/README.md).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "random/binomial_sampler.h"
#include "random/cpu_features.h"

namespace tp {

inline constexpr std::size_t draw_lanes = 4;

// The kernels' variants (KernelVariant, kernel_supported) are in
// cpu_features.h. Only the cut comparisons (beyond_cuts) have AVX-512 code
// of their own; the draws and masks run their AVX2 code as avx512.

// The smallest W whose unit value is at or above t, or 2^64 (returned as
// 0 with `never` set) when no W reaches it.
std::uint64_t threshold_word(double t, bool& never) noexcept;

// For simulations s = 0, 1, ...: bit j of masks[s * words + j / 64], with
// words = lanes / 64 rounded up, tells whether count x[s * stride + j]
// lies outside its band, lower[s][j] > x or x > upper[s][j] (whole-number
// bounds), for j below `lanes`, a multiple of 8; the bits past `lanes` are
// 0. Each simulation has its own bounds, those of its simulated total.
void outside_masks(const std::int32_t* x, std::size_t stride,
                   const std::int32_t* const* lower,
                   const std::int32_t* const* upper, std::size_t simulations,
                   std::size_t lanes, std::uint64_t* masks,
                   KernelVariant variant = KernelVariant::best) noexcept;

// How DrawTables finds a draw's position in its search table.
enum class DrawForm {
  // Compared where the tables allow it, guided otherwise: what the
  // calculator uses.
  automatic,
  // Guided whatever the tables (tests, benchmarks).
  guided,
  // Compared where the tables allow it, and never guided (tests,
  // benchmarks).
  compared,
};

// The kernel's tables for the drawing samplers of one record. Built once
// per record, then only read, but for the guides of a compared record
// (below), which the thread whose draws find them due builds under a lock
// and publishes: any number of threads may draw from one DrawTables at
// once.
//
// Two forms. Guided: a guide per sampler, 256 entries indexed by the top
// bits of W, that gives nearly every draw with one lookup. Compared, for
// records whose tables are all short and in the walk's order (mode first,
// then alternately one below and one above; most records of a scan, whose
// frequencies are low): the high word of W compared with the high words of
// every key of its table, eight samplers at a time, counts the thresholds
// passed; equal high words are drawn exactly. Building the guides wrote a
// kilobyte per sampler, which cost a record that stops after a few hundred
// simulations more than it saved its draws.
//
// Samplers of equal parameters (in a record, samples of equal depth) share
// one set of tables: a record of a million samples repeats a few hundred
// depths, and tables per sample (three kilobytes each) would make its
// memory. Only what the vector kernels read lane by lane (the cut words,
// bases and compared keys, a few words) is kept per sampler; and, for
// records of up to lane_guide_limit lanes, a copy of its guide: a shared
// guide costs each draw a lookup more, which made the draw kernel take 1.15
// times as long on the bench tables.
class DrawTables {
 public:
  // Rebuilds the tables for these samplers, each of which must use the
  // engine; storage is reused, so a steady run allocates nothing.
  void build(std::span<const BinomialSampler> samplers,
             double cut_tail = default_cut_tail,
             DrawForm form = DrawForm::automatic);

  // Whether the draws are compared rather than guided, for now: in the
  // automatic form, a compared record's guides are built by the first
  // draw() after its draws have reached guides_after simulations, and
  // used from then on (the draws of both forms are the same); a thread
  // that finds another building them draws compared meanwhile.
  bool compared() const noexcept;
  // The longest table the compared form takes, in reachable positions.
  static constexpr std::size_t compared_key_limit = 12;
  static constexpr std::uint64_t guides_after = 1024;

  // The unit values past a cut: draws the gate cannot decide unseen. A
  // wider tail makes the cuts' boxes narrower, so that more records'
  // bounds decide, and flags more simulations to draw; 2^-10 measured
  // best among 2^-6 to 2^-12 on the bench tables (2^-8 was 1.03-1.05 times
  // its time, 2^-11 and 2^-12 the same).
  static constexpr double default_cut_tail = 0x1p-10;

  std::size_t samplers() const noexcept { return count_; }
  // The distinct samplers among them, each with its own tables.
  std::size_t tables() const noexcept { return samplers_.size(); }

  // Bytes the tables hold, their storage kept for the next build included.
  std::size_t bytes() const noexcept;

  // Slots a simulation's draws occupy: samplers() rounded up to whole
  // groups of draw_lanes. The slots past samplers() are written as 0.
  std::size_t lanes() const noexcept {
    return (count_ + draw_lanes - 1) / draw_lanes * draw_lanes;
  }

  // The values a draw of sampler d takes without the fallback search lie
  // in [lowest(d), highest(d)]; the search may return any other value.
  std::int32_t lowest(std::size_t d) const noexcept {
    return lowest_[table_[d]];
  }
  std::int32_t highest(std::size_t d) const noexcept {
    return highest_[table_[d]];
  }

  // The gate's cuts. A draw whose word W (w2 * 2^32 + w1, its two words
  // as they lie in memory) is below cut_word(d) stops the search within
  // the first positions of its table, up to the first whose threshold
  // reaches 1 - cut_tail (or its last position): its value lies in
  // [cut_lowest(d), cut_highest(d)], known without drawing it.
  std::uint64_t cut_word(std::size_t d) const noexcept { return cuts_[d]; }
  std::int32_t cut_lowest(std::size_t d) const noexcept {
    return cut_lowest_[table_[d]];
  }
  std::int32_t cut_highest(std::size_t d) const noexcept {
    return cut_highest_[table_[d]];
  }

  // Bit s, for s < simulations (at most 64), of simulations of
  // 2 * samplers() words each from `words`: set when some draw of
  // simulation s has its word at or above its sampler's cut word. Reads
  // no word past the last simulation's. `variant` must be supported.
  std::uint64_t beyond_cuts(
      const std::uint32_t* words, std::size_t simulations,
      KernelVariant variant = KernelVariant::best) const noexcept;

  // Draws `simulations` simulations of 2 * samplers() words each, in order:
  // sampler d's draw of simulation s goes to out[s * stride + d] (lanes()
  // slots written per simulation) and the sum of a simulation's draws to
  // totals[s]. The results are exactly BinomialSampler::search's on the
  // unit value of each draw's two words. Reads up to 2 * draw_lanes words
  // past the last simulation's words (they must be readable; they are not
  // used). `variant` must be supported (kernel_supported).
  void draw(const std::uint32_t* words, std::size_t simulations,
            std::int32_t* out, std::size_t stride, std::int64_t* totals,
            KernelVariant variant = KernelVariant::best) const noexcept;

  // Buckets of W in a sampler's guide, by its top guide_bits bits.
  static constexpr unsigned guide_bits = 8;
  static constexpr std::size_t guide_size = std::size_t{1} << guide_bits;
  // Lanes up to which each lane has a guide of its own (a kilobyte each).
  static constexpr std::size_t lane_guide_limit = 256;

 private:
  void build_compared();
  void build_guides() const;
  // Whether the guides are in place, building them once a compared
  // record's earlier draws have reached guides_after simulations; counts
  // `simulations` more.
  bool guided(std::size_t simulations) const noexcept;

  // Per table t (a distinct sampler), unless said otherwise: its sampler.
  std::vector<BinomialSampler> samplers_;
  std::size_t count_ = 0;  // samplers, one per lane
  // Per sampler: its table.
  std::vector<std::uint32_t> table_;
  std::vector<std::int32_t> lowest_;
  std::vector<std::int32_t> highest_;
  // Per table, its guide at guides_[t * guide_size]: per bucket of W, the
  // draw of every W in it less the table's lowest value, or a mark (a mixed
  // bucket) when they do not all draw the same; then one guide that always
  // draws 0, for padding lanes. Per lane (samplers, then padding), where
  // its guide starts, guide_at_, and its base, bases_ (the lowest value; 0
  // for padding). With lane_guides_, each lane's guide is at
  // guides_[lane * guide_size] instead, a table's first lane (first_lane_)
  // holding the one built and the others its copies.
  // Written by build_guides(), which a compared record runs from draw().
  mutable std::vector<std::uint32_t> guides_;
  std::vector<std::uint32_t> guide_at_;
  std::vector<std::int32_t> bases_;
  // Per table, for the draws of mixed buckets: the thresholds every W
  // passes (W_c = 0), zeros_[t] of them, then the keys,
  // keys_[t * key_stride_ + c] (W > key: W has passed position c; from the
  // first position no W passes on, UINT64_MAX); and the value at each
  // position, values_[t * search_table_capacity + c]. Reaching the table's
  // size means the search itself makes the draw.
  std::vector<std::uint8_t> zeros_;
  std::vector<std::uint64_t> keys_;
  std::size_t key_stride_ = 0;
  std::vector<std::int32_t> values_;
  std::vector<std::int32_t> sizes_;
  // Whether the draws a guide gives sum below 2^31 in every simulation, so
  // that they can be summed in 32 bits.
  bool narrow_sums_ = true;
  // Per sampler, padded with UINT64_MAX to a whole number of eight; and
  // with their top bits flipped, for signed comparisons.
  std::vector<std::uint64_t> cuts_;
  std::vector<std::uint64_t> signed_cuts_;
  // Per table.
  std::vector<std::uint64_t> table_cuts_;
  std::vector<std::int32_t> cut_lowest_;
  std::vector<std::int32_t> cut_highest_;
  // The compared form (build_compared): per group of eight lanes, the key
  // rows from group_rows_[g] to group_rows_[g + 1], eight high words each,
  // at group_keys_[row * 8 + lane]; per lane, its mode and table size.
  bool compared_ = false;
  bool guides_later_ = false;  // DrawForm::automatic
  bool exact_only_ = false;    // far too many tables for guides
  bool lane_guides_ = false;
  bool all_modes_zero_ = false;
  // A compared record's way to its guides: the draws so far, and whether
  // the guides are built, behind one lock. Held by pointer, so that the
  // tables stay movable.
  struct LazyGuides {
    std::mutex building;
    std::atomic<bool> ready{false};
    std::atomic<std::uint64_t> drawn{0};
  };
  // Copied and moved (while no thread draws) as its state, to a lock of
  // its own.
  class LazyState {
   public:
    LazyState() = default;
    LazyState(const LazyState& other) { *this = other; }
    LazyState& operator=(const LazyState& other) {
      if (this != &other) {
        state_->ready.store(other.state_->ready.load());
        state_->drawn.store(other.state_->drawn.load());
      }
      return *this;
    }
    LazyGuides& operator*() const noexcept { return *state_; }
    LazyGuides* operator->() const noexcept { return state_.get(); }

   private:
    std::unique_ptr<LazyGuides> state_ = std::make_unique<LazyGuides>();
  };
  LazyState lazy_;
  std::vector<std::size_t> group_rows_;
  std::vector<std::int32_t> group_keys_;
  std::vector<std::int32_t> group_modes_;
  std::vector<std::int32_t> group_sizes_;
  // Scratch for building: per table, its thresholds, their words and how
  // many of them some W reaches; and an open-addressed index of the tables
  // by their samplers' parameters.
  std::vector<double> thresholds_;
  std::vector<std::uint64_t> words_;
  std::vector<std::size_t> reaches_;
  std::vector<std::uint32_t> index_;
  std::vector<std::uint32_t> first_lane_;  // per table
};

}  // namespace tp
