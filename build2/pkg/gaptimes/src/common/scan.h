// Scans over ascending arrays shared by all estimators.
//
// Counting scan: from a start index, advance while the index is below c and
// `a[index] > bound` is false. On an ascending array free of NaN the stop is
// the number of entries not greater than the bound; a NaN on either side
// never stops the scan (the ordered comparison is false).
//
// Half-way probe: the scan of a single point estimate starts at floor(c/2)
// when that entry is not greater than the bound, which halves the work for
// bounds in the upper half and changes nothing on an ascending array.
//
// Tie group: a maximal run of equal keys (floating-point ==, so a NaN forms
// a group by itself), never extending past the first c entries.
#ifndef GAPTIMES_COMMON_SCAN_H
#define GAPTIMES_COMMON_SCAN_H

namespace gaptimes {

// Counting scan of a[0 .. c-1] for `bound`, continued from `start`.
inline int count_from(const double *a, int c, int start, double bound) {
  int i = start;
  while (i < c && !(a[i] > bound)) ++i;
  return i;
}

// Start index chosen by the half-way probe; with c <= 0 nothing is read.
inline int halfway_start(const double *a, int c, double bound) {
  if (c <= 0) return 0;
  const int h = c / 2;
  return a[h] > bound ? 0 : h;
}

// Counting scan of a[0 .. c-1] for `bound`, started by the half-way probe.
inline int count_not_greater(const double *a, int c, double bound) {
  return count_from(a, c, halfway_start(a, c, bound), bound);
}

// End (one past the last member) of the tie group of `key` that begins at
// s < c, the group limited to the first c entries.
inline int tie_group_end(const double *key, int s, int c) {
  int e = s + 1;
  while (e < c && key[e] == key[e - 1]) ++e;
  return e;
}

}  // namespace gaptimes

#endif
