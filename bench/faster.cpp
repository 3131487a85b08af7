// Two grid routines computed another way, each giving bit for bit the
// cells of the library's routine, to measure what the change would save
// (bench/faster.sh checks identical() against the installed library and
// times both). Not part of the library.
//
// faster_matrix_ipcw: the IPCW grid (IPCW2's arguments; IPCW1's grid is the
// same with its product-limit estimates as csurv1 and csurv). The inverse
// weights 1/csurv[p] are formed once per call instead of once per position
// and column, 0 standing for a weight that is not positive (adding +0.0 to
// the running sum, which is never -0.0, changes no bit); and the column value
// (first_cum[k] - S2) / n is formed only at the positions that the rows
// read, in the same pass, instead of at all n positions.
//
// faster_matrix_ckm: the CKM grid with one host sort per call. The second
// gaps of all subjects with an observed first gap are sorted once, carrying
// their positions; for each x, the walk over that order keeps the entries
// whose position is below cnt1. A subsequence of an ordered array is
// ordered, so the kept entries are the selection of that x in ascending
// order, with the same tie groups, the same d and r, and the factors in the
// same order. (Second gaps without NaN: where the host sort puts NaN, and in
// which order, is not fixed.)
#include <R_ext/RS.h>
#include <R_ext/Utils.h>
#include <cstddef>
extern "C" void faster_matrix_ipcw(const double *gap1, const double *csurv1, const double *gap2,
                                   const double *total, const double *csurv, const int *np,
                                   const double *xs, const double *ys, const int *nxp,
                                   const int *nyp, double *grid) {
  const int n = *np, nx = *nxp, ny = *nyp;
  if (nx <= 0 || n <= 0) return;  // callers pass n >= 1
  double *first_cum = (double *) R_chk_calloc(n, sizeof(double));
  double *inv = (double *) R_chk_calloc(n, sizeof(double));
  double s1 = 0.0;
  for (int k = 0; k < n; ++k) {
    const double w1 = csurv1[k];
    if (w1 > 0.0 && gap2[k] > 0.0) s1 += 1.0 / w1;
    first_cum[k] = s1;
  }
  for (int p = 0; p < n; ++p) inv[p] = csurv[p] > 0.0 ? 1.0 / csurv[p] : 0.0;
  // rows: the last position read by each xs[i] (-1: below gap1[0])
  int *row = (int *) R_chk_calloc(nx, sizeof(int));
  { int c = 1; int last = -1;
    for (int i = 0; i < nx; ++i) {
      if (xs[i] >= gap1[0]) { while (c < n && !(gap1[c] > xs[i])) ++c; last = c - 1; }
      row[i] = last; } }
  for (int j = 0; j < ny; ++j) {
    const double y = ys[j];
    int c = 1; double g = 1.0;  // 1/W before total[0]: 1/1.0
    double s2 = 0.0; int i = 0;
    while (i < nx && row[i] < 0) { grid[(std::ptrdiff_t) j * nx + i] = 0.0; ++i; }
    for (int k = 0; k < n && i < nx; ++k) {
      const double v = gap1[k] + y;
      if (v >= total[0]) { while (c < n && !(total[c] > v)) ++c; g = inv[c - 1]; }
      s2 += gap2[k] > y ? g : 0.0;
      while (i < nx && row[i] == k) { grid[(std::ptrdiff_t) j * nx + i] = (first_cum[k] - s2) / n; ++i; }
    }
  }
  R_chk_free(first_cum); R_chk_free(inv); R_chk_free(row);
}

extern "C" void faster_matrix_ckm(const double *gap1, const int *event1, const double *gap2,
                                 const int *event2, const int *np, const double *xs,
                                 const double *ys, const int *nxp, const int *nyp, double *grid) {
  const int n = *np > 0 ? *np : 0, nx = *nxp, ny = *nyp;
  int *pos = (int *) R_chk_calloc(n, sizeof(int));
  double *key = (double *) R_chk_calloc(n, sizeof(double));
  if (nx <= 0) { R_chk_free(pos); R_chk_free(key); return; }
  int m = 0;
  for (int i = 0; i < n; ++i) if (event1[i] != 0) { key[m] = gap2[i]; pos[m] = i; ++m; }
  rsort_with_index(key, pos, m);
  int cnt1 = 0, nsel = 0;
  double surv1 = 1.0;
  for (int i = 0; i < nx; ++i) {
    const double x = xs[i];
    const int c0 = cnt1;
    while (cnt1 < n && !(gap1[cnt1] > x)) ++cnt1;
    for (int s = c0; s < cnt1;) {
      int e = s + 1;
      while (e < cnt1 && gap1[e] == gap1[e - 1]) ++e;
      int d = 0;
      for (int t = s; t < e; ++t) { d += event1[t]; if (event1[t] != 0) ++nsel; }
      surv1 *= 1.0 - (double) d / (double) (n - s);
      s = e;
    }
    if (ny <= 0) continue;
    // walk the selection of this x: entries q of key/pos with pos < cnt1
    int q = 0, cnt2 = 0;
    double surv2 = 1.0;
    for (int j = 0; j < ny; ++j) {
      const double y = ys[j];
      // fold the groups of included entries not greater than y
      for (;;) {
        while (q < m && pos[q] >= cnt1) ++q;
        if (q >= m || key[q] > y) break;
        // a group: included entries equal to key[q]
        const double g = key[q];
        int d = 0, size = 0;
        int r = q;
        for (;;) {
          d += event2[pos[r]]; ++size; ++r;
          while (r < m && pos[r] >= cnt1) ++r;
          if (r >= m || !(key[r] == g)) break;
        }
        surv2 *= 1.0 - (double) d / (double) (nsel - cnt2);
        cnt2 += size;
        q = r;
      }
      grid[(std::ptrdiff_t) j * nx + i] = (1.0 - surv2) * (1.0 - surv1);
    }
  }
  R_chk_free(pos); R_chk_free(key);
}
