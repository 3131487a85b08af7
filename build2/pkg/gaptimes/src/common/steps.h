// One step per tie group of an ascending array of times: the compaction that
// turns sorted (time, value) pairs into a step function, in place.
//
// For each tie group [s, e) of times[0 .. count-1], in ascending order,
// fold(s, e) returns the step's value (reading values[s .. e-1], which no
// write has touched yet, and leaving them as it likes); the step is written
// to position w, the number of steps before it, as times[e-1] and the value.
// w never passes s, so a write lands only on a position already read, or on
// the group's own last position with its own time. Positions from the
// number of steps on keep whatever the folds left there. Returns the number
// of steps.
#ifndef GAPTIMES_COMMON_STEPS_H
#define GAPTIMES_COMMON_STEPS_H

#include "common/scan.h"

namespace gaptimes {

template <typename Fold>
int compact_steps(double *times, double *values, int count, Fold fold) {
  int s = 0, w = 0;
  while (s < count) {
    const int e = tie_group_end(times, s, count);
    const double value = fold(s, e);
    times[w] = times[e - 1];
    values[w] = value;
    ++w;
    s = e;
  }
  return w;
}

}  // namespace gaptimes

#endif
