// The passes of a fit's construction over the whole sample: times equal to
// within rounding made one time together with the order that sorts them
// (GtSortFix), and that order refined inside its tie groups by further keys
// (GtRefineOrder), so that a fit sorts each array once and reuses the sort.
//
// GtSortFix: v holds n times without NaN (status 2 and nothing else written
// when one is NaN: the caller takes its general path). v becomes v + 0 (a
// negative zero made 0) with times equal to within rounding made one time,
// exactly as time_fix() of v + 0 (the pass of GtTimeFix over the sorted
// values: runs of finite values whose neighbours differ by at most tol * the
// largest finite |v| get the run's first value). When nkeep is n (0: neither
// is written), order (1-based) receives the permutation that sorts v + 0
// ascending, ties in the order of their positions, which is R's
// order(v + 0, method = "radix"), and sorted the fixed values in that
// order, which ascend. status is 1 when a fixed value differs from v + 0,
// else 0.
//
// GtSortFixPair does the work of GtSortFix on v1 and on v2 (with order1,
// sorted1, nkeep1 and order2, sorted2, nkeep2; status holds the two
// statuses), the two arrays on two threads when threads is 2 or more: each
// array's results are those of GtSortFix, whatever the threads.
//
// The sort is an LSD radix sort of the values' order-preserving 64-bit
// images in eight passes of one byte, carrying positions; a pass whose byte
// is the same for every value moves nothing and is skipped (times of whole
// days leave most of them out). It is stable, so that ties keep the order of
// their positions, and each pass reads its input in order.
//
// GtRefineOrder: order (1-based) is a permutation of n positions along which
// key ascends, and sorted holds key in that order; inside each run of equal
// sorted values the positions are put in the order of the keys listed in
// by (nby codes: 1, 2, 3 the double keys d1, d2, d3; 4, 5 the int keys
// i1, i2; a negative code the same key descending), then by position. The
// result is the stable order by key and then those keys: R's
// order(key, ..., method = "radix") on keys without NaN. Then each array
// that the bits of `given` name (bit c - 1 for code c; the others are not
// read and may have length 0; every array that by lists must be given) is put
// in that order in place, so that it leaves as the sample in that order.
// Every given array is first put in the order of `order` (one gather
// each); then the keys of each run of two or more positions are read in
// place into a block of rows, sorted by insertion when the run is short and
// by std::sort otherwise (the comparison ends on the position, so every
// order is strict and the result does not depend on the algorithm), and
// written back with the positions.
//
// GtRankOrder: order and sorted as for GtRefineOrder, canon a permutation
// of the same n positions (1-based): out[k] is the rank in canon (1-based)
// of the position order[k], the ranks sorted ascending inside each run of
// equal sorted values. That lists the positions of canon (a sample in
// canonical order) by the key, then by canonical position: the stable
// order of the key among the canonical arrays, without sorting them again.
//
// Scratch: GtSortFix takes two blocks of n 64-bit words and two of n ints
// from the host before its passes and releases them before it returns
// (GtSortFixPair one such set a thread, all taken before its threads start;
// the threads call no host service);
// GtRefineOrder one block of n doubles or ints for the arrays it puts in
// order, then a block of rows as long as its longest run (such a run is
// sorted in place, slowly, when the block would exceed the host's count of
// doubles); GtRankOrder a block of n ints. No C++ object
// with a destructor is alive across a block request, and nothing is kept
// between calls.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "gaptimes.h"
#include "common/host.h"
#include "common/kernels.h"
#include "common/threads.h"
#include "common/types.h"

namespace {

constexpr int kBits = 8;
constexpr int kBuckets = 1 << kBits;
constexpr int kPasses = 64 / kBits;

// Ascending doubles (no NaN) to ascending words; -0 and +0 to one word.
inline std::uint64_t image_of(double v) {
  std::uint64_t u;
  std::memcpy(&u, &v, sizeof u);
  return (u >> 63) ? ~u : (u | (std::uint64_t{1} << 63));
}

inline double value_of(std::uint64_t u) {
  u = (u >> 63) ? (u & ~(std::uint64_t{1} << 63)) : ~u;
  double v;
  std::memcpy(&v, &u, sizeof v);
  return v;
}

// A position with the keys that by lists, gathered, so that a long run
// is sorted in one block of memory.
struct Row {
  double d[3];
  int i[2];
  int pos;
};

inline int compare_rows(const Row &a, const Row &b, const int *by, int nby) {
  for (int k = 0; k < nby; ++k) {
    const int code = by[k];
    const int c = code < 0 ? -code : code;
    int r = 0;
    if (c <= 3) {
      const double x = a.d[c - 1], y = b.d[c - 1];
      r = x < y ? -1 : (y < x ? 1 : 0);
    } else {
      const int x = a.i[c - 4], y = b.i[c - 4];
      r = x < y ? -1 : (y < x ? 1 : 0);
    }
    if (r != 0) return code < 0 ? -r : r;
  }
  return a.pos < b.pos ? -1 : (b.pos < a.pos ? 1 : 0);
}

constexpr int kShortRun = 16;

// Sorts the run [s, e) of positions order[s .. e-1], whose keys stand in
// the arrays at the same indices (the arrays are in the order of `order`),
// by the keys and then by position, through `rows` (room for e - s rows),
// and puts order and the arrays in that order: by insertion when the run is
// short, by std::sort otherwise.
void sort_run(int *order, int s, int e, double *const *dk, int *const *ik, int mask,
              const int *by, int nby, Row *rows) {
  const int len = e - s;
  for (int k = 0; k < len; ++k) {
    Row &r = rows[k];
    for (int c = 0; c < 3; ++c) r.d[c] = (mask & (1 << c)) ? dk[c][s + k] : 0.0;
    for (int c = 0; c < 2; ++c) r.i[c] = (mask & (1 << (c + 3))) ? ik[c][s + k] : 0;
    r.pos = order[s + k];
  }
  auto before = [by, nby](const Row &a, const Row &b) {
    return compare_rows(a, b, by, nby) < 0;
  };
  if (len <= kShortRun) {
    for (int a = 1; a < len; ++a) {
      const Row v = rows[a];
      int b = a;
      while (b > 0 && before(v, rows[b - 1])) {
        rows[b] = rows[b - 1];
        --b;
      }
      rows[b] = v;
    }
  } else {
    std::sort(rows, rows + len, before);
  }
  for (int k = 0; k < len; ++k) {
    const Row &r = rows[k];
    for (int c = 0; c < 3; ++c)
      if (mask & (1 << c)) dk[c][s + k] = r.d[c];
    for (int c = 0; c < 2; ++c)
      if (mask & (1 << (c + 3))) ik[c][s + k] = r.i[c];
    order[s + k] = r.pos;
  }
}

// The same for a run too long for a block of rows: an insertion of rows,
// one at a time, in place (quadratic; only for runs of hundreds of millions).
void sort_run_slowly(int *order, int s, int e, double *const *dk, int *const *ik, int mask,
                     const int *by, int nby) {
  auto row_at = [&](int k) {
    Row r;
    for (int c = 0; c < 3; ++c) r.d[c] = (mask & (1 << c)) ? dk[c][k] : 0.0;
    for (int c = 0; c < 2; ++c) r.i[c] = (mask & (1 << (c + 3))) ? ik[c][k] : 0;
    r.pos = order[k];
    return r;
  };
  auto put = [&](int k, const Row &r) {
    for (int c = 0; c < 3; ++c)
      if (mask & (1 << c)) dk[c][k] = r.d[c];
    for (int c = 0; c < 2; ++c)
      if (mask & (1 << (c + 3))) ik[c][k] = r.i[c];
    order[k] = r.pos;
  };
  for (int a = s + 1; a < e; ++a) {
    const Row v = row_at(a);
    int b = a;
    while (b > s && compare_rows(v, row_at(b - 1), by, nby) < 0) {
      put(b, row_at(b - 1));
      --b;
    }
    put(b, v);
  }
}

// a[k] = a[order[k] - 1] for all k, through the scratch block tmp.
template <typename T>
void permute(T *a, const int *order, int len, T *tmp) {
  for (int k = 0; k < len; ++k) tmp[k] = a[order[k] - 1];
  std::memcpy(a, tmp, static_cast<std::size_t>(len) * sizeof(T));
}

// The blocks of one sort.
struct SortScratch {
  std::uint64_t *img, *img2;
  int *pos, *pos2;
};

SortScratch take_scratch(int len) {
  SortScratch sc;
  sc.img = gaptimes::host::alloc_words(len);
  sc.img2 = gaptimes::host::alloc_words(len);
  sc.pos = gaptimes::host::alloc_ints(len);
  sc.pos2 = gaptimes::host::alloc_ints(len);
  return sc;
}

void give_scratch(const SortScratch &sc) {
  gaptimes::host::release(sc.img);
  gaptimes::host::release(sc.img2);
  gaptimes::host::release(sc.pos);
  gaptimes::host::release(sc.pos2);
}

bool has_nan(const double *v, int len) {
  for (int i = 0; i < len; ++i)
    if (v[i] != v[i]) return true;
  return false;
}

// GtSortFix's work on v[0 .. len-1] (len >= 1, no NaN) with the blocks of
// sc; returns the status (0 or 1). Calls no host service.
int sort_fix(double *v, int len, double tol, int *order, double *sorted, bool keep,
             const SortScratch &sc) {
  int status = 0;
  double *out = v;
  std::uint64_t *img = sc.img, *img2 = sc.img2;
  int *pos = sc.pos, *pos2 = sc.pos2;
  for (int i = 0; i < len; ++i) out[i] = v[i] + 0.0;
  // the histograms of the eight bytes, in one pass
  std::int64_t hist[kPasses][kBuckets];
  for (int p = 0; p < kPasses; ++p)
    for (int b = 0; b < kBuckets; ++b) hist[p][b] = 0;
  for (int i = 0; i < len; ++i) {
    const std::uint64_t u = image_of(out[i]);
    img[i] = u;
    pos[i] = i;
    for (int p = 0; p < kPasses; ++p) ++hist[p][(u >> (p * kBits)) & (kBuckets - 1)];
  }
  for (int p = 0; p < kPasses; ++p) {
    std::int64_t *h = hist[p];
    if (h[(img[0] >> (p * kBits)) & (kBuckets - 1)] == len) continue;
    std::int64_t run = 0;
    for (int b = 0; b < kBuckets; ++b) {
      const std::int64_t c = h[b];
      h[b] = run;
      run += c;
    }
    for (int i = 0; i < len; ++i) {
      const std::uint64_t u = img[i];
      const std::int64_t at = h[(u >> (p * kBits)) & (kBuckets - 1)]++;
      img2[at] = u;
      pos2[at] = pos[i];
    }
    std::swap(img, img2);
    std::swap(pos, pos2);
  }
  // the run pass over the sorted finite values (those of GtTimeFix), which
  // also lists the fixed values in order
  if (keep)
    for (int i = 0; i < len; ++i) order[i] = pos[i] + 1;
  int lo = 0, hi = len - 1;
  while (lo < len && !std::isfinite(value_of(img[lo]))) ++lo;
  while (hi >= lo && !std::isfinite(value_of(img[hi]))) --hi;
  if (keep)
    for (int i = 0; i < len; ++i) sorted[i] = value_of(img[i]);
  if (hi - lo >= 1) {
    const double a = std::fabs(value_of(img[lo])), b = std::fabs(value_of(img[hi]));
    const double limit = tol * (a > b ? a : b);
    double prev = value_of(img[lo]), first = prev;
    for (int i = lo + 1; i <= hi; ++i) {
      const double x = value_of(img[i]);
      if (x - prev > limit) {
        first = x;
      } else if (x != first || std::signbit(x) != std::signbit(first)) {
        out[pos[i]] = first;
        if (keep) sorted[i] = first;
        status = 1;
      }
      prev = x;
    }
  }
  return status;
}

}  // namespace

extern "C" {

void GtSortFix(double *v, const int *n, const double *tol, int *order, double *sorted,
               const int *nkeep, int *status) {
  const int len = gaptimes::count_arg(n);
  *status = 0;
  if (has_nan(v, len)) {
    *status = 2;
    return;
  }
  if (len == 0) return;
  const SortScratch sc = take_scratch(len);
  *status = sort_fix(v, len, *tol, order, sorted, *nkeep == len, sc);
  give_scratch(sc);
}

void GtSortFixPair(double *v1, double *v2, const int *n, const double *tol, int *order1,
                   double *sorted1, const int *nkeep1, int *order2, double *sorted2,
                   const int *nkeep2, const int *threads, int *status) {
  const int len = gaptimes::count_arg(n);
  double *v[2] = {v1, v2};
  int *order[2] = {order1, order2};
  double *sorted[2] = {sorted1, sorted2};
  const bool keep[2] = {*nkeep1 == len, *nkeep2 == len};
  status[0] = has_nan(v1, len) ? 2 : 0;
  status[1] = has_nan(v2, len) ? 2 : 0;
  if (len == 0) return;
  const int tasks = (status[0] == 0) + (status[1] == 0);
  if (tasks == 0) return;
  const int t = gaptimes::thread_count(*threads, tasks);
  // one set of blocks a thread, taken before the threads start
  SortScratch sc[2];
  for (int k = 0; k < t; ++k) sc[k] = take_scratch(len);
  int todo[2], m = 0;
  for (int k = 0; k < 2; ++k)
    if (status[k] == 0) todo[m++] = k;
  const double limit = *tol;
  gaptimes::parallel_for(t, tasks, [&](int task, int thread) {
    const int k = todo[task];
    status[k] = sort_fix(v[k], len, limit, order[k], sorted[k], keep[k], sc[thread]);
  });
  for (int k = 0; k < t; ++k) give_scratch(sc[k]);
}

void GtRefineOrder(const double *sorted, int *order, const int *n, double *d1, double *d2,
                   double *d3, int *i1, int *i2, const int *by, const int *nby,
                   const int *given) {
  const int len = gaptimes::count_arg(n);
  const int mask = *given;
  if (len == 0) return;
  double *dk[3] = {d1, d2, d3};
  int *ik[2] = {i1, i2};
  // every given array put in the order of `order`, one gather each, so
  // that the runs below read and write their keys in place
  if (mask != 0) {
    double *dtmp = (mask & 7) ? gaptimes::host::alloc_doubles(len) : nullptr;
    int *itmp = (mask & 24) ? gaptimes::host::alloc_ints(len) : nullptr;
    for (int c = 0; c < 3; ++c)
      if (mask & (1 << c)) permute(dk[c], order, len, dtmp);
    for (int c = 0; c < 2; ++c)
      if (mask & (1 << (c + 3))) permute(ik[c], order, len, itmp);
    if (dtmp) gaptimes::host::release(dtmp);
    if (itmp) gaptimes::host::release(itmp);
  }
  const int ns = gaptimes::count_arg(nby);
  // the longest run, for the block of rows
  int longest = 0;
  for (int s = 0; s < len;) {
    int e = s + 1;
    while (e < len && sorted[e] == sorted[s]) ++e;
    if (e - s > longest) longest = e - s;
    s = e;
  }
  if (longest < 2 || ns == 0) return;
  const long long doubles =
      (static_cast<long long>(longest) * static_cast<long long>(sizeof(Row)) + 7) / 8;
  Row *rows = reinterpret_cast<Row *>(gaptimes::host::alloc_doubles(
      static_cast<int>(doubles <= 2147483647LL ? doubles : 2147483647LL)));
  const bool fits = doubles <= 2147483647LL;
  for (int s = 0; s < len;) {
    int e = s + 1;
    while (e < len && sorted[e] == sorted[s]) ++e;
    if (e - s > 1) {
      if (fits) {
        sort_run(order, s, e, dk, ik, mask, by, ns, rows);
      } else {
        sort_run_slowly(order, s, e, dk, ik, mask, by, ns);
      }
    }
    s = e;
  }
  gaptimes::host::release(rows);
}

void GtRankOrder(const double *sorted, const int *order, const int *n, const int *canon,
                 int *out) {
  const int len = gaptimes::count_arg(n);
  if (len == 0) return;
  int *rank = gaptimes::host::alloc_ints(len);
  for (int k = 0; k < len; ++k) rank[canon[k] - 1] = k + 1;
  for (int k = 0; k < len; ++k) out[k] = rank[order[k] - 1];
  gaptimes::host::release(rank);
  for (int s = 0; s < len;) {
    int e = s + 1;
    while (e < len && sorted[e] == sorted[s]) ++e;
    if (e - s > 1) std::sort(out + s, out + e);
    s = e;
  }
}

}  // extern "C"
