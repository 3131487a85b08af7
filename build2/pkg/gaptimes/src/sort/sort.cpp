// sort_dd, sort_ddd: the exported instances of the companion Shell sort,
// ascending, with one and two double companions. Unlike the estimator entry
// points they take their length by value.
#include "gaptimes.h"
#include "sort/ordered_sort.h"

extern "C" {

void sort_dd(double *keys, double *vals, int len) {
  gaptimes::ordered_sort(keys, len, vals);
}

void sort_ddd(double *keys, double *vals1, double *vals2, int len) {
  gaptimes::ordered_sort(keys, len, vals1, vals2);
}

}  // extern "C"
