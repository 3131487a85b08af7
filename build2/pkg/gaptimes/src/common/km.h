// The Kaplan-Meier (product-limit) factor.
//
// A factor is formed in double as 1.0 - d/r, with d the events (or
// censorings) of a tie group and r the number at risk, both 32-bit ints
// converted to double: the quotient is subtracted from one, which is not
// the same number as (r - d)/r in floating point. Products start at 1.0 and
// take one factor per tie group in ascending key order.
#ifndef GAPTIMES_COMMON_KM_H
#define GAPTIMES_COMMON_KM_H

namespace gaptimes {

inline double km_factor(int d, int r) {
  return 1.0 - static_cast<double>(d) / static_cast<double>(r);
}

}  // namespace gaptimes

#endif
