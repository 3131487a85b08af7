// Conditional Kaplan-Meier estimates at many points, each x on its own.
//
// F(x, y) = (1 - surv1) * (1 - surv2) (ckm.cpp). surv1 depends on x alone:
// it is folded over the ascending distinct query values xs once, tie group
// by tie group of gap1, exactly as the grid folds it. surv2 is the
// product-limit survival at y of the selection of x (the subjects with an
// observed first gap among the first cnt1 of gap1). The R layer passes, once
// for the fit, the second gaps of every subject with an observed first gap
// in ascending order (`key`) and beside each its prepared position, coded
// with its event2 (`code`: the position p, or ~p for an event), so that the
// selection of any x, in ascending gap2, is that list with the positions at
// or beyond cnt1 skipped, read in one sequential walk. Its groups are the
// runs of equal keys of the selected entries; a group of d events whose
// first entry has s selected entries before it takes the factor 1 - d /
// (nsel - s), in ascending gap2: the factors of the point routine, in its
// order, so every value is that of JntDistCKM (and of the grid), bit for
// bit. The order of the list inside a run of equal keys changes no sum d.
//
// Points are grouped by x index and taken in ascending y within a group;
// the x values are walked up to 128 at a time, one walk along the list up
// to their largest y: O(n) per distinct x, O(m + nx n) in all (the list is
// sorted once for the fit), and the walks run on threads.
#include <cstdint>
#include <limits>

#include "gaptimes.h"
#include "common/kernels.h"
#include "common/host.h"
#include "common/km.h"
#include "common/scan.h"
#include "common/threads.h"
#include "common/types.h"
#include "ckm/ckm_runs.h"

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

// Rows walked together: one pass over the list serves up to kRows rows (x
// values), each with its own count, product and points; at least kMinRows
// a pass, more when there are rows enough to keep every thread busy.
constexpr int kRows = 128;
constexpr int kMinRows = 16;

// The points of the rows rows[0 .. nr-1], the busy rows base .. base+nr-1
// (ascending x, so that an entry selected by a row is selected by every
// later one; rank[e] is the first busy row that selects entry e): one walk
// over the list, run by run of equal keys. Each row keeps its product and
// its number still at risk, nsel - s, as a double (an int below 2^31, held
// exactly, so 1.0 - d / at_risk is km_factor(d, nsel - s)). Before a run
// whose key exceeds a row's next y, that point is complete. A run's
// selected entries, its d and its first index s in a row's selection are
// those of the row's own sorted selection, so each row's factors are the
// point routine's, in its order (a run a row does not select, or one
// without events, has the factor 1.0 and changes no bit).
// The first row of a block of nr busy rows from base that selects an entry
// whose first busy row is r.
inline int entry_from(int r, int base, int nr) {
  const int j = r - base;
  return j < 0 ? 0 : (j > nr ? nr : j);
}

void walk_rows(const int *rows, int nr, int base, const double *key, const int *code,
               const int *rank, const int *events,
               const int *next_run, int nel, const int *nsel, const double *surv1,
               const int *start, const int *order, const double *ys, const int *qy,
               double *out) {
  // (dd and sz: a run's events and entries first selected by each row, as
  // differences over the rows, summed once the run is read)
  double p[kRows], at[kRows], f1[kRows], dd[kRows + 1], sz[kRows + 1];
  int next[kRows], end[kRows];
  for (int j = 0; j < kRows; ++j) {
    p[j] = 1.0;
    at[j] = 1.0;
    f1[j] = 0.0;
    next[j] = end[j] = 0;
  }
  for (int j = 0; j <= kRows; ++j) dd[j] = sz[j] = 0.0;
  const double inf = std::numeric_limits<double>::infinity();
  for (int j = 0; j < nr; ++j) {
    const int i = rows[j];
    at[j] = static_cast<double>(nsel[i]);
    f1[j] = 1.0 - surv1[i];
    next[j] = start[i];
    end[j] = start[i + 1];
  }
  // the smallest y still to be read, over the rows
  auto next_y = [&]() {
    double m = inf;
    bool any = false;
    for (int j = 0; j < nr; ++j) {
      if (next[j] < end[j]) {
        any = true;
        const double y = ys[qy[order[next[j]]]];
        if (y < m) m = y;
      }
    }
    return any ? m : std::numeric_limits<double>::quiet_NaN();
  };
  double ymin = next_y();
  int e = 0;
  while (e < nel && ymin == ymin) {
    const double run = key[e];
    if (ymin < run) {
      for (int j = 0; j < nr; ++j) {
        while (next[j] < end[j] && ys[qy[order[next[j]]]] < run) {
          out[order[next[j]]] = f1[j] * (1.0 - p[j]);
          ++next[j];
        }
      }
      ymin = next_y();
      if (ymin != ymin) break;
    }
    if (next_run[e] == e + 1) {
      // a run of one entry
      const int from = entry_from(rank[e], base, nr);
      if (code[e] < 0) {
        for (int j = from; j < nr; ++j) {
          p[j] *= 1.0 - 1.0 / at[j];
          at[j] -= 1.0;
        }
      } else {
        for (int j = from; j < nr; ++j) at[j] -= 1.0;
      }
      ++e;
      continue;
    }
    run_step(rank, events, e, next_run[e], base, nr, sz, dd, p, at);
    e = next_run[e];
  }
  for (int j = 0; j < nr; ++j)
    for (; next[j] < end[j]; ++next[j]) out[order[next[j]]] = f1[j] * (1.0 - p[j]);
}

}  // namespace
}  // namespace gaptimes

using gaptimes::count_arg;

extern "C" {

// out[q] = the CKM estimate at (xs[qx[q]], ys[qy[q]]) for a sample in the
// order of JntSortCKM. key holds the ne second gaps whose event1 is nonzero,
// ascending, and code their positions (0-based; ~position for event2 = 1).
// xs and ys ascend without NaN (repeats allowed).
void GtPointsCKM(const double *gap1, const int *event1, const int *n, const double *key,
                 const int *code, const int *ne, const double *xs, const int *nx,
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

  // the rows that have points, kRows of them a task
  int *busy = gaptimes::host::alloc_ints(rows);
  int nb = 0;
  for (int i = 0; i < rows; ++i)
    if (start[i + 1] > start[i]) busy[nb++] = i;
  // (about four tasks a thread, taken latest rows first: the later rows
  // select more of the list, so the tasks' costs grow with their rows)
  const int want = gaptimes::thread_count(*threads, nb);
  int per = (nb + 4 * want - 1) / (4 * want);
  if (per < gaptimes::kMinRows) per = gaptimes::kMinRows;
  if (per > gaptimes::kRows) per = gaptimes::kRows;
  const int tasks = (nb + per - 1) / per;
  const int t = gaptimes::thread_count(*threads, tasks);
  // the first busy row that selects each entry of the list: the number of
  // busy rows whose count does not pass the entry's position
  // the first row of the call that selects each entry of the list, and
  // the list's runs (ckm_runs.h)
  int *rank = gaptimes::host::alloc_ints(nel > 0 ? nel : 1);
  int *events = gaptimes::host::alloc_ints(nel > 0 ? nel : 1);
  int *next_run = gaptimes::host::alloc_ints(nel > 0 ? nel : 1);
  {
    int *counts = gaptimes::host::alloc_ints(nb > 0 ? nb : 1);
    for (int j = 0; j < nb; ++j) counts[j] = cnt1[busy[j]];
    int *first_row = gaptimes::host::alloc_ints(len > 0 ? len : 1);
    gaptimes::first_rows(code, nel, counts, nb, len, *threads, first_row, rank);
    gaptimes::host::release(first_row);
    gaptimes::host::release(counts);
  }
  if (!gaptimes::scan_runs(key, code, rank, nel, *threads, events, next_run)) {
    std::uint64_t *scratch = gaptimes::host::alloc_words(nel);
    gaptimes::sort_runs(key, code, rank, nel, *threads, next_run, events, scratch);
    gaptimes::host::release(scratch);
  }
  gaptimes::parallel_for(t, tasks, [&](int task, int) {
    const int base = (tasks - 1 - task) * per;
    const int nr = nb - base < per ? nb - base : per;
    gaptimes::walk_rows(busy + base, nr, base, key, code, rank, events, next_run, nel,
                        nsel, surv1, start, order, ys, qy, out);
  });
  gaptimes::host::release(events);
  gaptimes::host::release(next_run);
  gaptimes::host::release(rank);
  gaptimes::host::release(busy);

  gaptimes::host::release(cnt1);
  gaptimes::host::release(nsel);
  gaptimes::host::release(surv1);
  gaptimes::host::release(start);
  gaptimes::host::release(order);
  gaptimes::host::release(tmp);
  gaptimes::host::release(cnt);
}

}  // extern "C"
