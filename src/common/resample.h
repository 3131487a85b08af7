// The pieces a bootstrap replicate of a Kaplan-Meier-weighted or IPCW fit
// shares, computed from the counts of its resample rather than from the
// resample itself.
//
// A replicate draws n subjects with replacement from a source held in its
// method's canonical order. Subject i drawn c_i times stands c_i times at
// consecutive places of the resample's canonical order (subjects tied on
// every key are equal, so a sort of the drawn indices is the source at
// those indices in ascending order): the resample is the source with
// subject i repeated c_i times. Whatever a fit of the resample computes by
// walking its sorted arrays, a walk of the source with the counts computes
// with the same operations in the same order, so the values are its bits.
//
// What does not change from one replicate to the next is coded once by the
// R layer: each subject's cell among the query points' buckets (code: the
// cell, or -1 when its times exceed a query value on either axis), and its
// tie group among the source's distinct times of an axis (group: 2 g + the
// event indicator, g = 0, 1, ... ascending). A call then passes little more
// than the counts.
//
// Scratch is the host's, taken and released on the calling thread.
#ifndef GAPTIMES_COMMON_RESAMPLE_H
#define GAPTIMES_COMMON_RESAMPLE_H

#include <cstring>

#include "common/fixed.h"
#include "common/host.h"
#include "common/types.h"

namespace gaptimes {
namespace resample {

// A zeroed table of `cells` fixed-point sums (at least one).
inline fixed_t *alloc_table(std::ptrdiff_t cells) {
  const std::ptrdiff_t len = cells > 0 ? cells : 1;
  fixed_t *h = static_cast<fixed_t *>(R_chk_calloc(static_cast<R_SIZE_T>(len), sizeof(fixed_t)));
  std::memset(static_cast<void *>(h), 0, static_cast<std::size_t>(len) * sizeof(fixed_t));
  return h;
}

// An nx x ny table of fixed-point bucket sums made quadrant sums in place:
// cell (i, j) becomes the sum over buckets (<= i, <= j).
inline void quadrant_sums(fixed_t *h, int nx, int ny) {
  for (int j = 0; j < ny; ++j)
    for (int i = 1; i < nx; ++i) h[cell(i, j, nx)] += h[cell(i - 1, j, nx)];
  for (int j = 1; j < ny; ++j)
    for (int i = 0; i < nx; ++i) h[cell(i, j, nx)] += h[cell(i, j - 1, nx)];
}

// The copies and the events of each of the ng tie groups of an axis, from
// the subjects' groups (2 g + event) and counts.
inline void group_counts(const int *group, const int *count, int n, int ng, int *here,
                         int *dead) {
  for (int g = 0; g < ng; ++g) here[g] = dead[g] = 0;
  for (int i = 0; i < n; ++i) {
    const int c = count[i];
    if (c == 0) continue;
    const int g = group[i] >> 1;
    here[g] += c;
    if (group[i] & 1) dead[g] += c;
  }
}

// The Kaplan-Meier estimate of P(T1 <= t) of the resample at m times into
// out: ng tie groups of gap1, size copies in all, and for each time the
// number of groups not above it (k[q]). The factor of a group is
// 1 - d / r, d its events and r the copies not below it, multiplied in
// ascending time in long double as R's cumprod() does for the R layer's
// product-limit (kaplan-meier.R); the estimate after the groups up to k is
// 1 - S rounded to double (a group without events multiplies nothing, so
// this is the estimate after the last event time not above t, 0 before the
// first).
inline void first_gap_at(const int *group, const int *count, int n, int ng, int size,
                         const int *k, int m, double *out) {
  if (m <= 0) return;
  const int len = ng > 0 ? ng : 1;
  int *here = host::alloc_ints(len);
  int *dead = host::alloc_ints(len);
  double *prob = host::alloc_doubles(len + 1);
  group_counts(group, count, n, ng, here, dead);
  long double prod = 1.0L;
  int risk = size;
  prob[0] = 0.0;
  for (int g = 0; g < ng; ++g) {
    if (dead[g] > 0) prod *= 1.0 - static_cast<double>(dead[g]) / static_cast<double>(risk);
    risk -= here[g];
    prob[g + 1] = 1.0 - static_cast<double>(prod);
  }
  for (int q = 0; q < m; ++q) {
    const int kq = k[q] < 0 ? 0 : (k[q] > ng ? ng : k[q]);
    out[q] = prob[kq];
  }
  host::release(here);
  host::release(dead);
  host::release(prob);
}

}  // namespace resample
}  // namespace gaptimes

#endif
