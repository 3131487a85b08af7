// The kernels of the R layer's estimates given a covariate (beran.cpp says
// what they compute). Outside the method entry points of gaptimes.h, but
// exported beside them for .C.
#ifndef GAPTIMES_BERAN_BERAN_H
#define GAPTIMES_BERAN_BERAN_H

#include "gaptimes.h"

extern "C" {
GAPTIMES_API void GtBeranWeights(const double *z, const double *delta, const int *n,
                                 const double *at, const double *h, const int *local,
                                 const int *drop, double *weight, double *jump, int *ok);
GAPTIMES_API void GtBeranBrier(const int *zbin, const double *width, const int *nbin,
                               const double *delta, const double *total, const int *n,
                               const double *h, const int *local, const int *held,
                               const int *nheld, const double *tk, const int *ntk,
                               const double *brier, const double *indic, double *table,
                               double *weight, double *jump, double *score);
}

#endif
