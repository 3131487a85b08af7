// The proper surface of a conditional Kaplan-Meier fit over a whole grid:
// the estimate at every cell of xs by ys, then the transport of mass along
// x that makes it a distribution function (proper.cpp's GtTransport), in
// one pass per block of rows.
//
// The raw cells are GtPointsCKM's (ckm_fast.cpp), bit for bit: surv1 and
// the selection's size folded over the ascending xs as the grid folds them,
// and for each row the product-limit of its selection walked along the
// fit's list of second gaps (`key`, `code`), run by run of equal keys, each
// run taking the factor 1 - d / at_risk of the row's own sorted selection.
// Every row reads every y, so no point lists are needed: one walk serves a
// block of rows and emits a whole column of the block before each run whose
// key passes the next y. Inside a run of several entries the counts of the
// rows are kept as differences over the rows (an entry first selected by
// row r adds to r and every later row), summed once a run: O(rows + run
// length) a run instead of O(rows * run length). The counts are whole
// numbers held exactly in doubles, so their order of summation changes no
// bit.
//
// A call computes the rows row0 .. row0 + rows - 1 of the whole grid (the
// R layer cuts a large grid into calls of bounded time) and transports
// them, continuing from `state` (3 * ny doubles: what earlier rows carried,
// the previous raw row and the running sums; zero before the first row),
// which it updates for the next call. out is the rows x ny block of the
// proper surface, column-major. The blocks of rows of the raw walk run on
// threads, the heaviest (latest) first; the transport, row after row, on
// the calling thread, with GtTransport's operations in GtTransport's order.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "gaptimes.h"
#include "common/kernels.h"
#include "common/host.h"
#include "common/km.h"
#include "common/scan.h"
#include "common/threads.h"
#include "common/transport.h"
#include "common/types.h"
#include "ckm/ckm_runs.h"

namespace gaptimes {
namespace {

// Rows walked together (at most), and rows a task takes at least.
constexpr int kWalkRows = 128;
constexpr int kWalkMinRows = 8;
// Rows the transport reads and writes together.
constexpr int kTransportRows = 32;

// The first row of a block of nr rows from base that selects an entry whose
// first selecting row is r (nr: no row of the block).
inline int first_in_block(int r, int base, int nr) {
  const int j = r - base;
  return j < 0 ? 0 : (j > nr ? nr : j);
}

// The raw cells of the rows base .. base + nr - 1 (of the call's rows) at
// every y, into out (column-major, `rows` rows).
// The rows are held in groups of four (the loop over a group has a fixed
// length, which the compiler can run as vector operations); a group's
// unused rows have one at risk and are never emitted.
void walk_block(int base, int nr, const double *key, const int *code, const int *rank,
                const int *events, const int *next_run, int nel,
                const int *nsel, const double *surv1, const double *ys, int ny, int rows,
                double *out) {
  alignas(32) double p[kWalkRows], at[kWalkRows];
  double f1[kWalkRows], dd[kWalkRows + 1], sz[kWalkRows + 1];
  const int padded = (nr + 3) & ~3;
  for (int j = 0; j < padded; ++j) {
    p[j] = 1.0;
    at[j] = j < nr ? static_cast<double>(nsel[base + j]) : 1.0;
    f1[j] = j < nr ? 1.0 - surv1[base + j] : 0.0;
  }
  for (int j = 0; j <= nr; ++j) dd[j] = sz[j] = 0.0;
  const std::ptrdiff_t stride = rows;
  double *col = out + base;
  int k = 0;
  auto emit = [&]() {
    for (int j = 0; j < nr; ++j) col[j] = f1[j] * (1.0 - p[j]);
    col += stride;
    ++k;
  };
  int e = 0;
  while (e < nel && k < ny) {
    const double run = key[e];
    while (k < ny && ys[k] < run) emit();
    if (k == ny) break;
    if (next_run[e] == e + 1) {
      // a run of one entry
      const int from = first_in_block(rank[e], base, nr);
      if (code[e] < 0) {
        int j = from;
        for (; j < nr && (j & 3); ++j) {
          p[j] *= 1.0 - 1.0 / at[j];
          at[j] -= 1.0;
        }
        for (; j < nr; j += 4) {
          for (int k = 0; k < 4; ++k) {
            p[j + k] *= 1.0 - 1.0 / at[j + k];
            at[j + k] -= 1.0;
          }
        }
      } else {
        int j = from;
        for (; j < nr && (j & 3); ++j) at[j] -= 1.0;
        for (; j < nr; j += 4)
          for (int k = 0; k < 4; ++k) at[j + k] -= 1.0;
      }
      ++e;
      continue;
    }
    run_step(rank, events, e, next_run[e], base, nr, sz, dd, p, at);
    e = next_run[e];
  }
  while (k < ny) emit();
}

// GtTransport's loop over the rows of the column-major block raw (rows x
// cols), in place, continuing from back, prev and cum; r and the two
// buffers are scratch of cols and tb * cols doubles (tb rows at a time).
void transport_rows(double *raw, int rows, int cols, int tb, double *back, double *prev,
                    double *cum, double *r, double *in, double *res) {
  const std::ptrdiff_t stride = rows;
  const std::ptrdiff_t width = cols;
  for (int a0 = 0; a0 < rows; a0 += tb) {
    const int nb = rows - a0 < tb ? rows - a0 : tb;
    for (int j = 0; j < cols; ++j)
      for (int b = 0; b < nb; ++b) in[b * width + j] = raw[a0 + b + stride * j];
    for (int b = 0; b < nb; ++b) {
      transport_row(in + b * width, res + b * width, prev, back, cum, r, cols);
    }
    for (int j = 0; j < cols; ++j)
      for (int b = 0; b < nb; ++b) raw[a0 + b + stride * j] = res[b * width + j];
  }
}

}  // namespace
}  // namespace gaptimes

using gaptimes::count_arg;

extern "C" {

// out = the proper CKM surface at the rows row0 .. row0 + rows - 1 of the
// grid xs (nx, ascending) by ys (ny, ascending), neither with NaN, for a
// sample in the order of JntSortCKM; key and code as GtPointsCKM takes them
// (the ne second gaps whose event1 is nonzero, ascending, and their
// positions, ~position for event2 = 1). state: 3 * ny doubles carried from
// the call for the rows before row0 (zero for row0 = 0).
void GtProperCKM(const double *gap1, const int *event1, const int *n, const double *key,
                 const int *code, const int *ne, const double *xs, const int *nx,
                 const double *ys, const int *ny, const int *row0, const int *rows,
                 const int *threads, double *state, double *out) {
  const int len = count_arg(n), all = count_arg(nx), cols = count_arg(ny);
  const int nel = count_arg(ne);
  const int r0 = *row0 < 0 ? 0 : (*row0 > all ? all : *row0);
  const int nr = count_arg(rows) < all - r0 ? count_arg(rows) : all - r0;
  if (nr == 0 || cols == 0) return;
  int *nsel = gaptimes::host::alloc_ints(nr);
  int *cnt1 = gaptimes::host::alloc_ints(nr);
  double *surv1 = gaptimes::host::alloc_doubles(nr);

  // surv1, the count of gap1 and the selection's size at each x, folded
  // over every x from the first, as the grid folds them
  {
    int c = 0, sel = 0;
    double s1 = 1.0;
    for (int i = 0; i < r0 + nr; ++i) {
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
      if (i >= r0) {
        cnt1[i - r0] = c;
        nsel[i - r0] = sel;
        surv1[i - r0] = s1;
      }
    }
  }

  // the first row of the call that selects each entry of the list: the
  // number of rows whose count does not pass the entry's position
  // the first row of the call that selects each entry of the list, and
  // the list's runs (ckm_runs.h)
  int *rank = gaptimes::host::alloc_ints(nel > 0 ? nel : 1);
  int *events = gaptimes::host::alloc_ints(nel > 0 ? nel : 1);
  int *next_run = gaptimes::host::alloc_ints(nel > 0 ? nel : 1);
  {
    int *counts = gaptimes::host::alloc_ints(nr > 0 ? nr : 1);
    for (int j = 0; j < nr; ++j) counts[j] = cnt1[j];
    int *first_row = gaptimes::host::alloc_ints(len > 0 ? len : 1);
    gaptimes::first_rows(code, nel, counts, nr, len, *threads, first_row, rank);
    gaptimes::host::release(first_row);
    gaptimes::host::release(counts);
  }
  if (!gaptimes::scan_runs(key, code, rank, nel, *threads, events, next_run)) {
    std::uint64_t *scratch = gaptimes::host::alloc_words(nel);
    gaptimes::sort_runs(key, code, rank, nel, *threads, next_run, events, scratch);
    gaptimes::host::release(scratch);
  }

  // the raw cells: blocks of rows on the threads, about four blocks a
  // thread so that the later, heavier rows spread
  const int want = gaptimes::thread_count(*threads, nr);
  int per = (nr + 4 * want - 1) / (4 * want);
  if (per < gaptimes::kWalkMinRows) per = gaptimes::kWalkMinRows;
  if (per > gaptimes::kWalkRows) per = gaptimes::kWalkRows;
  const int tasks = (nr + per - 1) / per;
  gaptimes::parallel_for(gaptimes::thread_count(*threads, tasks), tasks, [&](int task, int) {
    const int b = tasks - 1 - task;
    const int base = b * per;
    const int cnt = nr - base < per ? nr - base : per;
    gaptimes::walk_block(base, cnt, key, code, rank, events, next_run, nel, nsel, surv1,
                         ys, cols, nr, out);
  });
  gaptimes::host::release(events);
  gaptimes::host::release(next_run);
  gaptimes::host::release(rank);
  gaptimes::host::release(nsel);
  gaptimes::host::release(cnt1);
  gaptimes::host::release(surv1);

  // the transport of the block, continuing from the earlier rows
  // (rows one at a time where kTransportRows of them would not fit an int)
  const int tb = cols > INT_MAX / gaptimes::kTransportRows ? 1 : gaptimes::kTransportRows;
  double *r = gaptimes::host::alloc_doubles(cols);
  double *in = gaptimes::host::alloc_doubles(tb * cols);
  double *res = gaptimes::host::alloc_doubles(tb * cols);
  gaptimes::transport_rows(out, nr, cols, tb, state, state + cols,
                           state + 2 * static_cast<std::ptrdiff_t>(cols), r, in, res);
  gaptimes::host::release(r);
  gaptimes::host::release(in);
  gaptimes::host::release(res);
}

}  // extern "C"
