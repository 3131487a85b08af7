// The evaluation kernels of the R layer: native routines beside the 22
// entry points of gaptimes.h, in the same calling shape (every argument by
// address, caller-owned outputs, nothing kept between calls), that evaluate
// a fit at many points at once. Their values agree with the entry points'
// (kmw_fast.cpp, ckm_fast.cpp and ipcw_fast.cpp say how closely); they may
// run on `threads` threads and give the same bits on any number.
#ifndef GAPTIMES_COMMON_KERNELS_H
#define GAPTIMES_COMMON_KERNELS_H

#include "gaptimes.h"

#ifdef __cplusplus
extern "C" {
#endif

// Declares C-callable routines that take every argument by address and write into arrays the
// caller owns, so a computation split over several calls keeps its state in those arrays. The IPCW
// path shows the order needed: GtTermsIPCW1 or GtTermsIPCW2 first fills first_cum and inv, then
// GtPointsIPCW reads both with the same n and the same sorted gap1, gap2 and total. Query points
// are index pairs (qx[q], qy[q]) into the axes xs and ys, so points that share a y can share one
// pass.
GAPTIMES_API void GtWeightsKMW(const int *event2, const int *n, double *w);
GAPTIMES_API void GtWeightsKMPW(const double *prob2, const int *n, double *w);
GAPTIMES_API void GtPointsWeighted(const double *gap1, const double *gap2, const double *w,
                                   const int *n, const double *xs, const int *nx,
                                   const double *ys, const int *ny, const int *qx,
                                   const int *qy, const int *m, const int *threads,
                                   double *out);
GAPTIMES_API void GtPointsSorted(const double *gap2, const double *w, const int *n,
                                 const int *cuts, const int *nx, const double *ys,
                                 const int *ny, const int *qx, const int *qy, const int *m,
                                 const int *threads, double *out);
GAPTIMES_API void GtPointsCKM(const double *gap1, const int *event1, const int *n,
                              const double *key, const int *code, const int *ne,
                              const double *xs, const int *nx, const double *ys,
                              const int *ny, const int *qx, const int *qy, const int *m,
                              const int *threads, double *out);
// gap1 and total are each sorted on their own: event1 and gap2 follow gap1's order, event2 follows
// total's. inv first holds the censoring survival and is then inverted in place. For three
// distinct totals with event2 = 1, 0, 1 the survival is 1, 0.5, 0.5 and inv becomes 1, 2, 2; a
// survival of 0 gives 0, which drops the term.
GAPTIMES_API void GtTermsIPCW1(const double *gap1, const int *event1, const double *gap2,
                               const int *event2, const double *total, const int *n,
                               double *first_cum, double *inv);
// csurv1 is read by position of gap1 and csurv by position of total. Where csurv1 is zero,
// negative or NaN, first_cum repeats its previous value.
GAPTIMES_API void GtTermsIPCW2(const double *csurv1, const double *gap2, const double *csurv,
                               const int *n, double *first_cum, double *inv);
// qx and qy are 0-based. With gap1 = 1, 2, gap2 = 3, 1, total = 3, 4, first_cum = 1, 2 and inv =
// 1, 1, the point (2, 1) subtracts one second term and gives (2 - 1) / 2 = 0.5. Each task restarts
// its cursor over total and writes only its own y's points, so the thread count cannot alter a
// sum.
GAPTIMES_API void GtPointsIPCW(const double *gap1, const double *gap2, const double *total,
                               const double *first_cum, const double *inv, const int *n,
                               const double *xs, const int *nx, const double *ys,
                               const int *ny, const int *qx, const int *qy, const int *m,
                               const int *threads, double *out);
// The caller must copy v into out beforehand, since run starts and non-finite positions are never
// written. Each value is compared with its neighbour, not with the run's start: at a limit of 0.1,
// the values 5, 5.08, 5.16 all become 5.
GAPTIMES_API void GtTimeFix(const double *v, const int *o, const int *n, const double *tol,
                            double *out, int *changed);
GAPTIMES_API void GtSortFix(double *v, const int *n, const double *tol, int *order,
                            double *sorted, const int *nkeep, int *status);
GAPTIMES_API void GtSortFixPair(double *v1, double *v2, const int *n, const double *tol,
                                int *order1, double *sorted1, const int *nkeep1, int *order2,
                                double *sorted2, const int *nkeep2, const int *threads,
                                int *status);
GAPTIMES_API void GtRefineOrder(const double *sorted, int *order, const int *n, double *d1,
                                double *d2, double *d3, int *i1, int *i2, const int *by,
                                const int *nby, const int *given);
GAPTIMES_API void GtRankOrder(const double *sorted, const int *order, const int *n,
                              const int *canon, int *out);
// Rows depend on those before them. Raw rows (0.5, 0.3) and (0.5, 0.6) come out as (0.3, 0.3) and
// (0.5, 0.6): the first holds back 0.2 at the first y, which the second emits.
GAPTIMES_API void GtTransport(const double *raw, const int *nx, const int *ny, double *work,
                              double *out);
GAPTIMES_API void GtProperCKM(const double *gap1, const int *event1, const int *n,
                              const double *key, const int *code, const int *ne,
                              const double *xs, const int *nx, const double *ys,
                              const int *ny, const int *row0, const int *rows,
                              const int *threads, double *state, double *out);
GAPTIMES_API void GtMassesIPCW(const int *kind, const int *n, const double *gap1,
                               const int *event1, const double *csurv1, const double *total,
                               const int *event2s, const double *csurv, const int *ot,
                               const double *tol, double *w, int *over);
GAPTIMES_API void GtGroupsKMW(const int *lab, const int *size, const int *dims,
                              const double *delta, const int *index, double *out);
GAPTIMES_API void GtReplicateWeighted(const int *count, const double *delta, const int *n,
                                      const int *code, const int *dims, const int *cells,
                                      const int *group1, const int *k1, const double *gap2,
                                      const double *t2, double *out_f, double *out_first,
                                      double *out_marg);
GAPTIMES_API void GtReplicateIPCW1(const int *count, const int *n, const int *code,
                                   const int *dims, const int *cells, const int *group1,
                                   const double *time1, const int *groupt,
                                   const double *timet, const int *k1, const double *tol,
                                   double *out_f, double *out_first, int *status);

#ifdef __cplusplus
}
#endif

#endif
