// The masses of the reported IPCW estimates, in O(n) after the fit's sorts.
//
// Each subject k whose two gaps were observed carries the mass
//   w_k = start_k / ((n * first_k) * end_k),
// first_k the censoring survival of the first gap just before gap1_k, start_k
// and end_k that of the total time at gap1_k and just before total_k (the R
// layer's ipcw_masses() says why); every other subject carries 0.
//
// kind 1 (IPCW1): the three are product-limit estimates with events before
// censorings at a tied time: the factor at a tied time t is 1 - c / r, c the
// censorings at t and r the subjects whose time exceeds t plus those
// censorings. The estimate just before t is the running product of the
// factors of the times below t, taken in ascending time in long double and
// rounded to double when read, as R's cumprod() forms it, so that every
// value is the R layer's bit for bit. first reads the first gaps' estimate
// (gap1, event1) below gap1_k, start the totals' estimate (total, event2)
// below gap1_k - reach (reach = half the tolerance times the largest finite
// |total|: a total equal to gap1 up to rounding is not before it), end the
// totals' estimate below total_k.
//
// kind 2 (IPCW2): the caller's survival, first = csurv1 at the first
// position of gap1_k's tie group, start = csurv at the last sorted total not
// above gap1_k, end = csurv at the last sorted total below total_k (1 where
// there is none); each is raised to 1 / n where it is positive and smaller.
//
// A mass whose first or end is not positive or not finite, or whose start is
// not finite, is 0.
//
// The arrays come in two orders, both formed by the fit:
//   gap1, event1, csurv1    the subjects with gap1 ascending (the "first
//                           order"; ties in any order);
//   total, event2s, csurv   the totals ascending; ot[j] (1-based) is the
//                           first-order index of the subject at sorted
//                           position j, event2s[j] its event2.
// w[k] is subject k's mass, in the first order. over is set to 1 when the
// masses add up to more than 1 (a long double sum in the first order,
// rounded to double, as R's sum() adds), else 0. Two passes over each order; the totals'
// pass writes each subject's end into scratch at its first-order index.
// kind 2 does not read tol; kind 1 reads neither csurv1 nor csurv.
#include <cmath>

#include "gaptimes.h"
#include "common/kernels.h"
#include "common/host.h"
#include "common/types.h"

namespace {

// The running product-limit estimate just before each tie group of an
// ascending array of times, censoring indicated by flag == 0 (events first
// at a tie): advance(i) moves past the group starting at i and returns the
// first index after it. before() is the estimate below the current group.
struct Censoring {
  const double *time;
  const int *flag;
  int n;
  long double prod;

  int advance(int i) {
    const double t = time[i];
    int j = i, cens = 0;
    do {
      cens += flag[j] == 0;
      ++j;
    } while (j < n && time[j] == t);
    if (cens > 0) {
      const int risk = (n - j) + cens;
      const double f = 1.0 - static_cast<double>(cens) / static_cast<double>(risk);
      prod *= f;
    }
    return j;
  }
  double before() const { return static_cast<double>(prod); }
};

inline double lift(double v, double floor) { return v > 0.0 && v < floor ? floor : v; }

// The first index after the tie group of the ascending a that starts at i.
inline int group_end(const double *a, int len, int i) {
  int j = i;
  while (j < len && a[j] == a[i]) ++j;
  return j;
}

}  // namespace

extern "C" {

void GtMassesIPCW(const int *kind, const int *n, const double *gap1, const int *event1,
                  const double *csurv1, const double *total, const int *event2s,
                  const double *csurv, const int *ot, const double *tol, double *w, int *over) {
  const int len = gaptimes::count_arg(n);
  *over = 0;
  if (len == 0) return;
  const bool km = *kind == 1;
  const double nd = static_cast<double>(len);
  const double floor = 1.0 / nd;
  double *end = gaptimes::host::alloc_doubles(len);
  // the totals' pass: each subject's end, at its first-order index
  {
    Censoring g{total, event2s, len, 1.0L};
    int i = 0;
    while (i < len) {
      const double before = km ? g.before() : (i > 0 ? csurv[i - 1] : 1.0);
      const int j = km ? g.advance(i) : group_end(total, len, i);
      // a censored total gets 0: no mass, as an end of 0 gives none
      for (int p = i; p < j; ++p) end[ot[p] - 1] = event2s[p] == 1 ? before : 0.0;
      i = j;
    }
  }
  // the reach below gap1 of the totals' estimate in start (kind 1)
  double reach = 0.0;
  if (km) {
    double m = -1.0;
    for (int j = 0; j < len; ++j)
      if (std::isfinite(total[j]) && std::fabs(total[j]) > m) m = std::fabs(total[j]);
    if (m >= 0.0) reach = 0.5 * *tol * m;
  }
  // the first gaps' pass: first and start by cursors, then the mass
  Censoring g1{gap1, event1, len, 1.0L};
  Censoring gt{total, event2s, len, 1.0L};
  int jt = 0;  // the first sorted total not yet passed by start's cursor
  long double sum = 0.0L;
  int k = 0;
  while (k < len) {
    const double t = gap1[k];
    double first, start;
    if (km) {
      first = g1.before();
      const double below = t - reach;
      while (jt < len && total[jt] < below) jt = gt.advance(jt);
      start = gt.before();
    } else {
      first = lift(csurv1[k], floor);
      while (jt < len && total[jt] <= t) ++jt;
      start = lift(jt > 0 ? csurv[jt - 1] : 1.0, floor);
    }
    const int kend = km ? g1.advance(k) : group_end(gap1, len, k);
    const bool usable = first > 0.0 && std::isfinite(first) && std::isfinite(start);
    const double nf = nd * first;
    for (int p = k; p < kend; ++p) {
      const double e = km ? end[p] : lift(end[p], floor);
      const double q = start / (nf * e);
      const bool ok = usable && event1[p] == 1 && e > 0.0 && std::isfinite(e);
      const double v = ok ? q : 0.0;
      w[p] = v;
      sum += v;
    }
    k = kend;
  }
  if (static_cast<double>(sum) > 1.0) *over = 1;
  gaptimes::host::release(end);
}

}  // extern "C"
