// Types that cross the boundary between R and the library, and the few
// integer helpers every routine uses to read counts and to index outputs.
//
// R's .C interface hands over doubles (IEEE 754 binary64) and 32-bit ints,
// always by address. Nothing else crosses: indicators are int arrays, counts
// are int scalars. A count below zero is outside the domain; every routine
// reads it as 0, so that it neither reads nor writes any element and never
// asks the allocator for a negative (widened: enormous) block.
#ifndef GAPTIMES_COMMON_TYPES_H
#define GAPTIMES_COMMON_TYPES_H

#include <climits>
#include <cstddef>
#include <limits>

static_assert(std::numeric_limits<double>::is_iec559, "double must be IEEE 754 binary64");
static_assert(sizeof(double) == 8, "double must be 64 bits");
static_assert(sizeof(int) == 4 && INT_MAX == 2147483647, "int must be 32-bit");

namespace gaptimes {

// The count behind a pointer argument, read as 0 when negative.
inline int count_arg(const int *p) { return *p > 0 ? *p : 0; }

// Position of cell (i, j) of a column-major grid with nx rows. The product
// is formed in ptrdiff_t: nx * ny may exceed INT_MAX even when both fit.
inline std::ptrdiff_t cell(int i, int j, int nx) {
  return static_cast<std::ptrdiff_t>(j) * static_cast<std::ptrdiff_t>(nx) +
         static_cast<std::ptrdiff_t>(i);
}

}  // namespace gaptimes

#endif
