// sort_dd, sort_ddd: the exported instances of the companion Shell sort,
// ascending, with one and two double companions. Unlike the estimator entry
// points they take their length by value.
#include "gaptimes.h"
#include "sort/shell_sort.h"

extern "C" {

void sort_dd(double *keys, double *vals, int len) {
  gaptimes::companion_shell_sort<gaptimes::Ascending>(keys, len, vals);
}

void sort_ddd(double *keys, double *vals1, double *vals2, int len) {
  gaptimes::companion_shell_sort<gaptimes::Ascending>(keys, len, vals1, vals2);
}

}  // extern "C"
