// Inverse-probability-of-censoring-weighted (IPCW) estimates of
// F(x, y) = P(T1 <= x, T2 <= y) for two successive gap times (Lin, Sun &
// Ying, 1999, Biometrika), shared by IPCW1 (censoring survival estimated
// here) and IPCW2 (supplied by the caller).
//
// Why the weights: a subject whose first gap ended by x with a positive
// second gap counts 1 / G1 (G1 the censoring survival at its first gap), and
// is taken out again, with weight 1 / G(gap1 + y), when its second gap is
// known to exceed y; dividing by the probability of remaining uncensored
// that long makes each sum unbiased for the counts that censoring hides.
// Every estimate is (S1 - S2) / n over the positions k with gap1[k] <= x:
//   first term of k   1 / w1[k]          when w1[k] > 0 and gap2[k] > 0
//   second term of k  1 / W(gap1[k] + y) when W > 0 and gap2[k] > y
// where W(v) is the total-time censoring survival at the last position of
// total not above v, and 1.0 below total[0]. A weight that is not positive
// drops its own term; nothing is divided by it.
//
// Inputs: gap1 and gap2 ascending by gap1 and aligned by subject; total
// ascending by itself. The "censoring sources" below are the two methods'
// only difference: the first-gap weight estimated over gap1/event1 or read
// from csurv1, the total-time weight estimated over total/event2 or read
// from a survival by position; each is visited at k = 0, 1, 2, ... once per
// position, so its cursor only moves forward.
//
// Orders of accumulation fix the last bits: the point estimate keeps one
// running sum (first term added, second subtracted, per k) divided by n at
// the end; the marginal keeps S1 and S2 apart; the grid keeps first_cum and
// S2 apart per position (grid_columns says how it reaches the same bits
// faster). All sources are trivially destructible: nothing here holds a
// resource across a call into the host's allocator.
#ifndef GAPTIMES_IPCW_IPCW_CORE_H
#define GAPTIMES_IPCW_IPCW_CORE_H

#include <climits>
#include <cstdint>
#include <cstring>
#include <limits>

#include "common/host.h"
#include "common/km.h"
#include "common/scan.h"
#include "common/types.h"
#include "sort/ordered_sort.h"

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
      c = count_from(total, n, c, v);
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
inline void marginal_by_definition(const double *gap1, const double *gap2, const double *total,
                                   const double *surv, int n, double s1, const double *ys,
                                   int ny, double *out_probs) {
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
// terms for y = ys[j], in ascending k. With n = 0 there is no sample to
// compare with: every cell is NaN, as the point and marginal estimates are
// for n = 0.
//
// How the cells are computed (the same bits as the definition's steps):
//   - The positions k that the rows read depend on gap1 and xs only, so they
//     are found once (`row`, -1 for the cells that hold 0.0); a column's sum
//     stops at the last of them, and (first_cum[k] - S2) / n is formed only
//     where a row reads it.
//   - The inverse weights are formed once: inv[p] = 1 / surv[p] when
//     surv[p] > 0, and +0.0 otherwise (also for NaN), so a second term is inv
//     at the lookup's position and a term that does not count adds +0.0. S2
//     starts at +0.0 and only ever adds terms that are positive or +0.0, so
//     it is never -0.0, and adding +0.0 leaves every bit of it as it was.
//   - When gap1 (up to the last row read) and total ascend without NaN and y
//     is finite, v = gap1[k] + y ascends with k, so the lookup cursor after
//     position k depends on v alone: a pass that looks up only the positions
//     whose term counts (gap2[k] > y) finds the same weights. Those positions
//     are kept in a list in ascending k; the columns are taken in ascending y
//     and each unlinks the positions whose gap2 no longer exceeds its y, so a
//     column visits only the positions that add to its sum.
//   Other columns make the full pass over the positions.
struct GridBlocks {
  double *inv;         // 1 / surv, or +0.0 (n)
  int *row;            // position read by each row, -1 for 0.0 (nx)
  int *next;           // list of contributing positions: forward links (n + 2)
  int *prev;           // backward links (n + 2)
  int *by_gap2;        // positions in ascending gap2 (n)
  int *pos2;           // radix sort: the other side for the positions (n)
  std::uint64_t *img;  // radix sort: images of gap2 (n)
  std::uint64_t *img2; // radix sort: the other side (n)
  int *hist;           // radix sort: histograms
  double *col_y;       // finite ys, ascending (ny)
  int *col_j;          // their columns (ny)
};

// Whether a[0 .. c-1] ascends without NaN.
inline bool ascends_without_nan(const double *a, int c) {
  for (int k = 0; k < c; ++k) {
    if (a[k] != a[k]) return false;
    if (k > 0 && a[k - 1] > a[k]) return false;
  }
  return true;
}

// Column j by the full pass over positions 0 .. kmax.
template <typename First>
void grid_column_full(const double *gap1, const double *gap2, const double *total, int n,
                      First first_cum, const GridBlocks &b, int kmax, int nx, double y, int j,
                      double *grid) {
  int i = 0;
  for (; i < nx && b.row[i] < 0; ++i) grid[cell(i, j, nx)] = 0.0;
  const double t0 = total[0];
  int c = 1;
  double g = 1.0;  // 1 / W below total[0]: W = 1.0
  double s2 = 0.0;
  for (int k = 0; k <= kmax; ++k) {
    const double v = gap1[k] + y;
    if (v >= t0) {
      c = count_from(total, n, c, v);
      g = b.inv[c - 1];
    }
    s2 += gap2[k] > y ? g : 0.0;
    if (b.row[i] == k) {
      const double value = (first_cum(k) - s2) / n;
      do grid[cell(i, j, nx)] = value;
      while (++i < nx && b.row[i] == k);
    }
  }
}

// The counting scan of an ascending array without NaN, for a bound that is
// not NaN, continued from c: eight entries at a time, counted without a
// branch (on such an array the entries not greater than the bound are a
// prefix of any eight), until a block holds an entry greater than the bound.
// Where most keys tie the scan rarely moves, and the plain one is cheaper.
inline int count_from_ascending(const double *a, int n, int c, double bound) {
#if defined(__GNUC__) || defined(__clang__)
  typedef double pair_d __attribute__((vector_size(16)));
  typedef long long pair_mask __attribute__((vector_size(16)));
  const pair_d b = {bound, bound};
  while (c <= n - 8) {
    pair_d v0, v1, v2, v3;
    std::memcpy(&v0, a + c, sizeof v0);
    std::memcpy(&v1, a + c + 2, sizeof v1);
    std::memcpy(&v2, a + c + 4, sizeof v2);
    std::memcpy(&v3, a + c + 6, sizeof v3);
    // Each lane is -1 where the entry is not greater than the bound.
    const pair_mask m = static_cast<pair_mask>(v0 <= b) + static_cast<pair_mask>(v1 <= b) +
                        static_cast<pair_mask>(v2 <= b) + static_cast<pair_mask>(v3 <= b);
    const int step = -static_cast<int>(m[0] + m[1]);
    c += step;
    if (step < 8) return c;
  }
#else
  while (c <= n - 8) {
    const int step = (a[c] <= bound) + (a[c + 1] <= bound) + (a[c + 2] <= bound) +
                     (a[c + 3] <= bound) + (a[c + 4] <= bound) + (a[c + 5] <= bound) +
                     (a[c + 6] <= bound) + (a[c + 7] <= bound);
    c += step;
    if (step < 8) return c;
  }
#endif
  return count_from(a, n, c, bound);
}

// Column j from the list of the positions whose term counts for y.
template <bool blocked, typename First>
void grid_column_listed(const double *gap1, const double *total, int n, First first_cum,
                        const GridBlocks &b, int head, int tail, int nx, double y, int j,
                        double *grid) {
  int i = 0;
  for (; i < nx && b.row[i] < 0; ++i) grid[cell(i, j, nx)] = 0.0;
  const double t0 = total[0];
  int c = 1;
  double g = 1.0;
  double s2 = 0.0;
  for (int k = b.next[head]; k != tail; k = b.next[k]) {
    for (; i < nx && b.row[i] < k; ++i) grid[cell(i, j, nx)] = (first_cum(b.row[i]) - s2) / n;
    const double v = gap1[k] + y;
    if (v >= t0) {
      c = blocked ? count_from_ascending(total, n, c, v) : count_from(total, n, c, v);
      g = b.inv[c - 1];
    }
    s2 += g;
  }
  for (; i < nx; ++i) grid[cell(i, j, nx)] = (first_cum(b.row[i]) - s2) / n;
}

// kColumnBlock columns of neighbouring y (ascending, the first the
// smallest) in one walk over the list of the first: a position of that list
// whose gap2 does not exceed a later column's y adds +0.0 to that column's
// sum, and the column's lookup cursor may stop there too, since under the
// list's conditions its state after a position depends on v alone. The
// columns share the walk over the list and gap1, and their cursors, close
// together in total, share the cache lines they read.
constexpr int kColumnBlock = 4;

template <bool blocked, typename First>
void grid_block_listed(const double *gap1, const double *gap2, const double *total, int n,
                       First first_cum, const GridBlocks &b, int head, int tail, int nx,
                       const double *yb, const int *jb, double *grid) {
  constexpr int B = kColumnBlock;
  int i = 0;
  for (; i < nx && b.row[i] < 0; ++i)
    for (int q = 0; q < B; ++q) grid[cell(i, jb[q], nx)] = 0.0;
  const double t0 = total[0];
  int c[B];
  double g[B], s2[B];
  for (int q = 0; q < B; ++q) {
    c[q] = 1;
    g[q] = 1.0;
    s2[q] = 0.0;
  }
  for (int k = b.next[head]; k != tail; k = b.next[k]) {
    for (; i < nx && b.row[i] < k; ++i) {
      const double f = first_cum(b.row[i]);
      for (int q = 0; q < B; ++q) grid[cell(i, jb[q], nx)] = (f - s2[q]) / n;
    }
    const double g1 = gap1[k], g2 = gap2[k];
    for (int q = 0; q < B; ++q) {
      const double v = g1 + yb[q];
      if (v >= t0) {
        c[q] = blocked ? count_from_ascending(total, n, c[q], v) : count_from(total, n, c[q], v);
        g[q] = b.inv[c[q] - 1];
      }
      s2[q] += g2 > yb[q] ? g[q] : 0.0;
    }
  }
  for (; i < nx; ++i) {
    const double f = first_cum(b.row[i]);
    for (int q = 0; q < B; ++q) grid[cell(i, jb[q], nx)] = (f - s2[q]) / n;
  }
}

// first_cum(k) gives first_cum[k]; the marginal passes S1 for its one row.
struct Cumulative {
  const double *first_cum;
  double operator()(int k) const { return first_cum[k]; }
};
struct Constant {
  double s1;
  double operator()(int) const { return s1; }
};

template <typename First>
void grid_columns(const double *gap1, const double *gap2, const double *total,
                  const double *surv, int n, First first_cum, const double *xs,
                  const double *ys, int nx, int ny, double *grid) {
  if (nx <= 0) return;  // no cell to write
  if (n == 0) {
    for (int j = 0; j < ny; ++j)
      for (int i = 0; i < nx; ++i) grid[cell(i, j, nx)] = std::numeric_limits<double>::quiet_NaN();
    return;
  }
  GridBlocks b;
  b.inv = host::alloc_doubles(n);
  b.row = host::alloc_ints(nx);
  int last = -1;
  {
    int c = 1;
    for (int i = 0; i < nx; ++i) {
      if (xs[i] >= gap1[0]) {
        c = count_from(gap1, n, c, xs[i]);
        last = c - 1;
      }
      b.row[i] = last;
    }
  }
  const int kmax = last;  // rows never decrease: the last is the largest
  for (int p = 0; p < n; ++p) b.inv[p] = surv[p] > 0.0 ? 1.0 / surv[p] : 0.0;

  const bool listed = n < INT_MAX - 1 && kmax >= 0 && ascends_without_nan(gap1, kmax + 1) &&
                      ascends_without_nan(total, n);
  if (!listed) {
    for (int j = 0; j < ny; ++j)
      grid_column_full(gap1, gap2, total, n, first_cum, b, kmax, nx, ys[j], j, grid);
    host::release(b.inv);
    host::release(b.row);
    return;
  }

  b.next = host::alloc_ints(n + 2);
  b.prev = host::alloc_ints(n + 2);
  b.by_gap2 = host::alloc_ints(n);
  b.pos2 = host::alloc_ints(n);
  b.img = host::alloc_words(n);
  b.img2 = host::alloc_words(n);
  b.hist = host::alloc_ints(kRadixPasses * kRadixBuckets);
  b.col_y = host::alloc_doubles(ny);
  b.col_j = host::alloc_ints(ny);

  // The positions up to kmax whose gap2 is a number, linked in ascending k
  // (head n, tail n + 1) and sorted by gap2 for the unlinking.
  const int head = n, tail = n + 1;
  int m = 0;
  int prev = head;
  for (int k = 0; k <= kmax; ++k) {
    if (gap2[k] != gap2[k]) continue;  // a NaN gap2 exceeds no y
    b.next[prev] = k;
    b.prev[k] = prev;
    prev = k;
    b.img[m] = radix_image(gap2[k]);
    b.by_gap2[m] = k;
    ++m;
  }
  b.next[prev] = tail;
  b.prev[tail] = prev;
  if (m > 0 && radix_sort_images(b.img, b.by_gap2, b.img2, b.pos2, b.hist, m))
    std::memcpy(b.by_gap2, b.pos2, static_cast<std::size_t>(m) * sizeof(int));
  const int *order = b.by_gap2;
  // The radix sort's blocks are done with: give their memory back now.
  host::release(b.img);
  host::release(b.img2);
  host::release(b.pos2);
  host::release(b.hist);

  // Columns of finite y in ascending y; the others by the full pass.
  int nf = 0;
  for (int j = 0; j < ny; ++j) {
    const double y = ys[j];
    if (y - y == 0.0) {  // finite
      b.col_y[nf] = y;
      b.col_j[nf] = j;
      ++nf;
    } else {
      grid_column_full(gap1, gap2, total, n, first_cum, b, kmax, nx, y, j, grid);
    }
  }
  ordered_sort(b.col_y, nf, b.col_j);
  // The blocked scan pays where the totals are mostly distinct.
  int groups = 1;
  for (int p = 1; p < n; ++p) groups += total[p] != total[p - 1];
  const bool blocked = groups >= n / 2;
  int unlinked = 0;
  auto unlink_to = [&](double y) {
    while (unlinked < m && !(gap2[order[unlinked]] > y)) {
      const int k = order[unlinked++];
      b.next[b.prev[k]] = b.next[k];
      b.prev[b.next[k]] = b.prev[k];
    }
  };
  int f = 0;
  for (; f + kColumnBlock <= nf; f += kColumnBlock) {
    unlink_to(b.col_y[f]);
    if (blocked)
      grid_block_listed<true>(gap1, gap2, total, n, first_cum, b, head, tail, nx, b.col_y + f,
                              b.col_j + f, grid);
    else
      grid_block_listed<false>(gap1, gap2, total, n, first_cum, b, head, tail, nx, b.col_y + f,
                               b.col_j + f, grid);
  }
  for (; f < nf; ++f) {
    const double y = b.col_y[f];
    unlink_to(y);
    if (blocked)
      grid_column_listed<true>(gap1, total, n, first_cum, b, head, tail, nx, y, b.col_j[f], grid);
    else
      grid_column_listed<false>(gap1, total, n, first_cum, b, head, tail, nx, y, b.col_j[f], grid);
  }

  host::release(b.inv);
  host::release(b.row);
  host::release(b.next);
  host::release(b.prev);
  host::release(b.by_gap2);
  host::release(b.col_y);
  host::release(b.col_j);
}

// The marginal is the grid's column value at the last position, n - 1:
// first_cum[n - 1] is S1 (the same sum in the same order) and S2 runs over
// every position, as the marginal's definition has it. One row at xs = +Inf
// reads exactly that position when gap1[0] is a number (nothing is greater
// than +Inf, so the scan reaches n); otherwise, and for n = 0, the
// definition's loop.
inline void marginal(const double *gap1, const double *gap2, const double *total,
                     const double *surv, int n, double s1, const double *ys, int ny,
                     double *out_probs) {
  if (n == 0 || gap1[0] != gap1[0]) {
    marginal_by_definition(gap1, gap2, total, surv, n, s1, ys, ny, out_probs);
    return;
  }
  const double unbounded = std::numeric_limits<double>::infinity();
  grid_columns(gap1, gap2, total, surv, n, Constant{s1}, &unbounded, ys, 1, ny, out_probs);
}

}  // namespace ipcw
}  // namespace gaptimes

#endif
