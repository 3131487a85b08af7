// Inverse-probability-of-censoring-weighted (IPCW) estimates of
// F(x, y) = P(T1 <= x, T2 <= y), shared by IPCW1 and IPCW2.
//
// Takes: gap1 and gap2 ascending by gap1 and aligned by subject; total
// ascending by itself (aligned with neither); a censoring survival of the
// first gap by position of gap1 and one of the total time by position of
// total. Every estimate is (S1 - S2) / n over the positions k with
// gap1[k] <= x:
//   first term of k   1 / w1[k]          when w1[k] > 0 and gap2[k] > 0
//   second term of k  1 / W(gap1[k] + y) when W > 0 and gap2[k] > y
// where W(v) is the total-time censoring survival at the last position of
// total not above v, and 1.0 below total[0]. A weight that is not positive
// drops its own term; nothing is divided by it.
//
// The two methods differ only in where the censoring survival comes from,
// which is what the "censoring sources" below abstract:
//   EstimatedFirstGap  product-limit estimate over gap1/event1, held as a
//                      running product over the tie groups of gap1;
//   SuppliedFirstGap   the caller's csurv1, read element by element;
//   EstimatedTotal     product-limit estimate over total/event2, held as a
//                      running product with a forward cursor (no block);
//   TotalLookup        a survival by position of total (an estimated block
//                      or the caller's csurv) read by a forward cursor.
// Every source is visited at k = 0, 1, 2, ... in order, once per position,
// whether or not the position contributes, so its cursor only moves forward.
//
// Orders of accumulation (they fix the last bits):
//   point     one running sum: per k, add the first term, then subtract the
//             second; divide by n once at the end;
//   marginal  S1 and S2 as separate sums in ascending k; (S1 - S2) / n;
//   grid      first_cum and S2 as separate running sums in ascending k;
//             (first_cum[k] - S2) / n per position, then a forward cursor
//             over gap1 per column picks the value for each xs.
//
// All sources are trivially destructible: nothing here may hold a resource
// across a call into the host's allocator.
#ifndef GAPTIMES_IPCW_IPCW_CORE_H
#define GAPTIMES_IPCW_IPCW_CORE_H

#include <limits>

#include "common/km.h"
#include "common/scan.h"
#include "common/types.h"

namespace gaptimes {
namespace ipcw {

// Product-limit factor of the tie group at positions s .. e-1 of an array of
// n, with the censorings of the group (the sum of 1 - event) as d and the
// n - s subjects still at risk as r. The int sum is accumulated unsigned so
// that out-of-range indicators wrap as 32-bit arithmetic instead of
// overflowing.
inline double censoring_factor(const int *event, int s, int e, int n) {
  unsigned d = 0u;
  for (int m = s; m < e; ++m) d += 1u - static_cast<unsigned>(event[m]);
  return km_factor(static_cast<int>(d), n - s);
}

// Censoring survival by position: out[p] is the product of the factors of
// the tie groups of t up to and including the group of p (censorings at
// exactly t[p] already lower the value at p). t ascends.
inline void fill_censoring_survival(const double *t, const int *event, int n, double *out) {
  double surv = 1.0;
  int s = 0;
  while (s < n) {
    const int g = tie_group_end(t, s, n);
    surv *= censoring_factor(event, s, g, n);
    for (int m = s; m < g; ++m) out[m] = surv;
    s = g;
  }
}

// First-gap weight estimated from gap1/event1: the group's factor is
// multiplied in when k reaches the first position of its tie group.
struct EstimatedFirstGap {
  const double *gap1;
  const int *event1;
  int n;
  int next_group;
  double surv;

  EstimatedFirstGap(const double *g, const int *e, int count)
      : gap1(g), event1(e), n(count), next_group(0), surv(1.0) {}

  double at(int k) {
    if (k == next_group) {
      const int g = tie_group_end(gap1, k, n);
      surv *= censoring_factor(event1, k, g, n);
      next_group = g;
    }
    return surv;
  }
};

// First-gap weight supplied by the caller, one value per position.
struct SuppliedFirstGap {
  const double *csurv1;

  explicit SuppliedFirstGap(const double *c) : csurv1(c) {}

  double at(int k) const { return csurv1[k]; }
};

// W(v) read from a censoring survival by position of total. The cursor c
// starts at 1 and G at 1.0; when v >= total[0], c moves past every entry not
// greater than v and G is the survival just before c. G keeps its value
// otherwise. Reads total[0]: only for n >= 1.
struct TotalLookup {
  const double *total;
  const double *surv;
  int n;
  int c;
  double weight;

  TotalLookup(const double *t, const double *s, int count)
      : total(t), surv(s), n(count), c(1), weight(1.0) {}

  double at(double v) {
    if (v >= total[0]) {
      while (c < n && !(total[c] > v)) ++c;
      weight = surv[c - 1];
    }
    return weight;
  }
};

// W(v) estimated from total/event2 as a running product: while the group at
// the cursor j is not above v, its factor is multiplied in and j moves past
// the group. Takes the values of TotalLookup over the product-limit block.
struct EstimatedTotal {
  const double *total;
  const int *event2;
  int n;
  int j;
  double weight;

  EstimatedTotal(const double *t, const int *e, int count)
      : total(t), event2(e), n(count), j(0), weight(1.0) {}

  double at(double v) {
    while (j < n && total[j] <= v) {
      const int g = tie_group_end(total, j, n);
      weight *= censoring_factor(event2, j, g, n);
      j = g;
    }
    return weight;
  }
};

// The two terms of a position, each accumulated only when its weight is
// positive and its gap2 condition holds (both comparisons strict).
inline bool first_term_counts(double w1, double g2) { return w1 > 0.0 && g2 > 0.0; }
inline bool second_term_counts(double w, double g2, double y) { return w > 0.0 && g2 > y; }

// Point estimate F(x, y): one running sum over the positions with gap1 <= x.
template <typename First, typename Total>
double point_estimate(const double *gap1, const double *gap2, int n, double x, double y,
                      First first, Total total_weight) {
  const int count = count_not_greater(gap1, n, x);
  double s = 0.0;
  for (int k = 0; k < count; ++k) {
    const double w1 = first.at(k);
    if (first_term_counts(w1, gap2[k])) s += 1.0 / w1;
    const double w = total_weight.at(gap1[k] + y);
    if (second_term_counts(w, gap2[k], y)) s -= 1.0 / w;
  }
  return s / n;
}

// S1 over all n positions, in ascending k.
template <typename First>
double first_sum(const double *gap2, int n, First first) {
  double s1 = 0.0;
  for (int k = 0; k < n; ++k) {
    const double w1 = first.at(k);
    if (first_term_counts(w1, gap2[k])) s1 += 1.0 / w1;
  }
  return s1;
}

// first_cum[k]: S1 through position k (over all subjects).
template <typename First>
void fill_first_cum(const double *gap2, int n, First first, double *first_cum) {
  double s1 = 0.0;
  for (int k = 0; k < n; ++k) {
    const double w1 = first.at(k);
    if (first_term_counts(w1, gap2[k])) s1 += 1.0 / w1;
    first_cum[k] = s1;
  }
}

// Marginal of the second gap time at each ys[j]: (S1 - S2) / n, with S2 from
// a fresh lookup pass over all positions. surv is the total-time censoring
// survival by position of total. With n = 0 nothing of the sample is read
// and every value is 0 / 0 = NaN.
inline void marginal(const double *gap1, const double *gap2, const double *total,
                     const double *surv, int n, double s1, const double *ys, int ny,
                     double *out_probs) {
  for (int j = 0; j < ny; ++j) {
    const double y = ys[j];
    double s2 = 0.0;
    if (n > 0) {
      TotalLookup weight(total, surv, n);
      for (int k = 0; k < n; ++k) {
        const double w = weight.at(gap1[k] + y);
        if (second_term_counts(w, gap2[k], y)) s2 += 1.0 / w;
      }
    }
    out_probs[j] = (s1 - s2) / n;
  }
}

// Grid: cell (i, j) is (first_cum[k] - S2 through k) / n at the last
// position k with gap1[k] <= xs[i] (a forward cursor over gap1, a whole tie
// group counted), and 0.0 while xs[i] is below gap1[0] (or NaN, before any
// row has been counted). S2 of column j is the running sum of the second
// terms for y = ys[j], in ascending k.
//
// The positions k that the rows read depend on gap1 and xs only, so they are
// found once (`row`, -1 for the cells that hold 0.0), and each column's pass
// stops at the last of them; (first_cum[k] - S2) / n is formed only where a
// row reads it. The inverse weights are formed once as well: inv[p] =
// 1 / surv[p] when surv[p] > 0, and +0.0 otherwise (also for NaN), so that a
// second term is inv at the lookup's position and a term that does not count
// adds +0.0. S2 starts at +0.0 and only ever adds terms that are positive or
// +0.0, so it is never -0.0 and adding +0.0 leaves every bit of it as it
// was: the sums are those of the definition, one addition per counted term.
// With n = 0 there is no sample to compare with: every cell is NaN, as the
// point and marginal estimates are for n = 0.
inline void grid_columns(const double *gap1, const double *gap2, const double *total,
                         const double *surv, int n, const double *first_cum,
                         const double *xs, const double *ys, int nx, int ny,
                         double *inv, int *row, double *grid) {
  if (nx <= 0) return;  // no cell to write
  if (n == 0) {
    for (int j = 0; j < ny; ++j)
      for (int i = 0; i < nx; ++i) grid[cell(i, j, nx)] = std::numeric_limits<double>::quiet_NaN();
    return;
  }
  int last = -1;
  {
    int c = 1;
    for (int i = 0; i < nx; ++i) {
      if (xs[i] >= gap1[0]) {
        c = count_from(gap1, n, c, xs[i]);
        last = c - 1;
      }
      row[i] = last;
    }
  }
  for (int p = 0; p < n; ++p) inv[p] = surv[p] > 0.0 ? 1.0 / surv[p] : 0.0;
  const int kmax = last;  // rows are non-decreasing: the last is the largest
  const double t0 = total[0];
  for (int j = 0; j < ny; ++j) {
    const double y = ys[j];
    int i = 0;
    for (; i < nx && row[i] < 0; ++i) grid[cell(i, j, nx)] = 0.0;
    int c = 1;
    double g = 1.0;  // 1 / W below total[0]: W = 1.0
    double s2 = 0.0;
    for (int k = 0; k <= kmax; ++k) {
      const double v = gap1[k] + y;
      if (v >= t0) {
        c = count_from(total, n, c, v);
        g = inv[c - 1];
      }
      s2 += gap2[k] > y ? g : 0.0;
      if (row[i] == k) {
        const double value = (first_cum[k] - s2) / n;
        do grid[cell(i, j, nx)] = value;
        while (++i < nx && row[i] == k);
      }
    }
  }
}

}  // namespace ipcw
}  // namespace gaptimes

#endif
