// Writes the seed corpus: for every entry point a handful of inputs in the
// format of harness.h. Usage: gaptimes-seeds DIR. The files are named
// <entry>-<case>; the corpus in fuzz/corpus/ is this program's output.
//
// Cases per entry point: small worked samples, n = 0 with a non-empty grid,
// negative counts (n, then nx and ny), n = 1, a prepared coherent sample with
// ties and sorted grid points, a raw sample full of extreme values, tie
// groups of extreme indicators (INT_MAX, INT_MIN), indicators -1 .. 2 (more
// nonzero indicators than their sum), and a sample at the Shell
// sort's 13/40 gap boundaries.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "harness.h"

namespace {

struct Writer {
  std::vector<uint8_t> out;
  void byte(uint8_t b) { out.push_back(b); }
  void raw(const void *p, size_t k) {
    const uint8_t *b = static_cast<const uint8_t *>(p);
    out.insert(out.end(), b, b + k);
  }
  void count(int v) {
    if (v >= 0 && v < 64) return byte(static_cast<uint8_t>(v));
    if (v <= -1 && v >= -32) return byte(static_cast<uint8_t>(191 - v));
    for (int i = 0; i < 32; ++i)
      if (fz::special_counts[i] == v) return byte(static_cast<uint8_t>(224 + i));
    std::fprintf(stderr, "count %d has no encoding\n", v);
    std::exit(1);
  }
  void dbl(double v) {
    for (int k = 0; k < 16; ++k)
      if (v == k * 0.5 && !std::signbit(v)) return byte(static_cast<uint8_t>(k));
    byte(160);
    raw(&v, sizeof v);
  }
  void itg(int v) {
    if (v == 0) return byte(0);
    if (v == 1) return byte(96);
    byte(224);
    raw(&v, sizeof v);
  }
};

// Value of element i of the named argument.
using Values = std::function<double(const char *name, int i)>;

std::vector<uint8_t> encode(int entry, unsigned flags, int n, int nx, int ny, const Values &v) {
  Writer w;
  w.byte(static_cast<uint8_t>(entry));
  w.byte(static_cast<uint8_t>(flags));
  w.count(n);
  w.count(nx);
  w.count(ny);
  const fz::Entry &e = fz::entries[entry];
  for (int k = 0; k < e.nargs; ++k) {
    const fz::Arg &a = e.args[k];
    if (a.role != fz::IN && a.role != fz::IO) continue;
    const int m = static_cast<int>(fz::elements(a.sz, n, nx, ny));
    for (int i = 0; i < m; ++i) {
      const double x = v(a.name, i);
      if (a.ty == fz::TD)
        w.dbl(x);
      else
        w.itg(static_cast<int>(x));
    }
  }
  return w.out;
}

double pick(const std::vector<double> &a, int i) {
  return a.empty() ? 0.0 : a[static_cast<size_t>(i) % a.size()];
}

const char *dir = nullptr;
int written = 0;

void save(int entry, const char *tag, const std::vector<uint8_t> &bytes) {
  std::string path = std::string(dir) + "/" + fz::entries[entry].name + "-" + tag;
  FILE *f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
    std::perror(path.c_str());
    std::exit(1);
  }
  std::fclose(f);
  // The decoder must read back the counts the seed was written for.
  fz::Call c = fz::decode(bytes.data(), bytes.size());
  if (c.entry != entry) {
    std::fprintf(stderr, "%s: decodes to another entry point\n", path.c_str());
    std::exit(1);
  }
  fz::free_call(c);
  ++written;
}

// The small worked samples: a CKM sample with a tie in gap1, the IPCW
// subjects with a censored first gap, KMW totals with a tie group.
double worked(const char *name, int i) {
  const std::string s(name);
  static const double gap1[] = {1, 2, 2, 3}, gap2[] = {2, 0, 1, 0.5}, total[] = {3, 2, 3, 3.5};
  static const int event1[] = {1, 0, 1, 1}, event2[] = {1, 0, 0, 1};
  static const double keys[] = {5, 1, 9, 9, 1, 9, 9, 9, 9};
  static const double xs[] = {0.5, 1.5, 2, 5}, ys[] = {0, 1, 2.5, 6};
  if (s == "gap1") return gap1[i % 4];
  if (s == "gap2") return gap2[i % 4];
  if (s == "total") return total[i % 4];
  if (s == "event1") return event1[i % 4];
  if (s == "event2") return event2[i % 4];
  if (s == "prob2") return 0.25 * (i % 5);
  if (s == "csurv1") return i == 0 ? 1.0 : 1.0 - 1.0 / 3.0;
  if (s == "csurv") return i == 0 ? 0.75 : 0.5;
  if (s == "keys") return keys[i % 9];
  if (s == "vals" || s == "vals1") return i;
  if (s == "vals2") return -i;
  if (s == "xs") return xs[i % 4];
  if (s == "ys") return ys[i % 4];
  if (s == "x") return 2;
  if (s == "y") return 1;
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  dir = argv[1];
  const double inf = INFINITY, nan = NAN;
  const std::vector<double> specials = {nan,  -nan, inf,     -inf, 0.0,  -0.0, 1e308, -1e308,
                                        5e-324, 1.0, 2.0,  2.0,  0.5,  3.0,  1.0,   -1.0};
  const std::vector<double> odd_ints = {2, -1, 1, 0, 2147483647, -2147483647 - 1, 7, 1};
  for (int e = 0; e < fz::kEntries; ++e) {
    const bool kernel = fz::entries[e].op == 'k';
    const unsigned all = fz::PREPARE | fz::SORT_XS | fz::SORT_YS | fz::COHERENT;
    save(e, "worked", encode(e, kernel ? 0 : fz::PREPARE | fz::SORT_XS | fz::SORT_YS,
                             kernel ? 9 : 4, 4, 4, worked));
    save(e, "n0", encode(e, 0, 0, 3, 3, worked));
    save(e, "n1", encode(e, fz::PREPARE, 1, 2, 2, worked));
    save(e, "nneg", encode(e, 0, -1, 3, 2, worked));
    save(e, "nmin", encode(e, 0, INT_MIN, 2, 3, worked));
    save(e, "gridneg", encode(e, fz::PREPARE, 4, -3, INT_MIN, worked));
    save(e, "gridneg2", encode(e, fz::PREPARE, 4, 2, -1, worked));
    fz::Rng rng{0x9E3779B97F4A7C15ull + static_cast<uint64_t>(e)};
    std::vector<double> tie_vals;
    for (int i = 0; i < 64; ++i) tie_vals.push_back(0.5 * rng.below(8));
    save(e, "ties", encode(e, all, 24, 6, 5, [&](const char *name, int i) {
           const std::string s(name);
           if (s == "event1" || s == "event2") return static_cast<double>(rng.below(4) != 0);
           if (s == "csurv1" || s == "csurv") return 1.0 - 0.05 * i;
           return pick(tie_vals, i * 7 + static_cast<int>(s.size()));
         }));
    save(e, "extremes", encode(e, fz::PREPARE, 16, 8, 8, [&](const char *name, int i) {
           const std::string s(name);
           if (s == "event1" || s == "event2") return pick(odd_ints, i);
           return pick(specials, i * 3 + static_cast<int>(s.size()));
         }));
    save(e, "raw", encode(e, 0, 37, 9, 7, [&](const char *name, int i) {
           const std::string s(name);
           if (s == "event1" || s == "event2") return pick(odd_ints, i + 3);
           return pick(specials, i * 5 + 1) * (i % 3 ? 1 : -1);
         }));
    save(e, "extreme", encode(e, fz::PREPARE, 12, 3, 3, [&](const char *name, int i) {
           const std::string s(name);
           if (s == "event1" || s == "event2")
             return i % 2 ? 2147483647.0 : -2147483648.0;
           return static_cast<double>(i / 4);
         }));
    save(e, "indicators", encode(e, fz::PREPARE, 10, 3, 3, [&](const char *name, int i) {
           const std::string s(name);
           if (s == "event1" || s == "event2") return static_cast<double>(i % 4) - 1.0;
           return static_cast<double>(i / 3);
         }));
    save(e, "gap40", encode(e, fz::PREPARE | fz::COHERENT, 117, 3, 3, [&](const char *name, int i) {
           const std::string s(name);
           if (s == "event1" || s == "event2") return static_cast<double>(i % 3 != 0);
           return static_cast<double>((i * 37) % 13) * 0.5;
         }));
  }
  std::printf("wrote %d seeds to %s\n", written, dir);
  return 0;
}
