// A bootstrap replicate of the reported IPCW1 surface from the counts of its
// resample (common/resample.h).
//
// The reported surface is a sum of masses, one per subject whose two gaps
// were observed (the R layer's ipcw_masses()):
//   w = G(gap1 - reach -) / (n G1(gap1-) G(total-)),
// G1 and G the product-limit estimates of the censoring of the first gap and
// of the total time (events before censorings at a tied time: the risk set
// of censoring at s is #{t > s} plus the censorings at s), each read by its
// left limit, and reach half the tolerance of time_fix() times the largest
// total. A subject's copies carry the same mass, so the resample's censoring
// estimates are walks of the source's tie groups with the counts, factors
// multiplied in long double as R's cumprod() does; the masses, their exact
// sums over the quadrants and the first gap's Kaplan-Meier estimate are then
// the bits a fit of the resample gives.
//
// Masses that add up to more than 1 are cut in a fit, in the order of the
// total time; that is left to the R layer: status is set to 1 when their sum
// comes within 1e-9 of 1, and nothing is written.
#include <cmath>

#include "gaptimes.h"
#include "common/kernels.h"
#include "common/fixed.h"
#include "common/host.h"
#include "common/resample.h"
#include "common/types.h"

using gaptimes::fixed_t;

namespace {

// The left limits of a censoring estimate at its ng tie groups: before[g]
// the estimate just before group g's time (before[ng] after the last),
// from the groups' copies (here) and events (dead; the rest are
// censorings): the factor of a group with c censorings is
// 1 - c / max(1, r - d), r the copies not below it.
void censoring_before(const int *here, const int *dead, int ng, int size, double *before) {
  long double prod = 1.0L;
  int left = size;
  for (int g = 0; g < ng; ++g) {
    before[g] = static_cast<double>(prod);
    const int cens = here[g] - dead[g];
    if (cens > 0) {
      const int risk = left - dead[g];
      prod *= 1.0 - static_cast<double>(cens) / static_cast<double>(risk > 1 ? risk : 1);
    }
    left -= here[g];
  }
  before[ng] = static_cast<double>(prod);
}

// The number of the ascending a[0 .. len-1] below v.
inline int count_below(const double *a, int len, double v) {
  int lo = 0, hi = len;
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    if (a[mid] < v) lo = mid + 1; else hi = mid;
  }
  return lo;
}

}  // namespace

extern "C" {

// Inputs (the source of n subjects in canonical order):
//   count          the copies of each subject in the resample;
//   code           each subject's cell of the nx x ny table of the points'
//                  buckets, or -1 (its gaps exceed a query value);
//   dims           nx, ny, m (points), m1, ng1, ngt;
//   cells          each point's cell (m);
//   group1, time1  the subjects' tie groups of gap1 (2 g + event1) and the
//                  groups' times (ng1, ascending);
//   groupt, timet  the same for the total time (2 g + event2; ngt);
//   k1             for each of the m1 times of the first gap's estimate,
//                  the number of gap1 groups not above it;
//   tol            the relative tolerance of time_fix().
// Outputs: out_f (m), out_first (m1), status (0, or 1: the masses add up to
// about 1 or more, nothing written).
void GtReplicateIPCW1(const int *count, const int *n, const int *code, const int *dims,
                      const int *cells, const int *group1, const double *time1,
                      const int *groupt, const double *timet, const int *k1,
                      const double *tol, double *out_f, double *out_first, int *status) {
  const int len = gaptimes::count_arg(n);
  const int rows = gaptimes::count_arg(dims), cols = gaptimes::count_arg(dims + 1),
            points = gaptimes::count_arg(dims + 2), m1 = gaptimes::count_arg(dims + 3),
            ng1 = gaptimes::count_arg(dims + 4), ngt = gaptimes::count_arg(dims + 5);
  *status = 0;
  int size = 0;
  for (int i = 0; i < len; ++i) size += count[i];
  int *here = gaptimes::host::alloc_ints(ngt + ng1 + 1);
  int *dead = gaptimes::host::alloc_ints(ngt + ng1 + 1);
  double *before1 = gaptimes::host::alloc_doubles(ng1 + 1);
  double *beforet = gaptimes::host::alloc_doubles(ngt + 1);
  gaptimes::resample::group_counts(group1, count, len, ng1, here, dead);
  censoring_before(here, dead, ng1, size, before1);
  gaptimes::resample::group_counts(groupt, count, len, ngt, here, dead);
  censoring_before(here, dead, ngt, size, beforet);
  // the largest total drawn (the totals are not negative)
  double top = -HUGE_VAL;
  for (int g = ngt - 1; g >= 0; --g) {
    if (here[g] > 0 && std::isfinite(timet[g])) {
      top = std::fabs(timet[g]);
      break;
    }
  }
  const double reach = std::isfinite(top) ? 0.5 * *tol * top : 0.0;
  double *w = gaptimes::host::alloc_doubles(len > 0 ? len : 1);
  long double sum = 0.0L;
  for (int i = 0; i < len; ++i) {
    w[i] = 0.0;
    if (count[i] == 0 || !(group1[i] & 1) || !(groupt[i] & 1)) continue;
    const double g1 = time1[group1[i] >> 1];
    const double first = before1[group1[i] >> 1];
    const double start = beforet[count_below(timet, ngt, g1 - reach)];
    const double end = beforet[groupt[i] >> 1];
    if (first > 0 && end > 0 && std::isfinite(first) && std::isfinite(end) &&
        std::isfinite(start)) {
      w[i] = start / (static_cast<double>(size) * first * end);
      for (int k = 0; k < count[i]; ++k) sum += w[i];
    }
  }
  if (sum > 1.0L - 1e-9L) {
    *status = 1;
  } else {
    if (points > 0) {
      fixed_t *h = gaptimes::resample::alloc_table(gaptimes::cell(0, cols, rows));
      for (int i = 0; i < len; ++i) {
        if (code[i] >= 0 && w[i] > 0.0)
          h[code[i]] += static_cast<fixed_t>(count[i]) * gaptimes::to_fixed(w[i]);
      }
      gaptimes::resample::quadrant_sums(h, rows, cols);
      for (int q = 0; q < points; ++q) out_f[q] = gaptimes::from_fixed(h[cells[q]]);
      gaptimes::host::release(h);
    }
    gaptimes::resample::first_gap_at(group1, count, len, ng1, size, k1, m1, out_first);
  }
  gaptimes::host::release(here);
  gaptimes::host::release(dead);
  gaptimes::host::release(before1);
  gaptimes::host::release(beforet);
  gaptimes::host::release(w);
}

}  // extern "C"
