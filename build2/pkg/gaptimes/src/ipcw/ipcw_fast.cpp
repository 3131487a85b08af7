// IPCW estimates at many points, each y on its own.
//
// F(x, y) = (first_cum[k] - S2 through k) / n at the last position k with
// gap1[k] <= x, 0.0 below gap1[0] (ipcw_core.h, the grid). y enters through
// the censoring weight at gap1[k] + y, so a value of y cannot be reduced to
// a count: each distinct y of the points is one pass over the positions up
// to the largest k its points read, the grid's column by its full pass. The
// terms do not depend on the points: first_cum and the inverse weights of
// the total time are formed once (GtTermsIPCW1, GtTermsIPCW2) and the
// passes, four values of y a pass, run on threads. Every value is the grid's cell,
// bit for bit (and with x = Inf the marginal's value). The lookup's cursor
// over total takes eight entries at a time: total ascends without NaN in a
// prepared sample of the R layer, and v = gap1[k] + y is never NaN there (y
// is a number or an infinity, gap1 finite).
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

// Columns passed together: one pass over the positions serves up to
// kColumns values of y, each with its own cursor, weight and sum.
constexpr int kColumns = 4;

// The points of the columns cols[0 .. nc-1], the columns side by side: the
// grid's pass for each, looking up only the positions whose term counts
// (gap2 > y; the others add +0.0, which changes no bit of the sum). As gap1
// ascends, v = gap1[k] + y ascends with k, so the cursor reached at a
// position depends on v alone, not on the positions looked up before it. A point reads
// (first_cum[k] - S2 through k) / n at its row's position k, or 0.0 when
// its row reads none.
void pass_columns(const int *cols, int nc, const double *gap1, const double *gap2,
                  const double *total, const double *first_cum, const double *inv, int n,
                  const double *ys, const int *row, const int *qx, const int *start,
                  const int *order, double *out) {
  double y[kColumns], g[kColumns], s2[kColumns];
  int c[kColumns], next[kColumns], end[kColumns], at[kColumns];
  int kmax = -1;
  for (int j = 0; j < nc; ++j) {
    const int col = cols[j];
    y[j] = ys[col];
    g[j] = 1.0;
    s2[j] = 0.0;
    c[j] = 1;
    next[j] = start[col];
    end[j] = start[col + 1];
    while (next[j] < end[j] && row[qx[order[next[j]]]] < 0) out[order[next[j]++]] = 0.0;
    at[j] = -1;  // the position the next point reads
    if (next[j] < end[j]) {
      at[j] = row[qx[order[next[j]]]];
      const int k = row[qx[order[end[j] - 1]]];
      if (k > kmax) kmax = k;
    }
  }
  const double t0 = total[0];
  for (int k = 0; k <= kmax; ++k) {
    const double g1 = gap1[k], g2 = gap2[k];
    for (int j = 0; j < nc; ++j) {
      if (g2 > y[j]) {
        const double v = g1 + y[j];
        if (v >= t0) {
          c[j] = gaptimes::ipcw::count_from_ascending(total, n, c[j], v);
          g[j] = inv[c[j] - 1];
        }
        s2[j] += g[j];
      }
      if (at[j] == k) {
        const double value = (first_cum[k] - s2[j]) / n;
        do out[order[next[j]++]] = value;
        while (next[j] < end[j] && (at[j] = row[qx[order[next[j]]]]) == k);
      }
    }
  }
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
  // the columns (distinct y) with points, kColumns of them a task
  int *busy = gaptimes::host::alloc_ints(cols);
  int nb = 0;
  for (int j = 0; j < cols; ++j)
    if (start[j + 1] > start[j]) busy[nb++] = j;
  const int tasks = (nb + gaptimes::kColumns - 1) / gaptimes::kColumns;
  const int t = gaptimes::thread_count(*threads, tasks);
  gaptimes::parallel_for(t, tasks, [&](int task, int) {
    const int base = task * gaptimes::kColumns;
    const int nc = nb - base < gaptimes::kColumns ? nb - base : gaptimes::kColumns;
    gaptimes::pass_columns(busy + base, nc, gap1, gap2, total, first_cum, inv, len, ys, row,
                           qx, start, order, out);
  });
  gaptimes::host::release(busy);
  gaptimes::host::release(row);
  gaptimes::host::release(start);
  gaptimes::host::release(order);
  gaptimes::host::release(tmp);
}

}  // extern "C"
