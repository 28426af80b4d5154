// The scheduler's priorities as a table: for each set of answers, the work
// chosen, and that no question past the first yes is asked.
#include "parallel/work_choice.h"

#include <gtest/gtest.h>

#include <bitset>
#include <string>

namespace {

using tp::Work;

// Answers yes to the questions whose bits are set, and notes each asked.
struct FakeProbe {
  std::bitset<9> yes;
  std::string asked;
  bool answer(std::size_t i, char name) {
    asked += name;
    return yes[i];
  }
  bool chain_chunk() { return answer(0, 'c'); }
  bool urgent_snapshots() { return answer(1, 'S'); }
  bool chain_rerun() { return answer(2, 'r'); }
  bool urgent_plans() { return answer(3, 'P'); }
  bool snapshots() { return answer(4, 's'); }
  bool plans() { return answer(5, 'p'); }
  bool preferred_chunk() { return answer(6, 'm'); }
  bool bulk_chunk() { return answer(7, 'b'); }
  bool bulk_rerun() { return answer(8, 'R'); }
};

TEST(WorkChoice, FirstByPriorityAskingNoFurther) {
  struct Row {
    const char* yes;  // bits, chain_chunk first
    Work want;
    const char* asked;
  };
  const Row rows[] = {
      {"000000000", Work::none, "cSrPspmbR"},
      {"111111111", Work::chain_chunk, "c"},
      {"011111111", Work::urgent_snapshots, "cS"},
      {"001000001", Work::chain_rerun, "cSr"},
      {"000100000", Work::urgent_plans, "cSrP"},
      {"000011111", Work::snapshots, "cSrPs"},
      {"000001110", Work::plans, "cSrPsp"},
      {"000000111", Work::preferred_chunk, "cSrPspm"},
      {"000000011", Work::bulk_chunk, "cSrPspmb"},
      {"000000001", Work::bulk_rerun, "cSrPspmbR"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.yes);
    FakeProbe p;
    for (std::size_t i = 0; i < 9; ++i) p.yes[i] = r.yes[i] == '1';
    EXPECT_EQ(tp::choose_work(p), r.want);
    EXPECT_EQ(p.asked, r.asked);
  }
}

}  // namespace
