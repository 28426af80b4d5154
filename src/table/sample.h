// The record types of the trajectory table: a sample is one time point of
// a trajectory, `alt` observations out of `depth` trials, as read or as
// simulated; a trajectory is the samples of one record in column order.
// Plain values, copied freely; nothing here checks them (see
// trajectory_table.h for how they are read, trajectory_test.h for what the
// test makes of them).
#pragma once

#include <vector>

namespace tp {

struct Sample {
  double alt = 0.0;
  double depth = 0.0;
};

using Trajectory = std::vector<Sample>;

}  // namespace tp
