// The runs of the ckm list for walks that take the rows a block at a time
// (ckm_fast.cpp, ckm_proper.cpp).
//
// The list holds the second gaps of the subjects with an observed first gap
// in ascending order (key) and, for each entry, its position coded with its
// event2 (code). The rows of a call ascend in x; an entry at position pos is
// selected by the rows whose count of gap1 passes pos, that is from its
// rank on: the number of rows whose count does not (first_rows()). A walk
// over a block of rows base .. base + nr - 1 needs, for each run of equal
// keys, the entries and events selected by each row. With each run's
// entries in ascending rank, a block finds in O(log run) those selected by
// all its rows (rank <= base) and reads only those first selected inside
// it, so that the cost of a block is O(runs + its own entries) rather than
// O(list). The order inside a run changes no count (whole numbers), so no
// value. The fit's list has the positions ascending inside each run (a
// stable order of the observed first gaps by gap2), and the rank never
// decreases with the position, so its runs are in ascending rank already;
// a list whose runs are not gets them sorted (sort_runs()).
//
//   rank[e]    the entry's rank, ascending inside each run
//   events[e]  the events among the entries from the start of e's run to e
//   next[s]    one past the end of the run that starts at s (other entries
//              unused)
#ifndef GAPTIMES_CKM_CKM_RUNS_H
#define GAPTIMES_CKM_CKM_RUNS_H

#include <algorithm>
#include <cstdint>

#include "common/host.h"
#include "common/threads.h"

namespace gaptimes {

constexpr int kRunBlock = 1 << 15;

// The ranks of the entries: for the ascending counts cnt[0 .. rows-1] of
// the rows, the number of them not above the entry's position (~code for
// an event). first_row (len ints, len = the sample's size, at least every
// count) is scratch: the rank of every position, filled range by range,
// then read at each entry's position, both on the threads.
inline void first_rows(const int *code, int nel, const int *cnt, int rows, int len,
                       int threads, int *first_row, int *rank) {
  parallel_for(thread_count(threads, rows / 64 + 1), rows + 1, [&](int j, int) {
    const int lo = j == 0 ? 0 : cnt[j - 1];
    const int hi = j == rows ? len : cnt[j];
    for (int pos = lo; pos < hi; ++pos) first_row[pos] = j;
  });
  const int blocks = nel > 0 ? (nel - 1) / kRunBlock + 1 : 0;
  parallel_for(thread_count(threads, blocks), blocks, [&](int b, int) {
    const int e1 = nel - b * kRunBlock < kRunBlock ? nel : (b + 1) * kRunBlock;
    for (int e = b * kRunBlock; e < e1; ++e) rank[e] = first_row[code[e] < 0 ? ~code[e] : code[e]];
  });
}

// The first entry of the run that holds entry e, or of the next run.
inline int run_start_from(const double *key, int nel, int e) {
  while (e > 0 && e < nel && key[e] == key[e - 1]) ++e;
  return e;
}

// Fills next and events for the runs of the list in its order. Returns 1 when every run is in
// ascending rank, 0 when one is not (its events are then not to be used).
inline int scan_runs(const double *key, const int *code, const int *rank, int nel, int threads,
                     int *events, int *next) {
  const int blocks = nel > 0 ? (nel - 1) / kRunBlock + 1 : 0;
  int ok[kMaxThreads];
  for (int t = 0; t < kMaxThreads; ++t) ok[t] = 1;
  parallel_for(thread_count(threads, blocks), blocks, [&](int b, int t) {
    const int from = run_start_from(key, nel, b * kRunBlock);
    const int to = b + 1 == blocks ? nel : run_start_from(key, nel, (b + 1) * kRunBlock);
    int s = from;
    while (s < to) {
      int e = s + 1;
      while (e < nel && key[e] == key[s]) ++e;
      next[s] = e;
      int ev = 0;
      for (int i = s; i < e; ++i) {
        if (i > s && rank[i] < rank[i - 1]) ok[t] = 0;
        ev += code[i] < 0;
        events[i] = ev;
      }
      s = e;
    }
  });
  for (int t = 0; t < kMaxThreads; ++t)
    if (!ok[t]) return 0;
  return 1;
}

// For a list whose runs are not all in ascending rank: each run's entries
// sorted by rank (rank rewritten in that order) and its events counted in
// that order. scratch holds nel words.
inline void sort_runs(const double *key, const int *code, int *rank, int nel, int threads,
                      const int *next, int *events, std::uint64_t *scratch) {
  const int blocks = nel > 0 ? (nel - 1) / kRunBlock + 1 : 0;
  parallel_for(thread_count(threads, blocks), blocks, [&](int b, int) {
    const int from = run_start_from(key, nel, b * kRunBlock);
    const int to = b + 1 == blocks ? nel : run_start_from(key, nel, (b + 1) * kRunBlock);
    for (int s = from; s < to; s = next[s]) {
      const int e = next[s];
      for (int i = s; i < e; ++i)
        scratch[i] = (static_cast<std::uint64_t>(rank[i]) << 1) | (code[i] < 0 ? 1u : 0u);
      std::sort(scratch + s, scratch + e);
      int ev = 0;
      for (int i = s; i < e; ++i) {
        rank[i] = static_cast<int>(scratch[i] >> 1);
        ev += static_cast<int>(scratch[i] & 1u);
        events[i] = ev;
      }
    }
  });
}

// The counts of the run [s, e) for the rows base .. base + nr - 1: the
// entries and events selected by every row (rank <= base) in all_sz and
// all_dd, and those first selected by row j > 0 of the block added to sz[j]
// and dd[j] (ev: the event bits in the order of rank, as events counts
// them). Returns the first row of the block that selects an entry of the
// run (nr: none).
inline int run_counts(const int *rank, const int *events, int s, int e, int base, int nr,
                      double *all_sz, double *all_dd, double *sz, double *dd) {
  const int i0 = static_cast<int>(std::upper_bound(rank + s, rank + e, base) - rank);
  *all_sz = static_cast<double>(i0 - s);
  *all_dd = i0 > s ? static_cast<double>(events[i0 - 1]) : 0.0;
  int first = i0 > s ? 0 : nr;
  int before = i0 > s ? events[i0 - 1] : 0;
  for (int i = i0; i < e; ++i) {
    const int j = rank[i] - base;
    if (j >= nr) break;
    if (j < first) first = j;
    sz[j] += 1.0;
    const int now = events[i];
    dd[j] += static_cast<double>(now - before);
    before = now;
  }
  return first;
}

// One run [s, e) of tied second gaps applied to the rows base .. base +
// nr - 1 of a walk: its counts (run_counts()), the rows that select all of
// them at row 0, then from the first row that selects an entry the
// cumulated counts' product-limit factor on p and their removal from the
// numbers at risk at; sz and dd come back zero. Every row from `first` on
// selects at least one entry of the run; the counts are whole numbers,
// exact in any order of summation.
inline void run_step(const int *rank, const int *events, int s, int e, int base, int nr,
                     double *sz, double *dd, double *p, double *at) {
  double all_sz, all_dd;
  const int first = run_counts(rank, events, s, e, base, nr, &all_sz, &all_dd, sz, dd);
  sz[0] += all_sz;
  dd[0] += all_dd;
  double cs = 0.0, cd = 0.0;
  for (int j = first; j < nr; ++j) {
    cs += sz[j];
    cd += dd[j];
    sz[j] = dd[j] = 0.0;
    p[j] *= 1.0 - cd / at[j];
    at[j] -= cs;
  }
}

}  // namespace gaptimes

#endif
