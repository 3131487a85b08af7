// The Kaplan-Meier-weighted estimates of every group of a labelled sample at
// once, for the permutations of a test between groups.
//
// A permutation test refits every group from the subjects its labels give
// it. For KMW a group's fit needs no sort of its own: its prepared order
// (total ascending, events first within a tie) is the pooled sample's
// prepared order with the other groups' subjects left out, and its
// first-gap order likewise. (Events tied on the total share the Kaplan-Meier
// jump equally, so which of them stands first changes only the last bits of
// their weights; with KMPW's fractional deltas it would change the weights.) So one walk
// over each of the two pooled orders serves all groups:
//   - joint: along the prepared order, each subject takes the next weight of
//     its group's recurrence (kmw_core.h: b = delta / (n_g - i_g),
//     w = b S_g, S_g <- S_g (1 - b), i_g its position within the group) and
//     adds it, in fixed point (common/fixed.h), into its group's cell of an
//     nx x ny table of grid buckets; the table summed into quadrants is the
//     group's F on the grid;
//   - first gap: along the ascending first gaps, tie group by tie group, each
//     group's Kaplan-Meier factor 1 - d_g / r_g (d_g its events at the time,
//     r_g its subjects at risk), multiplied in ascending time in long
//     double as R's cumprod() does for the R layer's product-limit estimate
//     (so the values are its bits); P(T1 <= x) at grid value x is 1 - S_g
//     after the last time not above x.
// A subject's bucket is the first grid index whose value is not below its
// time (nx, or ny, when there is none): it counts for exactly the grid
// values from that index on. The cost is O(n + groups x cells) a call.
#include <cstring>

#include "gaptimes.h"
#include "common/kernels.h"
#include "common/fixed.h"
#include "common/host.h"
#include "common/types.h"

using gaptimes::cell;
using gaptimes::fixed_t;

extern "C" {

// Inputs (all of the pooled sample of n subjects, indices 0-based):
//   lab[i]      group of subject i, 1 .. groups;
//   size[g]     the number of subjects labelled g + 1;
//   dims        groups, n, nx, ny;
//   delta[i]    event2 of subject i, as a double;
//   index       six blocks of n: ot (the subject at each position of the
//               prepared order), bx and by (each subject's grid buckets of
//               gap1, 0 .. nx, and of gap2, 0 .. ny), o1 (the subject at each
//               position of the ascending first gaps), start1 (1 where that
//               position begins a tie group of gap1) and event1.
// Output: out[g * nx * ny + cell(i, j, nx)] = F of group g + 1 at grid cell
// (i, j), then out[groups * nx * ny + g * nx + i] = its P(T1 <= x_i).
// Scratch is the host's, released before returning.
void GtGroupsKMW(const int *lab, const int *size, const int *dims, const double *delta,
                 const int *index, double *out) {
  const int k = dims[0] > 0 ? dims[0] : 0, len = dims[1] > 0 ? dims[1] : 0,
            rows = dims[2] > 0 ? dims[2] : 0, cols = dims[3] > 0 ? dims[3] : 0;
  const std::ptrdiff_t cells = static_cast<std::ptrdiff_t>(rows) * cols;
  const std::ptrdiff_t stride = len;
  const int *ot = index, *bx = index + stride, *by = index + 2 * stride,
            *o1 = index + 3 * stride, *start1 = index + 4 * stride,
            *event1 = index + 5 * stride;
  double *joint = out;
  double *first = out + cells * k;
  if (k == 0) return;
  double *surv = gaptimes::host::alloc_doubles(k);
  int *iwork = gaptimes::host::alloc_ints(3 * k);
  int *pos = iwork;
  for (int g = 0; g < k; ++g) {
    surv[g] = 1.0;
    pos[g] = 0;
  }
  if (cells > 0) {
    fixed_t *h = static_cast<fixed_t *>(
        R_chk_calloc(static_cast<R_SIZE_T>(cells) * static_cast<R_SIZE_T>(k), sizeof(fixed_t)));
    std::memset(static_cast<void *>(h), 0,
                static_cast<std::size_t>(cells) * static_cast<std::size_t>(k) * sizeof(fixed_t));
    for (int p = 0; p < len; ++p) {
      const int i = ot[p];
      const int g = lab[i] - 1;
      const double b = delta[i] / static_cast<double>(size[g] - pos[g]);
      const double w = b * surv[g];
      surv[g] = surv[g] * (1.0 - b);
      ++pos[g];
      if (bx[i] < rows && by[i] < cols)
        h[cells * g + cell(bx[i], by[i], rows)] += gaptimes::to_fixed(w);
    }
    for (int g = 0; g < k; ++g) {
      fixed_t *hg = h + cells * g;
      for (int j = 0; j < cols; ++j)
        for (int i = 1; i < rows; ++i) hg[cell(i, j, rows)] += hg[cell(i - 1, j, rows)];
      for (int j = 1; j < cols; ++j)
        for (int i = 0; i < rows; ++i) hg[cell(i, j, rows)] += hg[cell(i, j - 1, rows)];
      for (std::ptrdiff_t c = 0; c < cells; ++c)
        joint[cells * g + c] = gaptimes::from_fixed(hg[c]);
    }
    gaptimes::host::release(h);
  }
  // the first gap: risk sets r_g, events d_g and leavers c_g of the tie group
  int *risk = iwork + k, *dead = iwork + 2 * k;
  long double *prod = static_cast<long double *>(
      R_chk_calloc(static_cast<R_SIZE_T>(k > 0 ? k : 1), sizeof(long double)));
  for (int g = 0; g < k; ++g) {
    prod[g] = 1.0L;
    risk[g] = size[g];
  }
  int next = 0;  // the first grid index not yet written
  int p = 0;
  while (p < len) {
    int e = p + 1;
    while (e < len && !start1[e]) ++e;
    const int bucket = bx[o1[p]];
    for (; next < bucket && next < rows; ++next)
      for (int g = 0; g < k; ++g)
        first[static_cast<std::ptrdiff_t>(g) * rows + next] = 1.0 - static_cast<double>(prod[g]);
    for (int g = 0; g < k; ++g) dead[g] = 0;
    for (int q = p; q < e; ++q) dead[lab[o1[q]] - 1] += event1[o1[q]];
    for (int g = 0; g < k; ++g) {
      if (dead[g] > 0)
        prod[g] *= 1.0 - static_cast<double>(dead[g]) / static_cast<double>(risk[g]);
    }
    for (int q = p; q < e; ++q) --risk[lab[o1[q]] - 1];
    p = e;
  }
  for (; next < rows; ++next)
    for (int g = 0; g < k; ++g)
      first[static_cast<std::ptrdiff_t>(g) * rows + next] = 1.0 - static_cast<double>(prod[g]);
  gaptimes::host::release(prod);
  gaptimes::host::release(surv);
  gaptimes::host::release(iwork);
}

}  // extern "C"
