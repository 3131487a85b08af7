// Analytic standard errors from influence values, row by row.
//
// Each row of the R layer's table of statistics is, to first order, a mean
// of one value per subject: a linear form sum_t c_t B_t of influence
// vectors B_t, each the influence of F at a pair (a, b) by the fit's method
// or of the Kaplan-Meier estimate of the first gap at a time a (analytic.R
// derives them). Its standard error is sqrt(sum_i (v_i - mean v)^2) / n. The
// R layer sorts the sample once and passes every order and tie group this
// needs; a row then costs O(n) for each of its terms, without forming the
// n x rows matrix of values (unless asked: keep != 0 writes them to
// `values`, n per row, for the tests).
//
// The subjects are numbered 0 .. n-1 in an order the caller chooses (each
// sorted list gives its subjects' numbers: pos1, pos2, epos, and own and cen
// are indexed by them); v is accumulated in that numbering.
//
// Kaplan-Meier-weighted sums theta = sum_j W_j phi_j (first gap: times t1,
// phi_j = 1(t1_j <= a); kmw: the total time, phi_j = 1(gap1_j <= a, gap2_j
// <= b)), subjects sorted by time with tie groups g: the event weights of a
// group are gw_g = S(t_g-) / Y(t_g); with A_g = sum of W_j phi_j over the
// groups after g, q_g = A_g ratio_g (ratio_g = c_g / R_g^2, c_g the
// censorings of the group, R_g its censoring risk set) and Qp_g the sum of
// q over the groups before g, the value of subject i of group g is
//   m (delta_i gw_g phi_i - Qp_g)                      an event,
//   m (A_g / R_g - Qp_g - q_g)                         a censoring,
// m the size of the sample the sum runs over (km_add()).
//
// ckm: F(a, b) = P1(a) G_a(b), G_a the Kaplan-Meier estimate of the second
// gap over S_a, the observed first gaps not above a: G_a(b) times the first
// gap's values at a, plus, on S_a, P1(a) n / |S_a| times the centred values
// of the Kaplan-Meier sum over S_a (its tie groups formed here, for each a,
// from the list of observed first gaps in ascending gap2).
//
// ipcw: F(a, b) = first gap term - (1/n) sum_k u_k / G(v_k), u_k = 1(gap1_k
// <= a, gap2_k > b), v_k = gap1_k + (b + reach), G the censoring survival of
// the total time at v_k (1 before its first time). With G estimated
// (ipcw1), h_g = (1/n) sum_k u_k / G(v_k) 1(v_k >= t_g) and Hp_g the sum of
// h ratio over the groups before g, the second sum's value of subject i of
// group g is
//   u_i / G(v_i) + cen_i n h_g / R_g - n (Hp_g + cen_i h_g ratio_g)
// (events leave the risk set of censoring first at a tie); its first term
// is the Kaplan-Meier first gap's. With the caller's censoring survival
// (ipcw2) only u_i / G(v_i) remains, and the first term is 1(gap1_i <= a,
// event1_i) inv1_i. Both are 0 at a pair with a negative coordinate.
//
// Rows are spread over threads, each with its own scratch taken before they
// start; a row's value does not depend on the others nor on the threads.
#include <climits>
#include <cmath>
#include <cstddef>

#include "analytic/influence.h"
#include "common/host.h"
#include "common/threads.h"

namespace gaptimes {
namespace {

enum Method { kKMW = 0, kCKM = 1, kIPCW1 = 2, kIPCW2 = 3, kMass1 = 4, kMass2 = 5 };

// A sample sorted by time, in tie groups, for a Kaplan-Meier-weighted sum:
// the caller's arrays (pos, del, the keys z, u and w for phi) and what
// km_build() forms from them.
struct KmSample {
  int n = 0, ng = 0;
  const int *pos = nullptr, *del = nullptr;
  const double *z = nullptr;
  const double *u = nullptr, *w = nullptr;  // phi = (u <= a) and, with w, (w <= b)
  // each subject's group; per group the event weight gw = S(t-) / Y(t), the
  // censorings' ratio = c / R^2 and rinv = 1 / R (1 where R = 0)
  int *grp = nullptr;
  double *gw = nullptr, *ratio = nullptr, *rinv = nullptr;
  // for km_moments(): each subject's event weight gwi (0 for a censoring)
  // and segment; per segment its subject count D, the censorings cs,
  // rho = 1/R - ratio and ratio of the censoring group that ends it, and the
  // suffix sums Dsuf of D (nseg + 1)
  double *gwi = nullptr;
  int *seg = nullptr;
  int nseg = 0;
  double *D = nullptr, *cs = nullptr, *rho = nullptr, *srat = nullptr, *Dsuf = nullptr;
};

// The number of doubles and ints km_build() needs for n subjects.
inline std::size_t km_doubles(int n) { return 11 * static_cast<std::size_t>(n) + 8; }
inline std::size_t km_ints(int n) { return 2 * static_cast<std::size_t>(n) + 1; }

// Forms the groups, weights and segments of k (n, pos, del, z set) in the
// blocks dbl and ints (km_doubles() and km_ints() long). The product-limit
// factors are taken in ascending time, 1 - d / r, r the subjects at or after
// the group.
void km_build(KmSample &k, double *dbl, int *ints) {
  const int n = k.n;
  k.grp = ints;
  k.seg = ints + n;
  int *first = k.seg;  // the first position of each group, until seg is formed
  int ng = 0;
  for (int i = 0; i < n; ++i) {
    if (i == 0 || !(k.z[i] == k.z[i - 1])) first[ng++] = i;
    k.grp[i] = ng - 1;
  }
  k.ng = ng;
  const std::size_t gs = static_cast<std::size_t>(ng);
  k.gw = dbl;
  k.ratio = dbl + gs;
  k.rinv = dbl + 2 * gs;
  double *dcount = dbl + 3 * gs;  // events and censorings of each group
  double *ccount = dbl + 4 * gs;
  k.gwi = dbl + 5 * gs;
  for (int g = 0; g < ng; ++g) dcount[g] = ccount[g] = 0.0;
  for (int i = 0; i < n; ++i) {
    if (k.del[i] == 1) dcount[k.grp[i]] += 1.0; else ccount[k.grp[i]] += 1.0;
  }
  double surv = 1.0;
  for (int g = 0; g < ng; ++g) {
    const int last = g + 1 < ng ? first[g + 1] - 1 : n - 1;
    const double r = static_cast<double>(n - first[g]);
    const double c = ccount[g];
    const double R = static_cast<double>(n - 1 - last) + c;
    k.gw[g] = surv / r;
    surv *= 1.0 - dcount[g] / r;
    k.ratio[g] = c > 0.0 ? c / (R * R) : 0.0;
    k.rinv[g] = 1.0 / (R > 0.0 ? R : 1.0);
  }
  // segments: each ends with a group that has censorings
  double *segd = dbl + 5 * gs + static_cast<std::size_t>(n);
  int nseg = 0;
  for (int g = 0; g < ng; ++g) {
    if (ccount[g] > 0.0) ++nseg;
  }
  if (ng > 0 && !(ccount[ng - 1] > 0.0)) ++nseg;
  const std::size_t ns = static_cast<std::size_t>(nseg);
  k.nseg = nseg;
  k.D = segd;
  k.cs = segd + ns;
  k.rho = segd + 2 * ns;
  k.srat = segd + 3 * ns;
  k.Dsuf = segd + 4 * ns;
  for (std::size_t j = 0; j < 5 * ns + 1; ++j) segd[j] = 0.0;
  int j = 0;
  for (int g = 0; g < ng; ++g) {
    const int last = g + 1 < ng ? first[g + 1] - 1 : n - 1;
    k.D[j] += static_cast<double>(last - first[g] + 1);
    if (ccount[g] > 0.0) {
      k.cs[j] = ccount[g];
      k.rho[j] = k.rinv[g] - k.ratio[g];
      k.srat[j] = k.ratio[g];
      ++j;
    }
  }
  for (int q = nseg - 1; q >= 0; --q) k.Dsuf[q] = k.Dsuf[q + 1] + k.D[q];
  // the subjects' segments (over the first positions) and event weights
  // (over the counts)
  {
    int sj = 0, g = 0;
    for (int i = 0; i < n; ++i) {
      while (g < k.grp[i]) {
        if (ccount[g] > 0.0) ++sj;
        ++g;
      }
      k.seg[i] = sj;
    }
  }
  for (int i = 0; i < n; ++i) k.gwi[i] = k.del[i] == 1 ? k.gw[k.grp[i]] : 0.0;
}

struct Problem {
  int method = 0, n = 0;
  double reach = 0.0;
  KmSample first, total;
  int ne = 0;
  const double *ekey = nullptr, *egap1 = nullptr;
  const int *eev2 = nullptr, *epos = nullptr;
  const double *g2s1 = nullptr, *inv1 = nullptr;
  int ngt = 0;
  const double *tt = nullptr, *gt = nullptr;
  double *ratiot = nullptr, *rinvt = nullptr;
  int *own = nullptr, *cen = nullptr;
  // the IPCW masses: the subjects with a positive mass (gap1, gap2, mass,
  // number; their first gap's group and the censoring groups of the total
  // time where their interval [gap1 - reach, total) enters and leaves)
  int nd = 0;
  const double *dg1 = nullptr, *dg2 = nullptr, *dw = nullptr;
  const int *dpos = nullptr;
  int *dgrp1 = nullptr, *din = nullptr, *dout = nullptr;
};

// ipcw1's censoring survival of the total times ts (ascending, the
// subjects' own numbering) with event2 ev: events leave the risk set of
// censoring first at a tie, so that R = #{time > t} + c(t) and G the product
// of 1 - c / R over the groups up to t. Forms tt, gt, ratiot, rinvt (ngt
// each) in dbl (4 n) and own, cen (n each) in ints.
void censoring_build(Problem &pb, const double *ts, const int *ev, double *dbl, int *ints) {
  const int n = pb.n;
  if (n == 0) return;
  pb.own = ints;
  pb.cen = ints + n;
  double *tt = dbl, *gt = dbl + n, *rat = dbl + 2 * static_cast<std::size_t>(n),
         *rinv = dbl + 3 * static_cast<std::size_t>(n);
  int ng = 0, start = 0;
  double surv = 1.0;
  for (int i = 0; i <= n; ++i) {
    if (i == n || (i > 0 && !(ts[i] == ts[i - 1]))) {
      // close the group start .. i-1
      double c = 0.0, e = 0.0;
      for (int q = start; q < i; ++q) {
        if (ev[q] == 1) e += 1.0; else c += 1.0;
      }
      const double R = static_cast<double>(n - start) - e;
      if (c > 0.0) surv *= 1.0 - c / (R > 1.0 ? R : 1.0);
      gt[ng] = surv;
      rat[ng] = c > 0.0 ? c / (R * R) : 0.0;
      rinv[ng] = 1.0 / (R > 1.0 ? R : 1.0);
      ++ng;
      start = i;
    }
    if (i < n) {
      if (i == 0 || !(ts[i] == ts[i - 1])) tt[ng] = ts[i];
      pb.own[i] = ng;
      pb.cen[i] = ev[i] == 1 ? 0 : 1;
    }
  }
  pb.ngt = ng;
  pb.tt = tt;
  pb.gt = gt;
  pb.ratiot = rat;
  pb.rinvt = rinv;
}

// The scratch of one thread.
struct Scratch {
  double *v, *s, *A, *Qp, *val;  // n; groups of a sorted sample (6 x gmax)
  double *sub, *sgw, *srat, *srinv, *sd, *sc, *stime;  // ckm selection (ne each)
  double *st, *h, *Hp;        // ipcw: n; ngt; ngt
  int *sel, *sgrp;            // ckm selection (ne each)
  double *lin;                // the row's term lists (12 x its terms)
};

// A linear combination of quadrant indicators: phi = sum_t c_t 1(u <= a_t)
// (and 1(w <= b_t) where the sample has w). The influence values of a
// Kaplan-Meier-weighted sum are linear in phi, so all the terms of a row on
// one sample take one pass.
struct Lin {
  int nt = 0;
  double *a = nullptr, *b = nullptr, *c = nullptr;
  void push(double aa, double bb, double cc) {
    a[nt] = aa;
    b[nt] = bb;
    c[nt] = cc;
    ++nt;
  }
};

inline double phi_of(const KmSample &k, const Lin &L, int i) {
  double phi = 0.0;
  if (k.w == nullptr) {
    for (int t = 0; t < L.nt; ++t) {
      if (k.u[i] <= L.a[t]) phi += L.c[t];
    }
  } else {
    for (int t = 0; t < L.nt; ++t) {
      if (k.u[i] <= L.a[t] && k.w[i] <= L.b[t]) phi += L.c[t];
    }
  }
  return phi;
}

// The number of leading subjects of k that can fall in a quadrant of L:
// those whose key is not above a (+ b) for some term.
int km_prefix(const KmSample &k, const Lin &L) {
  int P = 0;
  for (int t = 0; t < L.nt; ++t) {
    double lim = k.w == nullptr ? L.a[t] : L.a[t] + L.b[t];
    if (std::isnan(lim)) lim = HUGE_VAL;
    int lo = P, hi = k.n;
    while (lo < hi) {
      const int mid = lo + (hi - lo) / 2;
      if (k.z[mid] <= lim) lo = mid + 1; else hi = mid;
    }
    P = lo;
  }
  return P;
}

// v[pos_i] += the value of subject i in the sum over k with phi of L, m the
// sample size of the values. s, A and val are scratch of ng, ng and 3 ng.
void km_add(const KmSample &k, const Lin &L, double m, double *v, double *s, double *A,
            double *val) {
  if (L.nt == 0) return;
  const int n = k.n, ng = k.ng;
  const int P = km_prefix(k, L);
  for (int g = 0; g < ng; ++g) s[g] = 0.0;
  bool any = false;
  for (int i = 0; i < P; ++i) {
    if (k.del[i] == 0) continue;
    const double phi = phi_of(k, L, i);
    if (phi != 0.0) {
      s[k.grp[i]] += phi;
      any = true;
    }
  }
  if (!any) return;  // every value is 0
  double acc = 0.0;
  for (int g = ng - 1; g >= 0; --g) {
    A[g] = acc;
    acc += s[g] * k.gw[g];
  }
  double q = 0.0;
  for (int g = 0; g < ng; ++g) {
    const double qp = q;
    q += A[g] * k.ratio[g];
    val[3 * g] = m * (0.0 - qp);                                  // an event: + m gw phi
    val[3 * g + 1] = m * k.gw[g];
    val[3 * g + 2] = m * (A[g] * k.rinv[g] - qp - A[g] * k.ratio[g]);  // a censoring
  }
  for (int i = 0; i < n; ++i) {
    const int g = k.grp[i];
    double x;
    if (k.del[i]) {
      const double phi = i < P ? phi_of(k, L, i) : 0.0;
      x = val[3 * g + 1] * phi + val[3 * g];
    } else {
      x = val[3 * g + 2];
    }
    v[k.pos[i]] += x;
  }
}

// The centred sum of squares of the values of the sum over k with phi of L
// alone, without a value per subject. The groups fall into segments: a
// segment ends with a group that has censorings (ratio > 0), so that Qp is
// one value Q_j over segment j. With K1_j and K2_j the sums of gw phi and
// (gw phi)^2 over its events, A_j the sum of gw phi over the events of later
// segments, D_j its subjects and c_j, rho_j = 1/R - ratio the censoring group
// that ends it, the sums of the values and of their squares are
//   n sum_j (K1_j - D_j Q_j + c_j A_j rho_j),
//   n^2 sum_j (D_j Q_j^2 + K2_j - 2 Q_j K1_j + c_j (A_j^2 rho_j^2 - 2 A_j rho_j Q_j)),
// Q_{j+1} = Q_j + A_j ratio_j. Only the prefix of km_prefix() has phi != 0:
// one pass over it, then over its segments; the later ones have A = 0 and
// one Q, their D summed once. Kc1, Kc2 are scratch of nseg.
double km_moments(const KmSample &k, const Lin &L, double m, int N, double *Kc1, double *Kc2) {
  if (L.nt == 0) return 0.0;
  const int P = km_prefix(k, L);
  if (P == 0) return 0.0;
  double k1 = 0.0, k2 = 0.0;
  bool any = false;
  if (L.nt == 1 && L.c[0] == 1.0) {
    const double a = L.a[0], b = L.b[0];
    if (k.w == nullptr) {
      for (int i = 0; i < P; ++i) {
        const double g = (k.u[i] <= a) ? k.gwi[i] : 0.0;
        k1 += g;
        k2 += g * g;
        Kc1[k.seg[i]] = k1;
        Kc2[k.seg[i]] = k2;
      }
    } else {
      for (int i = 0; i < P; ++i) {
        const double g = ((k.u[i] <= a) & (k.w[i] <= b)) ? k.gwi[i] : 0.0;
        k1 += g;
        k2 += g * g;
        Kc1[k.seg[i]] = k1;
        Kc2[k.seg[i]] = k2;
      }
    }
    any = k1 != 0.0;
  } else {
    for (int i = 0; i < P; ++i) {
      const double g = k.gwi[i] != 0.0 ? k.gwi[i] * phi_of(k, L, i) : 0.0;
      if (g != 0.0) any = true;
      k1 += g;
      k2 += g * g;
      Kc1[k.seg[i]] = k1;
      Kc2[k.seg[i]] = k2;
    }
  }
  if (!any) return 0.0;
  const double tot = k1;
  const int J = k.seg[P - 1];
  double Q = 0.0, sx = 0.0, sxx = 0.0, p1 = 0.0, p2 = 0.0;
  for (int j = 0; j <= J; ++j) {
    const double K1 = Kc1[j] - p1, K2 = Kc2[j] - p2;
    p1 = Kc1[j];
    p2 = Kc2[j];
    const double A = tot - Kc1[j];
    const double Ar = A * k.rho[j];
    sx += K1 - k.D[j] * Q + k.cs[j] * Ar;
    sxx += k.D[j] * (Q * Q) + K2 - 2.0 * Q * K1 + k.cs[j] * (Ar * Ar - 2.0 * Ar * Q);
    Q += A * k.srat[j];
  }
  sx -= Q * k.Dsuf[J + 1];
  sxx += (Q * Q) * k.Dsuf[J + 1];
  const double s1 = m * sx, s2 = (m * m) * sxx;
  const double ss = s2 - s1 * (s1 / static_cast<double>(N));
  return ss > 0.0 ? ss : 0.0;
}

// ckm's F at (a, b), p1 = P1(a), with coefficient coef: its part on the
// selection into v, its part G_a(b) times the first gap's values pushed on
// L1.
void ckm_add(const Problem &pb, double a, double b, double p1, double coef, Scratch &w,
             Lin &L1) {
  // the selection S_a in ascending gap2, in tie groups
  int m = 0, ng = 0;
  for (int e = 0; e < pb.ne; ++e) {
    if (!(pb.egap1[e] <= a)) continue;
    if (m == 0 || !(pb.ekey[e] == pb.ekey[w.sel[m - 1]])) {
      w.stime[ng] = pb.ekey[e];
      w.sd[ng] = 0.0;
      w.sc[ng] = 0.0;
      ++ng;
    }
    w.sel[m] = e;
    w.sgrp[m] = ng - 1;
    if (pb.eev2[e] == 1) w.sd[ng - 1] += 1.0; else w.sc[ng - 1] += 1.0;
    ++m;
  }
  if (m == 0) return;
  // the product-limit estimate over S_a: risk set r (at or after), the
  // estimate before each group, the censoring risk set R (after, plus the
  // group's censorings)
  double surv = 1.0, done = 0.0;
  for (int g = 0; g < ng; ++g) {
    const double r = static_cast<double>(m) - done;
    w.sgw[g] = surv / r;
    surv *= 1.0 - w.sd[g] / r;
    done += w.sd[g] + w.sc[g];
    const double R = (static_cast<double>(m) - done) + w.sc[g];
    w.srat[g] = w.sc[g] > 0.0 ? w.sc[g] / (R * R) : 0.0;
    w.srinv[g] = R > 0.0 ? 1.0 / R : 1.0;
  }
  // A_g and Qp_g for phi = 1(gap2 <= b)
  double acc = 0.0;
  for (int g = ng - 1; g >= 0; --g) {
    w.A[g] = acc;
    if (w.stime[g] <= b) acc += w.sd[g] * w.sgw[g];
  }
  double q = 0.0;
  for (int g = 0; g < ng; ++g) {
    w.Qp[g] = q;
    q += w.A[g] * w.srat[g];
  }
  const double dm = static_cast<double>(m);
  double tot = 0.0;
  for (int j = 0; j < m; ++j) {
    const int g = w.sgrp[j];
    double x;
    if (pb.eev2[w.sel[j]] == 1) {
      x = dm * ((w.stime[g] <= b ? w.sgw[g] : 0.0) - w.Qp[g]);
    } else {
      x = dm * (w.A[g] * w.srinv[g] - w.Qp[g] - w.A[g] * w.srat[g]);
    }
    w.sub[j] = x;
    tot += x;
  }
  const double gmean = tot / dm;
  L1.push(a, 0.0, coef * gmean);
  const double f = coef * p1 * (static_cast<double>(pb.n) / dm);
  for (int j = 0; j < m; ++j) w.v[pb.epos[w.sel[j]]] += f * (w.sub[j] - gmean);
}

// The ipcw second sums of L (terms (a, b) with coefficient c, neither
// coordinate negative) into v. The values are linear in the sums, so the
// censoring part takes one pass over the subjects for all terms.
void ipcw_second_add(const Problem &pb, const Lin &L, bool estimated, Scratch &w) {
  if (L.nt == 0) return;
  const KmSample &k = pb.first;
  const int n = pb.n, ngt = pb.ngt;
  const double dn = static_cast<double>(n);
  if (estimated) {
    for (int g = 0; g < ngt; ++g) w.h[g] = 0.0;
  }
  bool anyh = false;
  for (int t = 0; t < L.nt; ++t) {
    const double a = L.a[t], b = L.b[t], c = L.c[t];
    const double yr = b + pb.reach;
    // the subjects with gap1 <= a: a prefix of the gap1 order
    int lo = 0, hi = n;
    while (lo < hi) {
      const int mid = lo + (hi - lo) / 2;
      if (k.u[mid] <= a) lo = mid + 1; else hi = mid;
    }
    const int K = lo;
    bool any = false;
    int j = 0;
    for (int i = 0; i < K; ++i) {
      const double vi = k.u[i] + yr;
      while (j < ngt && pb.tt[j] <= vi) ++j;
      const double G = j > 0 ? pb.gt[j - 1] : 1.0;
      const double sv = (pb.g2s1[i] > b && G > 0.0) ? 1.0 / G : 0.0;
      w.st[i] = sv;
      if (sv != 0.0) any = true;
    }
    if (!any) continue;
    for (int i = 0; i < K; ++i) w.v[k.pos[i]] += c * w.st[i];
    if (!estimated) continue;
    // h at the group times: the terms whose v is not below the time
    double acc = 0.0;
    int i = K - 1;
    for (int g = ngt - 1; g >= 0; --g) {
      while (i >= 0 && k.u[i] + yr >= pb.tt[g]) acc += w.st[i--];
      w.h[g] += c * (acc / dn);
    }
    anyh = true;
  }
  if (!anyh) return;
  double H = 0.0;
  for (int g = 0; g < ngt; ++g) {
    w.Hp[g] = H;
    H += w.h[g] * pb.ratiot[g];
  }
  for (int s = 0; s < n; ++s) {
    const int g = pb.own[s];
    const double hg = w.h[g];
    const double cs = static_cast<double>(pb.cen[s]);
    w.v[s] += cs * dn * (hg * pb.rinvt[g]) - dn * (w.Hp[g] + cs * (hg * pb.ratiot[g]));
  }
}

// The IPCW masses' F, sum_k w_k phi_k, with phi of L (terms with no
// negative coordinate), into v: n w_i phi_i for each subject and, with the
// weights estimated (the masses of ipcw1), the product-limit terms of the
// censoring of the first gap over [0, gap1_k) and of the total time over
// [gap1_k - reach, total_k): with A(s) the sum of w_k phi_k over the
// intervals that hold s, c(s) the censorings and R(s) the risk set of
// censoring at s (events first at a tie), subject i has
//   n [(1 - e_i) A(t_i) / R(t_i) - sum over s it is at risk at of A(s) c(s) / R(s)^2].
void mass_add(const Problem &pb, const Lin &L, bool estimated, Scratch &w) {
  if (L.nt == 0) return;
  const int n = pb.n;
  const double dn = static_cast<double>(n);
  const KmSample &k1 = pb.first;
  const int ng1 = k1.ng, ngt = pb.ngt;
  if (estimated) {
    for (int g = 0; g < ng1; ++g) w.s[g] = 0.0;
    for (int g = 0; g <= ngt; ++g) w.h[g] = 0.0;
  }
  bool any = false;
  for (int k = 0; k < pb.nd; ++k) {
    double phi = 0.0;
    for (int t = 0; t < L.nt; ++t) {
      if (pb.dg1[k] <= L.a[t] && pb.dg2[k] <= L.b[t]) phi += L.c[t];
    }
    if (phi == 0.0) continue;
    const double cw = pb.dw[k] * phi;
    w.v[pb.dpos[k]] += dn * cw;
    if (!estimated) continue;
    any = true;
    w.s[pb.dgrp1[k]] += cw;
    w.h[pb.din[k]] += cw;
    w.h[pb.dout[k]] -= cw;
  }
  if (!any) return;
  // the first gap: A over the groups after each
  double acc = 0.0;
  for (int g = ng1 - 1; g >= 0; --g) {
    w.A[g] = acc;
    acc += w.s[g];
  }
  double q = 0.0;
  for (int g = 0; g < ng1; ++g) {
    const double qp = q;
    q += w.A[g] * k1.ratio[g];
    w.val[3 * g] = dn * (0.0 - qp);
    w.val[3 * g + 2] = dn * (w.A[g] * k1.rinv[g] - qp - w.A[g] * k1.ratio[g]);
  }
  for (int i = 0; i < n; ++i) {
    const int g = k1.grp[i];
    w.v[k1.pos[i]] += k1.del[i] ? w.val[3 * g] : w.val[3 * g + 2];
  }
  // the total time: A from the entries and exits of the intervals
  acc = 0.0;
  q = 0.0;
  for (int g = 0; g < ngt; ++g) {
    acc += w.h[g];
    const double qp = q;
    q += acc * pb.ratiot[g];
    w.Hp[g] = qp;
    w.h[g] = acc;
  }
  for (int s = 0; s < n; ++s) {
    const int g = pb.own[s];
    const double A = w.h[g];
    w.v[s] += pb.cen[s] ? dn * (A * pb.rinvt[g] - w.Hp[g] - A * pb.ratiot[g]) : -dn * w.Hp[g];
  }
}

}  // namespace
}  // namespace gaptimes

extern "C" void GtInfluenceSE(
    const int *method, const int *n, const double *reach, const int *pos1, const int *del1,
    const double *t1, const int *pos2, const int *del2, const double *z2, const double *u2,
    const double *w2, const int *ne, const double *ekey, const double *egap1, const int *eev2,
    const int *epos, const double *g2s1, const double *inv1, const double *ts, const int *ev2,
    const int *ngt, const double *tt, const double *gt, const int *nd, const double *dg1,
    const double *dg2, const double *dw, const double *dtot, const int *dpos,
    const int *p, const int *rstart,
    const int *ttype, const double *ta, const double *tb, const double *tcoef,
    const double *taux, const int *keep, const int *threads, double *se, double *values) {
  using namespace gaptimes;
  const int rows = *p;
  const int N = *n;
  if (rows <= 0 || N <= 0) return;
  Problem pb;
  pb.method = *method;
  pb.n = N;
  pb.reach = *reach;
  const bool kmw = pb.method == kKMW, mass = pb.method == kMass1 || pb.method == kMass2;
  const bool ipcw1 = pb.method == kIPCW1 || pb.method == kMass1;
  const bool ipcw = ipcw1 || pb.method == kIPCW2 || mass;
  // the sorted samples' groups, weights and segments, before any thread
  // starts
  const std::size_t nn = static_cast<std::size_t>(N);
  // kmw needs the first gap's sample only for rows with its terms; a row of
  // kmw terms or of first gap terms alone takes the moments, without a
  // value per subject
  bool first_terms = false, mixed = false;
  for (int r = 0; r < rows; ++r) {
    bool t0 = false, t1 = false;
    for (int k = rstart[r]; k < rstart[r + 1]; ++k) {
      if (ttype[k] == 0) t0 = true; else t1 = true;
    }
    first_terms = first_terms || t0;
    mixed = mixed || (t0 && t1);
  }
  const bool have_first = !kmw || first_terms;
  const bool need_v = *keep != 0 || !kmw || mixed;
  const std::size_t fixed_d = km_doubles(N) * ((kmw ? 1 : 0) + (have_first ? 1 : 0)) +
                              (ipcw1 ? 4 * nn : 0);
  const std::size_t fixed_i = km_ints(N) * ((kmw ? 1 : 0) + (have_first ? 1 : 0)) +
                              (ipcw1 ? 2 * nn : 0) + (mass ? 3 * nn : 0);
  // every block is counted in ints; a sample too large for that has no
  // errors here (the R layer never sends one)
  const std::size_t limit = static_cast<std::size_t>(INT_MAX);
  if (fixed_d > limit || fixed_i > limit || 20 * nn > limit) {
    for (int r = 0; r < rows; ++r) se[r] = NAN;
    return;
  }
  double *fd = host::alloc_doubles(static_cast<int>(fixed_d));
  int *fi = host::alloc_ints(static_cast<int>(fixed_i));
  double *fdn = fd;
  int *fin = fi;
  if (have_first) {
    pb.first.n = N;
    pb.first.pos = pos1;
    pb.first.del = del1;
    pb.first.z = t1;
    pb.first.u = t1;
    km_build(pb.first, fd, fi);
    fdn += km_doubles(N);
    fin += km_ints(N);
  }
  if (kmw) {
    pb.total.n = N;
    pb.total.pos = pos2;
    pb.total.del = del2;
    pb.total.z = z2;
    pb.total.u = u2;
    pb.total.w = w2;
    km_build(pb.total, fdn, fin);
  }
  if (pb.method == kCKM) {
    pb.ne = *ne;
    pb.ekey = ekey;
    pb.egap1 = egap1;
    pb.eev2 = eev2;
    pb.epos = epos;
  }
  if (ipcw) {
    pb.g2s1 = g2s1;
    pb.inv1 = inv1;
  }
  if (ipcw1) {
    censoring_build(pb, ts, ev2, fdn, fin);
  } else if (ipcw && !mass) {
    pb.ngt = *ngt;
    pb.tt = tt;
    pb.gt = gt;
  }
  if (mass) {
    pb.nd = *nd;
    pb.dg1 = dg1;
    pb.dg2 = dg2;
    pb.dw = dw;
    pb.dpos = dpos;
    int *mi = fin + (ipcw1 ? 2 * nn : 0);
    pb.dgrp1 = mi;
    pb.din = mi + nn;
    pb.dout = mi + 2 * nn;
    // the number of values of the ascending v[0 .. len-1] below x
    auto below = [](const double *v, int len, double x) {
      int lo = 0, hi = len;
      while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        if (v[mid] < x) lo = mid + 1; else hi = mid;
      }
      return lo;
    };
    for (int k = 0; k < pb.nd; ++k) {
      const int at = below(t1, N, dg1[k]);
      pb.dgrp1[k] = at < N ? pb.first.grp[at] : 0;
      if (ipcw1) {
        pb.din[k] = below(pb.tt, pb.ngt, dg1[k] - pb.reach);
        pb.dout[k] = below(pb.tt, pb.ngt, dtot[k]);
      }
    }
  }

  int T = thread_count(*threads, rows);
  int gmax = pb.first.ng;
  if (pb.total.ng > gmax) gmax = pb.total.ng;
  if (pb.ne > gmax) gmax = pb.ne;
  const std::size_t gm = static_cast<std::size_t>(gmax) + 1;
  const std::size_t ee = static_cast<std::size_t>(pb.ne) + 1;
  const std::size_t tg = static_cast<std::size_t>(pb.ngt) + 1;
  int maxt = 1;
  for (int r = 0; r < rows; ++r) {
    if (rstart[r + 1] - rstart[r] > maxt) maxt = rstart[r + 1] - rstart[r];
  }
  const std::size_t lt = 3 * static_cast<std::size_t>(maxt);
  const std::size_t vn = need_v ? nn : 0, vg = need_v ? 3 * gm : 0;
  const std::size_t qg = pb.method == kCKM ? gm : 0, sn = ipcw ? nn : 0;
  const std::size_t per_d = vn + 2 * gm + qg + vg + 7 * ee + sn + 2 * tg + 4 * lt + 1;
  const std::size_t per_i = 2 * ee;
  while (T > 1 && per_d * static_cast<std::size_t>(T) > limit) --T;
  // the caller keeps the blocks below the int range (threads x a few n)
  double *dblock = host::alloc_doubles(static_cast<int>(per_d * static_cast<std::size_t>(T)));
  int *iblock = host::alloc_ints(static_cast<int>(per_i * static_cast<std::size_t>(T)));
  Scratch sc[kMaxThreads];
  for (int t = 0; t < T; ++t) {
    double *d = dblock + per_d * static_cast<std::size_t>(t);
    Scratch &w = sc[t];
    w.v = d; d += vn;
    w.s = d; d += gm;
    w.A = d; d += gm;
    w.Qp = d; d += qg;
    w.val = d; d += vg;
    w.sub = d; d += ee;
    w.sgw = d; d += ee;
    w.srat = d; d += ee;
    w.srinv = d; d += ee;
    w.sd = d; d += ee;
    w.sc = d; d += ee;
    w.stime = d; d += ee;
    w.st = d; d += sn;
    w.h = d; d += tg;
    w.Hp = d; d += tg;
    w.lin = d;
    int *q = iblock + per_i * static_cast<std::size_t>(t);
    w.sel = q;
    w.sgrp = q + ee;
  }
  const bool keep_values = *keep != 0;
  parallel_for(T, rows, [&](int r, int t) {
    Scratch &w = sc[t];
    const int k0 = rstart[r], k1 = rstart[r + 1];
    // the row's terms by the sample they sum over: the first gap (L1), the
    // total time (kmw, L2), the ipcw second sums (L3), ipcw2's fixed first
    // gap weights (L4); ckm's terms each on their own selection
    Lin L[4];
    for (int q = 0; q < 4; ++q) {
      L[q].a = w.lin + static_cast<std::size_t>(q) * lt;
      L[q].b = L[q].a + maxt;
      L[q].c = L[q].b + maxt;
    }
    int nckm = 0;
    for (int k = k0; k < k1; ++k) {
      const double a = ta[k], b = tb[k], c = tcoef[k];
      if (ttype[k] == 0) {
        L[0].push(a, 0.0, c);
        continue;
      }
      switch (pb.method) {
        case kKMW:
          L[1].push(a, b, c);
          break;
        case kCKM:
          ++nckm;
          break;
        case kIPCW1:
          if (a < 0.0 || b < 0.0) break;  // F is 0 there
          L[0].push(a, 0.0, c);
          L[2].push(a, b, -c);
          break;
        case kIPCW2:
          if (a < 0.0 || b < 0.0) break;
          L[3].push(a, 0.0, c);
          L[2].push(a, b, -c);
          break;
        case kMass1:
        case kMass2:
          if (a < 0.0 || b < 0.0) break;  // F is 0 there
          L[2].push(a, b, c);
          break;
        default:
          break;
      }
    }
    // the terms of one Kaplan-Meier-weighted sum alone: their moments by
    // segments
    if (!keep_values && nckm == 0 && L[2].nt == 0 && L[3].nt == 0 &&
        (L[0].nt == 0 || L[1].nt == 0)) {
      const double ss = L[1].nt ? km_moments(pb.total, L[1], static_cast<double>(N), N, w.s, w.A)
                                : km_moments(pb.first, L[0], static_cast<double>(N), N, w.s, w.A);
      se[r] = std::sqrt(ss) / static_cast<double>(N);
      return;
    }
    for (int i = 0; i < N; ++i) w.v[i] = 0.0;
    if (nckm) {
      for (int k = k0; k < k1; ++k) {
        if (ttype[k] == 1) ckm_add(pb, ta[k], tb[k], taux[k], tcoef[k], w, L[0]);
      }
    }
    const double dN = static_cast<double>(N);
    km_add(pb.first, L[0], dN, w.v, w.s, w.A, w.val);
    km_add(pb.total, L[1], dN, w.v, w.s, w.A, w.val);
    if (mass) {
      mass_add(pb, L[2], pb.method == kMass1, w);
    } else {
      ipcw_second_add(pb, L[2], pb.method == kIPCW1, w);
    }
    for (int q = 0; q < L[3].nt; ++q) {
      const KmSample &k = pb.first;
      for (int i = 0; i < N && k.u[i] <= L[3].a[q]; ++i) {
        if (k.del[i] == 1) w.v[k.pos[i]] += L[3].c[q] * pb.inv1[i];
      }
    }
    // sums in four interleaved parts (no chain of dependent additions)
    double t4[4] = {0.0, 0.0, 0.0, 0.0};
    int i = 0;
    for (; i + 4 <= N; i += 4) {
      t4[0] += w.v[i];
      t4[1] += w.v[i + 1];
      t4[2] += w.v[i + 2];
      t4[3] += w.v[i + 3];
    }
    for (; i < N; ++i) t4[0] += w.v[i];
    const double mean = ((t4[0] + t4[1]) + (t4[2] + t4[3])) / static_cast<double>(N);
    double s4[4] = {0.0, 0.0, 0.0, 0.0};
    for (i = 0; i + 4 <= N; i += 4) {
      const double c0 = w.v[i] - mean, c1 = w.v[i + 1] - mean;
      const double c2 = w.v[i + 2] - mean, c3 = w.v[i + 3] - mean;
      s4[0] += c0 * c0;
      s4[1] += c1 * c1;
      s4[2] += c2 * c2;
      s4[3] += c3 * c3;
    }
    for (; i < N; ++i) {
      const double c = w.v[i] - mean;
      s4[0] += c * c;
    }
    se[r] = std::sqrt((s4[0] + s4[1]) + (s4[2] + s4[3])) / static_cast<double>(N);
    if (keep_values) {
      double *out = values + nn * static_cast<std::size_t>(r);
      for (int j = 0; j < N; ++j) out[j] = w.v[j];
    }
  });
  host::release(iblock);
  host::release(dblock);
  host::release(fi);
  host::release(fd);
}
