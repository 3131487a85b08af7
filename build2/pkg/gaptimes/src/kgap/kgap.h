// Three or more successive gap times: the native kernels behind the fits of
// k gaps (R/kgap.R). They are not among the 22 entry points of the two-gap
// estimators but follow their frame: every argument by address, arrays owned
// by the caller, nothing kept between calls, no allocation, and a cost per
// call that the caller bounds by the number of points it passes.
//
// A sample of n subjects and k gaps is an n x k column-major block: entry
// (i, j) at i + j * n, gap j + 1 of subject i. Points are an m x k block in
// the same layout. The caller sorts the subjects by the first gap,
// ascending, before the point routines: each point then reads a prefix.
#ifndef GAPTIMES_KGAP_KGAP_H
#define GAPTIMES_KGAP_KGAP_H

#include "gaptimes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Kaplan-Meier weights of the k-th total time: delta[i] (an event
 * indicator, or a presmoothed probability) of the subjects ordered by total
 * time ascending, events (larger delta) first within a tie; weight[i] =
 * delta[i] / (n - i) * S_i with S_0 = 1, S_{i+1} = S_i * (1 - delta[i] /
 * (n - i)), one factor per position as the two-gap weights. */
GAPTIMES_API void GtKgapWeights(const double *delta, const int *n, double *weight);

/* F at m points: out[p] = the sum of weight[i] over the subjects whose every
 * gap is at most the point's (gaps sorted by the first gap ascending; the
 * sum runs over the prefix of first gaps not greater than the point's, in
 * order). */
GAPTIMES_API void GtKgapPoints(const double *gaps, const double *weight, const int *n,
                               const int *k, const double *pts, const int *m, double *out);

/* F at m points by inverse probability of censoring weighting:
 *   F(x) = (S1 - S2) / n,
 * S1 = the sum of first_w[i] over the subjects with gap 1 <= x_1 (first_w is
 * 1 / G_1(gap 1) for an observed first gap, 0 otherwise); S2 = the sum, over
 * j = 2..k, of 1 / G_j(before_j + x_j) over the subjects whose gaps 1..j-1
 * are observed and at most x_1..x_{j-1} and whose gap j exceeds x_j, with
 * before_j the time from entry to the start of gap j and G_j the censoring
 * survival of the j-th total time. events is the n x k block of indicators,
 * before the n x k block of start times (column 0 unused). G_j is a step
 * function: ctimes[coff[j-1] .. coff[j]-1] ascending, csurv its value from
 * each time on (1 before the first); a term whose G is not positive is left
 * out. */
GAPTIMES_API void GtKgapIPCW(const double *gaps, const int *events, const double *before,
                             const double *first_w, const double *ctimes, const double *csurv,
                             const int *coff, const int *n, const int *k, const double *pts,
                             const int *m, double *out);

/* F at m points by the conditional Kaplan-Meier product: the Kaplan-Meier
 * distribution of gap 1 at x_1, times, for j = 2..k, that of gap j at x_j
 * among the subjects whose gaps 1..j-1 are observed and at most
 * x_1..x_{j-1} (0 when none is). order is an n x k block of 0-based
 * subject indices, column j ascending in gap j + 1; a tie group of a gap
 * takes one factor 1 - d / r over the selected subjects (d their events, r
 * those not shorter), and a group without a selected event none. sel is
 * caller-owned scratch of n ints, overwritten. */
GAPTIMES_API void GtKgapCKM(const double *gaps, const int *events, const int *order,
                            const int *n, const int *k, const double *pts, const int *m,
                            double *out, int *sel);

#ifdef __cplusplus
}
#endif

#endif
