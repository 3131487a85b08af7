// The host services: the only calls the library makes into R.
//
//   R_chk_calloc, R_chk_free  scratch blocks. R_chk_calloc never returns
//                             without a block: on failure R raises an error,
//                             which unwinds by a long jump. So no C++ object
//                             with a destructor may be alive across these
//                             calls, and the returned address is not tested.
//   R_rsort                   ascending sort of a double array.
//   rsort_with_index          ascending sort of a double array carrying an
//                             int array along.
//
// Nothing is assumed about the order the two sorts leave among equal keys,
// or about where they put NaN: callers only scan the result in tie groups.
// A block's initial contents are never used.
#ifndef GAPTIMES_COMMON_HOST_H
#define GAPTIMES_COMMON_HOST_H

#include <cstdint>

#include <R_ext/RS.h>
#include <R_ext/Utils.h>

namespace gaptimes {
namespace host {

// A scratch block of `count` doubles (count >= 0).
inline double *alloc_doubles(int count) {
  return static_cast<double *>(R_chk_calloc(static_cast<R_SIZE_T>(count), sizeof(double)));
}

// A scratch block of `count` ints (count >= 0).
inline int *alloc_ints(int count) {
  return static_cast<int *>(R_chk_calloc(static_cast<R_SIZE_T>(count), sizeof(int)));
}

// A scratch block of `count` unsigned 64-bit words (count >= 0).
inline std::uint64_t *alloc_words(int count) {
  return static_cast<std::uint64_t *>(
      R_chk_calloc(static_cast<R_SIZE_T>(count), sizeof(std::uint64_t)));
}

// Releases a block taken from alloc_doubles, alloc_ints or alloc_words.
inline void release(void *block) { R_chk_free(block); }

// Sorts a[0 .. len-1] ascending.
inline void sort(double *a, int len) { R_rsort(a, len); }

// Sorts a[0 .. len-1] ascending; idx[] undergoes the same permutation.
inline void sort_with_index(double *a, int *idx, int len) { rsort_with_index(a, idx, len); }

}  // namespace host
}  // namespace gaptimes

#endif
