% Please edit documentation in R/covariate.R
\name{gapfit_cov}
\alias{gapfit_cov}
\alias{cdf.gapfit_cov}
\alias{cdf_grid.gapfit_cov}
\alias{marginal.gapfit_cov}
\alias{conditional.gapfit_cov}
\alias{joint_surv.gapfit_cov}
\alias{quantile.gapfit_cov}
\alias{cdf_ci.gapfit_cov}
\alias{plot.gapfit_cov}
\alias{autoplot.gapfit_cov}
\alias{print.gapfit_cov}
\alias{summary.gapfit_cov}
\alias{nobs.gapfit_cov}
\title{Estimates given a continuous covariate}
\usage{
\method{cdf}{gapfit_cov}(fit, x, y, at = NULL, ...)

\method{cdf_grid}{gapfit_cov}(fit, x, y, at = NULL, long = FALSE, ...)

\method{marginal}{gapfit_cov}(fit, y, gap = 2, at = NULL, ...)

\method{conditional}{gapfit_cov}(fit, x, y, from = 0, at = NULL, ...)

\method{joint_surv}{gapfit_cov}(fit, x, y, at = NULL, ...)

\method{quantile}{gapfit_cov}(x, probs = c(0.25, 0.5, 0.75), gap = 2, given = NULL, from = 0, at = NULL, ...)

\method{cdf_ci}{gapfit_cov}(fit, x, y, at = NULL, B = 1000, conf.int = 0.95, cores = 1L,
  cl = NULL, progress = interactive(), type = "cdf", from = 0, level = NULL, ...)

\method{plot}{gapfit_cov}(x, y, type = "covariate", given = NULL, quantity = "cdf",
  from = 0, ci = FALSE, B = 200, level = 0.95, grid = 50L, ...)

\method{autoplot}{gapfit_cov}(object, type = "covariate", x = NULL, y = NULL,
  quantity = "cdf", from = 0, ci = FALSE, B = 200, level = 0.95, grid = 50L, ...)

\method{print}{gapfit_cov}(x, digits = max(3L, getOption("digits") - 3L), ...)

\method{summary}{gapfit_cov}(object, ...)

\method{nobs}{gapfit_cov}(object, ...)
}
\arguments{
\item{fit, object}{a fit given a covariate (for \code{autoplot()}, \code{summary()}
  and \code{nobs()} it is \code{object}).}

\item{x, y}{gap times, recycled with \code{at} (and \code{from}); in \code{autoplot()},
  the point whose estimate is drawn. For \code{quantile()}, \code{print()} and
  \code{plot()}, \code{x} is the fit (and \code{y}, in \code{plot()}, the second gap time of
  the point drawn).}

\item{at}{the covariate values; recycled with the points. \code{NA}, and values
  outside the observed range of the covariate, give \code{NA}.}

\item{gap, from, probs, given}{as for the fits without a covariate; in
  \code{plot()}, \code{given} is the first gap time of the point drawn.}

\item{B, conf.int, level, cores, cl, progress, type}{as in \code{\link[=cdf_ci]{cdf_ci()}} (\code{level}
  is the former name of \code{conf.int}; in \code{plot()} and \code{autoplot()} the
  level of the band).}

\item{quantity}{the quantity drawn: \code{"cdf"}, \code{"conditional"} or
  \code{"joint_surv"}.}

\item{ci, grid}{draw a bootstrap band; the number of covariate values of
  the curve.}

\item{long}{for \code{cdf_grid()} (at one value of \code{at}): \code{FALSE} for the
  matrix, \code{TRUE} for a long data frame.}

\item{digits}{significant digits of the printed estimates.}

\item{...}{further arguments are an error, except for \code{plot()}, where they
  go to the plotting functions (\code{main}, \code{sub}, \code{col}, \code{xlab}, ...; a name
  that no graphics function takes is an error).}

}
\value{
\code{cdf_grid()}: the matrix (or long data frame) of \code{\link[=cdf_grid]{cdf_grid()}} at
  one value of \code{at}. \code{cdf()}, \code{marginal()}, \code{conditional()} and \code{joint_surv()}: a
  numeric vector, one value per point. \code{quantile()}: a named vector for
  one value of \code{at}, a matrix with a row per value otherwise.
  \code{cdf_ci()}: the data frame of \code{\link[=cdf_ci]{cdf_ci()}} with a column \code{at}, and an
  attribute \code{bandwidth}. The fit is a list of class \code{"gapfit_cov"} with
  \code{method}, \code{n}, \code{data} (the sample and the covariate, in the caller's
  order), \code{covariate} (its name), \code{covariate_range}, \code{bandwidth},
  \code{bandwidth_cv} (\code{NULL} when the bandwidth was given), \code{kernel}, \code{local},
  \code{sample} (the sample in the order of the total times) and \code{call}.
}
\description{
\code{gapfit(..., covariate = z)} estimates the joint distribution of the two
gap times given the value of a continuous covariate,
\eqn{F(x, y \mid z) = P(T_1 \le x, T_2 \le y \mid Z = z)}{F(x, y | z) =
P(T1 <= x, T2 <= y | Z = z)}, by kernel-weighted (Beran-type) Kaplan-Meier
weights, for methods \code{"kmw"}, \code{"kmpw"}, \code{"ipcw1"} and \code{"ckm"}. Every function of a fit then
takes \code{at}, the covariate values to answer for: \code{\link[=cdf]{cdf()}}, \code{\link[=marginal]{marginal()}}
(either gap), \code{\link[=conditional]{conditional()}}, \code{\link[=joint_surv]{joint_surv()}}, \code{\link[=quantile]{quantile()}}, \code{\link[=cdf_ci]{cdf_ci()}},
\code{plot()} and \code{autoplot()}.
}
\section{The estimators}{
Each subject's mass 1/n is replaced by a kernel weight \eqn{B_i(z)}, the
weights adding up to 1. With \code{"kmw"}, the Kaplan-Meier weights of the total
time become the jumps of the Beran estimate of the total time given
\eqn{Z = z}: in the order of the total times (events before censorings at a
tie), with \eqn{R_i} the kernel mass of the subjects not before subject
\eqn{i}, \eqn{b_i = \delta_i B_i / R_i}, \eqn{w_i = b_i S_i} and
\eqn{S_{i+1} = S_i (1 - b_i)}; \eqn{F(x, y \mid z)}{F(x, y | z)} is the
sum of \eqn{w_i} over \code{gap1 <= x} and \code{gap2 <= y}. \code{"kmpw"} is the same
with presmoothed probabilities \eqn{P(\delta_2 = 1 \mid T_1, T_1 + T_2,
Z)}{P(event2 = 1 | gap1, total, Z)} in place of \eqn{\delta_i}: \code{prob2}
as given, or by default the presmoothing regression of \code{\link[=gapfit]{gapfit()}} (a
penalised cubic regression spline in each of \code{gap1}, \code{gap2} and \code{total})
with a spline in the covariate added (six basis functions; a linear term
when it takes fewer than four values), fitted again in every bootstrap
replicate (which makes its intervals slower than kmw's: a few tenths of a
second per replicate on a thousand subjects); a \code{presmooth} formula is not
taken. With \code{"ipcw1"}, each
subject whose two gaps were observed carries the mass of the reported
unconditional estimate (see \code{\link[=cdf]{cdf()}}) with \eqn{B_i(z)} in place of 1/n and
Beran estimates at \eqn{z} of the censoring survival of the first gap and
of the total time. With \code{"ckm"}, \eqn{F(x, y \mid z)}{F(x, y | z)} is the
Beran estimate of \eqn{P(T_1 \le x \mid z)}{P(T1 <= x | z)} times the
Beran estimate of the second gap among the subjects whose first gap is
observed by \eqn{x}, made a distribution function by the transport of mass
that the unconditional ckm surface takes (see \code{\link[=cdf]{cdf()}}). The distribution of
the first gap given \eqn{z}, which \code{\link[=conditional]{conditional()}}, \code{\link[=joint_surv]{joint_surv()}} and
\code{marginal(gap = 1)} use, is the Beran estimate of \code{gap1}. With \eqn{B_i =
1/n} all of them are the reported unconditional estimates.

Censoring: the four estimators assume that the censoring time is
independent of the gap times given the covariate (it may depend on the
covariate), and localise their censoring estimates around \eqn{z}, as the
Beran estimator does (\code{"kmpw"} through its regression as well). \code{"ipcw2"}
is not offered given a covariate: the caller's censoring survival would
have to be given \eqn{z} as well.
}

\section{The kernel and the edges}{
The kernel is the Gaussian \eqn{K(u) = \exp(-u^2/2)}{K(u) = exp(-u^2/2)},
\eqn{u = (Z_i - z)/h}: the bandwidth \eqn{h} is its standard deviation, in
the covariate's unit. \code{local = "constant"} takes Nadaraya-Watson weights
\eqn{B_i \propto K_i}{B_i proportional to K_i}. Near an edge of the
covariate's range their window is one-sided, so the covariate's mean under
the weights lies inside the range: a bias of order \eqn{h}. \code{local =
"linear"} (the default) takes local-linear weights, \eqn{B_i \propto K_i
(S_2 - d_i S_1)}{B_i proportional to K_i (S2 - d_i S1)}, \eqn{d_i = Z_i -
z}, \eqn{S_k = \sum_j K_j d_j^k}{S_k = sum of K_j d_j^k}, which centre the
window at \eqn{z}; their negative values (far on the side away from the
edge) are set to 0 before normalising, so that every estimate is a proper
distribution function, at the price of a part of the correction at the
very edge: in the validation study of the package sources
(\code{validation/covariate.R}, results in \code{validation/results/}), at n =
50,000 and z = 0.03 or 0.97 of a uniform covariate, a bias of up to 0.016
was left with the cross-validated bandwidth (0.016 with Nadaraya-Watson
weights), against 0.002 at the centre; a smaller fixed bandwidth
leaves less at the edges, at a larger variance. Where the window holds one covariate value
only (a binary covariate and a small bandwidth), the local-linear weights
are those of Nadaraya-Watson. As \eqn{h} grows, Nadaraya-Watson weights
tend to 1/n (the unconditional estimate), and local-linear weights to
those of a linear regression on the covariate (the unconditional estimate
at the covariate's mean). At a value of \code{at} outside the observed range
of the covariate the estimate is \code{NA}: nothing is extrapolated.
}

\section{The bandwidth}{
With \code{bandwidth = NULL} (the default) it is chosen by leave-one-out
cross-validation of the integrated Brier score of the total time's
distribution given the covariate (Graf et al. 1999): for a held-out subject
\eqn{i} and the deciles \eqn{t_k} of the observed total times, the score
is \eqn{\sum_k W_{ik} (1(Y_i \le t_k) - \hat F_{-i}(t_k \mid Z_i))^2}{sum
over k of W_ik (1(Y_i <= t_k) - F_{-i}(t_k | Z_i))^2}, with the
inverse-probability-of-censoring weights \eqn{W_{ik} = \delta_i 1(Y_i \le
t_k)/G(Y_i-) + 1(Y_i > t_k)/G(t_k)}{W_ik = delta_i 1(Y_i <= t_k) / G(Y_i-)
+ 1(Y_i > t_k) / G(t_k)} (\eqn{G} the Kaplan-Meier estimate of the
censoring survival of the total time) and \eqn{\hat F_{-i}}{F_{-i}} the
Beran estimate without subject \eqn{i}. The mean score over the held-out
subjects (all of them up to 2,000, else 2,000 spread evenly over the ranks
of the covariate) is minimised over 15 bandwidths from 1/8 to 16 times the
normal reference \eqn{s n^{-1/5}}, \eqn{s = \min(sd, IQR/1.349)}, in steps
of \eqn{\sqrt 2}. For the criterion the covariate is rounded to 4,001
bins over its range, and on more than 5,000 subjects it is computed on
5,000 of them spread evenly over the order of the total times, at the
bandwidths \eqn{(n/5000)^{1/5}}{(n / 5000)^(1/5)} times those compared
(the rate at which the best bandwidth shrinks with the sample size). The
criterion is flat near its minimum and the chosen bandwidth varies from
sample to sample by a factor of two or more (\code{validation/covariate.R}
reports its median); fix \code{bandwidth} where the question asks for it. The same bandwidth serves every quantity. \code{print()}
shows it and whether it was chosen or given; \code{fit$bandwidth_cv} holds the
criterion. \code{bandwidth =} fixes it.
}

\section{Intervals}{
\code{cdf_ci(fit, x, y, at =, type =)} is the percentile bootstrap of
\code{\link[=cdf_ci]{cdf_ci()}}, with the same per-replicate streams and the same backends
(\code{cores}, \code{cl}). Each replicate keeps the bandwidth of the fit (it is not
chosen again) and the fit's range of the covariate. The interval therefore
shows the sampling variability of the estimate at that bandwidth; it does
not include the smoothing bias, nor the uncertainty of the choice of the
bandwidth, and it is least reliable at the edges, where the bias is
largest: in the validation study at n = 5,000 the 95 % intervals covered
0.88-0.93 of the time at the centre and 0.81-0.90 at the edges.
}

\section{Pictures}{
\code{plot(fit, type = "covariate", given = x, y = y)} draws the estimate of
\code{quantity} (\code{"cdf"}, \code{"conditional"} or \code{"joint_surv"}) at the point (x, y)
against the covariate, over \code{grid} values spanning its range, with a
pointwise bootstrap band when \code{ci = TRUE}, and the covariate's values as a
rug; several points draw several curves. In \code{plot()} the fit is the
argument \code{x}, so the first gap time is given as \code{given};
\code{autoplot(fit, x = , y = )} takes it as \code{x}.
}

\examples{
fit <- gapfit(gap1, event1, gap2, event2, data = colon_gaps, covariate = age)
fit
year <- 365.25
cdf(fit, 2 * year, year, at = c(40, 60, 75))
conditional(fit, 2 * year, year, at = c(40, 60, 75))
marginal(fit, year, gap = 1, at = c(40, 60, 75))
quantile(fit, gap = 1, at = 60)
set.seed(1)
cdf_ci(fit, 2 * year, year, at = c(40, 75), B = 100)
plot(fit, type = "covariate", given = 2 * year, y = year)
}
\references{
Beran, R. (1981). Nonparametric regression with randomly
  censored survival data. Technical report, University of California,
  Berkeley.

  Graf, E., Schmoor, C., Sauerbrei, W. and Schumacher, M. (1999).
  Assessment and comparison of prognostic classification schemes for
  survival data. Statistics in Medicine 18, 2529-2545.
}
\seealso{\code{\link[=gapfit]{gapfit()}}, \code{\link[=simulate_gaps]{simulate_gaps()}} with \code{covariate =}.}
