// The literal steps of the exports whose library code takes a faster road:
// the ordering kernels and preparations (which the library may answer with a
// check for ordered keys or a radix sort), the step-function marginals and
// the grids. Written from the definitions, as plainly as they read, sharing
// no code with the library: the fuzz driver runs both on every input and
// compares the outputs (driver.cpp), so a fast path that changes one bit is
// a finding. The host sorts are R's own, as in the library.
//
// Scratch memory here is malloc'd (never R's allocator), so that the
// driver's count of the library's blocks sees only the library.
#ifndef GAPTIMES_FUZZ_LITERAL_H
#define GAPTIMES_FUZZ_LITERAL_H

#include <cstdlib>
#include <limits>
#include <tuple>

#include <R_ext/Utils.h>

namespace lit {

template <typename T>
T *scratch(int count) {
  T *p = static_cast<T *>(std::malloc((count > 0 ? count : 1) * sizeof(T)));
  if (!p) std::abort();
  return p;
}

inline int count_of(const int *p) { return *p > 0 ? *p : 0; }

// Companion Shell sort, gaps 1, 4, 13, ... with the first greater than
// len / 9, strict comparison; `desc` reverses the comparison.
template <bool desc, typename K, typename... C>
void shell(K *key, int len, C *... comp) {
  if (len < 2) return;
  int h = 1;
  while (h <= len / 9) h = 3 * h + 1;
  for (; h > 0; h /= 3) {
    for (int j = h; j < len; ++j) {
      K v = key[j];
      auto held = std::make_tuple(comp[j]...);
      int p = j;
      while (p >= h && (desc ? key[p - h] < v : key[p - h] > v)) {
        key[p] = key[p - h];
        ((comp[p] = comp[p - h]), ...);
        p -= h;
      }
      key[p] = v;
      std::apply([&](auto... c) { ((comp[p] = c), ...); }, held);
    }
  }
}

inline double factor(int d, int r) { return 1.0 - (double)d / (double)r; }

// ---------------------------------------------------------------- kernels

inline void sort_dd(double *k, double *v, int len) { shell<false>(k, len, v); }
inline void sort_ddd(double *k, double *v1, double *v2, int len) {
  shell<false>(k, len, v1, v2);
}

// ---------------------------------------------------------------- KMW, KMPW

template <typename Key>
void sort_kmw(double *gap1, double *gap2, Key *key, double *total, const int *np) {
  const int n = count_of(np);
  shell<false>(total, n, key, gap1, gap2);
  int d = 0;
  while (d + 1 < n) {
    if (!(total[d + 1] == total[d])) {
      ++d;
      continue;
    }
    int L = 2;
    while (d + L < n && total[d + L] == total[d + L - 1]) ++L;
    shell<true>(key + d, L, gap1 + d, gap2 + d);
    d += L;
  }
}

inline double delta(int e) { return (double)e; }
inline double delta(double p) { return p; }

// w[i] for i = 0 .. n-1 by the recurrence, one factor per position.
template <typename Key>
void weights(const Key *key, int n, double *w) {
  double S = 1.0;
  for (int i = 0; i < n; ++i) {
    const double b = delta(key[i]) / (double)(n - i);
    w[i] = b * S;
    S = S * (1.0 - b);
  }
}

template <typename Key>
void marginal_kmw(const double *gap2, const Key *key, const int *np, double *t, double *p,
                  int *count) {
  const int n = count_of(np);
  double *w = scratch<double>(n);
  weights(key, n, w);
  for (int i = 0; i < n; ++i) {
    t[i] = gap2[i];
    p[i] = w[i];
  }
  std::free(w);
  shell<false>(t, n, p);
  *count = 0;
  if (n == 0) return;
  if (n == 1) {
    *count = 1;
    return;
  }
  int k = 0;
  for (int j = 1; j < n; ++j) {
    if (!(t[j - 1] == t[j])) {
      t[k] = t[j - 1];
      p[k] = p[j - 1];
      ++k;
      *count = k;
    }
    p[j] = p[j] + p[j - 1];
  }
  t[k] = t[n - 1];
  p[k] = p[n - 1];
  *count = k + 1;
}

// Every cell summed afresh over its prefix.
template <typename Key>
void matrix_kmw(const double *gap1, const double *gap2, const Key *key, const int *np,
                const double *xs, const double *ys, const int *nxp, const int *nyp,
                double *grid) {
  const int n = count_of(np), nx = count_of(nxp), ny = count_of(nyp);
  double *g1 = scratch<double>(n), *g2 = scratch<double>(n), *w = scratch<double>(n);
  weights(key, n, w);
  for (int i = 0; i < n; ++i) {
    g1[i] = gap1[i];
    g2[i] = gap2[i];
  }
  shell<false>(g1, n, g2, w);
  int j = 0;
  for (int i = 0; i < nx; ++i) {
    while (j < n && !(g1[j] > xs[i])) ++j;
    for (int l = 0; l < ny; ++l) {
      double s = 0.0;
      for (int m = 0; m < j; ++m) s = s + (g2[m] <= ys[l] ? 1.0 : 0.0) * w[m];
      grid[(long)i + (long)l * nx] = s;
    }
  }
  std::free(g1);
  std::free(g2);
  std::free(w);
}

// ---------------------------------------------------------------- CKM

inline void sort_ckm(double *gap1, int *event1, double *gap2, int *event2, const int *np) {
  shell<false>(gap1, count_of(np), event1, gap2, event2);
}

// Multiplies p by the factor of each tie group of key[from .. to-1], groups
// formed within that range, with r = base - s.
inline double fold(const double *key, const int *ind, int from, int to, int base, double p) {
  int s = from;
  while (s < to) {
    int e = s + 1;
    while (e < to && key[e] == key[e - 1]) ++e;
    unsigned d = 0;
    for (int m = s; m < e; ++m) d += (unsigned)ind[m];
    p *= factor((int)d, base - s);
    s = e;
  }
  return p;
}

// Product over the tie groups of key[0 .. c-1], ascending, with r = base - s.
inline double group_product(const double *key, const int *ind, int c, int base) {
  return fold(key, ind, 0, c, base, 1.0);
}

// The selection of x sorted whole by the host, then the counting scan for y
// (both scans started by the half-way probe).
inline int probe_count(const double *a, int c, double bound) {
  if (c <= 0) return 0;
  int i = a[c / 2] > bound ? 0 : c / 2;
  while (i < c && !(a[i] > bound)) ++i;
  return i;
}

inline void dist_ckm(const double *gap1, const int *event1, const double *gap2,
                     const int *event2, const int *np, const double *x, const double *y,
                     double *result) {
  const int n = count_of(np);
  const int cnt1 = probe_count(gap1, n, *x);
  const double surv1 = group_product(gap1, event1, cnt1, n);
  int nsel = 0;
  for (int k = 0; k < cnt1; ++k) nsel += event1[k] != 0;
  int *se = scratch<int>(nsel);
  double *sg = scratch<double>(nsel);
  int w = 0;
  for (int k = 0; k < cnt1; ++k)
    if (event1[k] != 0) {
      sg[w] = gap2[k];
      se[w] = event2[k];
      ++w;
    }
  rsort_with_index(sg, se, nsel);
  const int cnt2 = probe_count(sg, nsel, *y);
  const double surv2 = group_product(sg, se, cnt2, nsel);
  *result = (1.0 - surv1) * (1.0 - surv2);
  std::free(se);
  std::free(sg);
}

inline void marginal_ckm(const double *gap1, const int *event1, const double *gap2,
                         const int *event2, const int *np, double *t, double *p, int *count) {
  const int n = count_of(np);
  const double surv1 = group_product(gap1, event1, n, n);
  int nsel = 0;
  for (int k = 0; k < n; ++k)
    if (event1[k] != 0) {
      t[nsel] = gap2[k];
      p[nsel] = (double)event2[k];
      ++nsel;
    }
  shell<false>(t, nsel, p);
  double surv2 = 1.0;
  int s = 0, w = 0;
  while (s < nsel) {
    int e = s + 1;
    while (e < nsel && t[e] == t[e - 1]) ++e;
    unsigned d = 0;
    for (int m = s; m < e; ++m) d += (unsigned)(int)p[m];
    surv2 *= factor((int)d, nsel - s);
    t[w] = t[e - 1];
    p[w] = (1.0 - surv2) * (1.0 - surv1);
    ++w;
    s = e;
  }
  *count = w;
}


// Per x: the newly counted selected subjects appended to the selection, which
// the host sorts as a whole; the newly counted first-gap groups folded into
// surv1; then the ys, each continuing the count of the one before.
inline void matrix_ckm(const double *gap1, const int *event1, const double *gap2,
                       const int *event2, const int *np, const double *xs, const double *ys,
                       const int *nxp, const int *nyp, double *grid) {
  const int n = count_of(np), nx = count_of(nxp), ny = count_of(nyp);
  int *se = scratch<int>(n);
  double *sg = scratch<double>(n);
  int cnt1 = 0, nsel = 0;
  double surv1 = 1.0;
  for (int i = 0; i < nx; ++i) {
    const int c0 = cnt1;
    while (cnt1 < n && !(gap1[cnt1] > xs[i])) ++cnt1;
    for (int k = c0; k < cnt1; ++k)
      if (event1[k] != 0) {
        sg[nsel] = gap2[k];
        se[nsel] = event2[k];
        ++nsel;
      }
    surv1 = fold(gap1, event1, c0, cnt1, n, surv1);
    rsort_with_index(sg, se, nsel);
    int cnt2 = 0;
    double surv2 = 1.0;
    for (int j = 0; j < ny; ++j) {
      const int c1 = cnt2;
      while (cnt2 < nsel && !(sg[cnt2] > ys[j])) ++cnt2;
      surv2 = fold(sg, se, c1, cnt2, nsel, surv2);
      grid[(long)i + (long)j * nx] = (1.0 - surv2) * (1.0 - surv1);
    }
  }
  std::free(se);
  std::free(sg);
}

// ---------------------------------------------------------------- IPCW

inline void sort_ipcw1(double *gap1, int *event1, double *gap2, int *event2, double *total,
                       const int *np) {
  const int n = count_of(np);
  shell<false>(gap1, n, event1, gap2);
  rsort_with_index(total, event2, n);
}

inline void sort_ipcw2(double *gap1, double *gap2, double *total, const int *np) {
  const int n = count_of(np);
  shell<false>(gap1, n, gap2);
  R_rsort(total, n);
}

// Censoring survival by position: product of 1 - (censorings)/(at risk)
// over the tie groups up to and including the group of the position.
inline void censoring(const double *t, const int *ev, int n, double *out) {
  double S = 1.0;
  int s = 0;
  while (s < n) {
    int e = s + 1;
    while (e < n && t[e] == t[e - 1]) ++e;
    unsigned d = 0;
    for (int m = s; m < e; ++m) d += 1u - (unsigned)ev[m];
    S *= factor((int)d, n - s);
    for (int m = s; m < e; ++m) out[m] = S;
    s = e;
  }
}

// The grid of both methods from the two censoring survivals by position:
// col_est at every position of every column, then the rows.
inline void ipcw_grid(const double *gap1, const double *cs1, const double *gap2,
                      const double *total, const double *cs, int n, const double *xs,
                      const double *ys, int nx, int ny, double *grid) {
  if (nx <= 0) return;
  double *first_cum = scratch<double>(n), *col = scratch<double>(n);
  double s1 = 0.0;
  for (int k = 0; k < n; ++k) {
    if (cs1[k] > 0.0 && gap2[k] > 0.0) s1 += 1.0 / cs1[k];
    first_cum[k] = s1;
  }
  for (int j = 0; j < ny; ++j) {
    if (n == 0) {
      for (int i = 0; i < nx; ++i)
        grid[(long)i + (long)j * nx] = std::numeric_limits<double>::quiet_NaN();
      continue;
    }
    const double y = ys[j];
    int c = 1;
    double G = 1.0, s2 = 0.0;
    for (int k = 0; k < n; ++k) {
      const double v = gap1[k] + y;
      if (v >= total[0]) {
        while (c < n && !(total[c] > v)) ++c;
        G = cs[c - 1];
      }
      if (G > 0.0 && gap2[k] > y) s2 += 1.0 / G;
      col[k] = (first_cum[k] - s2) / n;
    }
    c = 1;
    double w = 0.0;
    for (int i = 0; i < nx; ++i) {
      if (xs[i] >= gap1[0]) {
        while (c < n && !(gap1[c] > xs[i])) ++c;
        w = col[c - 1];
      }
      grid[(long)i + (long)j * nx] = w;
    }
  }
  std::free(first_cum);
  std::free(col);
}

inline void matrix_ipcw1(const double *gap1, const int *event1, const double *gap2,
                         const int *event2, const double *total, const int *np,
                         const double *xs, const double *ys, const int *nxp, const int *nyp,
                         double *grid) {
  const int n = count_of(np);
  double *cs1 = scratch<double>(n), *cs = scratch<double>(n);
  censoring(gap1, event1, n, cs1);
  censoring(total, event2, n, cs);
  ipcw_grid(gap1, cs1, gap2, total, cs, n, xs, ys, count_of(nxp), count_of(nyp), grid);
  std::free(cs1);
  std::free(cs);
}

inline void matrix_ipcw2(const double *gap1, const double *csurv1, const double *gap2,
                         const double *total, const double *csurv, const int *np,
                         const double *xs, const double *ys, const int *nxp, const int *nyp,
                         double *grid) {
  ipcw_grid(gap1, csurv1, gap2, total, csurv, count_of(np), xs, ys, count_of(nxp),
            count_of(nyp), grid);
}

// The marginal of both methods: S1 over all positions, then per y a fresh
// lookup pass for S2; (S1 - S2) / n.
inline void ipcw_marginal(const double *gap1, const double *cs1, const double *gap2,
                          const double *total, const double *cs, int n, const double *ys,
                          int ny, double *out) {
  double s1 = 0.0;
  for (int k = 0; k < n; ++k)
    if (cs1[k] > 0.0 && gap2[k] > 0.0) s1 += 1.0 / cs1[k];
  for (int j = 0; j < ny; ++j) {
    const double y = ys[j];
    double s2 = 0.0;
    if (n > 0) {
      int c = 1;
      double G = 1.0;
      for (int k = 0; k < n; ++k) {
        const double v = gap1[k] + y;
        if (v >= total[0]) {
          while (c < n && !(total[c] > v)) ++c;
          G = cs[c - 1];
        }
        if (G > 0.0 && gap2[k] > y) s2 += 1.0 / G;
      }
    }
    out[j] = (s1 - s2) / n;
  }
}

inline void marginal_ipcw1(const double *gap1, const int *event1, const double *gap2,
                           const int *event2, const double *total, const int *np,
                           const double *ys, double *out, const int *nyp) {
  const int n = count_of(np);
  double *cs1 = scratch<double>(n), *cs = scratch<double>(n);
  censoring(gap1, event1, n, cs1);
  censoring(total, event2, n, cs);
  ipcw_marginal(gap1, cs1, gap2, total, cs, n, ys, count_of(nyp), out);
  std::free(cs1);
  std::free(cs);
}

inline void marginal_ipcw2(const double *gap1, const double *csurv1, const double *gap2,
                           const double *total, const double *csurv, const int *np,
                           const double *ys, double *out, const int *nyp) {
  ipcw_marginal(gap1, csurv1, gap2, total, csurv, count_of(np), ys, count_of(nyp), out);
}

}  // namespace lit

#endif
