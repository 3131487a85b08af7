// KMW and KMPW: Kaplan-Meier-weighted estimators of the joint distribution
// of two successive gap times.
//
// Takes: gap1, gap2, total and the run key of n subjects: event2 (KMW) or
// the caller's presmoothed event probabilities prob2 (KMPW), which take the
// place of the indicators in the weights and nowhere else.
//
// Order: the Sort routines leave total ascending and each run of equal
// totals ordered by the run key descending; Dist, Marginal and Matrix assume
// that order (and Matrix ascending xs) and never write the sample.
//
// Passes of each entry point (weights, orders of accumulation and the grid's
// running sums are in kmw_core.h):
//   Sort      Shell sort on total, then each run of equal totals by the key;
//   Dist      one forward pass summing the weights of the counted subjects;
//   Marginal  weights into the output, sort_dd by gap2, one pass to steps;
//   Matrix    three blocks (gap1, gap2, weight), sort_ddd by gap1, then one
//             pass over the sample per block of ys columns.
#include "gaptimes.h"
#include "common/types.h"
#include "kmw/kmw_core.h"

using gaptimes::count_arg;
namespace kmw = gaptimes::kmw;

extern "C" {

// ---------------------------------------------------------------- KMW

void JntSortKMW(double *gap1, double *gap2, int *event2, double *total, const int *n) {
  kmw::prepare(gap1, gap2, event2, total, count_arg(n));
}

void JntDistKMW(const double *gap1, const double *gap2, const int *event2, const int *n,
                const double *x, const double *y, double *result) {
  *result = kmw::point(gap1, gap2, event2, count_arg(n), *x, *y);
}

void JntMarginalKMW(const double *gap2, const int *event2, const int *n, double *out_times,
                    double *out_probs, int *out_count) {
  kmw::marginal(gap2, event2, count_arg(n), out_times, out_probs, out_count);
}

void JntMatrixKMW(const double *gap1, const double *gap2, const int *event2, const int *n,
                  const double *xs, const double *ys, const int *nx, const int *ny,
                  double *grid) {
  kmw::grid(gap1, gap2, event2, count_arg(n), xs, ys, count_arg(nx), count_arg(ny), grid);
}

// ---------------------------------------------------------------- KMPW

void JntSortKMPW(double *gap1, double *gap2, double *prob2, double *total, const int *n) {
  kmw::prepare(gap1, gap2, prob2, total, count_arg(n));
}

void JntDistKMPW(const double *gap1, const double *gap2, const double *prob2, const int *n,
                 const double *x, const double *y, double *result) {
  *result = kmw::point(gap1, gap2, prob2, count_arg(n), *x, *y);
}

void JntMarginalKMPW(const double *gap2, const double *prob2, const int *n, double *out_times,
                     double *out_probs, int *out_count) {
  kmw::marginal(gap2, prob2, count_arg(n), out_times, out_probs, out_count);
}

void JntMatrixKMPW(const double *gap1, const double *gap2, const double *prob2, const int *n,
                   const double *xs, const double *ys, const int *nx, const int *ny,
                   double *grid) {
  kmw::grid(gap1, gap2, prob2, count_arg(n), xs, ys, count_arg(nx), count_arg(ny), grid);
}

}  // extern "C"
