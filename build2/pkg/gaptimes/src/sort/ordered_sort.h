// The ascending companion sort, computed the cheapest way that leaves the
// same arrays as the companion Shell sort (shell_sort.h) on every input.
//
// The Shell sort's result is a permutation of the positions, and what it
// does depends only on the outcomes of its comparisons key[p - h] > v:
//   - keys already ascending, without NaN: every comparison is false (the
//     keys are totally ordered and none is greater than a key after it), so
//     nothing moves. One pass checks this and returns.
//   - keys without NaN: an LSD radix sort of the keys' order-preserving
//     64-bit images (-0 and +0 given the same image), carrying the positions,
//     orders them. When no two neighbours are equal there is exactly one
//     ascending arrangement, which is therefore the Shell sort's. When keys
//     tie, the Shell sort's order among equal keys follows from its exact
//     steps; the keys' ranks (equal keys, equal ranks) give every comparison
//     the outcome it has on the keys, so the Shell sort is run on one array
//     of words holding rank and position, comparing ranks only: the same
//     moves, on one 64-bit array instead of the key and its companions.
//   Either way, the key and every companion are then gathered by positions.
// A NaN key keeps the Shell sort on the arrays themselves: it compares
// false with everything, which no rank can express. Arrays shorter than
// kRadixMin go to the Shell sort directly, where the radix sort's fixed cost
// (its histograms) outweighs what it saves.
//
// Scratch: two blocks of len 64-bit words, two of len ints and one of the
// histograms, requested after the checks and released before the return.
// Nothing here owns a resource across a request: the allocator may leave by
// a long jump.
#ifndef GAPTIMES_SORT_ORDERED_SORT_H
#define GAPTIMES_SORT_ORDERED_SORT_H

#include <cmath>
#include <cstdint>
#include <cstring>

#include "common/host.h"
#include "sort/shell_sort.h"

namespace gaptimes {

constexpr int kRadixMin = 64;
constexpr int kRadixBits = 11;
constexpr int kRadixBuckets = 1 << kRadixBits;
constexpr int kRadixPasses = 6;  // 6 * 11 >= 64

// Order-preserving image of a key that is not NaN: ascending doubles map to
// ascending unsigned words, -0 and +0 to the same word.
inline std::uint64_t radix_image(double v) {
  if (v == 0.0) v = 0.0;  // -0 becomes +0
  std::uint64_t u;
  std::memcpy(&u, &v, sizeof u);
  return (u >> 63) ? ~u : (u | (std::uint64_t{1} << 63));
}

// What a scan of the keys says about them.
enum class KeyShape { Ascending, Unordered, HasNaN };

inline KeyShape key_shape(const double *key, int len) {
  bool ascending = true;
  for (int i = 0; i < len; ++i) {
    const double v = key[i];
    if (v != v) return KeyShape::HasNaN;
    if (i > 0 && key[i - 1] > v) ascending = false;
  }
  return ascending ? KeyShape::Ascending : KeyShape::Unordered;
}

// LSD radix sort of img[0 .. len-1] carrying pos, alternating between the
// pair (img, pos) and the pair (img2, pos2). Passes whose digit is the same
// for every key move nothing and are skipped. Returns true when the sorted
// data end in (img2, pos2), false when in (img, pos).
inline bool radix_sort_images(std::uint64_t *img, int *pos, std::uint64_t *img2, int *pos2,
                              int *hist, int len) {
  for (int b = 0; b < kRadixPasses * kRadixBuckets; ++b) hist[b] = 0;
  for (int i = 0; i < len; ++i) {
    const std::uint64_t u = img[i];
    for (int p = 0; p < kRadixPasses; ++p)
      ++hist[p * kRadixBuckets + static_cast<int>((u >> (p * kRadixBits)) & (kRadixBuckets - 1))];
  }
  bool swapped = false;
  for (int p = 0; p < kRadixPasses; ++p) {
    int *h = hist + p * kRadixBuckets;
    const int first = static_cast<int>((img[0] >> (p * kRadixBits)) & (kRadixBuckets - 1));
    if (h[first] == len) continue;
    int run = 0;
    for (int b = 0; b < kRadixBuckets; ++b) {
      const int c = h[b];
      h[b] = run;
      run += c;
    }
    for (int i = 0; i < len; ++i) {
      const std::uint64_t u = img[i];
      const int at = h[static_cast<int>((u >> (p * kRadixBits)) & (kRadixBuckets - 1))]++;
      img2[at] = u;
      pos2[at] = pos[i];
    }
    std::uint64_t *ti = img;
    img = img2;
    img2 = ti;
    int *tp = pos;
    pos = pos2;
    pos2 = tp;
    swapped = !swapped;
  }
  return swapped;
}

// a[i] = a[pos[i]] for all i, through the scratch words `tmp`.
inline void gather(double *a, const int *pos, std::uint64_t *tmp, int len) {
  for (int i = 0; i < len; ++i) std::memcpy(&tmp[i], &a[pos[i]], sizeof(double));
  std::memcpy(a, tmp, static_cast<std::size_t>(len) * sizeof(double));
}
inline void gather(double *a, const int *pos, std::uint64_t *tmp, int *, int len) {
  gather(a, pos, tmp, len);
}
// An int companion goes through the spare int block instead.
inline void gather(int *a, const int *pos, std::uint64_t *, int *tmp, int len) {
  for (int i = 0; i < len; ++i) tmp[i] = a[pos[i]];
  std::memcpy(a, tmp, static_cast<std::size_t>(len) * sizeof(int));
}

// The blocks of a radix sort of keys by their images, and where the result
// stands: `sorted` holds the images ascending, `order` the keys' positions in
// that order, and `spare`, `spare_pos` the other pair, free for reuse.
struct RadixKeys {
  std::uint64_t *img, *img2;
  int *pos, *pos2, *hist;
  const std::uint64_t *sorted;
  int *order;
  std::uint64_t *spare;
  int *spare_pos;
};

// Radix-sorts the images of key[0 .. len-1] (no NaN) in blocks taken here;
// release_radix_keys() gives them back.
inline RadixKeys radix_sort_keys(const double *key, int len) {
  RadixKeys r;
  r.img = host::alloc_words(len);
  r.img2 = host::alloc_words(len);
  r.pos = host::alloc_ints(len);
  r.pos2 = host::alloc_ints(len);
  r.hist = host::alloc_ints(kRadixPasses * kRadixBuckets);
  for (int i = 0; i < len; ++i) {
    r.img[i] = radix_image(key[i]);
    r.pos[i] = i;
  }
  const bool second = radix_sort_images(r.img, r.pos, r.img2, r.pos2, r.hist, len);
  r.sorted = second ? r.img2 : r.img;
  r.order = second ? r.pos2 : r.pos;
  r.spare = second ? r.img : r.img2;
  r.spare_pos = second ? r.pos : r.pos2;
  return r;
}

inline void release_radix_keys(const RadixKeys &r) {
  host::release(r.img);
  host::release(r.img2);
  host::release(r.pos);
  host::release(r.pos2);
  host::release(r.hist);
}

// Order of the Shell sort on words that hold a key's rank (high half) and
// its position (low half): only the ranks are compared, so every comparison
// has the outcome it has on the keys themselves.
struct RankAscending {
  static bool out_of_order(std::uint64_t prev, std::uint64_t v) { return (prev >> 32) > (v >> 32); }
};

// The ascending companion sort: the same arrays as
// companion_shell_sort<Ascending>(key, len, comp...) on every input.
template <typename... Companion>
void ordered_sort(double *key, int len, Companion *... comp) {
  if (len < 2) return;
  const KeyShape shape = key_shape(key, len);
  if (shape == KeyShape::Ascending) return;
  if (shape == KeyShape::HasNaN || len < kRadixMin) {
    companion_shell_sort<Ascending>(key, len, comp...);
    return;
  }
  const RadixKeys r = radix_sort_keys(key, len);
  const std::uint64_t *sorted = r.sorted;
  int *order = r.order;
  std::uint64_t *spare = r.spare;
  int *spare_pos = r.spare_pos;
  bool ties = false;
  for (int i = 1; i < len && !ties; ++i) ties = sorted[i] == sorted[i - 1];
  if (ties) {
    // The Shell sort's permutation, computed on the ranks of the keys.
    int *rank = spare_pos;
    int r = 0;
    rank[order[0]] = 0;
    for (int i = 1; i < len; ++i) {
      if (sorted[i] != sorted[i - 1]) ++r;
      rank[order[i]] = r;
    }
    for (int i = 0; i < len; ++i)
      spare[i] = (static_cast<std::uint64_t>(rank[i]) << 32) | static_cast<std::uint32_t>(i);
    companion_shell_sort<RankAscending>(spare, len);
    for (int i = 0; i < len; ++i) order[i] = static_cast<int>(spare[i] & 0xFFFFFFFFu);
  }
  gather(key, order, spare, len);
  (gather(comp, order, spare, spare_pos, len), ...);
  release_radix_keys(r);
}

// The host's ascending sorts, taken by a radix sort where their result is
// fixed by the keys alone: keys without NaN and without ties (the one
// ascending arrangement; already ascending keys are left as they are), and,
// for a key array alone, keys without NaN whose zeros all carry one sign
// (equal values are then equal bits, whatever their order). Everything else
// goes to the host: where it puts NaN, and how it orders a companion among
// equal keys, are its own.
inline bool strictly_ascending(const double *key, int len) {
  for (int i = 1; i < len; ++i)
    if (!(key[i - 1] < key[i])) return false;
  return true;
}

// Radix-sorts key (no NaN) carrying comp (or nothing, for nullptr) when
// accept(sorted images, len) says the result may stand; otherwise leaves
// both as they were. Returns whether they were sorted.
template <typename Accept>
bool radix_sort_if(double *key, int *comp, int len, Accept accept) {
  const RadixKeys r = radix_sort_keys(key, len);
  const bool ok = accept(r.sorted, len);
  if (ok) {
    gather(key, r.order, r.spare, len);
    if (comp) gather(comp, r.order, r.spare, r.spare_pos, len);
  }
  release_radix_keys(r);
  return ok;
}

// Sorts key[0 .. len-1] (no NaN) ascending, carrying comp, in whatever
// order among equal keys: for callers that only scan the result in tie
// groups, as they would the host's sort. Short arrays go to the host sort.
inline void sort_ties_any_order(double *key, int *comp, int len) {
  if (len < kRadixMin) {
    host::sort_with_index(key, comp, len);
    return;
  }
  radix_sort_if(key, comp, len, [](const std::uint64_t *, int) { return true; });
}

inline void host_order_sort_with_index(double *key, int *comp, int len) {
  if (len < kRadixMin || key_shape(key, len) == KeyShape::HasNaN) {
    host::sort_with_index(key, comp, len);
    return;
  }
  if (strictly_ascending(key, len)) return;
  const bool done = radix_sort_if(key, comp, len, [](const std::uint64_t *img, int m) {
    for (int i = 1; i < m; ++i)
      if (img[i] == img[i - 1]) return false;
    return true;
  });
  if (!done) host::sort_with_index(key, comp, len);
}

inline void host_order_sort(double *key, int len) {
  bool neg_zero = false, pos_zero = false;
  bool nan = false;
  for (int i = 0; i < len; ++i) {
    const double v = key[i];
    nan = nan || v != v;
    if (v == 0.0) (std::signbit(v) ? neg_zero : pos_zero) = true;
  }
  if (len < kRadixMin || nan || (neg_zero && pos_zero)) {
    host::sort(key, len);
    return;
  }
  if (strictly_ascending(key, len)) return;
  radix_sort_if(key, nullptr, len, [](const std::uint64_t *, int) { return true; });
}

}  // namespace gaptimes

#endif
