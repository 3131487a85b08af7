// The kernel of the R layer's analytic standard errors (influence.cpp says
// what it computes). Outside the method entry points of gaptimes.h, but
// exported beside them for .C.
#ifndef GAPTIMES_ANALYTIC_INFLUENCE_H
#define GAPTIMES_ANALYTIC_INFLUENCE_H

#include "gaptimes.h"

extern "C" {
GAPTIMES_API void GtInfluenceSE(
    const int *method, const int *n, const double *reach,
    // the first gap: subjects in ascending gap1 (numbers, event1 == 1, gap1)
    const int *pos1, const int *del1, const double *t1,
    // kmw: subjects in ascending total time (numbers, event2 == 1, total,
    // gap1, gap2)
    const int *pos2, const int *del2, const double *z2, const double *u2, const double *w2,
    // ckm: the subjects with an observed first gap, in ascending gap2 (gap2,
    // gap1, event2 == 1, numbers)
    const int *ne, const double *ekey, const double *egap1, const int *eev2, const int *epos,
    // ipcw: gap2 and ipcw2's first gap inverse weights in ascending gap1;
    // ipcw1: the total times ascending (the subjects numbered in that order)
    // and their event2; ipcw2: the censoring survival by tie group of total
    const double *g2s1, const double *inv1, const double *ts, const int *ev2, const int *ngt,
    const double *tt, const double *gt,
    // the IPCW masses (methods 4, 5): the subjects with a positive mass: gap1,
    // gap2, mass, total time, numbers (ipcw1's masses: ts and ev2 as above)
    const int *nd, const double *dg1, const double *dg2, const double *dw, const double *dtot,
    const int *dpos,
    // the rows: terms rstart[r] .. rstart[r + 1] - 1 of row r
    const int *p, const int *rstart, const int *ttype, const double *ta, const double *tb,
    const double *tcoef, const double *taux, const int *keep, const int *threads,
    double *se, double *values);
}

#endif
