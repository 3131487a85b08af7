// Exact sums of non-negative weights in fixed point.
//
// A weight w in [0, 2^30) is turned into the integer nearest to w * 2^90
// (ties away from zero), and integers are added exactly in 128 bits: up to
// 2^31 terms below 2^120 each cannot overflow. A sum is therefore a function
// of the set of its terms, not of the order in which they are added, nor of
// how the terms are split between blocks, threads or tree nodes; it is
// rounded to double once, when it is read. The quantisation moves a weight
// by at most 2^-91, far below the rounding of a double sum of the same terms.
// Weights that are not positive numbers (0, negative, NaN) add nothing.
#ifndef GAPTIMES_COMMON_FIXED_H
#define GAPTIMES_COMMON_FIXED_H

#include <cmath>
#include <cstdint>
#include <cstring>

namespace gaptimes {

__extension__ typedef unsigned __int128 fixed_t;

constexpr int kFixedShift = 90;

// The fixed-point image of a weight. The weight's bits give its exponent and
// 53-bit mantissa directly (w = mant * 2^(ex - 1075) for a normal double);
// a subnormal weight lies far below the quantum 2^-90 and is 0.
inline fixed_t to_fixed(double w) {
  if (!(w > 0.0)) return 0;
  if (!(w < 1073741824.0)) w = 1073741824.0;  // outside the domain: capped
  std::uint64_t u;
  std::memcpy(&u, &w, sizeof u);
  const int ex = static_cast<int>(u >> 52);  // the sign bit is 0
  if (ex == 0) return 0;
  const std::uint64_t mant = (u & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
  const int sh = ex - 1075 + kFixedShift;  // w * 2^90 = mant * 2^sh
  if (sh >= 0) return static_cast<fixed_t>(mant) << sh;
  if (sh <= -64) return 0;
  const int r = -sh;
  return static_cast<fixed_t>((mant >> r) + ((mant >> (r - 1)) & 1u));
}

// The double nearest to a fixed-point sum.
inline double from_fixed(fixed_t s) {
  return std::ldexp(static_cast<double>(s), -kFixedShift);
}

}  // namespace gaptimes

#endif
