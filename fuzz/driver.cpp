// libFuzzer driver: each input becomes one call of one of the 22 exports on
// tightly sized heap buffers (see harness.h for the input format). Built with
// -fsanitize=fuzzer,address,undefined and linked against R's libR.so, which
// provides the four host services; they need no initialised R (R_chk_calloc
// is calloc plus a check, the two sorts are pure).
//
// Besides what the sanitizers catch (any access outside a buffer, undefined
// behaviour, a scratch block not released), every call is checked for:
//   - "in" arrays and the counts left bit for bit as they were;
//   - arrays reordered in place holding the same elements as before;
//   - every scratch block released before the call returns;
//   - for routines that take scratch blocks, results that do not depend on
//     the blocks' initial contents: the call is repeated with every block
//     filled with 0xFF bytes (NaN doubles, -1 ints) instead of R's zeros,
//     and with NULL for a block of 0 elements (what R returns for it when
//     built without a working calloc);
//   - with a count below zero, exactly the writes of the same call with that
//     count 0 (the call is repeated with the counts clamped and every buffer
//     compared);
//   - for the exports that take faster roads (kernels, preparations,
//     marginals, grids, the CKM point), the outputs of the literal steps in
//     literal.h on the same input: reordered arrays bit for bit, computed
//     outputs bit for bit except that any two NaNs match.
// A failed check prints the call and aborts, so libFuzzer keeps the input.
//
// The link wraps R_chk_calloc and R_chk_free (-Wl,--wrap=...): the wrappers
// call R's own functions and only add the fill and the block count.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <R_ext/RS.h>

#include "harness.h"
#include "literal.h"

extern "C" {
void *__real_R_chk_calloc(size_t nelem, size_t elsize);
void __real_R_chk_free(void *ptr);

static int fill_byte = 0;        // 0: the block as R returns it (zeroed)
static long blocks_held = 0;     // blocks taken and not yet released

void *__wrap_R_chk_calloc(size_t nelem, size_t elsize) {
  void *p = __real_R_chk_calloc(nelem, elsize);
  ++blocks_held;
  if (fill_byte && nelem == 0) {
    // R built without a working calloc returns NULL for 0 elements: the
    // filled run takes that path, so such a block must never be touched.
    __real_R_chk_free(p);
    return nullptr;
  }
  if (p && fill_byte) std::memset(p, fill_byte, nelem * elsize);
  return p;
}

void __wrap_R_chk_free(void *ptr) {
  --blocks_held;
  __real_R_chk_free(ptr);
}
}

namespace {

[[noreturn]] void fail(const fz::Call &c, const char *what, int arg) {
  std::fprintf(stderr, "\n==gaptimes-fuzz== FINDING in ");
  fz::describe(c, stderr);
  if (arg >= 0)
    std::fprintf(stderr, ": %s (argument %s)\n", what, fz::entries[c.entry].args[arg].name);
  else
    std::fprintf(stderr, ": %s\n", what);
  std::abort();
}

void run(const fz::Call &c, int fill) {
  fill_byte = fill;
  blocks_held = 0;
  fz::invoke(c);
  fill_byte = 0;
  if (blocks_held != 0) fail(c, "scratch blocks not released (or released twice)", -1);
}

// The literal steps of the entry point (literal.h) on the call's buffers;
// false for an entry point that has no faster road in the library.
bool invoke_literal(const fz::Call &c) {
  using fz::dbl;
  using fz::itg;
#define D(k) dbl(c, k)
#define I(k) itg(c, k)
  switch (c.entry) {
    case 0: lit::sort_dd(D(0), D(1), *I(2)); return true;
    case 1: lit::sort_ddd(D(0), D(1), D(2), *I(3)); return true;
    case 2: lit::sort_kmw(D(0), D(1), I(2), D(3), I(4)); return true;
    case 4: lit::marginal_kmw(D(0), I(1), I(2), D(3), D(4), I(5)); return true;
    case 5: lit::matrix_kmw(D(0), D(1), I(2), I(3), D(4), D(5), I(6), I(7), D(8)); return true;
    case 6: lit::sort_kmw(D(0), D(1), D(2), D(3), I(4)); return true;
    case 8: lit::marginal_kmw(D(0), D(1), I(2), D(3), D(4), I(5)); return true;
    case 9: lit::matrix_kmw(D(0), D(1), D(2), I(3), D(4), D(5), I(6), I(7), D(8)); return true;
    case 10: lit::sort_ckm(D(0), I(1), D(2), I(3), I(4)); return true;
    case 11: lit::dist_ckm(D(0), I(1), D(2), I(3), I(4), D(5), D(6), D(7)); return true;
    case 12: lit::marginal_ckm(D(0), I(1), D(2), I(3), I(4), D(5), D(6), I(7)); return true;
    case 13:
      lit::matrix_ckm(D(0), I(1), D(2), I(3), I(4), D(5), D(6), I(7), I(8), D(9));
      return true;
    case 14: lit::sort_ipcw1(D(0), I(1), D(2), I(3), D(4), I(5)); return true;
    case 16:
      lit::marginal_ipcw1(D(0), I(1), D(2), I(3), D(4), I(5), D(6), D(7), I(8));
      return true;
    case 17:
      lit::matrix_ipcw1(D(0), I(1), D(2), I(3), D(4), I(5), D(6), D(7), I(8), I(9), D(10));
      return true;
    case 18: lit::sort_ipcw2(D(0), D(1), D(2), I(3)); return true;
    case 20:
      lit::marginal_ipcw2(D(0), D(1), D(2), D(3), D(4), I(5), D(6), D(7), I(8));
      return true;
    case 21:
      lit::matrix_ipcw2(D(0), D(1), D(2), D(3), D(4), I(5), D(6), D(7), I(8), I(9), D(10));
      return true;
  }
#undef D
#undef I
  return false;
}

// Whether two output buffers hold the same values: the same bits, except
// that any two NaNs match. Which payload a sum or product of two NaNs
// carries (R's NA or another NaN) is the compiler's choice of operand order,
// not something the routines define; every other bit is. Arrays that the
// routines reorder are compared bit for bit.
bool same_values(const fz::Buf &a, const fz::Buf &b, fz::Ty ty) {
  if (a.bytes != b.bytes) return false;
  if (ty != fz::TD) return fz::same_bytes(a, b);
  const size_t m = a.bytes / sizeof(double);
  for (size_t i = 0; i < m; ++i) {
    double x, y;
    std::memcpy(&x, a.p + i * sizeof(double), sizeof x);
    std::memcpy(&y, b.p + i * sizeof(double), sizeof y);
    if (std::memcmp(&x, &y, sizeof x) == 0 || (x != x && y != y)) continue;
    return false;
  }
  return true;
}

bool is_count(fz::Role r) {
  return r == fz::CN || r == fz::CNX || r == fz::CNY || r == fz::LENV;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fz::Call c = fz::decode(data, size);
  const fz::Entry &e = fz::entries[c.entry];
  fz::Call before = fz::clone_call(c);

  run(c, 0);

  for (int k = 0; k < e.nargs; ++k) {
    const fz::Role role = e.args[k].role;
    if ((role == fz::IN || is_count(role)) && !fz::same_bytes(c.b[k], before.b[k]))
      fail(c, "an input was modified", k);
    if (role == fz::IO && !fz::same_multiset(c.b[k], before.b[k], e.args[k].ty))
      fail(c, "reordering lost or duplicated an element", k);
  }

  // The literal steps give the same outputs as the library's road.
  {
    fz::Call ref = fz::clone_call(before);
    if (invoke_literal(ref)) {
      for (int k = 0; k < e.nargs; ++k) {
        const bool ok = e.args[k].role == fz::OUT ? same_values(c.b[k], ref.b[k], e.args[k].ty)
                                                  : fz::same_bytes(c.b[k], ref.b[k]);
        if (!ok) {
          const size_t w = fz::elem_size(e.args[k].ty);
          for (size_t i = 0; i * w < c.b[k].bytes; ++i) {
            fz::Buf one_a{c.b[k].p + i * w, w}, one_b{ref.b[k].p + i * w, w};
            if (same_values(one_a, one_b, e.args[k].ty)) continue;
            uint64_t u = 0, v = 0;
            std::memcpy(&u, c.b[k].p + i * w, w);
            std::memcpy(&v, ref.b[k].p + i * w, w);
            std::fprintf(stderr, "first difference at [%zu]: 0x%016llx (library), 0x%016llx (literal)\n",
                         i, (unsigned long long)u, (unsigned long long)v);
            break;
          }
          fail(c, "differs from the literal steps", k);
        }
      }
    }
    fz::free_call(ref);
  }

  if (e.allocates) {
    fz::Call filled = fz::clone_call(before);
    run(filled, 0xFF);
    for (int k = 0; k < e.nargs; ++k)
      if (!fz::same_bytes(c.b[k], filled.b[k]))
        fail(c, "result depends on the initial contents of a scratch block", k);
    fz::free_call(filled);
  }

  if (c.n < 0 || c.nx < 0 || c.ny < 0) {
    fz::Call zero = fz::clone_call(before);
    fz::set_counts(zero, c.n < 0 ? 0 : c.n, c.nx < 0 ? 0 : c.nx, c.ny < 0 ? 0 : c.ny);
    run(zero, 0);
    for (int k = 0; k < e.nargs; ++k)
      if (!is_count(e.args[k].role) && !fz::same_bytes(c.b[k], zero.b[k]))
        fail(c, "a negative count writes other than a count of 0", k);
    fz::free_call(zero);
  }

  fz::free_call(before);
  fz::free_call(c);
  return 0;
}
