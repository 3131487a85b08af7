// Conditional Kaplan-Meier (CKM) estimate of F(x, y) = P(T1 <= x, T2 <= y)
// for two successive gap times (Lin, Sun & Ying, 1999, Biometrika):
//
//   F(x, y) = (1 - surv1) * (1 - surv2)
//
// surv1 is the product-limit survival of the first gap at x over the whole
// sample, estimating P(T1 > x); surv2 the product-limit survival of the
// second gap at y among the "selection", the subjects whose first gap is
// observed and not above x, estimating P(T2 > y | T1 <= x). Conditioning on
// an observed first gap is what keeps the second gap's censoring
// independent of it.
//
// Group product over an ordered key, indicators, the first c entries and a
// risk base N: one factor 1 - d/r per tie group within the first c, in
// ascending order, with d the group's indicator sum and r = N - s for a
// group starting at s (the entries to the end, not only to c).
//
// JntSortCKM orders the sample by gap1; the estimators assume that order
// (and JntMatrixCKM ascending xs; its counts never move back) and never
// write the sample. The grid is computed with one sort of the selection per
// call (see ckm_grid_one_sort for why its cells are those of the per-row
// definition, bit for bit); a sample with a NaN second gap among the
// selected subjects keeps the per-row host sorts, where NaN's place is the
// host's. Nothing here owns a resource across a block request: the
// allocator may leave by a long jump.
#include <cstdint>
#include <cstring>

#include "gaptimes.h"
#include "common/host.h"
#include "common/km.h"
#include "common/scan.h"
#include "common/steps.h"
#include "common/types.h"
#include "sort/ordered_sort.h"

namespace gaptimes {
namespace {

// Sum of the indicators v[s .. e-1], as 32-bit int arithmetic. Accumulated
// unsigned so that indicators outside 0/1 wrap instead of overflowing.
inline int indicator_sum(const int *v, int s, int e) {
  unsigned d = 0u;
  for (int m = s; m < e; ++m) d += static_cast<unsigned>(v[m]);
  return static_cast<int>(d);
}

// Multiplies p by the factor of every tie group of key[from .. to-1] (groups
// formed within that range), in ascending order, with risk base `base`.
// `from` must lie at a group boundary for the factors to be those of the
// whole-array group product.
inline double fold_groups(const double *key, const int *ind, int from, int to, int base,
                          double p) {
  int s = from;
  while (s < to) {
    const int e = tie_group_end(key, s, to);
    p *= km_factor(indicator_sum(ind, s, e), base - s);
    s = e;
  }
  return p;
}

// Group product of the first c entries; 1.0 when c is 0.
inline double group_product(const double *key, const int *ind, int c, int base) {
  return fold_groups(key, ind, 0, c, base, 1.0);
}

// Whether a subject with a nonzero event1 has a NaN second gap. Where the
// host sort puts NaN, and in which order, is not fixed, so the grid takes
// the per-row sorts for such a sample.
inline bool selection_has_nan(const double *gap2, const int *event1, int n) {
  for (int k = 0; k < n; ++k)
    if (event1[k] != 0 && gap2[k] != gap2[k]) return true;
  return false;
}

// Folds the newly counted first gaps cnt_from .. cnt_to-1 into surv1, group
// by group (groups formed within the counted range), and returns the number
// of selected subjects among them.
inline int count_rows(const double *gap1, const int *event1, int n, int cnt_from, int cnt_to,
                      double *surv1) {
  int added = 0;
  int s = cnt_from;
  while (s < cnt_to) {
    const int e = tie_group_end(gap1, s, cnt_to);
    for (int m = s; m < e; ++m) added += event1[m] != 0;
    *surv1 *= km_factor(indicator_sum(event1, s, e), n - s);
    s = e;
  }
  return added;
}

// The grid as its definition reads: for each x, the newly counted selected
// subjects appended to the selection, which the host sort then orders as a
// whole; the ys walk the sorted selection.
inline void ckm_grid_by_rows(const double *gap1, const int *event1, const double *gap2,
                             const int *event2, int n, const double *xs, const double *ys,
                             int nx, int ny, int *sel_event2, double *sel_gap2, double *grid) {
  int cnt1 = 0;
  int nsel = 0;
  double surv1 = 1.0;
  for (int i = 0; i < nx; ++i) {
    const int c0 = cnt1;
    cnt1 = count_from(gap1, n, c0, xs[i]);
    for (int m = c0; m < cnt1; ++m) {
      if (event1[m] != 0) {
        sel_gap2[nsel] = gap2[m];
        sel_event2[nsel] = event2[m];
        ++nsel;
      }
    }
    count_rows(gap1, event1, n, c0, cnt1, &surv1);
    host::sort_with_index(sel_gap2, sel_event2, nsel);

    if (ny <= 0) continue;
    int cnt2 = 0;
    double surv2 = 1.0;
    for (int j = 0; j < ny; ++j) {
      const int c1 = cnt2;
      cnt2 = count_from(sel_gap2, nsel, c1, ys[j]);
      surv2 = fold_groups(sel_gap2, sel_event2, c1, cnt2, nsel, surv2);
      grid[cell(i, j, nx)] = (1.0 - surv2) * (1.0 - surv1);
    }
  }
}

// Scratch of the one-sort grid: the blocks that ckm_grid_one_sort works in.
struct OneSortBlocks {
  double *key;          // second gaps of the selected subjects, sorted (n)
  int *ev;              // their event2 (n)
  int *enter;           // the first row that counts them (n)
  int *pos;             // radix sort: positions carried (n)
  int *pos2;            // radix sort: the other side for the positions (n)
  std::uint64_t *img;   // radix sort: the keys' images (n)
  std::uint64_t *img2;  // radix sort: the other side of its passes (n)
  int *hist;            // radix sort: histograms
  int *row_of;          // the row that first counts each position (n)
  double *row_f1;       // per row: 1 - surv1 (nx)
  double *surv2;        // per row: running product over the groups (nx)
  double *at_risk;      // per row: r of its next group, nsel - s, as a double (nx)
  unsigned *d;          // per row: events of the current group (nx)
  int *size;            // per row: members of the current group (nx)
};

// The same grid with one sort of the selection per call (second gaps free
// of NaN). All selected subjects are sorted once by gap2 (a radix sort: the
// order among equal second gaps matters to no result, as the host sort's
// does not); the selection of row i is the subsequence of that order whose
// subjects the row counts (those whose first row is at most i). A
// subsequence of an ascending array ascends, and with no NaN equal keys
// stand together, so a walk over it meets the row's tie groups in ascending
// order, each with its members (in some order: the group's d is a sum), its
// first index s in the row's selection and so its r = nsel - s. The counting
// scan for y stops at the first entry greater than y, as the scan over the
// row's sorted selection does, and never moves back. Every factor and
// product is thus the one of the per-row computation, bit for bit.
//
// All rows are walked in one pass over the sorted order: each run of equal
// keys is a tie group of every row that counts one of its members, and each
// row keeps its own product, count and group sums. Before a run whose key is
// greater than ys[j], column j is complete for every row (a row that counts
// none of the run's members would stop there too), and after the last run
// every remaining column is. The rows' updates are independent products, so
// they overlap in the pipeline (and vectorise); the pass reads the sample
// once. A row's r is kept as a double, at_risk: it is an int below 2^31,
// which the double holds exactly, so 1.0 - d / at_risk is km_factor(d, r).
inline void ckm_grid_one_sort(const double *gap1, const int *event1, const double *gap2,
                              const int *event2, int n, const double *xs, const double *ys,
                              int nx, int ny, const OneSortBlocks &b, double *grid) {
  // The sort's blocks and row_of serve only until the sorted arrays are
  // filled; they are released then (here on every path), the rest by the
  // caller.
  auto release_sort_blocks = [&b]() {
    host::release(b.pos);
    host::release(b.pos2);
    host::release(b.img);
    host::release(b.img2);
    host::release(b.hist);
    host::release(b.row_of);
  };
  if (nx <= 0 || ny <= 0) {
    release_sort_blocks();
    return;
  }

  // Rows: cnt1, surv1 and nsel forward, as the per-row computation has them.
  int cnt1 = 0;
  int nsel = 0;
  double surv1 = 1.0;
  for (int i = 0; i < nx; ++i) {
    const int c0 = cnt1;
    cnt1 = count_from(gap1, n, c0, xs[i]);
    nsel += count_rows(gap1, event1, n, c0, cnt1, &surv1);
    for (int k = c0; k < cnt1; ++k) b.row_of[k] = i;
    b.row_f1[i] = 1.0 - surv1;
    b.surv2[i] = 1.0;
    b.at_risk[i] = static_cast<double>(nsel);
    b.d[i] = 0u;
    b.size[i] = 0;
  }

  // The subjects that some row selects, sorted by gap2.
  int m = 0;
  for (int k = 0; k < cnt1; ++k) {
    if (event1[k] != 0) {
      b.img[m] = radix_image(gap2[k]);
      b.pos[m] = k;
      ++m;
    }
  }
  const int *pos = b.pos;
  if (m > 0 && radix_sort_images(b.img, b.pos, b.img2, b.pos2, b.hist, m)) pos = b.pos2;
  for (int q = 0; q < m; ++q) {
    b.key[q] = gap2[pos[q]];
    b.ev[q] = event2[pos[q]];
    b.enter[q] = b.row_of[pos[q]];
  }
  release_sort_blocks();

  int j = 0;
  int q = 0;
  while (q < m) {
    const double g = b.key[q];
    for (; j < ny && g > ys[j]; ++j)
      for (int i = 0; i < nx; ++i) grid[cell(i, j, nx)] = (1.0 - b.surv2[i]) * b.row_f1[i];
    const int start = q;
    do ++q;
    while (q < m && b.key[q] == g);
    if (q - start == 1) {
      // A group of one member in every row that counts it; with no event its
      // factor is 1.0 - 0.0 = 1.0, and multiplying by it changes no bit.
      const unsigned e = static_cast<unsigned>(b.ev[start]);
      const int from = b.enter[start];
      if (e == 0u) {
        for (int i = from; i < nx; ++i) b.at_risk[i] -= 1.0;
      } else {
        const double de = static_cast<double>(static_cast<int>(e));
        int i = from;
#if defined(__GNUC__) || defined(__clang__)
        // Two rows per vector register, each lane the scalar operations.
        typedef double pair_d __attribute__((vector_size(16)));
        const pair_d one = {1.0, 1.0}, dd = {de, de};
        for (; i + 2 <= nx; i += 2) {
          pair_d sv, rv;
          std::memcpy(&sv, b.surv2 + i, sizeof sv);
          std::memcpy(&rv, b.at_risk + i, sizeof rv);
          sv = sv * (one - dd / rv);
          rv = rv - one;
          std::memcpy(b.surv2 + i, &sv, sizeof sv);
          std::memcpy(b.at_risk + i, &rv, sizeof rv);
        }
#endif
        for (; i < nx; ++i) {
          b.surv2[i] *= 1.0 - de / b.at_risk[i];
          b.at_risk[i] -= 1.0;
        }
      }
      continue;
    }
    int first = nx;
    for (int t = start; t < q; ++t) {
      const unsigned e = static_cast<unsigned>(b.ev[t]);
      const int from = b.enter[t];
      if (from < first) first = from;
      for (int i = from; i < nx; ++i) {
        b.d[i] += e;
        b.size[i] += 1;
      }
    }
    for (int i = first; i < nx; ++i) {
      if (b.size[i] == 0) continue;
      b.surv2[i] *= 1.0 - static_cast<double>(static_cast<int>(b.d[i])) / b.at_risk[i];
      b.at_risk[i] -= static_cast<double>(b.size[i]);
      b.d[i] = 0u;
      b.size[i] = 0;
    }
  }
  for (; j < ny; ++j)
    for (int i = 0; i < nx; ++i) grid[cell(i, j, nx)] = (1.0 - b.surv2[i]) * b.row_f1[i];
}

}  // namespace
}  // namespace gaptimes

extern "C" {

void JntSortCKM(double *gap1, int *event1, double *gap2, int *event2, const int *n) {
  gaptimes::ordered_sort(gap1, gaptimes::count_arg(n), event1, gap2, event2);
}

void JntDistCKM(const double *gap1, const int *event1, const double *gap2, const int *event2,
                const int *n_, const double *x_, const double *y_, double *result) {
  using namespace gaptimes;
  const int n = count_arg(n_);
  const double x = *x_;
  const double y = *y_;
  const int cnt1 = count_not_greater(gap1, n, x);

  double surv1 = 1.0;
  int nsel = 0;
  int below = 0;  // selected subjects with gap2 <= y
  bool nan = y != y;
  if (cnt1 > 0) {
    surv1 = group_product(gap1, event1, cnt1, n);
    // The blocks hold one entry per selected subject: the number of nonzero
    // indicators, which is the event total only when they are all 0/1.
    for (int k = 0; k < cnt1; ++k) {
      if (event1[k] == 0) continue;
      ++nsel;
      below += gap2[k] <= y;
      nan = nan || gap2[k] != gap2[k];
    }
  }

  double surv2;
  if (nan) {
    // The selection sorted whole by the host, then the counting scan for y.
    int *sel_event2 = host::alloc_ints(nsel);
    double *sel_gap2 = host::alloc_doubles(nsel);
    int w = 0;
    for (int k = 0; k < cnt1; ++k) {
      if (event1[k] != 0) {
        sel_gap2[w] = gap2[k];
        sel_event2[w] = event2[k];
        ++w;
      }
    }
    host::sort_with_index(sel_gap2, sel_event2, nsel);
    const int cnt2 = count_not_greater(sel_gap2, nsel, y);
    surv2 = group_product(sel_gap2, sel_event2, cnt2, nsel);
    host::release(sel_event2);
    host::release(sel_gap2);
  } else {
    // Without NaN the counting scan over the sorted selection stops after
    // exactly the entries not greater than y, and those lead the sorted
    // selection in their own sorted order: only they are sorted, and their
    // groups take the selection's r = nsel - s.
    int *sel_event2 = host::alloc_ints(below);
    double *sel_gap2 = host::alloc_doubles(below);
    int w = 0;
    for (int k = 0; k < cnt1; ++k) {
      if (event1[k] != 0 && gap2[k] <= y) {
        sel_gap2[w] = gap2[k];
        sel_event2[w] = event2[k];
        ++w;
      }
    }
    sort_ties_any_order(sel_gap2, sel_event2, below);
    surv2 = group_product(sel_gap2, sel_event2, below, nsel);
    host::release(sel_event2);
    host::release(sel_gap2);
  }

  *result = (1.0 - surv1) * (1.0 - surv2);
}

void JntMarginalCKM(const double *gap1, const int *event1, const double *gap2,
                    const int *event2, const int *n_, double *out_times, double *out_probs,
                    int *out_count) {
  using namespace gaptimes;
  const int n = count_arg(n_);
  const double surv1 = group_product(gap1, event1, n, n);

  // The selection is built in the output arrays, event2 held as double.
  int nsel = 0;
  for (int k = 0; k < n; ++k) {
    if (event1[k] != 0) {
      out_times[nsel] = gap2[k];
      out_probs[nsel] = static_cast<double>(event2[k]);
      ++nsel;
    }
  }
  sort_dd(out_times, out_probs, nsel);

  // One step per tie group, the group's factor taken from its indicators.
  double surv2 = 1.0;
  *out_count = compact_steps(out_times, out_probs, nsel, [&](int s, int e) {
    unsigned d = 0u;
    for (int m = s; m < e; ++m) d += static_cast<unsigned>(static_cast<int>(out_probs[m]));
    surv2 *= km_factor(static_cast<int>(d), nsel - s);
    return (1.0 - surv2) * (1.0 - surv1);
  });
}

void JntMatrixCKM(const double *gap1, const int *event1, const double *gap2, const int *event2,
                  const int *n_, const double *xs, const double *ys, const int *nx_,
                  const int *ny_, double *grid) {
  using namespace gaptimes;
  const int n = count_arg(n_);
  const int nx = count_arg(nx_);
  const int ny = count_arg(ny_);

  if ( selection_has_nan(gap2, event1, n)) {
    // Every selected subject is one of the n: blocks of n always suffice.
    int *sel_event2 = host::alloc_ints(n);
    double *sel_gap2 = host::alloc_doubles(n);
    ckm_grid_by_rows(gap1, event1, gap2, event2, n, xs, ys, nx, ny, sel_event2, sel_gap2,
                     grid);
    host::release(sel_event2);
    host::release(sel_gap2);
    return;
  }
  OneSortBlocks b;
  b.key = host::alloc_doubles(n);
  b.ev = host::alloc_ints(n);
  b.enter = host::alloc_ints(n);
  b.pos = host::alloc_ints(n);
  b.pos2 = host::alloc_ints(n);
  b.img = host::alloc_words(n);
  b.img2 = host::alloc_words(n);
  b.hist = host::alloc_ints(kRadixPasses * kRadixBuckets);
  b.row_of = host::alloc_ints(n);
  b.row_f1 = host::alloc_doubles(nx);
  b.surv2 = host::alloc_doubles(nx);
  b.at_risk = host::alloc_doubles(nx);
  b.d = static_cast<unsigned *>(static_cast<void *>(host::alloc_ints(nx)));
  b.size = host::alloc_ints(nx);
  ckm_grid_one_sort(gap1, event1, gap2, event2, n, xs, ys, nx, ny, b, grid);
  host::release(b.key);
  host::release(b.ev);
  host::release(b.enter);
  host::release(b.row_f1);
  host::release(b.surv2);
  host::release(b.at_risk);
  host::release(b.d);
  host::release(b.size);
}

}  // extern "C"
