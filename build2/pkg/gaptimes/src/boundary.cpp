// The boundary with R, checked when the library is built.
//
// R's .C interface passes every argument as the address of the first element
// of an R vector: a double vector as double*, an integer (or logical) vector
// as int*. The entry points are declared in gaptimes.h with exactly these
// element types; scalars (counts, evaluation points, single outputs) are
// vectors of length one, passed the same way. The checks below hold on every
// platform R supports; a build where one fails would hand the estimators
// numbers of another format.
#include <R_ext/RS.h>

#include <cstdint>
#include <limits>
#include <type_traits>

#include "common/types.h"
#include "gaptimes.h"

namespace gaptimes {
namespace {

// R stores integer vectors as 32-bit int and real vectors as binary64.
static_assert(std::is_same<int, std::int32_t>::value, "R integers are int32_t");
static_assert(std::numeric_limits<double>::digits == 53, "R reals are binary64");

// Every non-negative int count widens to the allocator's size type without
// loss, so a scratch request of n elements asks for exactly n.
static_assert(std::numeric_limits<R_SIZE_T>::max() >=
                  static_cast<std::uintmax_t>(std::numeric_limits<int>::max()),
              "the allocator's size type holds every count");

// Grid positions i + j * nx for nx, ny up to INT_MAX fit in ptrdiff_t.
static_assert(std::numeric_limits<std::ptrdiff_t>::max() / std::numeric_limits<int>::max() >=
                  std::numeric_limits<int>::max(),
              "grid positions fit in ptrdiff_t");

}  // namespace
}  // namespace gaptimes
