// Kaplan-Meier-weighted estimate of F(x, y) = P(T1 <= x, T2 <= y) for two
// successive gap times (de Una-Alvarez & Meira-Machado, 2008, Statistics &
// Probability Letters), and its presmoothed variant, in which fitted event
// probabilities replace the indicators of the total time (de Una-Alvarez &
// Amorim, 2011, Biometrical Journal).
//
// Why the weights: censoring of the total time hides which subjects would
// have reached (x, y); weighting each subject by the jump of the product-limit
// estimate of the total time at its own position redistributes the mass of
// the censored ones, so F(x, y) is the weighted share of the subjects with
// gap1 <= x and gap2 <= y. The weights depend on the position in the
// prepared order (total ascending, events first within a tie), one factor
// per position and no grouping of ties:
//   S_0 = 1;  b_i = delta_i / (n - i);  w_i = b_i * S_i;  S_{i+1} = S_i * (1 - b_i).
// The run key (event2 for KMW, prob2 for KMPW) is the only difference
// between the two methods; delta_of() turns it into delta.
//
// Orders of accumulation fix the last bits: the point estimate adds the
// weights in prepared order, the grid in first-gap order (so the two can
// differ in the last bits at the same point). The grid's running sum per
// column performs exactly the additions of a cell summed afresh over its
// prefix, in the same order; columns are independent sums, two to a vector
// register, which changes no sum.
//
// The estimators assume the prepared order (and ascending xs) without
// testing it and never write the sample. Scratch: the grid's three blocks of
// n doubles, released on every path; nothing here owns a resource across a
// request, since the allocator may leave by a long jump.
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
