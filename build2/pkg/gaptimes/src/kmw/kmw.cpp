// The entry points of KMW and KMPW (kmw_core.h says what they compute and
// why): counts read through count_arg, everything else passed through.
#include "gaptimes.h"
#include "common/types.h"
#include "kmw/kmw_core.h"

using gaptimes::count_arg;
namespace kmw = gaptimes::kmw;

extern "C" {

// ---------------------------------------------------------------- KMW

void JntSortKMW(double *gap1, double *gap2, int *event2, double *total, const int *n) {
  // Must run before the other KMW calls, since weights go by position. With totals 5, 5 and events
  // 0, 1, the tie step puts the event first, giving weights 1/2, 0 rather than 0, 1.
  kmw::prepare(gap1, gap2, event2, total, count_arg(n));
}

void JntDistKMW(const double *gap1, const double *gap2, const int *event2, const int *n,
                const double *x, const double *y, double *result) {
  *result = kmw::point(gap1, gap2, event2, count_arg(n), *x, *y);
}

// Both output arrays need room for n doubles even when fewer steps come out, because the whole
// sample is copied and sorted in them.
void JntMarginalKMW(const double *gap2, const int *event2, const int *n, double *out_times,
                    double *out_probs, int *out_count) {
  kmw::marginal(gap2, event2, count_arg(n), out_times, out_probs, out_count);
}

// xs must ascend because each column's running sum only grows; a smaller later x could not take
// terms back out.
void JntMatrixKMW(const double *gap1, const double *gap2, const int *event2, const int *n,
                  const double *xs, const double *ys, const int *nx, const int *ny,
                  double *grid) {
  kmw::grid(gap1, gap2, event2, count_arg(n), xs, ys, count_arg(nx), count_arg(ny), grid);
}

// ---------------------------------------------------------------- KMPW

void JntSortKMPW(double *gap1, double *gap2, double *prob2, double *total, const int *n) {
  // Tied totals are ordered by descending probability, so 0.8 precedes 0.2.
  kmw::prepare(gap1, gap2, prob2, total, count_arg(n));
}

// For n = 2 and probabilities 0.5, 0.5 the weights are 0.25 and 0.75 * 0.5 = 0.375.
void JntDistKMPW(const double *gap1, const double *gap2, const double *prob2, const int *n,
                 const double *x, const double *y, double *result) {
  *result = kmw::point(gap1, gap2, prob2, count_arg(n), *x, *y);
}

void JntMarginalKMPW(const double *gap2, const double *prob2, const int *n, double *out_times,
                     double *out_probs, int *out_count) {
  kmw::marginal(gap2, prob2, count_arg(n), out_times, out_probs, out_count);
}

// With nx or ny zero, grid is left unwritten.
void JntMatrixKMPW(const double *gap1, const double *gap2, const double *prob2, const int *n,
                   const double *xs, const double *ys, const int *nx, const int *ny,
                   double *grid) {
  kmw::grid(gap1, gap2, prob2, count_arg(n), xs, ys, count_arg(nx), count_arg(ny), grid);
}

}  // extern "C"
