// Two passes of the R layer's proper estimates (proper.R), bit for bit:
// GtTimeFix, the pass of time_fix() over the sorted times, and GtTransport,
// the column loop of proper_transport().
//
// GtTimeFix: v holds n times and o (1-based, as R's order() gives it) puts
// them in ascending order, with the values that are not finite anywhere
// (they are skipped). tol is the tolerance relative to the largest finite
// |v|. A run is a maximal sequence of finite values in that order whose
// neighbours differ by at most tol * max|v|; out (a copy of v) gets each
// run's first value at every position of the run, and changed is 1 when a
// value changed, 0 when none did.
//
// GtTransport, the transport of mass that makes a raw surface a
// distribution function:
//
// raw is an nx x ny matrix in R's column-major layout: raw[a + nx * j] is
// the surface at the a-th x and the j-th y, both ascending. The rows of x
// are taken in turn. Row a's increment over row a - 1 at each y, plus what
// earlier rows carried (back), is r; the row emits v, the largest
// non-increasing-from-the-right minorant of r cut at 0 (the suffix minimum
// of r from the last y down, then the larger of it and 0), capped by the
// room left below a total mass of 1, and carries r - v to the next row.
// out[a + nx * j] is the running sum of the emitted v at y j.
//
// Every operation is the R loop's, in its order: r = (raw - prev) + back,
// the suffix minimum keeps the running minimum unless the next value is not
// above it, pmax(m, 0) keeps m unless 0 is larger, max(0, 1 - cum) starts
// from 0, pmin(v, room) keeps v unless room is smaller. The values must be
// finite (the caller checks): R's cummin() propagates NaN in a way this
// loop does not reproduce.
//
// work holds 4 * ny doubles of scratch; two blocks of kBlock * ny doubles
// are taken from the host before the loop and released after it.
#include <cmath>
#include <limits>

#include "gaptimes.h"
#include "common/kernels.h"
#include "common/transport.h"
#include "common/host.h"
#include "common/types.h"

namespace {
// Rows read and written together.
constexpr int kBlock = 8;
}  // namespace

extern "C" {

void GtTimeFix(const double *v, const int *o, const int *n, const double *tol, double *out,
               int *changed) {
  const int len = gaptimes::count_arg(n);
  *changed = 0;
  // the finite values in order: from the first to the last
  int lo = 0, hi = len - 1;
  while (lo < len && !std::isfinite(v[o[lo] - 1])) ++lo;
  while (hi >= lo && !std::isfinite(v[o[hi] - 1])) --hi;
  if (hi - lo < 1) return;
  const double a = std::fabs(v[o[lo] - 1]), b = std::fabs(v[o[hi] - 1]);
  const double limit = *tol * (a > b ? a : b);
  double prev = v[o[lo] - 1], first = prev;
  for (int i = lo + 1; i <= hi; ++i) {
    const double x = v[o[i] - 1];
    if (!std::isfinite(x)) continue;
    if (x - prev > limit) {
      first = x;
    } else {
      out[o[i] - 1] = first;
      if (x != first || std::signbit(x) != std::signbit(first)) *changed = 1;
    }
    prev = x;
  }
}

void GtTransport(const double *raw, const int *nx, const int *ny, double *work, double *out) {
  const int rows = gaptimes::count_arg(nx), cols = gaptimes::count_arg(ny);
  if (rows == 0 || cols == 0) return;
  double *back = work;
  double *prev = work + cols;
  double *cum = work + 2 * static_cast<long long>(cols);
  double *r = work + 3 * static_cast<long long>(cols);
  for (int j = 0; j < cols; ++j) back[j] = prev[j] = cum[j] = 0.0;
  const long long stride = rows;
  // rows are read and written kBlock at a time through two small buffers,
  // so that the column-major matrices are walked a cache line at a time
  double *in = gaptimes::host::alloc_doubles(kBlock * cols);
  double *res = gaptimes::host::alloc_doubles(kBlock * cols);
  for (int a0 = 0; a0 < rows; a0 += kBlock) {
    const int nb = rows - a0 < kBlock ? rows - a0 : kBlock;
    for (int j = 0; j < cols; ++j)
      for (int b = 0; b < nb; ++b) in[b * static_cast<long long>(cols) + j] = raw[a0 + b + stride * j];
    for (int b = 0; b < nb; ++b) {
      gaptimes::transport_row(in + b * static_cast<long long>(cols),
                              res + b * static_cast<long long>(cols), prev, back, cum, r, cols);
    }
    for (int j = 0; j < cols; ++j)
      for (int b = 0; b < nb; ++b) out[a0 + b + stride * j] = res[b * static_cast<long long>(cols) + j];
  }
  gaptimes::host::release(in);
  gaptimes::host::release(res);
}

}  // extern "C"
