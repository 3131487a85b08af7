// Kernel-weighted (Beran-type) Kaplan-Meier weights of the total time at a
// value of a covariate, the localised twin of the Kaplan-Meier weights of
// the kmw estimator, and the cross-validation criterion that chooses their
// bandwidth. Not method entry points: the R layer calls them for fits given
// a covariate.
//
// The sample is taken in the order of the total times (ascending, events
// before censorings inside a tie), as the kmw weights take it.
//
// weights() at the covariate value `at` with bandwidth h:
// Pass 1 forms the Gaussian kernel values K_i = exp(-u^2 / 2), u = (z_i -
// at) / h (0 at the position `drop`, for leave-one-out), and the moments
// S0, S1, S2 of d_i = z_i - at. For local-linear weights B_i is
// proportional to K_i (S2 - d_i S1), cut at 0; where the window holds no
// spread of the covariate (S0 S2 - S1^2 not above 1e-8 S0 S2) the weights
// are those of Nadaraya-Watson, proportional to K_i. Pass 2 normalises.
// Pass 3 forms, backwards, the kernel mass R_i of positions i and later.
// Pass 4 is the product-limit recurrence of the Kaplan-Meier weights with
// each position's own divisor,
//   b_i = delta_i B_i / R_i,  w_i = b_i S_i,  S_{i+1} = S_i (1 - b_i),
// a position without kernel weight giving b_i = 0. With B_i = 1/n this is
// the unconditional recurrence. Returns false (all outputs 0) when no
// position carries kernel weight.
#include <cmath>
#include <cstddef>

#include "beran/beran.h"
#include "common/types.h"

namespace {

// The four passes, with the covariate difference d_i and the kernel value
// K_i of position i given by dist(i) and kern(i).
template <class Dist, class Kern>
bool weights_of(const double *delta, int m, bool local, int skip, Dist dist, Kern kern,
                double *weight, double *jump) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0;
  for (int i = 0; i < m; ++i) {
    const double d = dist(i);
    const double k = (i == skip) ? 0.0 : kern(i);
    weight[i] = k;
    s0 += k;
    s1 += k * d;
    s2 += k * (d * d);
  }
  const double det = s0 * s2 - s1 * s1;
  const bool linear = local && std::isfinite(det) && det > 1e-8 * (s0 * s2);
  double tot = 0.0;
  for (int i = 0; i < m; ++i) {
    double k = weight[i];
    if (linear) {
      k = k * (s2 - dist(i) * s1);
      if (!(k > 0.0)) k = 0.0;
      weight[i] = k;
    }
    tot += k;
  }
  if (!(tot > 0.0) || !std::isfinite(tot)) {
    for (int i = 0; i < m; ++i) weight[i] = jump[i] = 0.0;
    return false;
  }
  for (int i = 0; i < m; ++i) weight[i] = weight[i] / tot;
  double r = 0.0;
  for (int i = m - 1; i >= 0; --i) {
    r += weight[i];
    jump[i] = r;
  }
  double surv = 1.0;
  for (int i = 0; i < m; ++i) {
    double b = 0.0;
    if (weight[i] > 0.0) {
      b = delta[i] * weight[i] / jump[i];
      if (b > 1.0) b = 1.0;
    }
    jump[i] = b * surv;
    surv = surv * (1.0 - b);
  }
  return true;
}

// The Gaussian kernel exp(-u^2 / 2); it underflows to 0 beyond u^2 = 1491,
// where the call is skipped.
inline double gauss(double u) {
  const double u2 = u * u;
  return u2 > 1491.0 ? 0.0 : std::exp(-0.5 * u2);
}

bool weights(const double *z, const double *delta, int m, double a, double bw, bool local,
             int skip, double *weight, double *jump) {
  return weights_of(
      delta, m, local, skip, [z, a](int i) { return z[i] - a; },
      [z, a, bw](int i) { return gauss((z[i] - a) / bw); }, weight, jump);
}

}  // namespace

extern "C" {

// GtBeranWeights(z, delta, n, at, h, local, drop, weight, jump, ok)
//   z, delta  n covariate values and event indicators (or probabilities) of
//             the total time, double, in the order above;
//   at, h     the covariate value and the bandwidth (h > 0);
//   local     1: local-linear weights; 0: Nadaraya-Watson;
//   drop      a position (0-based) left out, or -1;
//   weight    out: the kernel weights B_i, nonnegative, adding up to 1;
//   jump      out: the Beran weights w_i;
//   ok        out: 1, or 0 when no position carries kernel weight.
void GtBeranWeights(const double *z, const double *delta, const int *n, const double *at,
                    const double *h, const int *local, const int *drop, double *weight,
                    double *jump, int *ok) {
  *ok = weights(z, delta, gaptimes::count_arg(n), *at, *h, *local == 1, *drop, weight, jump)
            ? 1 : 0;
}

// GtBeranBrier(zbin, width, nbin, delta, total, n, h, local, held, nheld, tk,
//              ntk, brier, indic, table, weight, jump, score)
// The leave-one-out Brier scores of the total time's distribution given the
// covariate, for choosing the bandwidth. The covariate comes rounded to
// nbin bins of the given width (zbin[i] in 0 ... nbin - 1), so that the
// kernel is evaluated once per bin distance (into the caller's scratch
// array table of nbin doubles) rather than once per subject. For each
// held-out position p = held[m] (0-based): the Beran weights without p at
// the covariate of p, F(t_k) = the sum of w_i over total_i <= t_k (total
// ascending: a forward scan over k), and
//   score[m] = sum over k of brier[m + k nheld] (indic[m + k nheld] - F(t_k))^2,
// the Brier weights and indicators of the held-out rows given column-major,
// tk ascending. score[m] is NaN when no position carries kernel weight.
// weight and jump are scratch arrays of n doubles.
void GtBeranBrier(const int *zbin, const double *width, const int *nbin, const double *delta,
                  const double *total, const int *n, const double *h, const int *local,
                  const int *held, const int *nheld, const double *tk, const int *ntk,
                  const double *brier, const double *indic, double *table, double *weight,
                  double *jump, double *score) {
  const int m = gaptimes::count_arg(n);
  const int q = gaptimes::count_arg(nheld);
  const int K = gaptimes::count_arg(ntk);
  const int nb = gaptimes::count_arg(nbin);
  const double wd = *width;
  for (int j = 0; j < nb; ++j) table[j] = gauss(static_cast<double>(j) * wd / *h);
  for (int j = 0; j < q; ++j) {
    const int p = held[j];
    if (p < 0 || p >= m) {
      score[j] = NAN;
      continue;
    }
    const int bp = zbin[p];
    auto dist = [zbin, bp, wd](int i) { return static_cast<double>(zbin[i] - bp) * wd; };
    auto kern = [zbin, bp, table](int i) {
      const int g = zbin[i] - bp;
      return table[g < 0 ? -g : g];
    };
    if (!weights_of(delta, m, *local == 1, p, dist, kern, weight, jump)) {
      score[j] = NAN;
      continue;
    }
    double s = 0.0, cum = 0.0;
    int i = 0;
    for (int k = 0; k < K; ++k) {
      while (i < m && !(total[i] > tk[k])) cum += jump[i++];
      const std::ptrdiff_t c = gaptimes::cell(j, k, q);
      const double e = indic[c] - cum;
      s += brier[c] * (e * e);
    }
    score[j] = s;
  }
}

}  // extern "C"
