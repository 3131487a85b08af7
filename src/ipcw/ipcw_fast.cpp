// IPCW estimates at many points, each y on its own.
//
// F(x, y) = (first_cum[k] - S2 through k) / n at the last position k with
// gap1[k] <= x, 0.0 below gap1[0] (ipcw_core.h, the grid). y enters through
// the censoring weight at gap1[k] + y, so a value of y cannot be reduced to
// a count: each distinct y of the points is one pass over the positions up
// to the largest k its points read, the grid's column by its full pass. The
// terms do not depend on the points: first_cum and the inverse weights of
// the total time are formed once (GtTermsIPCW1, GtTermsIPCW2) and the
// passes, one task per y, run on threads. Every value is the grid's cell,
// bit for bit (and with x = Inf the marginal's value).
#include <cstdint>
#include <limits>

#include "gaptimes.h"
#include "common/kernels.h"
#include "common/host.h"
#include "common/scan.h"
#include "common/threads.h"
#include "common/types.h"
#include "ipcw/ipcw_core.h"

namespace gaptimes {
namespace {

// Inverse weights: 1 / surv where surv > 0, +0.0 otherwise (also for NaN).
inline void invert(const double *surv, int n, double *inv) {
  for (int p = 0; p < n; ++p) inv[p] = surv[p] > 0.0 ? 1.0 / surv[p] : 0.0;
}

}  // namespace
}  // namespace gaptimes

using gaptimes::count_arg;
namespace ipcw = gaptimes::ipcw;

extern "C" {

// The terms of a prepared IPCW1 sample: first_cum (S1 through each position
// of gap1) and inv (the inverse censoring survival of the total time at
// each position of total), as JntMatrixIPCW1 forms them.
void GtTermsIPCW1(const double *gap1, const int *event1, const double *gap2, const int *event2,
                  const double *total, const int *n, double *first_cum, double *inv) {
  const int len = count_arg(n);
  ipcw::fill_first_cum(gap2, len, ipcw::EstimatedFirstGap(gap1, event1, len), first_cum);
  ipcw::fill_censoring_survival(total, event2, len, inv);
  gaptimes::invert(inv, len, inv);
}

// The same for IPCW2 from the supplied censoring survival.
void GtTermsIPCW2(const double *csurv1, const double *gap2, const double *csurv, const int *n,
                  double *first_cum, double *inv) {
  const int len = count_arg(n);
  ipcw::fill_first_cum(gap2, len, ipcw::SuppliedFirstGap(csurv1), first_cum);
  gaptimes::invert(csurv, len, inv);
}

// out[q] = the IPCW estimate at (xs[qx[q]], ys[qy[q]]) from the prepared
// gap1, gap2 and total and the terms above. xs and ys ascend without NaN
// (repeats allowed).
void GtPointsIPCW(const double *gap1, const double *gap2, const double *total,
                  const double *first_cum, const double *inv, const int *n, const double *xs,
                  const int *nx, const double *ys, const int *ny, const int *qx, const int *qy,
                  const int *m, const int *threads, double *out) {
  const int len = count_arg(n), rows = count_arg(nx), cols = count_arg(ny);
  const int pts = count_arg(m);
  if (pts == 0 || cols == 0) return;
  if (len == 0) {
    for (int q = 0; q < pts; ++q) out[q] = std::numeric_limits<double>::quiet_NaN();
    return;
  }
  int *row = gaptimes::host::alloc_ints(rows > 0 ? rows : 1);
  int *start = gaptimes::host::alloc_ints(cols + 1);
  int *order = gaptimes::host::alloc_ints(pts);
  int *tmp = gaptimes::host::alloc_ints(rows + 1);
  // the position each x reads, -1 below gap1[0]
  {
    int c = 1, last = -1;
    for (int i = 0; i < rows; ++i) {
      if (xs[i] >= gap1[0]) {
        c = gaptimes::count_from(gap1, len, c, xs[i]);
        last = c - 1;
      }
      row[i] = last;
    }
  }
  // points grouped by y, ascending x within a group (two counting sorts)
  {
    int *cx = tmp;
    for (int i = 0; i <= rows; ++i) cx[i] = 0;
    for (int q = 0; q < pts; ++q) ++cx[qx[q] + 1];
    for (int i = 0; i < rows; ++i) cx[i + 1] += cx[i];
    int *byx = gaptimes::host::alloc_ints(pts);
    for (int q = 0; q < pts; ++q) byx[cx[qx[q]]++] = q;
    for (int j = 0; j <= cols; ++j) start[j] = 0;
    for (int q = 0; q < pts; ++q) ++start[qy[q] + 1];
    for (int j = 0; j < cols; ++j) start[j + 1] += start[j];
    for (int p = 0; p < pts; ++p) {
      const int q = byx[p];
      order[start[qy[q]]++] = q;
    }
    for (int j = cols; j > 0; --j) start[j] = start[j - 1];
    start[0] = 0;
    gaptimes::host::release(byx);
  }
  const double t0 = total[0];
  const int t = gaptimes::thread_count(*threads, cols);
  gaptimes::parallel_for(t, cols, [&](int j, int) {
    int r = start[j];
    const int b = start[j + 1];
    if (r == b) return;
    const double y = ys[j];
    for (; r < b && row[qx[order[r]]] < 0; ++r) out[order[r]] = 0.0;
    if (r == b) return;
    const int kmax = row[qx[order[b - 1]]];
    int c = 1;
    double g = 1.0;
    double s2 = 0.0;
    for (int k = 0; k <= kmax; ++k) {
      const double v = gap1[k] + y;
      if (v >= t0) {
        c = gaptimes::count_from(total, len, c, v);
        g = inv[c - 1];
      }
      s2 += gap2[k] > y ? g : 0.0;
      while (r < b && row[qx[order[r]]] == k) {
        out[order[r]] = (first_cum[k] - s2) / len;
        ++r;
      }
    }
  });
  gaptimes::host::release(row);
  gaptimes::host::release(start);
  gaptimes::host::release(order);
  gaptimes::host::release(tmp);
}

}  // extern "C"
