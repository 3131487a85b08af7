// Shared by the fuzz driver (driver.cpp), the thread checker (tsan.cpp) and
// the seed writer (seeds.cpp): the argument lists of the 22 exports, the
// decoding of an input's bytes into one call on tightly sized heap buffers,
// and the comparisons the checks need.
//
// Input format (every byte read past the end reads as 0):
//   byte 0        entry point, modulo 22 (order of `entries` below)
//   byte 1        flags: bit 0 prepares the sample with the method's own
//                 preparation routine before an estimation call, bit 1 orders
//                 xs ascending, bit 2 orders ys ascending, bit 3 makes the
//                 sample coherent (indicators 0/1, non-negative gaps, gap2 = 0
//                 and event2 = 0 after a censored first gap, total = gap1 +
//                 gap2) before the preparation
//   bytes 2, 3, 4 the counts n, nx, ny (see read_count)
//   then          the "in" and "in/out" arguments in argument order, each
//                 element a tagged double or int (see read_double, read_int)
//
// Every array is a malloc of exactly its element count (0 bytes for an empty
// array), so AddressSanitizer sees any access past it. An array of a count
// below zero has no element, as the library reads such a count as 0; the
// count itself is passed through unchanged.
#ifndef GAPTIMES_FUZZ_HARNESS_H
#define GAPTIMES_FUZZ_HARNESS_H

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "gaptimes.h"

namespace fz {

constexpr int kMaxN = 128;   // cap of a positive n (first Shell gap 40 from 117)
constexpr int kMaxNX = 64;   // cap of a positive nx and ny
constexpr int kMaxArgs = 11;

enum Ty : uint8_t { TD, TI };                    // double or int elements
enum Sz : uint8_t { ONE, N, NX, NY, GRID };      // element count of an argument
enum Role : uint8_t { IN, IO, OUT, CN, CNX, CNY, LENV };  // CN*: count by address; LENV: n by value

struct Arg {
  const char *name;
  Ty ty;
  Sz sz;
  Role role;
};

// Method letters: S kernel, K KMW, P KMPW, C CKM, 1 IPCW1, 2 IPCW2.
// Operation letters: k kernel, S preparation, D point, M marginal, X grid.
struct Entry {
  const char *name;
  char method;
  char op;
  int nargs;
  Arg args[kMaxArgs];
  bool allocates;  // takes scratch blocks from the host
};

#define D_IN(nm) {nm, TD, N, IN}
#define I_IN(nm) {nm, TI, N, IN}
#define D_IO(nm) {nm, TD, N, IO}
#define I_IO(nm) {nm, TI, N, IO}
#define A_N {"n", TI, ONE, CN}
#define A_NX {"nx", TI, ONE, CNX}
#define A_NY {"ny", TI, ONE, CNY}
#define A_X {"x", TD, ONE, IN}
#define A_Y {"y", TD, ONE, IN}
#define A_RESULT {"result", TD, ONE, OUT}
#define A_XS {"xs", TD, NX, IN}
#define A_YS {"ys", TD, NY, IN}
#define A_GRID {"grid", TD, GRID, OUT}
#define A_STEPS {"out_times", TD, N, OUT}, {"out_probs", TD, N, OUT}, {"out_count", TI, ONE, OUT}
#define A_PROBS_Y {"out_probs", TD, NY, OUT}

inline const Entry entries[22] = {
    {"sort_dd", 'S', 'k', 3, {D_IO("keys"), D_IO("vals"), {"len", TI, ONE, LENV}}, false},
    {"sort_ddd", 'S', 'k', 4,
     {D_IO("keys"), D_IO("vals1"), D_IO("vals2"), {"len", TI, ONE, LENV}}, false},
    {"JntSortKMW", 'K', 'S', 5, {D_IO("gap1"), D_IO("gap2"), I_IO("event2"), D_IO("total"), A_N},
     false},
    {"JntDistKMW", 'K', 'D', 7,
     {D_IN("gap1"), D_IN("gap2"), I_IN("event2"), A_N, A_X, A_Y, A_RESULT}, false},
    {"JntMarginalKMW", 'K', 'M', 6, {D_IN("gap2"), I_IN("event2"), A_N, A_STEPS}, false},
    {"JntMatrixKMW", 'K', 'X', 9,
     {D_IN("gap1"), D_IN("gap2"), I_IN("event2"), A_N, A_XS, A_YS, A_NX, A_NY, A_GRID}, true},
    {"JntSortKMPW", 'P', 'S', 5, {D_IO("gap1"), D_IO("gap2"), D_IO("prob2"), D_IO("total"), A_N},
     false},
    {"JntDistKMPW", 'P', 'D', 7,
     {D_IN("gap1"), D_IN("gap2"), D_IN("prob2"), A_N, A_X, A_Y, A_RESULT}, false},
    {"JntMarginalKMPW", 'P', 'M', 6, {D_IN("gap2"), D_IN("prob2"), A_N, A_STEPS}, false},
    {"JntMatrixKMPW", 'P', 'X', 9,
     {D_IN("gap1"), D_IN("gap2"), D_IN("prob2"), A_N, A_XS, A_YS, A_NX, A_NY, A_GRID}, true},
    {"JntSortCKM", 'C', 'S', 5, {D_IO("gap1"), I_IO("event1"), D_IO("gap2"), I_IO("event2"), A_N},
     false},
    {"JntDistCKM", 'C', 'D', 8,
     {D_IN("gap1"), I_IN("event1"), D_IN("gap2"), I_IN("event2"), A_N, A_X, A_Y, A_RESULT}, true},
    {"JntMarginalCKM", 'C', 'M', 8,
     {D_IN("gap1"), I_IN("event1"), D_IN("gap2"), I_IN("event2"), A_N, A_STEPS}, false},
    {"JntMatrixCKM", 'C', 'X', 10,
     {D_IN("gap1"), I_IN("event1"), D_IN("gap2"), I_IN("event2"), A_N, A_XS, A_YS, A_NX, A_NY,
      A_GRID},
     true},
    {"JntSortIPCW1", '1', 'S', 6,
     {D_IO("gap1"), I_IO("event1"), D_IO("gap2"), I_IO("event2"), D_IO("total"), A_N}, false},
    {"JntDistIPCW1", '1', 'D', 9,
     {D_IN("gap1"), I_IN("event1"), D_IN("gap2"), I_IN("event2"), D_IN("total"), A_N, A_X, A_Y,
      A_RESULT},
     false},
    {"JntMarginalIPCW1", '1', 'M', 9,
     {D_IN("gap1"), I_IN("event1"), D_IN("gap2"), I_IN("event2"), D_IN("total"), A_N, A_YS,
      A_PROBS_Y, A_NY},
     true},
    {"JntMatrixIPCW1", '1', 'X', 11,
     {D_IN("gap1"), I_IN("event1"), D_IN("gap2"), I_IN("event2"), D_IN("total"), A_N, A_XS, A_YS,
      A_NX, A_NY, A_GRID},
     true},
    {"JntSortIPCW2", '2', 'S', 4, {D_IO("gap1"), D_IO("gap2"), D_IO("total"), A_N}, false},
    {"JntDistIPCW2", '2', 'D', 9,
     {D_IN("gap1"), D_IN("csurv1"), D_IN("gap2"), D_IN("total"), D_IN("csurv"), A_N, A_X, A_Y,
      A_RESULT},
     false},
    {"JntMarginalIPCW2", '2', 'M', 9,
     {D_IN("gap1"), D_IN("csurv1"), D_IN("gap2"), D_IN("total"), D_IN("csurv"), A_N, A_YS,
      A_PROBS_Y, A_NY},
     false},
    {"JntMatrixIPCW2", '2', 'X', 11,
     {D_IN("gap1"), D_IN("csurv1"), D_IN("gap2"), D_IN("total"), D_IN("csurv"), A_N, A_XS, A_YS,
      A_NX, A_NY, A_GRID},
     true},
};

constexpr int kEntries = 22;

enum Flag : unsigned { PREPARE = 1, SORT_XS = 2, SORT_YS = 4, COHERENT = 8 };

// ---------------------------------------------------------------- decoding

struct Reader {
  const uint8_t *d;
  size_t size, pos = 0;
  Reader(const uint8_t *data, size_t n) : d(data), size(n) {}
  uint8_t byte() { return pos < size ? d[pos++] : 0; }
  void raw(void *out, size_t k) {
    unsigned char *o = static_cast<unsigned char *>(out);
    for (size_t i = 0; i < k; ++i) o[i] = byte();
  }
};

// Counts that are not plain small values: negative extremes, and the lengths
// at which the first Shell gap changes.
// A small xorshift generator for the seed writer and the thread checker.
struct Rng {
  uint64_t s;
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  int below(int k) { return static_cast<int>(next() % static_cast<uint64_t>(k)); }
};

inline const int special_counts[32] = {
    INT_MIN, INT_MIN + 1, -2147483647 + 64, -1000000007, -65536, -4096, -129, -65,
    -64, -9, -8, -3, -2, -1, 0, 1,
    2, 3, 7, 8, 9, 10, 13, 35,
    36, 37, 40, 63, 64, 116, 117, 128};

// Byte to count: 0..191 plain 0..63 (b % 64), 192..223 the negatives -1..-32,
// 224..255 a special count. Positive counts are capped at `cap`.
inline int read_count(Reader &r, int cap) {
  const uint8_t b = r.byte();
  int v;
  if (b < 192)
    v = b % 64;
  else if (b < 224)
    v = -(b - 191);
  else
    v = special_counts[b - 224];
  return v > cap ? cap : v;
}

inline double bits_to_double(uint64_t u) {
  double v;
  std::memcpy(&v, &u, sizeof v);
  return v;
}

inline const uint64_t special_doubles[16] = {
    0x7FF8000000000000ull,  // quiet NaN
    0xFFF8000000000000ull,  // negative quiet NaN
    0x7FF0000000000001ull,  // signalling NaN
    0x7FF00000000007A2ull,  // NaN with R's NA payload
    0x7FF0000000000000ull,  // +Inf
    0xFFF0000000000000ull,  // -Inf
    0x0000000000000000ull,  // +0
    0x8000000000000000ull,  // -0
    0x7FEFFFFFFFFFFFFFull,  // DBL_MAX
    0xFFEFFFFFFFFFFFFFull,  // -DBL_MAX
    0x0010000000000000ull,  // DBL_MIN
    0x0000000000000001ull,  // smallest subnormal
    0x8000000000000001ull,  // negative smallest subnormal
    0x3FEFFFFFFFFFFFFFull,  // largest double below 1
    0x3FF0000000000001ull,  // smallest double above 1
    0x4330000000000000ull,  // 2^52
};

// Tag byte t: 0..127 a tie-prone small value (t % 16) / 2; 128..143 a
// special value; 144..159 a small negative ((t % 16) - 8) / 4; 160..255 the
// next 8 bytes as the raw bit pattern.
inline double read_double(Reader &r) {
  const uint8_t t = r.byte();
  if (t < 128) return (t % 16) * 0.5;
  if (t < 144) return bits_to_double(special_doubles[t - 128]);
  if (t < 160) return ((t % 16) - 8) * 0.25;
  uint64_t u;
  r.raw(&u, sizeof u);
  return bits_to_double(u);
}

inline const int special_ints[16] = {INT_MIN, INT_MIN + 1, INT_MAX, INT_MAX - 1,
                                     -1, -2, 2, 3,
                                     1 << 30, -(1 << 30), 65536, -65536,
                                     1000000, -1000000, 127, -128};

// Tag byte t: 0..95 gives 0, 96..191 gives 1, 192..207 a special value,
// 208..223 a small value (t % 16) - 4, 224..255 the next 4 bytes raw.
inline int read_int(Reader &r) {
  const uint8_t t = r.byte();
  if (t < 96) return 0;
  if (t < 192) return 1;
  if (t < 208) return special_ints[t - 192];
  if (t < 224) return (t % 16) - 4;
  int32_t v;
  r.raw(&v, sizeof v);
  return v;
}

// ---------------------------------------------------------------- calls

struct Buf {
  unsigned char *p = nullptr;
  size_t bytes = 0;
};

struct Call {
  int entry = 0;
  unsigned flags = 0;
  int n = 0, nx = 0, ny = 0;
  Buf b[kMaxArgs];
};

inline size_t nonneg(int v) { return v > 0 ? static_cast<size_t>(v) : 0; }

inline size_t elements(Sz sz, int n, int nx, int ny) {
  switch (sz) {
    case ONE: return 1;
    case N: return nonneg(n);
    case NX: return nonneg(nx);
    case NY: return nonneg(ny);
    case GRID: return nonneg(nx) * nonneg(ny);
  }
  return 0;
}

inline size_t elem_size(Ty ty) { return ty == TD ? sizeof(double) : sizeof(int); }

// Exactly `bytes` bytes from malloc; malloc(0) for an empty array.
inline Buf make_buf(size_t bytes) {
  Buf b;
  b.bytes = bytes;
  b.p = static_cast<unsigned char *>(std::malloc(bytes));
  if (!b.p && bytes) std::abort();
  return b;
}

inline void free_call(Call &c) {
  const Entry &e = entries[c.entry];
  for (int k = 0; k < e.nargs; ++k) {
    std::free(c.b[k].p);
    c.b[k].p = nullptr;
  }
}

inline Call clone_call(const Call &c) {
  Call o = c;
  const Entry &e = entries[c.entry];
  for (int k = 0; k < e.nargs; ++k) {
    o.b[k] = make_buf(c.b[k].bytes);
    if (c.b[k].bytes) std::memcpy(o.b[k].p, c.b[k].p, c.b[k].bytes);
  }
  return o;
}

inline int arg_index(int entry, const char *name) {
  const Entry &e = entries[entry];
  for (int k = 0; k < e.nargs; ++k)
    if (std::strcmp(e.args[k].name, name) == 0) return k;
  return -1;
}

inline double *dbl(const Call &c, int k) { return reinterpret_cast<double *>(c.b[k].p); }
inline int *itg(const Call &c, int k) { return reinterpret_cast<int *>(c.b[k].p); }

// Sets the counts stored in the call's count arguments.
inline void set_counts(Call &c, int n, int nx, int ny) {
  c.n = n;
  c.nx = nx;
  c.ny = ny;
  const Entry &e = entries[c.entry];
  for (int k = 0; k < e.nargs; ++k) {
    const Role role = e.args[k].role;
    if (role == CN || role == LENV) *itg(c, k) = n;
    if (role == CNX) *itg(c, k) = nx;
    if (role == CNY) *itg(c, k) = ny;
  }
}

// Calls the entry point with the call's buffers.
inline void invoke(const Call &c) {
#define D(k) dbl(c, k)
#define I(k) itg(c, k)
  switch (c.entry) {
    case 0: sort_dd(D(0), D(1), *I(2)); break;
    case 1: sort_ddd(D(0), D(1), D(2), *I(3)); break;
    case 2: JntSortKMW(D(0), D(1), I(2), D(3), I(4)); break;
    case 3: JntDistKMW(D(0), D(1), I(2), I(3), D(4), D(5), D(6)); break;
    case 4: JntMarginalKMW(D(0), I(1), I(2), D(3), D(4), I(5)); break;
    case 5: JntMatrixKMW(D(0), D(1), I(2), I(3), D(4), D(5), I(6), I(7), D(8)); break;
    case 6: JntSortKMPW(D(0), D(1), D(2), D(3), I(4)); break;
    case 7: JntDistKMPW(D(0), D(1), D(2), I(3), D(4), D(5), D(6)); break;
    case 8: JntMarginalKMPW(D(0), D(1), I(2), D(3), D(4), I(5)); break;
    case 9: JntMatrixKMPW(D(0), D(1), D(2), I(3), D(4), D(5), I(6), I(7), D(8)); break;
    case 10: JntSortCKM(D(0), I(1), D(2), I(3), I(4)); break;
    case 11: JntDistCKM(D(0), I(1), D(2), I(3), I(4), D(5), D(6), D(7)); break;
    case 12: JntMarginalCKM(D(0), I(1), D(2), I(3), I(4), D(5), D(6), I(7)); break;
    case 13: JntMatrixCKM(D(0), I(1), D(2), I(3), I(4), D(5), D(6), I(7), I(8), D(9)); break;
    case 14: JntSortIPCW1(D(0), I(1), D(2), I(3), D(4), I(5)); break;
    case 15: JntDistIPCW1(D(0), I(1), D(2), I(3), D(4), I(5), D(6), D(7), D(8)); break;
    case 16: JntMarginalIPCW1(D(0), I(1), D(2), I(3), D(4), I(5), D(6), D(7), I(8)); break;
    case 17:
      JntMatrixIPCW1(D(0), I(1), D(2), I(3), D(4), I(5), D(6), D(7), I(8), I(9), D(10));
      break;
    case 18: JntSortIPCW2(D(0), D(1), D(2), I(3)); break;
    case 19: JntDistIPCW2(D(0), D(1), D(2), D(3), D(4), I(5), D(6), D(7), D(8)); break;
    case 20: JntMarginalIPCW2(D(0), D(1), D(2), D(3), D(4), I(5), D(6), D(7), I(8)); break;
    case 21:
      JntMatrixIPCW2(D(0), D(1), D(2), D(3), D(4), I(5), D(6), D(7), I(8), I(9), D(10));
      break;
  }
#undef D
#undef I
}

// Output arrays start with this byte everywhere, so that an unwritten entry
// is recognisable and two runs start from the same contents.
constexpr unsigned char kOutFill = 0x5A;

// Makes the sample coherent: indicators 0/1, gaps non-negative, a censored
// first gap leaves gap2 = 0 and event2 = 0, total = gap1 + gap2. Only the
// arrays the call has are touched.
inline void make_coherent(Call &c) {
  const size_t m = nonneg(c.n);
  const int g1 = arg_index(c.entry, "gap1"), e1 = arg_index(c.entry, "event1");
  const int g2 = arg_index(c.entry, "gap2"), e2 = arg_index(c.entry, "event2");
  const int tt = arg_index(c.entry, "total"), p2 = arg_index(c.entry, "prob2");
  for (size_t i = 0; i < m; ++i) {
    if (g1 >= 0) dbl(c, g1)[i] = std::fabs(dbl(c, g1)[i]);
    if (g2 >= 0) dbl(c, g2)[i] = std::fabs(dbl(c, g2)[i]);
    if (e1 >= 0) itg(c, e1)[i] &= 1;
    if (e2 >= 0) itg(c, e2)[i] &= 1;
    if (p2 >= 0) {
      const double p = std::fabs(dbl(c, p2)[i]);
      dbl(c, p2)[i] = p > 1.0 ? 1.0 / p : p;
    }
    if (e1 >= 0 && itg(c, e1)[i] == 0) {
      if (g2 >= 0) dbl(c, g2)[i] = 0.0;
      if (e2 >= 0) itg(c, e2)[i] = 0;
    }
    if (tt >= 0 && g1 >= 0 && g2 >= 0) dbl(c, tt)[i] = dbl(c, g1)[i] + dbl(c, g2)[i];
  }
}

// An array of the call by name, or a temporary one of n elements filled from
// the reader (or as gap1 + gap2 for a missing total).
struct Borrowed {
  void *p;
  bool temp;
};

inline Borrowed borrow(const Call &c, const char *name, Ty ty, Reader &r) {
  const int k = arg_index(c.entry, name);
  if (k >= 0) return {c.b[k].p, false};
  const size_t m = nonneg(c.n);
  void *p = std::malloc(m * elem_size(ty));
  if (!p && m) std::abort();
  const int g1 = arg_index(c.entry, "gap1"), g2 = arg_index(c.entry, "gap2");
  for (size_t i = 0; i < m; ++i) {
    if (ty == TI)
      static_cast<int *>(p)[i] = read_int(r);
    else if (std::strcmp(name, "total") == 0 && g1 >= 0 && g2 >= 0)
      static_cast<double *>(p)[i] = dbl(c, g1)[i] + dbl(c, g2)[i];
    else
      static_cast<double *>(p)[i] = read_double(r);
  }
  return {p, true};
}

inline void give_back(Borrowed b) {
  if (b.temp) std::free(b.p);
}

// Puts the sample into the method's prepared order with the method's own
// preparation routine, and orders xs and ys, as the flags ask.
inline void prepare(Call &c, Reader &r) {
  const Entry &e = entries[c.entry];
  const int kn = arg_index(c.entry, "n");
  if (c.flags & COHERENT) make_coherent(c);
  if ((c.flags & PREPARE) && e.op != 'S' && e.op != 'k' && kn >= 0) {
    const int *n = itg(c, kn);
    Borrowed g1 = borrow(c, "gap1", TD, r), g2 = borrow(c, "gap2", TD, r);
    switch (e.method) {
      case 'K': {
        Borrowed ev = borrow(c, "event2", TI, r), tt = borrow(c, "total", TD, r);
        JntSortKMW((double *)g1.p, (double *)g2.p, (int *)ev.p, (double *)tt.p, n);
        give_back(ev);
        give_back(tt);
        break;
      }
      case 'P': {
        Borrowed pr = borrow(c, "prob2", TD, r), tt = borrow(c, "total", TD, r);
        JntSortKMPW((double *)g1.p, (double *)g2.p, (double *)pr.p, (double *)tt.p, n);
        give_back(pr);
        give_back(tt);
        break;
      }
      case 'C': {
        Borrowed e1 = borrow(c, "event1", TI, r), e2 = borrow(c, "event2", TI, r);
        JntSortCKM((double *)g1.p, (int *)e1.p, (double *)g2.p, (int *)e2.p, n);
        give_back(e1);
        give_back(e2);
        break;
      }
      case '1': {
        Borrowed e1 = borrow(c, "event1", TI, r), e2 = borrow(c, "event2", TI, r);
        Borrowed tt = borrow(c, "total", TD, r);
        JntSortIPCW1((double *)g1.p, (int *)e1.p, (double *)g2.p, (int *)e2.p, (double *)tt.p, n);
        give_back(e1);
        give_back(e2);
        give_back(tt);
        break;
      }
      case '2': {
        Borrowed tt = borrow(c, "total", TD, r);
        JntSortIPCW2((double *)g1.p, (double *)g2.p, (double *)tt.p, n);
        give_back(tt);
        break;
      }
    }
    give_back(g1);
    give_back(g2);
  }
  const int grid_args[2][2] = {{arg_index(c.entry, "xs"), SORT_XS},
                               {arg_index(c.entry, "ys"), SORT_YS}};
  for (const auto &ga : grid_args) {
    if (ga[0] < 0 || !(c.flags & ga[1])) continue;
    const int len = static_cast<int>(c.b[ga[0]].bytes / sizeof(double));
    double *companion = static_cast<double *>(std::malloc(len * sizeof(double)));
    if (!companion && len) std::abort();
    for (int i = 0; i < len; ++i) companion[i] = 0.0;
    sort_dd(dbl(c, ga[0]), companion, len);
    std::free(companion);
  }
}

// Decodes an input into a call (buffers allocated) ready to be invoked.
inline Call decode(const uint8_t *data, size_t size) {
  Reader r(data, size);
  Call c;
  c.entry = r.byte() % kEntries;
  c.flags = r.byte();
  const int n = read_count(r, kMaxN);
  const int nx = read_count(r, kMaxNX);
  const int ny = read_count(r, kMaxNX);
  c.n = n;
  c.nx = nx;
  c.ny = ny;
  const Entry &e = entries[c.entry];
  for (int k = 0; k < e.nargs; ++k) {
    const Arg &a = e.args[k];
    const size_t m = elements(a.sz, n, nx, ny);
    c.b[k] = make_buf(m * elem_size(a.ty));
    if (a.role == IN || a.role == IO) {
      for (size_t i = 0; i < m; ++i) {
        if (a.ty == TD)
          dbl(c, k)[i] = read_double(r);
        else
          itg(c, k)[i] = read_int(r);
      }
    } else if (a.role == OUT) {
      std::memset(c.b[k].p, kOutFill, c.b[k].bytes);
    }
  }
  set_counts(c, n, nx, ny);
  prepare(c, r);
  return c;
}

// ---------------------------------------------------------------- checks

inline bool same_bytes(const Buf &a, const Buf &b) {
  return a.bytes == b.bytes && (a.bytes == 0 || std::memcmp(a.p, b.p, a.bytes) == 0);
}

// Whether the elements of a and b are the same bit patterns in some order.
inline bool same_multiset(const Buf &a, const Buf &b, Ty ty) {
  if (a.bytes != b.bytes) return false;
  const size_t w = elem_size(ty), m = a.bytes / w;
  std::vector<uint64_t> x(m), y(m);
  for (size_t i = 0; i < m; ++i) {
    uint64_t u = 0, v = 0;
    std::memcpy(&u, a.p + i * w, w);
    std::memcpy(&v, b.p + i * w, w);
    x[i] = u;
    y[i] = v;
  }
  std::sort(x.begin(), x.end());
  std::sort(y.begin(), y.end());
  return x == y;
}

inline void describe(const Call &c, FILE *f) {
  std::fprintf(f, "%s(n=%d, nx=%d, ny=%d, flags=0x%x)", entries[c.entry].name, c.n, c.nx, c.ny,
               c.flags);
}

}  // namespace fz

#endif
