// Kernels of the k-gap fits (kgap.h says what each takes and computes).
#include "kgap/kgap.h"

#include <cstddef>

#include "common/scan.h"
#include "common/types.h"

using gaptimes::count_arg;
using gaptimes::count_not_greater;

namespace {

// Entry (i, j) of a column-major block with `rows` rows, formed in
// ptrdiff_t so that rows * j cannot overflow.
inline std::ptrdiff_t at(int i, int j, int rows) {
  return static_cast<std::ptrdiff_t>(j) * static_cast<std::ptrdiff_t>(rows) +
         static_cast<std::ptrdiff_t>(i);
}

// The value of a right-continuous step function at v: the value at the last
// time not greater than v, 1 before the first time (binary search; a NaN v
// finds no time and gives 1).
inline double step_at(const double *times, const double *vals, int len, double v) {
  if (len <= 0 || !(times[0] <= v)) return 1.0;
  int lo = 0, hi = len;  // times[lo] <= v, and v < times[hi] (hi = len: none)
  while (hi - lo > 1) {
    const int mid = lo + (hi - lo) / 2;
    if (times[mid] <= v) lo = mid; else hi = mid;
  }
  return vals[lo];
}

}  // namespace

extern "C" {

void GtKgapWeights(const double *delta, const int *n, double *weight) {
  const int len = count_arg(n);
  double s = 1.0;
  for (int i = 0; i < len; ++i) {
    const double b = delta[i] / static_cast<double>(len - i);
    weight[i] = b * s;
    s = s * (1.0 - b);
  }
}

void GtKgapPoints(const double *gaps, const double *weight, const int *n, const int *k,
                  const double *pts, const int *m, double *out) {
  const int len = count_arg(n), kk = count_arg(k), mm = count_arg(m);
  for (int p = 0; p < mm; ++p) {
    const int c = count_not_greater(gaps, len, pts[at(p, 0, mm)]);
    double sum = 0.0;
    for (int i = 0; i < c; ++i) {
      bool in = true;
      for (int j = 1; j < kk && in; ++j) in = gaps[at(i, j, len)] <= pts[at(p, j, mm)];
      if (in) sum += weight[i];
    }
    out[p] = sum;
  }
}

void GtKgapIPCW(const double *gaps, const int *events, const double *before,
                const double *first_w, const double *ctimes, const double *csurv,
                const int *coff, const int *n, const int *k, const double *pts,
                const int *m, double *out) {
  const int len = count_arg(n), kk = count_arg(k), mm = count_arg(m);
  for (int p = 0; p < mm; ++p) {
    const int c = count_not_greater(gaps, len, pts[at(p, 0, mm)]);
    double s1 = 0.0, s2 = 0.0;
    for (int i = 0; i < c; ++i) s1 += first_w[i];
    for (int i = 0; i < c; ++i) {
      // Gap j + 1 (0-based j) is counted when gaps 1..j are observed and
      // within the point; a gap beyond its bound ends the subject's terms.
      for (int j = 1; j < kk; ++j) {
        if (events[at(i, j - 1, len)] != 1) break;
        if (j > 1 && !(gaps[at(i, j - 1, len)] <= pts[at(p, j - 1, mm)])) break;
        const double xj = pts[at(p, j, mm)];
        if (gaps[at(i, j, len)] > xj) {
          const int lo = coff[j - 1], hi = coff[j];
          const double g = step_at(ctimes + lo, csurv + lo, hi - lo, before[at(i, j, len)] + xj);
          if (g > 0.0) s2 += 1.0 / g;
          break;
        }
      }
    }
    out[p] = (s1 - s2) / static_cast<double>(len);
  }
}

void GtKgapCKM(const double *gaps, const int *events, const int *order, const int *n,
               const int *k, const double *pts, const int *m, double *out, int *sel) {
  const int len = count_arg(n), kk = count_arg(k), mm = count_arg(m);
  for (int p = 0; p < mm; ++p) {
    for (int i = 0; i < len; ++i) sel[i] = 1;
    int at_risk = len;
    double est = 1.0;
    for (int j = 0; j < kk; ++j) {
      if (at_risk == 0 || !(est > 0.0)) { est = 0.0; break; }
      const double xj = pts[at(p, j, mm)];
      const int *ord = order + at(0, j, len);
      // One walk over gap j ascending, a tie group at a time, up to x_j.
      double s = 1.0;
      int r = at_risk, g = 0;
      while (g < len) {
        const double t = gaps[at(ord[g], j, len)];
        if (!(t <= xj)) break;
        int e = g, d = 0, c = 0;
        while (e < len && gaps[at(ord[e], j, len)] == t) {
          const int i = ord[e];
          if (sel[i]) { ++c; d += events[at(i, j, len)] == 1; }
          ++e;
        }
        if (d > 0) s = s * (1.0 - static_cast<double>(d) / static_cast<double>(r));
        r -= c;
        g = e;
      }
      est = est * (1.0 - s);
      // The subjects who go on to gap j + 2: gap j + 1 observed within x_j.
      at_risk = 0;
      for (int i = 0; i < len; ++i) {
        sel[i] = sel[i] && events[at(i, j, len)] == 1 && gaps[at(i, j, len)] <= xj;
        at_risk += sel[i];
      }
    }
    out[p] = est;
  }
}

}  // extern "C"
