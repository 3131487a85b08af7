// A bootstrap replicate of a Kaplan-Meier-weighted fit (KMW, KMPW with its
// probabilities given) from the counts of its resample (common/resample.h).
//
// The source is in its canonical order: total ascending, the run key
// descending within a tie, which is the prepared order the compiled
// preparation leaves (it moves nothing in arrays so ordered). The
// resample's prepared order is then the source with subject i repeated
// count[i] times, and its weights are the recurrence of kmw_core.h taken
// copy after copy along it, b = delta / (n - i), w = b S, S <- S (1 - b):
// the bits a fit of the resample gives them (a copy with delta 0 has
// weight 0 and leaves S as it is, which is taken without the division).
//   - F at the points: each copy's weight added exactly into its subject's
//     cell of the table of the query values' buckets, the table made
//     quadrant sums and read once; identical to the weighted kernel's values
//     on the fit (kmw_fast.cpp), which sums the same terms exactly;
//   - the first gap's Kaplan-Meier estimate at the times asked
//     (resample.h);
//   - the second gap's marginal, as the compiled marginal lists its steps
//     for the resample's prepared arrays (the copies, in order), read at the
//     times asked (the step not above, 0 before the first).
// Costs O(n + cells) for F, O(n + groups) for the first gap, and the
// marginal's sort only when it is asked.
#include "gaptimes.h"
#include "common/kernels.h"
#include "common/fixed.h"
#include "common/host.h"
#include "common/resample.h"
#include "common/types.h"
#include "kmw/kmw_core.h"

using gaptimes::fixed_t;

extern "C" {

// Inputs (the source of n subjects in canonical order):
//   count       the copies of each subject in the resample;
//   delta       the run key as a double (event2, or prob2);
//   code        each subject's cell of the nx x ny table of the points'
//               buckets, or -1; dims = nx, ny, m (points), m1, ng1, m2;
//   cells       each point's cell (m);
//   group1, k1  the subjects' tie groups of gap1 (2 g + event1), and for
//               each of the m1 times of the first gap's estimate the number
//               of groups not above it (ng1 groups);
//   gap2, t2    the source's second gaps and the m2 times of the marginal
//               (no NaN), read only when m2 > 0.
// Outputs: out_f (m) the sums of the weights, out_first (m1) P(T1 <= t),
// out_marg (m2) the marginal's steps at t2.
void GtReplicateWeighted(const int *count, const double *delta, const int *n, const int *code,
                         const int *dims, const int *cells, const int *group1, const int *k1,
                         const double *gap2, const double *t2, double *out_f,
                         double *out_first, double *out_marg) {
  const int len = gaptimes::count_arg(n);
  const int rows = gaptimes::count_arg(dims), cols = gaptimes::count_arg(dims + 1),
            points = gaptimes::count_arg(dims + 2), m1 = gaptimes::count_arg(dims + 3),
            ng1 = gaptimes::count_arg(dims + 4), m2 = gaptimes::count_arg(dims + 5);
  int size = 0;
  for (int i = 0; i < len; ++i) size += count[i];
  if (points > 0) {
    fixed_t *h = gaptimes::resample::alloc_table(gaptimes::cell(0, cols, rows));
    double surv = 1.0;
    int pos = 0;
    for (int i = 0; i < len; ++i) {
      const int c = count[i];
      if (c == 0) continue;
      const double d = delta[i];
      if (d == 0.0) {
        pos += c;
        continue;
      }
      const int at = code[i];
      for (int k = 0; k < c; ++k, ++pos) {
        const double b = d / static_cast<double>(size - pos);
        const double w = b * surv;
        surv = surv * (1.0 - b);
        if (at >= 0) h[at] += gaptimes::to_fixed(w);
      }
    }
    gaptimes::resample::quadrant_sums(h, rows, cols);
    for (int q = 0; q < points; ++q) out_f[q] = gaptimes::from_fixed(h[cells[q]]);
    gaptimes::host::release(h);
  }
  gaptimes::resample::first_gap_at(group1, count, len, ng1, size, k1, m1, out_first);
  if (m2 > 0) {
    const int block = size > 0 ? size : 1;
    double *g2 = gaptimes::host::alloc_doubles(block);
    double *key = gaptimes::host::alloc_doubles(block);
    double *times = gaptimes::host::alloc_doubles(block);
    double *probs = gaptimes::host::alloc_doubles(block);
    int p = 0;
    for (int i = 0; i < len; ++i) {
      for (int k = 0; k < count[i]; ++k, ++p) {
        g2[p] = gap2[i];
        key[p] = delta[i];
      }
    }
    int steps = 0;
    gaptimes::kmw::marginal(g2, key, size, times, probs, &steps);
    for (int q = 0; q < m2; ++q) {
      int lo = 0, hi = steps;  // the steps not above t2[q]
      while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        if (times[mid] <= t2[q]) lo = mid + 1; else hi = mid;
      }
      out_marg[q] = lo == 0 ? 0.0 : probs[lo - 1];
    }
    gaptimes::host::release(g2);
    gaptimes::host::release(key);
    gaptimes::host::release(times);
    gaptimes::host::release(probs);
  }
}

}  // extern "C"
