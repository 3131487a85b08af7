/*
 * gaptimes: nonparametric estimation of the joint distribution function
 * F(x, y) = P(T1 <= x, T2 <= y) of two successive gap times under right
 * censoring.
 *
 * The C interface of the native library. Every estimator entry point takes
 * each argument by address, as R's .C interface passes them, and returns
 * nothing: results are written through the pointers. The caller owns every
 * array; the library keeps nothing between calls.
 *
 * Arrays of a sample have n entries; xs has nx, ys has ny; grid has nx * ny
 * entries in column-major order (grid[i + j * nx] is the estimate at
 * (xs[i], ys[j])); out_times and out_probs of a step-function marginal need
 * room for n entries, out_probs of a marginal at given points ny entries.
 *
 * Usage of a method: call its Sort routine once on the raw sample (it
 * reorders the arrays in place), then its Dist, Marginal and Matrix routines
 * on the prepared arrays as often as needed. Grid routines need ascending xs;
 * JntMatrixCKM needs ascending ys too.
 */
#ifndef GAPTIMES_H
#define GAPTIMES_H

#if defined(__GNUC__) || defined(__clang__)
#define GAPTIMES_API __attribute__((visibility("default")))
#else
#define GAPTIMES_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Ordering kernels: ascending Shell sort of keys, companions moved along.
 * The length is passed by value. */
GAPTIMES_API void sort_dd(double *keys, double *vals, int len);
GAPTIMES_API void sort_ddd(double *keys, double *vals1, double *vals2, int len);

/* KMW: Kaplan-Meier weights of the total time. */
GAPTIMES_API void JntSortKMW(double *gap1, double *gap2, int *event2, double *total,
                             const int *n);
GAPTIMES_API void JntDistKMW(const double *gap1, const double *gap2, const int *event2,
                             const int *n, const double *x, const double *y, double *result);
GAPTIMES_API void JntMarginalKMW(const double *gap2, const int *event2, const int *n,
                                 double *out_times, double *out_probs, int *out_count);
GAPTIMES_API void JntMatrixKMW(const double *gap1, const double *gap2, const int *event2,
                               const int *n, const double *xs, const double *ys,
                               const int *nx, const int *ny, double *grid);

/* KMPW: presmoothed Kaplan-Meier weights (prob2 in place of event2). */
GAPTIMES_API void JntSortKMPW(double *gap1, double *gap2, double *prob2, double *total,
                              const int *n);
GAPTIMES_API void JntDistKMPW(const double *gap1, const double *gap2, const double *prob2,
                              const int *n, const double *x, const double *y, double *result);
GAPTIMES_API void JntMarginalKMPW(const double *gap2, const double *prob2, const int *n,
                                  double *out_times, double *out_probs, int *out_count);
GAPTIMES_API void JntMatrixKMPW(const double *gap1, const double *gap2, const double *prob2,
                                const int *n, const double *xs, const double *ys,
                                const int *nx, const int *ny, double *grid);

/* CKM: conditional Kaplan-Meier. */
GAPTIMES_API void JntSortCKM(double *gap1, int *event1, double *gap2, int *event2,
                             const int *n);
GAPTIMES_API void JntDistCKM(const double *gap1, const int *event1, const double *gap2,
                             const int *event2, const int *n, const double *x,
                             const double *y, double *result);
GAPTIMES_API void JntMarginalCKM(const double *gap1, const int *event1, const double *gap2,
                                 const int *event2, const int *n, double *out_times,
                                 double *out_probs, int *out_count);
GAPTIMES_API void JntMatrixCKM(const double *gap1, const int *event1, const double *gap2,
                               const int *event2, const int *n, const double *xs,
                               const double *ys, const int *nx, const int *ny, double *grid);

/* IPCW1: inverse probability of censoring weights, censoring estimated. */
GAPTIMES_API void JntSortIPCW1(double *gap1, int *event1, double *gap2, int *event2,
                               double *total, const int *n);
GAPTIMES_API void JntDistIPCW1(const double *gap1, const int *event1, const double *gap2,
                               const int *event2, const double *total, const int *n,
                               const double *x, const double *y, double *result);
GAPTIMES_API void JntMarginalIPCW1(const double *gap1, const int *event1, const double *gap2,
                                   const int *event2, const double *total, const int *n,
                                   const double *ys, double *out_probs, const int *ny);
GAPTIMES_API void JntMatrixIPCW1(const double *gap1, const int *event1, const double *gap2,
                                 const int *event2, const double *total, const int *n,
                                 const double *xs, const double *ys, const int *nx,
                                 const int *ny, double *grid);

/* IPCW2: inverse probability of censoring weights, censoring survival
 * supplied by the caller for the prepared order. */
GAPTIMES_API void JntSortIPCW2(double *gap1, double *gap2, double *total, const int *n);
GAPTIMES_API void JntDistIPCW2(const double *gap1, const double *csurv1, const double *gap2,
                               const double *total, const double *csurv, const int *n,
                               const double *x, const double *y, double *result);
GAPTIMES_API void JntMarginalIPCW2(const double *gap1, const double *csurv1, const double *gap2,
                                   const double *total, const double *csurv, const int *n,
                                   const double *ys, double *out_probs, const int *ny);
GAPTIMES_API void JntMatrixIPCW2(const double *gap1, const double *csurv1, const double *gap2,
                                 const double *total, const double *csurv, const int *n,
                                 const double *xs, const double *ys, const int *nx,
                                 const int *ny, double *grid);

#ifdef __cplusplus
}
#endif

#endif /* GAPTIMES_H */
