// The entry points of IPCW1 and IPCW2 (ipcw_core.h says what they compute
// and why). IPCW1 estimates both censoring survivals from the sample, as
// running products where one pass suffices and in a block by position of
// total where the marginal and the grid look them up per column; IPCW2
// reads the caller's csurv1 and csurv for the order JntSortIPCW2 leaves.
// Every block is requested before any loop and released on every path.
#include "gaptimes.h"
#include "common/host.h"
#include "common/types.h"
#include "ipcw/ipcw_core.h"
#include "sort/ordered_sort.h"

using gaptimes::count_arg;
namespace host = gaptimes::host;
namespace ipcw = gaptimes::ipcw;

extern "C" {

// ---------------------------------------------------------------- IPCW1

void JntSortIPCW1(double *gap1, int *event1, double *gap2, int *event2, double *total,
                  const int *n) {
  const int len = count_arg(n);
  // event1 and gap2 travel with gap1, so position k stays one subject. event2 goes with total
  // instead: afterwards event2[p] belongs to total[p], not to the subject at gap1[p].
  gaptimes::ordered_sort(gap1, len, event1, gap2);
  gaptimes::host_order_sort_with_index(total, event2, len);
}

// A count read as 0 visits no position and gives 0 / 0 = NaN. For sorted gap1 = {1, 2}, gap2 = {3,
// 1}, total = {3, 4}, no censoring, x = 2, y = 1: position 0 adds 1 and subtracts 1, position 1
// adds 1 and subtracts nothing since 1 > 1 is false, so the result is 1 / 2.
void JntDistIPCW1(const double *gap1, const int *event1, const double *gap2,
                  const int *event2, const double *total, const int *n, const double *x,
                  const double *y, double *result) {
  const int len = count_arg(n);
  *result = ipcw::point_estimate(gap1, gap2, len, *x, *y,
                                 ipcw::EstimatedFirstGap(gap1, event1, len),
                                 ipcw::EstimatedTotal(total, event2, len));
}

void JntMarginalIPCW1(const double *gap1, const int *event1, const double *gap2,
                      const int *event2, const double *total, const int *n, const double *ys,
                      double *out_probs, const int *ny) {
  const int len = count_arg(n);
  const int cols = count_arg(ny);
  // S1 does not depend on y, so one sum serves every column.
  const double s1 = ipcw::first_sum(gap2, len, ipcw::EstimatedFirstGap(gap1, event1, len));
  double *csurv_est = host::alloc_doubles(len);
  // For total = {3, 5, 5, 8} and event2 = {1, 0, 1, 0} the block becomes {1, 2/3, 2/3, 0}: the
  // tied pair shares the factor 1 - 1/3, and the final 0 drops the second terms that look it up.
  ipcw::fill_censoring_survival(total, event2, len, csurv_est);
  ipcw::marginal(gap1, gap2, total, csurv_est, len, s1, ys, cols, out_probs);
  host::release(csurv_est);
}

// xs must ascend, because the row cursor over gap1 never moves back: with gap1 = {1, 2, 4} and xs
// = {2, 1}, the second row would repeat the first. ys may come in any order.
void JntMatrixIPCW1(const double *gap1, const int *event1, const double *gap2,
                    const int *event2, const double *total, const int *n, const double *xs,
                    const double *ys, const int *nx, const int *ny, double *grid) {
  const int len = count_arg(n);
  const int rows = count_arg(nx);
  const int cols = count_arg(ny);
  double *first_cum = host::alloc_doubles(len);
  double *csurv_est = host::alloc_doubles(len);
  ipcw::fill_first_cum(gap2, len, ipcw::EstimatedFirstGap(gap1, event1, len), first_cum);
  ipcw::fill_censoring_survival(total, event2, len, csurv_est);
  ipcw::grid_columns(gap1, gap2, total, csurv_est, len, ipcw::Cumulative{first_cum}, xs, ys,
                     rows, cols, grid);
  // Cumulative holds only the address of first_cum, so the block has to outlive grid_columns.
  host::release(first_cum);
  host::release(csurv_est);
}

// ---------------------------------------------------------------- IPCW2

void JntSortIPCW2(double *gap1, double *gap2, double *total, const int *n) {
  const int len = count_arg(n);
  // No survival is carried along, so csurv1[k] and csurv[p] must be supplied for gap1[k] and
  // total[p] as they stand after this call.
  sort_dd(gap1, gap2, len);
  gaptimes::host_order_sort(total, len);
}

void JntDistIPCW2(const double *gap1, const double *csurv1, const double *gap2,
                  const double *total, const double *csurv, const int *n, const double *x,
                  const double *y, double *result) {
  // Among tied totals the lookup reads csurv at the last one: total = {3, 5, 5} and gap1[k] + y =
  // 5 select csurv[2].
  const int len = count_arg(n);
  *result = ipcw::point_estimate(gap1, gap2, len, *x, *y, ipcw::SuppliedFirstGap(csurv1),
                                 ipcw::TotalLookup(total, csurv, len));
}

void JntMarginalIPCW2(const double *gap1, const double *csurv1, const double *gap2,
                      const double *total, const double *csurv, const int *n, const double *ys,
                      double *out_probs, const int *ny) {
  const int len = count_arg(n);
  const int cols = count_arg(ny);
  const double s1 = ipcw::first_sum(gap2, len, ipcw::SuppliedFirstGap(csurv1));
  ipcw::marginal(gap1, gap2, total, csurv, len, s1, ys, cols, out_probs);
}

void JntMatrixIPCW2(const double *gap1, const double *csurv1, const double *gap2,
                    const double *total, const double *csurv, const int *n, const double *xs,
                    const double *ys, const int *nx, const int *ny, double *grid) {
  const int len = count_arg(n);
  const int rows = count_arg(nx);
  const int cols = count_arg(ny);
  double *first_cum = host::alloc_doubles(len);
  // Only the first-gap sums need a block here; csurv is already indexed by position of total.
  ipcw::fill_first_cum(gap2, len, ipcw::SuppliedFirstGap(csurv1), first_cum);
  ipcw::grid_columns(gap1, gap2, total, csurv, len, ipcw::Cumulative{first_cum}, xs, ys, rows,
                     cols, grid);
  host::release(first_cum);
}

}  // extern "C"
