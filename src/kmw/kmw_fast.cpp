// Kaplan-Meier-weighted estimates at many points in O((n + m) log n).
//
// F(x, y) of KMW and KMPW is the sum of the weights w_i of the subjects with
// gap1 <= x and gap2 <= y (kmw_core.h): a sum over a quadrant. For a set of
// m points the R layer passes the ascending query values xs (nx) and ys
// (ny) and, per point q, the indices qx[q] and qy[q] of its values. A
// subject's bucket in xs is the first index whose value is not below its
// gap1 (nx when there is none): it counts for exactly the points whose x
// index is at least its bucket; likewise in ys.
//
// Sums are exact (common/fixed.h), so a point's value is the fixed-point sum
// over its quadrant rounded once: it depends on nothing but the point and
// the sample. Two ways reach it:
//   - histogram: the weights added into an nx x ny table of buckets, then
//     summed into quadrants; O(n log(nx ny) + nx ny), used when the table
//     is not much larger than the number of points (grids) or the sample;
//   - sweep: subjects and points taken in ascending y bucket, the weights
//     entered in a binary indexed tree over the x buckets and each point
//     read as a prefix sum; O((n + m) log nx + ny).
// Either way the subjects are cut into one block per thread, each block
// summed on its own and the blocks' exact sums added.
//
// The weights are those of the prepared order, formed by the recurrence of
// kmw_core.h (GtWeightsKMW, GtWeightsKMPW). Scratch comes from the host
// before any thread starts.
#include <cstdint>
#include <cstring>

#include "gaptimes.h"
#include "common/kernels.h"
#include "common/fixed.h"
#include "common/host.h"
#include "common/threads.h"
#include "common/types.h"
#include "kmw/kmw_core.h"

namespace gaptimes {
namespace {

// First index j of the ascending a[0 .. len-1] with a[j] >= v (len if none).
inline int bucket_of(const double *a, int len, double v) {
  int lo = 0, hi = len;
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    if (a[mid] < v) lo = mid + 1; else hi = mid;
  }
  return lo;
}

// A block of subjects [a, b) of n, for task k of t.
inline int block_start(int n, int t, int k) {
  return static_cast<int>(static_cast<std::int64_t>(n) * k / t);
}

// Histogram of the weights over (x bucket, y bucket) for subjects [a, b).
void histogram_block(const double *gap1, const double *gap2, const double *w, int a, int b,
                     const double *xs, int nx, const double *ys, int ny, fixed_t *h) {
  for (int i = a; i < b; ++i) {
    const int bx = bucket_of(xs, nx, gap1[i]);
    if (bx == nx) continue;
    const int by = bucket_of(ys, ny, gap2[i]);
    if (by == ny) continue;
    h[cell(bx, by, nx)] += to_fixed(w[i]);
  }
}

void by_histogram(const double *gap1, const double *gap2, const double *w, int n,
                  const double *xs, int nx, const double *ys, int ny, const int *qx,
                  const int *qy, int m, int threads, double *out) {
  const std::ptrdiff_t cells = static_cast<std::ptrdiff_t>(nx) * ny;
  const int t = thread_count(threads, n / 2048 + 1);
  fixed_t *h = static_cast<fixed_t *>(
      R_chk_calloc(static_cast<R_SIZE_T>(cells) * static_cast<R_SIZE_T>(t), sizeof(fixed_t)));
  parallel_for(t, t, [&](int k, int) {
    fixed_t *hk = h + cells * k;
    std::memset(static_cast<void *>(hk), 0, static_cast<std::size_t>(cells) * sizeof(fixed_t));
    histogram_block(gap1, gap2, w, block_start(n, t, k), block_start(n, t, k + 1), xs, nx, ys,
                    ny, hk);
  });
  for (int k = 1; k < t; ++k)
    for (std::ptrdiff_t c = 0; c < cells; ++c) h[c] += h[cells * k + c];
  // quadrant sums: along x within each column, then along y
  for (int j = 0; j < ny; ++j)
    for (int i = 1; i < nx; ++i) h[cell(i, j, nx)] += h[cell(i - 1, j, nx)];
  for (int j = 1; j < ny; ++j)
    for (int i = 0; i < nx; ++i) h[cell(i, j, nx)] += h[cell(i, j - 1, nx)];
  for (int q = 0; q < m; ++q) out[q] = from_fixed(h[cell(qx[q], qy[q], nx)]);
  host::release(h);
}

// Points grouped by y bucket: order[start[j] .. start[j+1]-1] are the points
// with qy == j (a counting sort; start has ny + 1 entries).
void group_points(const int *qy, int m, int ny, int *start, int *order) {
  for (int j = 0; j <= ny; ++j) start[j] = 0;
  for (int q = 0; q < m; ++q) ++start[qy[q] + 1];
  for (int j = 0; j < ny; ++j) start[j + 1] += start[j];
  for (int q = 0; q < m; ++q) order[start[qy[q]]++] = q;
  for (int j = ny; j > 0; --j) start[j] = start[j - 1];
  start[0] = 0;
}

struct SweepScratch {
  int *sub_by;     // y bucket of each subject (n)
  int *sub_order;  // subjects of each block grouped by y bucket (n)
  int *sub_start;  // per block: ny + 2 offsets
  fixed_t *tree;   // per block: nx + 1 nodes
  fixed_t *part;   // per block: m partial sums
};

// The sweep over subjects [a, b): partial sums of every point into part.
void sweep_block(const double *gap1, const double *gap2, const double *w, int a, int b,
                 const double *xs, int nx, const double *ys, int ny, const int *qx,
                 const int *pt_start, const int *pt_order, int *sub_by, int *sub_order,
                 int *start, fixed_t *tree, fixed_t *part) {
  for (int j = 0; j <= ny + 1; ++j) start[j] = 0;
  for (int i = a; i < b; ++i) {
    const int by = bucket_of(ys, ny, gap2[i]);
    sub_by[i] = by;
    ++start[by + 1];
  }
  for (int j = 0; j <= ny; ++j) start[j + 1] += start[j];
  for (int i = a; i < b; ++i) sub_order[a + start[sub_by[i]]++] = i;
  for (int j = ny + 1; j > 0; --j) start[j] = start[j - 1];
  start[0] = 0;
  for (int v = 0; v <= nx; ++v) tree[v] = 0;
  for (int j = 0; j < ny; ++j) {
    for (int s = start[j]; s < start[j + 1]; ++s) {
      const int i = sub_order[a + s];
      const int bx = bucket_of(xs, nx, gap1[i]);
      if (bx == nx) continue;
      const fixed_t f = to_fixed(w[i]);
      for (int v = bx + 1; v <= nx; v += v & -v) tree[v] += f;
    }
    for (int p = pt_start[j]; p < pt_start[j + 1]; ++p) {
      const int q = pt_order[p];
      fixed_t s = 0;
      for (int v = qx[q] + 1; v > 0; v -= v & -v) s += tree[v];
      part[q] = s;
    }
  }
}

void by_sweep(const double *gap1, const double *gap2, const double *w, int n, const double *xs,
              int nx, const double *ys, int ny, const int *qx, const int *qy, int m,
              int threads, double *out) {
  const int t = thread_count(threads, n / 8192 + 1);
  int *pt_start = host::alloc_ints(ny + 1);
  int *pt_order = host::alloc_ints(m);
  SweepScratch s;
  s.sub_by = host::alloc_ints(n);
  s.sub_order = host::alloc_ints(n);
  s.sub_start = host::alloc_ints((ny + 2) * t);
  s.tree = static_cast<fixed_t *>(R_chk_calloc(
      static_cast<R_SIZE_T>(nx + 1) * static_cast<R_SIZE_T>(t), sizeof(fixed_t)));
  s.part = static_cast<fixed_t *>(R_chk_calloc(
      static_cast<R_SIZE_T>(m) * static_cast<R_SIZE_T>(t), sizeof(fixed_t)));
  group_points(qy, m, ny, pt_start, pt_order);
  parallel_for(t, t, [&](int k, int) {
    sweep_block(gap1, gap2, w, block_start(n, t, k), block_start(n, t, k + 1), xs, nx, ys, ny,
                qx, pt_start, pt_order, s.sub_by, s.sub_order,
                s.sub_start + static_cast<std::ptrdiff_t>(ny + 2) * k,
                s.tree + static_cast<std::ptrdiff_t>(nx + 1) * k,
                s.part + static_cast<std::ptrdiff_t>(m) * k);
  });
  for (int q = 0; q < m; ++q) {
    fixed_t sum = 0;
    for (int k = 0; k < t; ++k) sum += s.part[static_cast<std::ptrdiff_t>(m) * k + q];
    out[q] = from_fixed(sum);
  }
  host::release(pt_start);
  host::release(pt_order);
  host::release(s.sub_by);
  host::release(s.sub_order);
  host::release(s.sub_start);
  host::release(s.tree);
  host::release(s.part);
}

// The same sums over a sample sorted by gap1 (kmw_sorted below): subject i
// of the sorted positive-weight subjects counts for the x values whose cut
// cuts[j] (the number of subjects with gap1 <= xs[j]) exceeds i, so its x
// bucket is read off the cuts by a pointer that only moves forward, and the
// gap1 values are never needed by the kernel.

// First index j of the ascending a[0 .. len-1] (len >= 1) with a[j] >= v
// (len if none), without branches on the data (the step is masked, not
// jumped to: gap2 in the order of gap1 is not predictable): the same index
// as bucket_of().
inline int bucket_flat(const double *a, int len, double v) {
  int base = 0;
  int k = len;
  while (k > 1) {
    const int half = k / 2;
    base += half & -static_cast<int>(a[base + half - 1] < v);
    k -= half;
  }
  return base + static_cast<int>(a[base] < v);
}

// The x bucket of subject a of the sorted sample: the first j with
// cuts[j] > a (nx when there is none).
inline int first_cut_above(const int *cuts, int nx, int a) {
  int lo = 0, hi = nx;
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    if (cuts[mid] <= a) lo = mid + 1; else hi = mid;
  }
  return lo;
}

// The subjects are cut into more blocks than threads, handed out one at a
// time, so that a thread whose core is busy with other work takes fewer of
// them; each thread adds into its own table. The table is held x bucket by x
// bucket (cell by + bx * ny): the subjects of a block, sorted by gap1, fall
// in a few x buckets, whose cells lie together.
void sorted_histogram(const double *gap2, const double *w, int n, const int *cuts, int nx,
                      const double *ys, int ny, const int *qx, const int *qy, int m,
                      int threads, double *out) {
  const std::ptrdiff_t cells = static_cast<std::ptrdiff_t>(nx) * ny;
  const int t = thread_count(threads, n / 2048 + 1);
  // up to 8 blocks a thread, of at least about 2048 subjects each
  const int most = n / 2048 + 1;
  const int blocks = t == 1 ? 1 : (most < 8 * t ? most : 8 * t);
  fixed_t *h = static_cast<fixed_t *>(
      R_chk_calloc(static_cast<R_SIZE_T>(cells) * static_cast<R_SIZE_T>(t), sizeof(fixed_t)));
  parallel_for(t, t, [&](int k, int) {
    std::memset(static_cast<void *>(h + cells * k), 0,
                static_cast<std::size_t>(cells) * sizeof(fixed_t));
  });
  parallel_for(t, blocks, [&](int k, int thread) {
    fixed_t *hk = h + cells * thread;
    const int a = block_start(n, blocks, k), b = block_start(n, blocks, k + 1);
    int bx = first_cut_above(cuts, nx, a);
    for (int i = a; i < b; ++i) {
      while (bx < nx && cuts[bx] <= i) ++bx;
      if (bx == nx) break;
      const int by = bucket_flat(ys, ny, gap2[i]);
      if (by == ny) continue;
      hk[cell(by, bx, ny)] += to_fixed(w[i]);
    }
  });
  for (int k = 1; k < t; ++k)
    for (std::ptrdiff_t c = 0; c < cells; ++c) h[c] += h[cells * k + c];
  for (int i = 0; i < nx; ++i)
    for (int j = 1; j < ny; ++j) h[cell(j, i, ny)] += h[cell(j - 1, i, ny)];
  for (int i = 1; i < nx; ++i)
    for (int j = 0; j < ny; ++j) h[cell(j, i, ny)] += h[cell(j, i - 1, ny)];
  for (int q = 0; q < m; ++q) out[q] = from_fixed(h[cell(qy[q], qx[q], ny)]);
  host::release(h);
}

// The sweep over the sorted subjects, cut along y instead of among the
// subjects, so that each point is read once, by one thread:
//   1. each block of subjects finds its x buckets (from the cuts) and y
//      buckets, and counts its subjects per y bucket;
//   2. the subjects are put in order of y bucket (a counting sort; the
//      excluded, beyond the last x or y value, in the bucket ny);
//   3. the y buckets are cut into one range per thread, of about equal
//      numbers of subjects and points, and each range's weights are added
//      into a table over the x buckets;
//   4. each range starts its binary indexed tree from the tables of the
//      ranges below it and sweeps its own buckets: the subjects of a bucket
//      enter the tree, then its points are read as prefix sums.
void sorted_sweep(const double *gap2, const double *w, int n, const int *cuts, int nx,
                  const double *ys, int ny, const int *qx, const int *qy, int m, int threads,
                  double *out) {
  const int t = thread_count(threads, n / 8192 + m / 8192 + 1);
  const std::ptrdiff_t nb = static_cast<std::ptrdiff_t>(ny) + 1;
  const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(nx) + 1;
  int *pt_start = host::alloc_ints(ny + 1);
  int *pt_order = host::alloc_ints(m);
  int *sub_bx = host::alloc_ints(n);
  int *sub_by = host::alloc_ints(n);
  int *sub_order = host::alloc_ints(n);
  int *counts = static_cast<int *>(
      R_chk_calloc(static_cast<R_SIZE_T>(nb) * static_cast<R_SIZE_T>(t), sizeof(int)));
  int *bstart = static_cast<int *>(
      R_chk_calloc(static_cast<R_SIZE_T>(nb) + 1, sizeof(int)));
  int *bound = host::alloc_ints(t + 1);
  fixed_t *hist = static_cast<fixed_t *>(R_chk_calloc(
      static_cast<R_SIZE_T>(stride) * static_cast<R_SIZE_T>(t), sizeof(fixed_t)));
  fixed_t *tree = static_cast<fixed_t *>(R_chk_calloc(
      static_cast<R_SIZE_T>(stride) * static_cast<R_SIZE_T>(t), sizeof(fixed_t)));
  group_points(qy, m, ny, pt_start, pt_order);
  // 1. buckets, and each block's counts per y bucket
  parallel_for(t, t, [&](int k, int) {
    int *c = counts + nb * k;
    for (std::ptrdiff_t j = 0; j < nb; ++j) c[j] = 0;
    const int a = block_start(n, t, k), b = block_start(n, t, k + 1);
    int bx = first_cut_above(cuts, nx, a);
    for (int i = a; i < b; ++i) {
      while (bx < nx && cuts[bx] <= i) ++bx;
      sub_bx[i] = bx;
      const int by = bx == nx ? ny : bucket_flat(ys, ny, gap2[i]);
      sub_by[i] = by;
      ++c[by];
    }
  });
  // 2. where each block's subjects of each bucket go: bucket by bucket,
  // block by block within a bucket
  int run = 0;
  for (std::ptrdiff_t j = 0; j < nb; ++j) {
    bstart[j] = run;
    for (int k = 0; k < t; ++k) {
      const int c = counts[nb * k + j];
      counts[nb * k + j] = run;
      run += c;
    }
  }
  bstart[nb] = run;
  parallel_for(t, t, [&](int k, int) {
    int *c = counts + nb * k;
    const int a = block_start(n, t, k), b = block_start(n, t, k + 1);
    for (int i = a; i < b; ++i) sub_order[c[sub_by[i]]++] = i;
  });
  // 3. ranges of buckets of about equal work, and each range's table
  const double total = static_cast<double>(bstart[ny]) + m;
  bound[0] = 0;
  int r = 1;
  double acc = 0.0;
  for (int j = 0; j < ny && r < t; ++j) {
    acc += static_cast<double>(bstart[j + 1] - bstart[j]) + (pt_start[j + 1] - pt_start[j]);
    while (r < t && acc * t >= total * r) bound[r++] = j + 1;
  }
  while (r <= t) bound[r++] = ny;
  parallel_for(t, t, [&](int k, int) {
    fixed_t *h = hist + stride * k;
    for (std::ptrdiff_t v = 0; v < stride; ++v) h[v] = 0;
    for (int s = bstart[bound[k]]; s < bstart[bound[k + 1]]; ++s) {
      const int i = sub_order[s];
      h[sub_bx[i]] += to_fixed(w[i]);
    }
  });
  // 4. each range's sweep, from the tables below it
  parallel_for(t, t, [&](int k, int) {
    fixed_t *tr = tree + stride * k;
    for (std::ptrdiff_t v = 0; v < stride; ++v) tr[v] = 0;
    for (int below = 0; below < k; ++below) {
      const fixed_t *h = hist + stride * below;
      for (int v = 0; v < nx; ++v) tr[v + 1] += h[v];
    }
    for (int v = 1; v <= nx; ++v) {
      const int up = v + (v & -v);
      if (up <= nx) tr[up] += tr[v];
    }
    for (int j = bound[k]; j < bound[k + 1]; ++j) {
      for (int s = bstart[j]; s < bstart[j + 1]; ++s) {
        const int i = sub_order[s];
        const fixed_t f = to_fixed(w[i]);
        for (int v = sub_bx[i] + 1; v <= nx; v += v & -v) tr[v] += f;
      }
      for (int p = pt_start[j]; p < pt_start[j + 1]; ++p) {
        const int q = pt_order[p];
        fixed_t sum = 0;
        for (int v = qx[q] + 1; v > 0; v -= v & -v) sum += tr[v];
        out[q] = from_fixed(sum);
      }
    }
  });
  host::release(pt_start);
  host::release(pt_order);
  host::release(sub_bx);
  host::release(sub_by);
  host::release(sub_order);
  host::release(counts);
  host::release(bstart);
  host::release(bound);
  host::release(hist);
  host::release(tree);
}

// The choice between the table and the sweep (GtPointsWeighted).
inline bool use_histogram(int n, int nx, int ny, int m, int threads) {
  const double cells = static_cast<double>(nx) * ny;
  const int t = thread_count(threads, n / 2048 + 1);
  // the table costs two passes over its cells, the sweep a tree update per
  // subject: the table wins while it has fewer cells than the sample has
  // subjects, and is kept within 64 MB
  const double room = 4.0 * m + 4096.0 > 0.5 * n ? 4.0 * m + 4096.0 : 0.5 * n;
  return cells <= room && cells * t <= 4194304.0;
}

}  // namespace
}  // namespace gaptimes

using gaptimes::count_arg;

extern "C" {

// The Kaplan-Meier weights of a prepared KMW sample, w[i] for position i:
// the values the estimators of kmw_core.h form, bit for bit.
void GtWeightsKMW(const int *event2, const int *n, double *w) {
  const int len = count_arg(n);
  gaptimes::kmw::Weights r(len);
  for (int i = 0; i < len; ++i) w[i] = r.next(gaptimes::kmw::delta_of(event2[i]));
}

// The same for KMPW, from the presmoothed probabilities.
void GtWeightsKMPW(const double *prob2, const int *n, double *w) {
  const int len = count_arg(n);
  gaptimes::kmw::Weights r(len);
  for (int i = 0; i < len; ++i) w[i] = r.next(gaptimes::kmw::delta_of(prob2[i]));
}

// out[q] = the sum of w[i] over the subjects with gap1[i] <= xs[qx[q]] and
// gap2[i] <= ys[qy[q]], for q in 0 .. m-1. xs and ys ascend and hold no NaN
// (repeats allowed); qx and qy are 0-based indices into them. The order of
// the subjects does not matter.
void GtPointsWeighted(const double *gap1, const double *gap2, const double *w, const int *n,
                      const double *xs, const int *nx, const double *ys, const int *ny,
                      const int *qx, const int *qy, const int *m, const int *threads,
                      double *out) {
  const int len = count_arg(n), rows = count_arg(nx), cols = count_arg(ny);
  const int pts = count_arg(m);
  if (pts == 0) return;
  if (len == 0 || rows == 0 || cols == 0) {
    for (int q = 0; q < pts; ++q) out[q] = 0.0;
    return;
  }
  if (gaptimes::use_histogram(len, rows, cols, pts, *threads))
    gaptimes::by_histogram(gap1, gap2, w, len, xs, rows, ys, cols, qx, qy, pts, *threads, out);
  else
    gaptimes::by_sweep(gap1, gap2, w, len, xs, rows, ys, cols, qx, qy, pts, *threads, out);
}

// The same sums over the positive-weight subjects sorted by gap1: gap2[i]
// and w[i] of the i-th of them (0-based) in ascending gap1, and for every x
// value xs[j] (ascending) its cut cuts[j], the number of these subjects with
// gap1 <= xs[j] (non-decreasing, at most n). out[q] is the sum of w[i] over
// i < cuts[qx[q]] with gap2[i] <= ys[qy[q]], the value GtPointsWeighted
// gives at the same points, bit for bit; the order of the subjects within a
// tie of gap1 does not matter.
void GtPointsSorted(const double *gap2, const double *w, const int *n, const int *cuts,
                    const int *nx, const double *ys, const int *ny, const int *qx,
                    const int *qy, const int *m, const int *threads, double *out) {
  const int len = count_arg(n), rows = count_arg(nx), cols = count_arg(ny);
  const int pts = count_arg(m);
  if (pts == 0) return;
  if (len == 0 || rows == 0 || cols == 0) {
    for (int q = 0; q < pts; ++q) out[q] = 0.0;
    return;
  }
  if (gaptimes::use_histogram(len, rows, cols, pts, *threads))
    gaptimes::sorted_histogram(gap2, w, len, cuts, rows, ys, cols, qx, qy, pts, *threads, out);
  else
    gaptimes::sorted_sweep(gap2, w, len, cuts, rows, ys, cols, qx, qy, pts, *threads, out);
}

}  // extern "C"
