// The companion Shell sort: the library's one in-place ordering procedure.
//
// Orders a key array and moves any number of companion arrays (double or
// int) with it: whenever a key moves from one position to another, the
// element at the same position of every companion makes the same move.
//
// Gaps follow h = 3h + 1: the first gap is the first term of 1, 4, 13, 40,
// 121, ... greater than len / 9, and each pass uses the next smaller term
// down to 1. A pass with gap h inserts K[h], K[h+1], ..., K[len-1] in turn,
// moving an element back by h while the element h before it is strictly
// out of order. The order left among equal keys follows from these exact
// steps (it is not stable), and the estimators that weight subjects by
// position depend on it, so the steps must not be changed.
//
// The strict test is the ordered IEEE comparison: false with NaN and false
// between -0 and +0, so an element never passes an equal key, a NaN is never
// moved by its own insertion step, and an insertion reaching a NaN stops.
//
// No allocation: one key and one element per companion are held at a time.
// Positions and gaps are int; the first gap for INT_MAX is below 2^30.
#ifndef GAPTIMES_SORT_SHELL_SORT_H
#define GAPTIMES_SORT_SHELL_SORT_H

#include <tuple>

namespace gaptimes {

// Direction of a sort: `out_of_order(prev, v)` says whether `prev`, standing
// h positions before the held key `v`, must move past it.
struct Ascending {
  template <typename T>
  static bool out_of_order(T prev, T v) { return prev > v; }
};
struct Descending {
  template <typename T>
  static bool out_of_order(T prev, T v) { return prev < v; }
};

// First gap of a Shell sort of `len` elements.
inline int shell_first_gap(int len) {
  const int q = len / 9;
  int h = 1;
  while (h <= q) h = 3 * h + 1;
  return h;
}

template <typename Order, typename Key, typename... Companion>
void companion_shell_sort(Key *key, int len, Companion *... comp) {
  if (len < 2) return;  // also len <= 0: no element is read or written
  for (int h = shell_first_gap(len); h > 0; h /= 3) {
    for (int j = h; j < len; ++j) {
      const Key v = key[j];
      const std::tuple<Companion...> held(comp[j]...);
      int p = j;
      while (p >= h && Order::out_of_order(key[p - h], v)) {
        key[p] = key[p - h];
        ((comp[p] = comp[p - h]), ...);
        p -= h;
      }
      key[p] = v;
      std::apply([&](const Companion &... c) { ((comp[p] = c), ...); }, held);
    }
  }
}

}  // namespace gaptimes

#endif
