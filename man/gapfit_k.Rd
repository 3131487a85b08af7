% Please edit documentation in R/kgap.R
\name{gapfit_k}
\alias{gapfit_k}
\alias{print.gapfit_k}
\alias{summary.gapfit_k}
\alias{nobs.gapfit_k}
\alias{plot.gapfit_k}
\alias{cdf.gapfit_k}
\alias{cdf_grid.gapfit_k}
\alias{marginal.gapfit_k}
\alias{conditional.gapfit_k}
\alias{cdf_ci.gapfit_k}
\alias{marginal_ci.gapfit_k}
\alias{cdf.gapfit_k_strata}
\alias{cdf_grid.gapfit_k_strata}
\alias{marginal.gapfit_k_strata}
\alias{conditional.gapfit_k_strata}
\alias{print.gapfit_k_strata}
\alias{tidy.gapfit_k}
\alias{glance.gapfit_k}
\title{Fits of three or more successive gap times}
\usage{
\method{cdf}{gapfit_k}(fit, ...)

\method{cdf_grid}{gapfit_k}(fit, x, ...)

\method{marginal}{gapfit_k}(fit, y, gap = 2, ...)

\method{conditional}{gapfit_k}(fit, x, y, from = 0, ...)

\method{cdf_ci}{gapfit_k}(fit, x, y = NULL, B = 1000, conf.int = 0.95, cores = 1L,
  cl = NULL, progress = interactive(), type = "cdf", from = 0, level = NULL, ...)

\method{marginal_ci}{gapfit_k}(fit, times, gap = 2, B = 200, conf.int = 0.95,
  cores = 1L, cl = NULL, progress = interactive(), level = NULL, ...)

\method{cdf}{gapfit_k_strata}(fit, ...)

\method{cdf_grid}{gapfit_k_strata}(fit, x, ...)

\method{marginal}{gapfit_k_strata}(fit, y, gap = 2, ...)

\method{conditional}{gapfit_k_strata}(fit, x, y, from = 0, ...)

\method{print}{gapfit_k_strata}(x, digits = max(3L, getOption("digits") - 3L), ...)

\method{tidy}{gapfit_k}(x, type = c("marginal", "cdf"), times = NULL, ...)

\method{glance}{gapfit_k}(x, ...)

\method{print}{gapfit_k}(x, digits = max(3L, getOption("digits") - 3L), ...)

\method{summary}{gapfit_k}(object, ...)

\method{nobs}{gapfit_k}(object, ...)

\method{plot}{gapfit_k}(x, gaps = c(1, 2), window = NULL, ...)
}
\arguments{
\item{fit}{a \code{"gapfit_k"} object, or (\code{"gapfit_k_strata"}) a stratified fit
of \code{k} gaps from a formula with groups: one result per stratum, bound as
for two gaps (see \link{gapfit_strata}).}

\item{x}{for \code{cdf_grid()}: a list of \code{k} vectors, one per gap; for
\code{conditional()} and \code{cdf_ci(type = "conditional")}: the upper ends of the
windows of the \code{k - 1} earlier gaps; for \code{cdf_ci()}: a matrix of points
(one column a gap) or one point; for the \code{print} and \code{plot} methods, the fit.}

\item{y}{for \code{marginal()}: the times; for \code{conditional()}: the values of the
last gap.}

\item{gap}{the gap whose marginal is wanted, 1 to \code{k}.}

\item{from}{the lower ends of the windows of the earlier gaps (excluded; 0
includes 0), one number or one per earlier gap.}

\item{times}{the times of \code{marginal_ci()}, or of \code{tidy()} (\code{NULL} for its
default times).}

\item{B, conf.int, cores, cl, progress, level}{the bootstrap settings, as for
\code{\link[=cdf_ci]{cdf_ci()}} (\code{level}, if given, in place of \code{conf.int}).}

\item{type}{for \code{cdf_ci()}: \code{"cdf"} or \code{"conditional"}; for \code{tidy()}:
\code{"marginal"} (a row per gap and time: columns \code{gap}, \code{time},
\code{estimate}, at the observed times of each gap or at \code{times}) or \code{"cdf"}
(the joint at every combination of the quartiles of the observed gaps, or
of \code{times} for every gap: columns \code{gap1, ..., gapk, estimate}).}

\item{object}{a \code{"gapfit_k"} object.}

\item{digits}{significant digits of the printed estimate.}

\item{gaps}{the two gaps whose surface \code{plot()} draws.}

\item{window}{\code{NULL} to leave the other gaps unbounded, or a named list of
windows \code{c(lower, upper)} for them, such as \code{list(gap3 = c(0, 30))}: the
surface is then that of the two gaps given that the others lie in their
windows (a lower end of 0 includes 0).}

\item{...}{for \code{cdf()}: the points, one vector per gap or one matrix; for
\code{plot()}, further arguments to
\code{\link[graphics:filled.contour]{graphics::filled.contour()}}; an error otherwise.}
}
\value{
\code{glance()} gives one row: the method, the number of subjects, of gaps
and of observed gaps of each rank. \code{plot()} returns invisibly the surface drawn: a list with the
axes \code{u} and \code{v}, the matrix \code{z} and the two \code{gaps}.
}
\description{
\code{gapfit()} on a data frame with columns \code{gap1, event1, ..., gapk, eventk}
for \code{k >= 3} (as \code{\link[=as_gaps]{as_gaps()}} makes it with \code{gaps = 1:3}, say),
or on the formula \code{Gaps(gap1, event1, gap2, event2, gap3, event3) ~ groups}
(or \code{Gaps(start, stop, event, id = id, gaps = 1:3) ~ groups} on
counting-process rows), estimates the joint distribution
\eqn{F(x_1, \dots, x_k) = P(T_1 \le x_1, \dots, T_k \le x_k)}{F(x1, ..., xk) = P(T1 <= x1, ..., Tk <= xk)}
of the \code{k} successive gaps and returns an object of class \code{"gapfit_k"}.
The first gap may be censored and, once a gap is censored, the later ones
are unobserved (gap 0, indicator 0). The only further argument is \code{method}.
}
\section{Methods}{

The estimators that extend from two gaps:
\describe{
\item{\code{"kmw"} (the default)}{Kaplan-Meier weights of the k-th total time
\eqn{T_1 + \dots + T_k}: each subject whose k-th gap is observed carries the
jump of the Kaplan-Meier estimate of the total time at its own position (one
factor per position, as for two gaps), and \eqn{F} is the sum of the weights
of the subjects with every gap within the point. No mass goes beyond the
largest total time when it is censored, so the estimate stays below the
truth in the far tails of the totals.}
\item{\code{"kmpw"}}{the same, with the k-th indicator replaced by the fitted
probabilities of a logistic additive model (penalised cubic regression
splines, \pkg{mgcv}) in each gap and the total time, fitted over the subjects
whose (k-1)-th gap is observed.}
\item{\code{"ipcw1"}}{inverse probability of censoring weighting:
\eqn{F(x) = P(T_1 \le x_1) - \sum_{j=2}^k P(T_1 \le x_1, \dots,
T_{j-1} \le x_{j-1}, T_j > x_j)}, each probability estimated by the subjects
seen to be in it, weighted by the inverse Kaplan-Meier censoring survival
at the time that made it visible (the first gap time; the start of gap
\eqn{j} plus \eqn{x_j}, on the censoring of the j-th total time). It is not
forced to be monotone; its values are kept within [0, 1].}
\item{\code{"ckm"}}{the conditional Kaplan-Meier product: the Kaplan-Meier
distribution of the first gap at \eqn{x_1}, times that of gap \eqn{j} at
\eqn{x_j} among the subjects whose gaps \eqn{1, \dots, j-1} were observed
within the point, for each \eqn{j}. It is consistent when the censoring of
each gap does not depend on the earlier gaps; under censoring of the
follow-up from entry (the usual case) it does, and the estimate is biased,
the more so for long earlier gaps.}
}
}

\section{Validation}{

\code{validation/kgap.R} in the package sources (part of \code{make validate};
results in \code{validation/results/kgap.md}) compares the four estimators
with the exact truth of \code{simulate_gaps(model = "gamma_frailty")} for
\code{k = 3} at n = 500, 5,000 and 50,000 (100 samples each), on three models:
moderate dependence and censoring (about 62, 47 and 37 \% of the three gaps
observed), strong dependence with heavy censoring, and weak dependence. At
F's four points (quartiles of each gap) \code{"kmw"}, \code{"kmpw"} and \code{"ipcw1"}
have a largest bias of at most 0.002 at n = 5,000 and 0.0005 at n = 50,000
under moderate or weak dependence, and 0.004 at n = 50,000 under heavy
censoring, where their RMSE is about seven times larger (0.02); their RMSE
at n = 500 is about 0.03 (0.12 to 0.18 under heavy censoring). \code{"ckm"} is biased by 0.006 to 0.06 from n = 5,000 on,
as its censoring assumption fails. The marginal of the third gap at its
median is biased low under heavy censoring (-0.009 to -0.012 at n = 50,000), where
little mass reaches the tail of the third total time, and the conditional
distribution of the third gap given the first two has biases of at most
0.0022 at n = 50,000 for the three consistent methods.
}

\section{Evaluation}{

\itemize{
\item \code{cdf(fit, x1, x2, x3)}: the estimate at points given one vector per
gap (recycled), or \code{cdf(fit, P)} with a matrix \code{P} of one column per
gap; \code{NA} where a coordinate is missing, 0 where one is negative.
\item \code{cdf_grid(fit, list(v1, v2, v3))}: every combination of the values, as
a long data frame with columns \code{gap1, ..., gapk} (the first varying
fastest) and \code{estimate}.
\item \code{marginal(fit, t, gap = j)}: the distribution of gap \eqn{j}: the
Kaplan-Meier estimate for the first gap, and for a later one the
Kaplan-Meier weights of the j-th total time (presmoothed for \code{"kmpw"}),
which count every subject whose \eqn{j}-th gap is seen, whatever the method
of the joint. The IPCW estimate at \eqn{(\infty, \dots, \infty, t)} leaves
out the terms whose censoring survival is 0 in the tail and is biased
upwards there, and the conditional Kaplan-Meier one is biased by the
dependent censoring of the later gaps (on the gamma-frailty model at
n = 50,000, by 0.02 and 0.13 at the median of the third gap).
\item \code{conditional(fit, x = upper, y = z, from = lower)}:
\eqn{P(T_k \le z \mid lower_j < T_j \le upper_j, j < k)}, the distribution of
the last gap given windows of the earlier ones (\code{upper} and \code{lower} one
end per earlier gap; \code{from = 0}, the default, includes 0), the ratio of two
box probabilities of the joint estimate by inclusion-exclusion over the
corners of the window; non-decreasing in \code{z}, \code{NA} where the window
holds no mass.
\item \code{cdf_ci(fit, P, B = 1000)} (a matrix of points, or one point as a
vector), \code{cdf_ci(fit, x = upper, y = z, from = lower, type =
"conditional")} and \code{marginal_ci(fit, times, gap = j)}: percentile bootstrap
intervals and standard errors, on the per-replicate L'Ecuyer streams and
the backends (\code{cores}, \code{cl}, \code{"future"}) of \code{\link[=cdf_ci]{cdf_ci()}}, identical on
one core and many; each interval contains its estimate.
\item \code{plot(fit, gaps = c(i, j), window = NULL)}: the bivariate
distribution function of two gaps with the others unbounded, or given that
they lie in windows, as a filled contour.
}
}
\examples{
set.seed(1)
d <- simulate_gaps(2000, model = "gamma_frailty")
truth <- attr(d, "truth")
fit <- gapfit(d)
fit
cdf(fit, 1, 1, 1)
truth$cdf(1, 1, 1)
cdf(fit, cbind(c(0.5, 1), c(0.5, 1), c(0.5, 1)))
marginal(fit, c(0.5, 1), gap = 3)
# the third gap given the first two within 1
conditional(fit, x = c(1, 1), y = c(0.25, 0.5, 1))
truth$cond(c(0.25, 0.5, 1), c(1, 1))
plot(fit, gaps = c(2, 3))
if (requireNamespace("survival", quietly = TRUE)) {
  d3 <- as_gaps(survival::cgd, id, tstart, tstop, status, gaps = 1:3)
  gapfit(d3, method = "ipcw1")
}
}
\seealso{
\code{\link[=as_gaps]{as_gaps()}}, \code{\link[=gapfit]{gapfit()}}, \code{\link[=simulate_gaps]{simulate_gaps()}}.
}
