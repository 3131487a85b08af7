// The library's previous algorithms, for make bench to time the fast paths
// against: the literal steps of fuzz/literal.h (the reference the fuzz
// driver compares every call with) behind .C entry points named lit_<export>,
// and bench_points, which calls a point estimate of the installed library
// for many points from C, so that the cost of the points is measured without
// the copies that .C makes of the sample at every call.
//
// Built at benchmark time with R CMD SHLIB and the library's own flags.
#include <dlfcn.h>

#include "literal.h"

extern "C" {

void lit_sort_ddd(double *k, double *v1, double *v2, int *len) { lit::sort_ddd(k, v1, v2, *len); }
void lit_JntSortKMW(double *g1, double *g2, int *e2, double *t, int *n) {
  lit::sort_kmw(g1, g2, e2, t, n);
}
void lit_JntSortKMPW(double *g1, double *g2, double *p2, double *t, int *n) {
  lit::sort_kmw(g1, g2, p2, t, n);
}
void lit_JntSortCKM(double *g1, int *e1, double *g2, int *e2, int *n) {
  lit::sort_ckm(g1, e1, g2, e2, n);
}
void lit_JntSortIPCW1(double *g1, int *e1, double *g2, int *e2, double *t, int *n) {
  lit::sort_ipcw1(g1, e1, g2, e2, t, n);
}
void lit_JntSortIPCW2(double *g1, double *g2, double *t, int *n) { lit::sort_ipcw2(g1, g2, t, n); }
void lit_JntMatrixKMW(double *g1, double *g2, int *e2, int *n, double *xs, double *ys, int *nx,
                      int *ny, double *grid) {
  lit::matrix_kmw(g1, g2, e2, n, xs, ys, nx, ny, grid);
}
void lit_JntMatrixCKM(double *g1, int *e1, double *g2, int *e2, int *n, double *xs, double *ys,
                      int *nx, int *ny, double *grid) {
  lit::matrix_ckm(g1, e1, g2, e2, n, xs, ys, nx, ny, grid);
}
void lit_JntMatrixIPCW1(double *g1, int *e1, double *g2, int *e2, double *t, int *n, double *xs,
                        double *ys, int *nx, int *ny, double *grid) {
  lit::matrix_ipcw1(g1, e1, g2, e2, t, n, xs, ys, nx, ny, grid);
}
void lit_JntMatrixIPCW2(double *g1, double *c1, double *g2, double *t, double *c, int *n,
                        double *xs, double *ys, int *nx, int *ny, double *grid) {
  lit::matrix_ipcw2(g1, c1, g2, t, c, n, xs, ys, nx, ny, grid);
}

// bench_points(path, method, arrays..., n, px, py, npts, out): out[k] is the
// library's point estimate at (px[k], py[k]), method 0 KMW, 1 KMPW, 2 CKM,
// 3 IPCW1, 4 IPCW2. d1 .. d5 are the method's double arrays and i1, i2 its
// int arrays, each kind in the method's argument order.
typedef void (*dist5)(const void *, const void *, const void *, const void *, const void *,
                      const int *, const double *, const double *, double *);
typedef void (*dist4)(const void *, const void *, const void *, const void *, const int *,
                      const double *, const double *, double *);
typedef void (*dist3)(const void *, const void *, const void *, const int *, const double *,
                      const double *, double *);

void bench_points(char **path, int *method, double *d1, double *d2, double *d3, double *d4,
                  double *d5, int *i1, int *i2, int *n, double *px, double *py, int *npts, double *out,
                  int *ok) {
  static const char *names[5] = {"JntDistKMW", "JntDistKMPW", "JntDistCKM", "JntDistIPCW1",
                                 "JntDistIPCW2"};
  void *h = dlopen(path[0], RTLD_NOW | RTLD_LOCAL);
  void *f = h ? dlsym(h, names[*method]) : nullptr;
  *ok = f != nullptr;
  if (!f) {
    if (h) dlclose(h);
    return;
  }
  for (int k = 0; k < *npts; ++k) {
    switch (*method) {
      case 0: ((dist3)f)(d1, d2, i1, n, px + k, py + k, out + k); break;   // gap1 gap2 event2
      case 1: ((dist3)f)(d1, d2, d3, n, px + k, py + k, out + k); break;   // gap1 gap2 prob2
      case 2: ((dist4)f)(d1, i1, d2, i2, n, px + k, py + k, out + k); break;
      case 3: ((dist5)f)(d1, i1, d2, i2, d3, n, px + k, py + k, out + k); break;
      case 4: ((dist5)f)(d1, d2, d3, d4, d5, n, px + k, py + k, out + k); break;
    }
  }
  dlclose(h);
}

}  // extern "C"
