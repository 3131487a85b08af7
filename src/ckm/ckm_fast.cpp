// Conditional Kaplan-Meier estimates at many points, each x on its own.
//
// F(x, y) = (1 - surv1) * (1 - surv2) (ckm.cpp). surv1 depends on x alone:
// it is folded over the ascending distinct query values xs once, tie group
// by tie group of gap1, exactly as the grid folds it. surv2 is the
// product-limit survival at y of the selection of x (the subjects with an
// observed first gap among the first cnt1 of gap1): the R layer passes the
// positions of every subject with an observed first gap in ascending gap2
// (`elig`, sorted once), so that the selection of any x, in ascending gap2,
// is that list with the positions at or beyond cnt1 skipped. Its groups are
// the runs of equal gap2 of the selected entries; a group of d events whose
// first entry has s selected entries before it takes the factor 1 - d /
// (nsel - s), in ascending gap2: the factors of the point routine, in its
// order, so every value is that of JntDistCKM (and of the grid), bit for
// bit. The order of the list inside a run of equal gap2 changes no sum d.
//
// Points are grouped by x index and taken in ascending y within a group;
// each x is one task, a walk along the list up to its largest y: O(n) per
// distinct x, O(n log n + m + nx n) in all, and the x values run on threads.
#include <cstdint>

#include "gaptimes.h"
#include "common/kernels.h"
#include "common/host.h"
#include "common/km.h"
#include "common/scan.h"
#include "common/threads.h"
#include "common/types.h"

namespace gaptimes {
namespace {

// order lists the points grouped by a key index in 0 .. keys-1 and, within a
// group, in ascending inner index (two stable counting sorts); start has
// keys + 1 entries. tmp and cnt are scratch of m and max(keys, inner) + 1.
void group_sorted(const int *key, int keys, const int *inner, int inners, int m, int *start,
                  int *order, int *tmp, int *cnt) {
  // by inner index
  for (int j = 0; j <= inners; ++j) cnt[j] = 0;
  for (int q = 0; q < m; ++q) ++cnt[inner[q] + 1];
  for (int j = 0; j < inners; ++j) cnt[j + 1] += cnt[j];
  for (int q = 0; q < m; ++q) tmp[cnt[inner[q]]++] = q;
  // stable by key
  for (int j = 0; j <= keys; ++j) start[j] = 0;
  for (int q = 0; q < m; ++q) ++start[key[q] + 1];
  for (int j = 0; j < keys; ++j) start[j + 1] += start[j];
  for (int p = 0; p < m; ++p) {
    const int q = tmp[p];
    order[start[key[q]]++] = q;
  }
  for (int j = keys; j > 0; --j) start[j] = start[j - 1];
  start[0] = 0;
}

}  // namespace
}  // namespace gaptimes

using gaptimes::count_arg;

extern "C" {

// out[q] = the CKM estimate at (xs[qx[q]], ys[qy[q]]) for a sample in the
// order of JntSortCKM. elig holds the ne positions (0-based) whose event1 is
// nonzero, in ascending gap2. xs and ys ascend without NaN (repeats allowed).
void GtPointsCKM(const double *gap1, const int *event1, const double *gap2, const int *event2,
                 const int *n, const int *elig, const int *ne, const double *xs, const int *nx,
                 const double *ys, const int *ny, const int *qx, const int *qy, const int *m,
                 const int *threads, double *out) {
  const int len = count_arg(n), rows = count_arg(nx), cols = count_arg(ny);
  const int pts = count_arg(m), nel = count_arg(ne);
  if (pts == 0 || rows == 0) return;
  int *cnt1 = gaptimes::host::alloc_ints(rows);
  int *nsel = gaptimes::host::alloc_ints(rows);
  double *surv1 = gaptimes::host::alloc_doubles(rows);
  int *start = gaptimes::host::alloc_ints(rows + 1);
  int *order = gaptimes::host::alloc_ints(pts);
  int *tmp = gaptimes::host::alloc_ints(pts);
  int *cnt = gaptimes::host::alloc_ints((rows > cols ? rows : cols) + 1);

  // surv1, cnt1 and the selection's size for each x, folded as the grid does
  {
    int c = 0, sel = 0;
    double s1 = 1.0;
    for (int i = 0; i < rows; ++i) {
      const int c0 = c;
      c = gaptimes::count_from(gap1, len, c, xs[i]);
      int s = c0;
      while (s < c) {
        const int e = gaptimes::tie_group_end(gap1, s, c);
        unsigned d = 0u;
        for (int k = s; k < e; ++k) {
          d += static_cast<unsigned>(event1[k]);
          sel += event1[k] != 0;
        }
        s1 *= gaptimes::km_factor(static_cast<int>(d), len - s);
        s = e;
      }
      cnt1[i] = c;
      nsel[i] = sel;
      surv1[i] = s1;
    }
  }
  gaptimes::group_sorted(qx, rows, qy, cols, pts, start, order, tmp, cnt);

  const int t = gaptimes::thread_count(*threads, rows);
  gaptimes::parallel_for(t, rows, [&](int i, int) {
    const int a = start[i], b = start[i + 1];
    if (a == b) return;
    const int c = cnt1[i], total = nsel[i];
    const double f1 = 1.0 - surv1[i];
    double p = 1.0;
    int s = 0;  // selected entries before the current run
    int e = 0;  // next entry of the list
    for (int r = a; r < b; ++r) {
      const int q = order[r];
      const double y = ys[qy[q]];
      while (e < nel && s < total && gap2[elig[e]] <= y) {
        const double key = gap2[elig[e]];
        unsigned d = 0u;
        int k = 0;
        do {
          const int pos = elig[e];
          if (pos < c) {
            ++k;
            d += static_cast<unsigned>(event2[pos]);
          }
          ++e;
        } while (e < nel && gap2[elig[e]] == key);
        if (k > 0) {
          p *= gaptimes::km_factor(static_cast<int>(d), total - s);
          s += k;
        }
      }
      out[q] = f1 * (1.0 - p);
    }
  });

  gaptimes::host::release(cnt1);
  gaptimes::host::release(nsel);
  gaptimes::host::release(surv1);
  gaptimes::host::release(start);
  gaptimes::host::release(order);
  gaptimes::host::release(tmp);
  gaptimes::host::release(cnt);
}

}  // extern "C"
