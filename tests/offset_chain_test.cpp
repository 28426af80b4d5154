// The chain of offsets as pure functions: where each record starts, from
// the progress of the records before it, and what that does to a record's
// running simulations.
#include "parallel/offset_chain.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using tp::Activation;
using tp::Placed;
using tp::Placement;
using Kind = tp::RecordProgress::Kind;

// The 0 only fills the offset field. The table test below compares offsets just for placements
// that are known.
constexpr Placed unknown{Placement::unknown, 0};
Placed proven(std::uint64_t at) { return {Placement::proven, at}; }
Placed assumed(std::uint64_t at) { return {Placement::assumed, at}; }

// Entry i of want is where record i starts, so it follows from start and the records before i.
// Record i's own progress shows only in later entries. In the second case, 100 plus 0, 40 and 202
// words gives starts of 100, 100, 140 and 342, and the last record's default progress changes
// nothing.
struct Case {
  const char* name;
  std::uint64_t start;
  std::vector<tp::RecordProgress> records;
  std::vector<Placed> want;
};

TEST(OffsetChain, PlacesFollowFromTheRecordsBefore) {
  const Case cases[] = {
      {"nothing to place", 7, {}, {}},
      {"fixed and finished records add their words",
       100,
       {{Kind::fixed, 0}, {Kind::finished, 40}, {Kind::fixed, 202}, {}},
       {proven(100), proven(100), proven(140), proven(342)}},
      {"a record still running hides the offsets after it",
       0,
       {{Kind::finished, 10},
        {Kind::running, 0},
        {Kind::finished, 5},
        {Kind::bulk, 80}},
       {proven(0), proven(10), unknown, unknown}},
      {"a record without a plan does too",
       3,
       {{Kind::waiting, 0}, {Kind::fixed, 0}},
       {proven(3), unknown}},
      {"after a bulk record offsets are assumed, finished or not",
       0,
       {{Kind::fixed, 6},
        {Kind::bulk, 1000},
        {Kind::finished, 20},
        {Kind::fixed, 4},
        {Kind::running, 0},
        {Kind::fixed, 0}},
       {proven(0), proven(6), assumed(1006), assumed(1026), assumed(1030),
        unknown}},
      {"bulk after bulk",
       0,
       {{Kind::bulk, 10}, {Kind::bulk, 20}, {Kind::running, 0}},
       {proven(0), assumed(10), assumed(30)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Placed> got(c.records.size());
    // The output is sized to the number of records beforehand, one entry for each.
    tp::place_all(c.start, c.records, got);
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].placement, c.want[i].placement) << "record " << i;
      if (c.want[i].placement != Placement::unknown) {
        EXPECT_EQ(got[i].offset, c.want[i].offset) << "record " << i;
      }
    }
  }
}

TEST(OffsetChain, PlaceNextCarriesTheWeakerPlacement) {
  // The word count is added in either case, 5 + 3 = 8. A finished record passes on the placement
  // it was given, so assumed stays assumed, while a bulk record turns even a proven start into an
  // assumed one.
  EXPECT_EQ(tp::place_next(assumed(5), {Kind::finished, 3}), assumed(8));
  EXPECT_EQ(tp::place_next(proven(5), {Kind::bulk, 3}), assumed(8));
  EXPECT_EQ(tp::place_next(unknown, {Kind::fixed, 3}).placement,
            Placement::unknown);
}

TEST(OffsetChain, WhatARecordsRunBecomes) {
  // The first two fields describe the simulations a record already has, and now is its newest
  // placement. The offset means something only when active is true.
  struct Row {
    bool active;
    std::uint64_t offset;
    Placed now;
    Activation want;
  };
  // For a running record the offsets decide, not how certain they are: 40 against 40 keeps the
  // work whether proven or assumed, and a difference of one word in either direction starts it
  // again.
  const Row rows[] = {
      {false, 0, unknown, Activation::keep},       // nothing to stop
      {true, 40, unknown, Activation::cancel},     // its offset is gone
      {false, 0, proven(40), Activation::start},   // newly placed
      {false, 0, assumed(40), Activation::start},  // speculation
      {true, 40, proven(40), Activation::keep},    // assumed, now proven
      {true, 40, assumed(40), Activation::keep},
      {true, 40, proven(39), Activation::start},  // a roll-back moved it
      {true, 40, assumed(41), Activation::start},
  };
  for (const Row& r : rows)
    EXPECT_EQ(tp::activation_for(r.active, r.offset, r.now), r.want)
        << r.active << " " << r.offset << " -> " << r.now.offset;
}

}  // namespace
