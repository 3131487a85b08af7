// One row of the transport of mass that makes a raw surface a distribution
// function (GtTransport in common/proper.cpp, and the ckm proper grid that
// forms it in the same pass as the raw surface, GtProperCKM).
//
// row holds the raw surface of this row at cols ascending y; prev, the
// previous row's raw values (updated to this row's), back, what earlier rows
// carried, and cum, the running sum of what they emitted (both updated); r
// is scratch of cols doubles. The row's increment plus back is r; the row
// emits v, the suffix minimum of r from the last y down, cut at 0 and capped
// by the room left below a total mass of 1, and carries r - v. emit[j] gets
// the new cum[j].
//
// Every operation is the R loop's, in its order: r = (raw - prev) + back,
// the suffix minimum keeps the running minimum unless the next value is not
// above it, pmax(m, 0) keeps m unless 0 is larger, max(0, 1 - cum) starts
// from 0, pmin(v, room) keeps v unless room is smaller.
#ifndef GAPTIMES_COMMON_TRANSPORT_H
#define GAPTIMES_COMMON_TRANSPORT_H

#include <limits>

namespace gaptimes {

inline void transport_row(const double *row, double *emit, double *prev, double *back,
                          double *cum, double *r, int cols) {
  for (int j = 0; j < cols; ++j) {
    r[j] = (row[j] - prev[j]) + back[j];
    prev[j] = row[j];
  }
  // the room below a total mass of 1, before this row emits
  double room = 0.0;
  const double left = 1.0 - cum[cols - 1];
  if (left > room) room = left;
  // the suffix minimum from the last y down, emitted and carried at once:
  // cum and back at j depend only on r at j and beyond
  double m = std::numeric_limits<double>::infinity();
  for (int j = cols - 1; j >= 0; --j) {
    if (!(m < r[j])) m = r[j];
    double v = m;
    if (0.0 > v) v = 0.0;
    if (room < v) v = room;
    cum[j] = cum[j] + v;
    emit[j] = cum[j];
    back[j] = r[j] - v;
  }
}

}  // namespace gaptimes

#endif
