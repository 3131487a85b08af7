// Kaplan-Meier-weighted estimate of F(x, y) = P(T1 <= x, T2 <= y): every
// subject carries the jump of the product-limit estimate of the total time
// at its own position, and F(x, y) is the sum of the weights of the subjects
// with gap1 <= x and gap2 <= y.
//
// Takes: gap1, gap2, total and a run key of n subjects. The run key is the
// event indicator event2 (int, KMW) or the presmoothed probability prob2
// (double, KMPW); delta_of() turns it into the delta of the weights, and it
// is the only thing in which the two methods differ. n, nx, ny are read
// through count_arg by the callers.
//
// Order: prepare() leaves total ascending and, inside each run of equal
// totals, the run key descending (events before censorings, larger
// probabilities first). The estimators assume that order without testing it
// (a weight depends on its position) and never write the sample; grid()
// also assumes ascending xs.
//
// Weights, one factor per position (no grouping of ties), forward in the
// prepared order, each operation rounded on its own:
//   S_0 = 1;  b_i = delta_i / (n - i);  w_i = b_i * S_i;  S_{i+1} = S_i * (1 - b_i).
//
// Passes:
//   prepare()    companion Shell sort on total carrying the key, gap1, gap2;
//                then every maximal run of two or more equal totals sorted
//                on its own by the key, descending, carrying gap1 and gap2.
//   point()      one forward pass: weight on the fly, result += c_i * w_i.
//   marginal()   fill out_times/out_probs with gap2/w; sort_dd; one pass
//                keeping a running sum and compacting tie groups to steps.
//   grid()       fill the three blocks with gap1, gap2, w; sort_ddd by gap1;
//                then, for a block of up to eight ys columns at a time, one
//                pass over the sorted sample: the counting scan for xs[0],
//                xs[1], ... advances through the prefix while one running
//                sum per column takes each term c_m * w_m, and each sum is
//                read off into the grid when the scan stops for an xs value.
//
// A grid cell is the sum over the prefix of first gaps <= xs[i], from 0.0,
// in first-gap order, of c_m * w_m (c_m = 1.0 when gap2 <= ys[l], else
// 0.0). The running sum performs exactly these additions in this order, so
// the cell is the same number as when summed afresh; a column costs one
// pass over the sample instead of one pass per xs value. The columns of a
// block are independent sums, two to a vector register, so their additions
// overlap in the pipeline without any change to any one sum.
//
// Scratch: the grid's three blocks of n doubles, requested before any loop
// and released on every path. Nothing here owns a resource between a request
// and its release: the allocator may leave by a long jump.
#ifndef GAPTIMES_KMW_KMW_CORE_H
#define GAPTIMES_KMW_KMW_CORE_H

#include "gaptimes.h"
#include "common/host.h"
#include "common/scan.h"
#include "common/steps.h"
#include "common/types.h"
#include "sort/ordered_sort.h"
#include "sort/shell_sort.h"

namespace gaptimes {
namespace kmw {

// delta of the weights for a run key value.
inline double delta_of(int event) { return static_cast<double>(event); }
inline double delta_of(double prob) { return prob; }

// The weight recurrence, one position after the other from position 0.
struct Weights {
  int n;         // sample size, the divisor base
  int i;         // next position
  double surv;   // S_i: survival of the total time just before position i

  explicit Weights(int len) : n(len), i(0), surv(1.0) {}

  // w_i for the position i with the given delta; advances to i + 1.
  double next(double delta) {
    const double b = delta / static_cast<double>(n - i);
    const double w = b * surv;
    surv = surv * (1.0 - b);
    ++i;
    return w;
  }
};

template <typename Key>
void prepare(double *gap1, double *gap2, Key *key, double *total, int n) {
  ordered_sort(total, n, key, gap1, gap2);
  int d = 0;
  while (d + 1 < n) {
    const int end = tie_group_end(total, d, n);
    if (end - d >= 2)
      companion_shell_sort<Descending>(key + d, end - d, gap1 + d, gap2 + d);
    d = end;
  }
}

template <typename Key>
double point(const double *gap1, const double *gap2, const Key *key, int n, double x,
             double y) {
  double result = 0.0;
  Weights w(n);
  for (int i = 0; i < n; ++i) {
    const double wi = w.next(delta_of(key[i]));
    const double c = (gap1[i] <= x && gap2[i] <= y) ? 1.0 : 0.0;
    result = result + c * wi;
  }
  return result;
}

template <typename Key>
void marginal(const double *gap2, const Key *key, int n, double *out_times, double *out_probs,
              int *out_count) {
  Weights w(n);
  for (int i = 0; i < n; ++i) {
    out_times[i] = gap2[i];
    out_probs[i] = w.next(delta_of(key[i]));
  }
  sort_dd(out_times, out_probs, n);
  // The running sum of the weights in sorted order, left at every position;
  // a step's value is the sum through its group's last member.
  *out_count = compact_steps(out_times, out_probs, n, [out_probs](int s, int e) {
    for (int m = s == 0 ? 1 : s; m < e; ++m) out_probs[m] = out_probs[m] + out_probs[m - 1];
    return out_probs[e - 1];
  });
}

// Column l of the grid, from the sorted first gaps g1, the second gaps g2
// and the weights wt carried with them: one running sum, read off at the
// count of each xs value.
inline void grid_column(const double *g1, const double *g2, const double *wt, int n,
                        const double *xs, int nx, const double *ys, int l, double *grid) {
  const double y = ys[l];
  double sum = 0.0;
  int j = 0;
  for (int i = 0; i < nx; ++i) {
    // The counting scan for xs[i], continued from the previous count; the
    // newly counted terms join the sum.
    for (const int stop = count_from(g1, n, j, xs[i]); j < stop; ++j) {
      const double c = (g2[j] <= y) ? 1.0 : 0.0;
      sum = sum + c * wt[j];
    }
    grid[cell(i, l, nx)] = sum;
  }
}

#if defined(__GNUC__) || defined(__clang__)
// Two columns per vector register. Each lane does the scalar column's
// operations: c is the bit pattern of 1.0 masked by the ordered comparison
// (all ones when gap2 <= y, none when false or NaN), so c is 1.0 or +0.0,
// and sum + c * w is one IEEE multiply and one add per lane. The lanes are
// the same sums as grid_column's, bit for bit.
typedef double pair_d __attribute__((vector_size(16)));
typedef long long pair_mask __attribute__((vector_size(16)));

// Columns l0 .. l0 + 2V - 1 of the grid in one pass over the sample.
template <int V>
void grid_block(const double *g1, const double *g2, const double *wt, int n, const double *xs,
                int nx, const double *ys, int l0, double *grid) {
  const pair_d one = {1.0, 1.0};
  pair_d yv[V];
  pair_d sum[V];
  for (int v = 0; v < V; ++v) {
    yv[v] = pair_d{ys[l0 + 2 * v], ys[l0 + 2 * v + 1]};
    sum[v] = pair_d{0.0, 0.0};
  }
  int j = 0;
  for (int i = 0; i < nx; ++i) {
    // The counting scan for xs[i], continued from the previous count.
    for (const int stop = count_from(g1, n, j, xs[i]); j < stop; ++j) {
      const pair_d g = {g2[j], g2[j]};
      const pair_d w = {wt[j], wt[j]};
      for (int v = 0; v < V; ++v) {
        const pair_d c = reinterpret_cast<pair_d>(
            static_cast<pair_mask>(g <= yv[v]) & reinterpret_cast<pair_mask>(one));
        sum[v] = sum[v] + c * w;
      }
    }
    for (int v = 0; v < V; ++v) {
      grid[cell(i, l0 + 2 * v, nx)] = sum[v][0];
      grid[cell(i, l0 + 2 * v + 1, nx)] = sum[v][1];
    }
  }
}

// All ny columns: eight at a time, then four, two, and a last single one.
inline void grid_columns(const double *g1, const double *g2, const double *wt, int n,
                         const double *xs, int nx, const double *ys, int ny, double *grid) {
  int l = 0;
  for (; l + 8 <= ny; l += 8) grid_block<4>(g1, g2, wt, n, xs, nx, ys, l, grid);
  if (l + 4 <= ny) {
    grid_block<2>(g1, g2, wt, n, xs, nx, ys, l, grid);
    l += 4;
  }
  if (l + 2 <= ny) {
    grid_block<1>(g1, g2, wt, n, xs, nx, ys, l, grid);
    l += 2;
  }
  if (l < ny) grid_column(g1, g2, wt, n, xs, nx, ys, l, grid);
}
#else
inline void grid_columns(const double *g1, const double *g2, const double *wt, int n,
                         const double *xs, int nx, const double *ys, int ny, double *grid) {
  for (int l = 0; l < ny; ++l) grid_column(g1, g2, wt, n, xs, nx, ys, l, grid);
}
#endif

template <typename Key>
void grid(const double *gap1, const double *gap2, const Key *key, int n, const double *xs,
          const double *ys, int nx, int ny, double *out) {
  double *work_gap1 = host::alloc_doubles(n);
  double *work_gap2 = host::alloc_doubles(n);
  double *work_weight = host::alloc_doubles(n);
  Weights w(n);
  for (int i = 0; i < n; ++i) {
    work_gap1[i] = gap1[i];
    work_gap2[i] = gap2[i];
    work_weight[i] = w.next(delta_of(key[i]));
  }
  sort_ddd(work_gap1, work_gap2, work_weight, n);
  if (nx > 0) grid_columns(work_gap1, work_gap2, work_weight, n, xs, nx, ys, ny, out);
  host::release(work_gap1);
  host::release(work_gap2);
  host::release(work_weight);
}

}  // namespace kmw
}  // namespace gaptimes

#endif
