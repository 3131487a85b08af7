// Floors for the point estimates: for each JntDist routine, a loop with the
// same argument list (so that .C copies the same vectors) that makes one pass
// over the arrays the routine reads, as far as the routine reads them, and
// performs the same number of divisions, but nothing else: no running
// products, no guards beyond those that decide whether a division happens,
// no tie-group bookkeeping. On samples without ties (the benchmark's
// simulated samples) the division counts are exactly those of the routines.
// The time of a floor is what the machine needs to move the data through
// .C and to issue the divisions; the ratio routine / floor says how much the
// routine spends beyond that.
//
// Built at benchmark time with R CMD SHLIB, with the library's own flags
// (-ffp-contract=off), and called through .C like the routines.
#include <R_ext/RS.h>
#include <R_ext/Utils.h>
#include <time.h>

extern "C" {

// Monotonic clock in seconds, for timing batches of calls from R.
void bench_now(double *t) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  *t = static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// Number of leading entries not greater than the bound (a plain scan).
static int leading(const double *a, int n, double bound) {
  int i = 0;
  while (i < n && !(a[i] > bound)) ++i;
  return i;
}

// KMW: one pass over gap1, gap2, event2; one division per position.
void floor_dist_kmw(const double *gap1, const double *gap2, const int *event2, const int *n,
                    const double *x, const double *y, double *result) {
  const int N = *n > 0 ? *n : 0;
  const double X = *x, Y = *y;
  double s = 0.0;
  for (int i = 0; i < N; ++i) {
    const double q = static_cast<double>(event2[i]) / static_cast<double>(N - i);
    s += (gap1[i] <= X && gap2[i] <= Y) ? q : 0.0;
  }
  *result = s;
}

// KMPW: the same with the double prob2.
void floor_dist_kmpw(const double *gap1, const double *gap2, const double *prob2, const int *n,
                     const double *x, const double *y, double *result) {
  const int N = *n > 0 ? *n : 0;
  const double X = *x, Y = *y;
  double s = 0.0;
  for (int i = 0; i < N; ++i) {
    const double q = prob2[i] / static_cast<double>(N - i);
    s += (gap1[i] <= X && gap2[i] <= Y) ? q : 0.0;
  }
  *result = s;
}

// CKM: one pass over the subjects with gap1 <= x (one division each), the
// copy of the selected second gaps into two scratch blocks, one host sort
// of them, and one pass over those with gap2 <= y (one division each).
void floor_dist_ckm(const double *gap1, const int *event1, const double *gap2,
                    const int *event2, const int *n, const double *x, const double *y,
                    double *result) {
  const int N = *n > 0 ? *n : 0;
  const int c1 = leading(gap1, N, *x);
  double a = 0.0;
  int m = 0;
  for (int i = 0; i < c1; ++i) {
    a += static_cast<double>(event1[i]) / static_cast<double>(N - i);
    m += event1[i] != 0;
  }
  int *se = static_cast<int *>(R_chk_calloc(static_cast<size_t>(m), sizeof(int)));
  double *sg = static_cast<double *>(R_chk_calloc(static_cast<size_t>(m), sizeof(double)));
  int k = 0;
  for (int i = 0; i < c1; ++i)
    if (event1[i] != 0) { sg[k] = gap2[i]; se[k] = event2[i]; ++k; }
  rsort_with_index(sg, se, m);
  const int c2 = leading(sg, m, *y);
  double b = 0.0;
  for (int j = 0; j < c2; ++j) b += static_cast<double>(se[j]) / static_cast<double>(m - j);
  R_chk_free(sg);
  R_chk_free(se);
  *result = a * b;
}

// IPCW1: one pass over gap1, event1, gap2 for the subjects with gap1 <= x
// and one forward pass over total, event2 as far as gap1 + y reaches.
// Divisions: one censoring factor per counted position, one inverse weight
// per counted position with gap2 > 0, one censoring factor per position of
// total passed, one inverse weight per counted position with gap2 > y.
void floor_dist_ipcw1(const double *gap1, const int *event1, const double *gap2,
                      const int *event2, const double *total, const int *n, const double *x,
                      const double *y, double *result) {
  const int N = *n > 0 ? *n : 0;
  const double Y = *y;
  const int c1 = leading(gap1, N, *x);
  double s = 0.0, h = 0.0;
  int c = 0;
  for (int k = 0; k < c1; ++k) {
    const double f = static_cast<double>(1 - event1[k]) / static_cast<double>(N - k);
    if (gap2[k] > 0.0) s += 1.0 / (1.0 + f);
    const double v = gap1[k] + Y;
    while (c < N && !(total[c] > v)) {
      h += static_cast<double>(1 - event2[c]) / static_cast<double>(N - c);
      ++c;
    }
    if (gap2[k] > Y) s -= 1.0 / (1.0 + h);
  }
  *result = s / static_cast<double>(N);
}

// IPCW2: one pass over gap1, csurv1, gap2 for the subjects with gap1 <= x
// and one forward pass over total as far as gap1 + y reaches; the two
// inverse weights of each counted position.
void floor_dist_ipcw2(const double *gap1, const double *csurv1, const double *gap2,
                      const double *total, const double *csurv, const int *n, const double *x,
                      const double *y, double *result) {
  const int N = *n > 0 ? *n : 0;
  const double Y = *y;
  const int c1 = leading(gap1, N, *x);
  double s = 0.0;
  int c = 0;
  for (int k = 0; k < c1; ++k) {
    if (gap2[k] > 0.0) s += 1.0 / csurv1[k];
    const double v = gap1[k] + Y;
    while (c < N && !(total[c] > v)) ++c;
    if (gap2[k] > Y) s -= 1.0 / (c > 0 ? csurv[c - 1] : 1.0);
  }
  *result = s / static_cast<double>(N);
}

}  // extern "C"
