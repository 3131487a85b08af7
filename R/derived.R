# The questions asked of two gap times beyond F(x, y): the conditional
# distribution of the second gap given the first, the bivariate survival
# function and quantiles, each a generic with methods for a fit and a
# stratified fit.

# The conditional estimate at the points (x, y, from), all three free of NA,
# from F at (x, y) and at (from, y): the strip's mass F(x, y) - F(from, y)
# over its Kaplan-Meier probability P(from < T1 <= x), read off the
# first-gap step function `st`; NA where that probability is not positive.
# The reported estimate (raw = FALSE) takes the strip's masses in the order
# of y up to the strip's probability, the ratio capped at 1: as the masses
# are not negative, the ratio is non-decreasing in y, and capped it is the
# nearest distribution function to it. The one formula of the conditional:
# conditional(), its replicates and the fits given a covariate compute it
# here.
conditional_ratio <- function(f_x, f_from, st, x, from, raw = FALSE) {
  num <- f_x - f_from
  den <- read_steps(st, x) - read_steps(st, from)
  est <- num / den
  if (!raw) est <- pmin(1, pmax(0, est))
  est[!(den > 0)] <- NA_real_
  est
}

# P(T1 > x, T2 > y) from F at (Inf, y) and at (x, y) and the first-gap step
# function: 1 - P(T1 <= x) - (F(Inf, y) - F(x, y)), the Kaplan-Meier
# probability of T1 > x less the surface's mass beyond x up to y, taken as 0
# where that mass exceeds it. The one formula of the reported joint
# survival, for joint_surv() and its replicates.
joint_surv_from <- function(f_inf, f_x, st, x) {
  pmin(1, pmax(0, 1 - read_steps(st, x) - (f_inf - f_x)))
}

#' Conditional distribution of the second gap time given the first
#'
#' The estimate of \deqn{P(T_2 \le y \mid from < T_1 \le x) = \frac{F(x, y) -
#' F(from, y)}{P(from < T_1 \le x)},}{P(T2 <= y | from < T1 <= x) = (F(x, y) -
#' F(from, y)) / P(from < T1 <= x),} for instance the probability of death
#' within a year of a recurrence, given a recurrence within two years.
#'
#' The numerator is the mass that the fit's estimate of the joint
#' distribution ([cdf()], a distribution function for every method) puts on
#' the strip (from, x] by \[0, y\], and the denominator the strip's
#' Kaplan-Meier probability ([marginal()] with `gap = 1`), which stays
#' consistent where the follow-up of the second gap ends before the second
#' event (the estimate then stays below 1 in `y`, as the estimate of F does).
#' As the masses are not negative, the ratio does not decrease in `y`; where
#' sampling error gives the strip more mass in the surface than its
#' Kaplan-Meier probability (common for narrow strips), the masses are taken
#' in the order of `y` up to that probability, and the estimate is 1 from
#' there on: the ratio capped at 1, the distribution function nearest to it.
#' So the estimate is, for every method and every window, a distribution
#' function in `y`: in \[0, 1\], non-decreasing, reaching at most 1, and
#' equal to the ratio wherever that is at most 1. Against an
#' exact truth (the `proper` study in `validation/results/`) this kept the
#' bias and RMSE of the own ratio; dividing instead by the larger of the
#' Kaplan-Meier probability and the strip's own mass, as an earlier version
#' did, biased kmw by 0.014 under heavy censoring at n = 5,000 (0.004 for
#' the ratio). `raw = TRUE` gives the estimators' own ratio (F(x, y) -
#' F(from, y)) / P(from < T1 <= x) with their own F, which is not bounded by
#' 1.
#'
#' The estimate is `NA` where the denominator is 0: when `x <= from`, or when
#' no first gap was observed in `(from, x]`, so that the sample holds no
#' subject to condition on; and, with a warning, where `(from, x]` holds fewer
#' than `min_gap1` observed first gaps (5 by default), too few to condition
#' on. A missing `x`, `y` or `from` also gives `NA`.
#'
#' @param fit a `"gapfit"` object from [gapfit()].
#' @param x,y numeric vectors: the upper end of the first gap's interval and
#'   the second gap time.
#' @param from numeric vector: the lower end of the first gap's interval
#'   (excluded); 0 conditions on \eqn{T_1 \le x}{T1 <= x}.
#' @param min_gap1 the fewest observed first gaps in `(from, x]` that an
#'   estimate conditions on (a whole number, at least 1); fewer give `NA`
#'   with a warning.
#' @param raw `FALSE` for the reported estimate, `TRUE` for the estimators'
#'   own ratio (see Details).
#' @return A numeric vector, one value per point; `x`, `y` and `from` are
#'   recycled to the length of the longest.
#' @seealso [cdf_ci()] with `type = "conditional"` for intervals;
#'   [joint_surv()], [marginal()], [quantile.gapfit()], and [plot.gapfit()]
#'   with `type = "conditional"`.
#' @examples
#' fit <- gapfit(gap1, event1, gap2, event2, data = colon_gaps)
#' year <- 365.25
#' # death within a year of a recurrence, given a recurrence within two years
#' conditional(fit, x = 2 * year, y = year)
#' # ... given a recurrence in the third year
#' conditional(fit, x = 3 * year, y = year, from = 2 * year)
#' # the same from the identity, with the Kaplan-Meier first-gap marginal
#' (cdf(fit, 2 * year, year) - cdf(fit, 0, year)) / marginal(fit, 2 * year, gap = 1)
#' @md
#' @export
conditional <- function(fit, ...) UseMethod("conditional")

#' @rdname conditional
#' @param ... further arguments of the methods; any other is an error.
#' @param threads the number of threads of the compiled evaluation (a whole
#'   number, at least 1). The default is the option `gaptimes.threads`, which
#'   the package sets when it loads to 2 (or to the environment variable
#'   `GAPTIMES_THREADS`), a share that suits a shared machine; see
#'   "Threads" in [gaptimes-package] to use more. The values do not depend
#'   on it, bit for bit.
#' @export
conditional.gapfit <- function(fit, x, y, from = 0, ..., min_gap1 = 5,
                               threads = getOption("gaptimes.threads", 2L), raw = FALSE) {
  check_dots("conditional.gapfit", ...)
  a <- conditional_args(x, y, from, min_gap1, raw)
  with_threads(threads, conditional_eval(check_fit(fit), a))
}

#' @rdname conditional
#' @export
conditional.gapfit_strata <- function(fit, x, y, from = 0, ..., min_gap1 = 5,
                                      threads = getOption("gaptimes.threads", 2L), raw = FALSE) {
  check_dots("conditional.gapfit_strata", ...)
  a <- conditional_args(x, y, from, min_gap1, raw)
  with_threads(threads, label_points(strata_apply(fit, conditional_eval, a),
                                     paste0("x=", a$x, ", y=", a$y, ", from=", a$from)))
}

#' @export
conditional.default <- function(fit, ...) check_fit(fit)

conditional_args <- function(x, y, from, min_gap1 = 5, raw = FALSE) {
  c(recycle_args(x = check_points(x, "x"), y = check_points(y, "y"),
                 from = check_points(from, "from")),
    list(min_gap1 = check_count(min_gap1, "min_gap1", 1,
                                "a whole number of first gaps, at least 1"),
         raw = check_flag(raw, "raw")))
}

conditional_eval <- function(fit, a) {
  out <- rep(NA_real_, length(a$x))
  ok <- !is.na(a$x) & !is.na(a$y) & !is.na(a$from)
  if (!any(ok)) return(out)
  raw <- isTRUE(a$raw)
  joint <- if (raw) function(u, v) cdf(fit, u, v, raw = TRUE) else proper_joint(fit)
  parts <- conditional_parts(joint, first_gap_steps(fit), a$x[ok], a$y[ok], a$from[ok],
                             raw = raw)
  est <- parts$estimate
  k <- first_gaps_in(fit, a$x[ok], a$from[ok])
  min_gap1 <- a$min_gap1 %||% 5L
  thin <- parts$den > 0 & k < min_gap1
  if (any(thin)) {
    est[thin] <- NA_real_
    gap_warn(sprintf("%d of %d conditional estimate%s set to NA: the window (from, x] holds fewer than min_gap1 = %d observed first gaps (the fewest: %d)",
                     sum(thin), length(est), if (length(est) == 1L) "" else "s", min_gap1,
                     min(k[thin])), "estimate")
  }
  out[ok] <- est
  out
}

#' Bivariate survival function of the two gap times
#'
#' The estimate of \deqn{P(T_1 > x, T_2 > y) = 1 - P(T_1 \le x) - P(T_2 \le y)
#' + F(x, y),}{P(T1 > x, T2 > y) = 1 - P(T1 <= x) - P(T2 <= y) + F(x, y),}
#' from the pieces that go with a fit: the Kaplan-Meier estimate of the first
#' gap's distribution ([marginal()] with `gap = 1`), the fit's marginal of
#' the second gap ([marginal()]) and its estimate of \eqn{F(x, y)} ([cdf()]).
#'
#' The pieces are those of one estimate: the Kaplan-Meier estimate of the
#' first gap, and the mass that the fit's proper estimate of the joint
#' distribution ([cdf()]) puts beyond `x` in the first gap up to `y` in the
#' second: the estimate is \eqn{1 - P(T_1 \le x) - (F(\infty, y) - F(x, y))}{1
#' - P(T1 <= x) - (F(Inf, y) - F(x, y))}, with the [marginal()] and [cdf()]
#' that the package reports, taken as 0 where that mass exceeds the
#' Kaplan-Meier probability of `T1 > x` (sampling error near the largest
#' first gaps). It lies in \[0, 1\] and does not increase in `y`.
#' `raw = TRUE` gives the identity with the estimators' own pieces, which need
#' not be monotone, nor stay in \[0, 1\], where the follow-up of the second
#' gap is thin. A missing `x` or `y` gives `NA`.
#'
#' @param fit a `"gapfit"` object from [gapfit()].
#' @param x,y numeric vectors of first and second gap times, recycled to the
#'   length of the longer as in [cdf()].
#' @param raw `FALSE` for the reported estimate, `TRUE` for the identity with
#'   the estimators' own pieces.
#' @return A numeric vector, one value per pair.
#' @seealso [cdf_ci()] with `type = "joint_surv"` for intervals; [cdf()],
#'   [conditional()].
#' @examples
#' fit <- gapfit(gap1, event1, gap2, event2, data = colon_gaps)
#' year <- 365.25
#' # no recurrence within a year, and survival beyond a year after it
#' joint_surv(fit, x = year, y = year)
#' joint_surv(fit, x = c(0.5, 1, 2) * year, y = year)
#' @md
#' @export
joint_surv <- function(fit, ...) UseMethod("joint_surv")

#' @rdname joint_surv
#' @param ... further arguments of the methods; any other is an error.
#' @param threads the number of threads of the compiled evaluation (a whole
#'   number, at least 1). The default is the option `gaptimes.threads`, which
#'   the package sets when it loads to 2 (or to the environment variable
#'   `GAPTIMES_THREADS`), a share that suits a shared machine; see
#'   "Threads" in [gaptimes-package] to use more. The values do not depend
#'   on it, bit for bit.
#' @export
joint_surv.gapfit <- function(fit, x, y, ..., threads = getOption("gaptimes.threads", 2L), raw = FALSE) {
  check_dots("joint_surv.gapfit", ...)
  a <- cdf_args(x, y, threads, raw = raw)
  with_threads(a$threads, joint_surv_eval(check_fit(fit), a))
}

#' @rdname joint_surv
#' @export
joint_surv.gapfit_strata <- function(fit, x, y, ..., threads = getOption("gaptimes.threads", 2L), raw = FALSE) {
  check_dots("joint_surv.gapfit_strata", ...)
  a <- cdf_args(x, y, threads, raw = raw)
  with_threads(a$threads, label_points(strata_apply(fit, joint_surv_eval, a),
                                       paste0("x=", a$x, ", y=", a$y)))
}

#' @export
joint_surv.default <- function(fit, ...) check_fit(fit)

joint_surv_eval <- function(fit, a) {
  out <- rep(NA_real_, length(a$x))
  ok <- !is.na(a$x) & !is.na(a$y)
  if (!any(ok)) return(out)
  xo <- a$x[ok]
  yo <- a$y[ok]
  st <- first_gap_steps(fit)
  if (isTRUE(a$raw)) {
    out[ok] <- 1 - read_steps(st, xo) - marginal(fit, yo, raw = TRUE) + cdf(fit, xo, yo, raw = TRUE)
  } else {
    out[ok] <- joint_surv_values(proper_joint(fit), st, xo, yo)
  }
  out
}

# The pieces of the conditional estimate at the pairs (x, y, from), all
# three free of NA: the denominator P(from < T1 <= x) and the estimate of
# conditional_ratio(). `joint` evaluates F at pairs, `st` is the first-gap
# step function.
conditional_parts <- function(joint, st, x, y, from, raw = TRUE) {
  len <- length(x)
  f <- joint(c(x, from), c(y, y))
  i <- seq_len(len)
  list(den = read_steps(st, x) - read_steps(st, from),
       estimate = conditional_ratio(f[i], f[len + i], st, x, from, raw = raw))
}

# P(T1 > x, T2 > y) at pairs free of NA from a proper joint F and the
# first-gap step function.
joint_surv_values <- function(joint, st, x, y) {
  len <- length(x)
  f <- joint(c(rep(Inf, len), x), c(y, y))
  i <- seq_len(len)
  joint_surv_from(f[i], f[len + i], st, x)
}

# A value of an estimate reaches p: p up to the rounding of sums of weights.
reaches <- function(v, p) !is.na(v) & v >= p - sqrt(.Machine$double.eps)

# The p-quantiles of a curve with the values v from the ascending candidate
# times cand on (a step function, or a curve read at the times where it can
# reach a new height), observed up to tmax, as survival::survfit() reads
# them: the smallest time whose value reaches p; where the curve sits at p
# itself over a stretch (up to the rounding of a sum of weights), the
# midpoint of that stretch, which ends where the curve next moves or, if it
# never does, at tmax. NA where p is never reached; a quantile of order 0 is
# the first time.
first_reaching <- function(cand, v, probs, tmax = max(cand)) {
  tol <- sqrt(.Machine$double.eps)
  vapply(probs, function(p) {
    k <- which(reaches(v, p))
    if (!length(k)) return(NA_real_)
    k <- k[1L]
    if (p == 0 || abs(v[k] - p) > tol) return(cand[k])
    moves <- which(seq_along(v) > k & !is.na(v) & abs(v - v[k]) > tol)
    end <- if (length(moves)) cand[moves[1L]] else max(tmax, cand[k])
    (cand[k] + end) / 2
  }, 0)
}

#' Quantiles of the gap time distributions
#'
#' Quantiles of the marginal distribution of either gap time, or of the
#' conditional distribution of the second gap time given that the first lies
#' in `(from, given]`, read as [survival::quantile.survfit()] reads a
#' survival curve: for each `p` in `probs`, the smallest time `t` whose
#' estimate reaches `p` (\eqn{\hat P(T \le t) \ge p}{P(T <= t) >= p}, up to
#' the rounding of a sum of weights, `sqrt(.Machine$double.eps)`), except
#' where the estimate sits at `p` itself over a stretch of time: there the
#' quantile is the midpoint of the stretch, which ends at the next time the
#' estimate moves (or, if it never moves again, at the largest observed time
#' of that gap), as the median of an even number of uncensored times is the
#' midpoint of the middle two. The quantile of order 0 is 0.
#'
#' The estimates are read where they can reach a new height: at 0 and the
#' observed first gap times for `gap = 1` (the Kaplan-Meier estimate, as
#' [marginal()] gives it), and at the distinct second gap times of the sample
#' otherwise, where the estimates of the second gap jump upwards (the IPCW
#' estimates only fall between them, as their censoring weights grow). A
#' quantile is `NA` where the estimate never reaches `p`, as for the
#' median of the second gap on `colon_gaps`, where about half the
#' patients never have a recurrence: a quantile is never extrapolated beyond
#' the data.
#'
#' @section Confidence intervals:
#' With `conf.int`, the limits of a quantile are found by inverting the
#' pointwise confidence band of the estimate, as `survfit` does: the lower
#' limit is the quantile (by the same rule) of the upper limit of the band,
#' and the upper limit that of its lower limit, `NA` where the band never
#' reaches `p` (where the estimate has reached 1 the band is taken as
#' undefined, as `survfit` leaves it). The band is that of [marginal_ci()] or [cdf_ci()] at every
#' candidate time: analytic (for the first gap, Greenwood's errors, so that
#' the limits are those of `survfit` with the same `conf.type`) where the
#' method has analytic errors (`se = "analytic"`, the default for all but
#' `"kmpw"`), else a bootstrap of `B` replicates (percentile intervals, on
#' which `conf.type` has no effect).
#'
#' @param x a `"gapfit"` object from [gapfit()].
#' @param probs numeric vector of probabilities in \[0, 1\].
#' @param gap 1 or 2: the gap time whose distribution is asked.
#' @param given `NULL` for a marginal; else one number, the upper end of the
#'   first gap's interval to condition on (`gap` must then be 2), as `x` in
#'   [conditional()]. (The generic's first argument is called `x`, hence the
#'   name.)
#' @param from the lower end of that interval (excluded), as in
#'   [conditional()].
#' @param conf.int `FALSE` for the quantiles alone; `TRUE` (a 95\% band) or
#'   a confidence level strictly between 0 and 1 for the quantiles with
#'   their limits.
#' @param conf.type the transform of the analytic band: `"logit"`, `"log"`,
#'   `"log-log"` or `"plain"` (see [cdf_ci()]).
#' @param se `NULL` (analytic where the method has it), `"analytic"` or
#'   `"bootstrap"`.
#' @param B bootstrap replicates of a bootstrap band.
#' @param ... any argument given here is an error that names it.
#' @return Without `conf.int`, a numeric vector named by the percentages of
#'   `probs`, as [stats::quantile()] names them; with it, a list of three
#'   such vectors, `quantile`, `lower` and `upper`, as
#'   [survival::quantile.survfit()] returns them. For a stratified fit,
#'   matrices with a row per stratum and a column per probability (or a
#'   list of three of them).
#' @seealso [marginal()], [conditional()].
#' @examples
#' fit <- gapfit(gap1, event1, gap2, event2, data = colon_gaps)
#' quantile(fit, gap = 1)
#' quantile(fit)                # the second gap: half the patients never recur
#' quantile(fit, given = 730)   # given a recurrence within two years
#' quantile(fit, gap = 1, conf.int = TRUE)
#' @param threads the number of threads of the compiled evaluation (a whole
#'   number, at least 1). The default is the option `gaptimes.threads`, which
#'   the package sets when it loads to 2 (or to the environment variable
#'   `GAPTIMES_THREADS`), a share that suits a shared machine; see
#'   "Threads" in [gaptimes-package] to use more. The values do not depend
#'   on it, bit for bit.
#' @md
#' @exportS3Method stats::quantile
quantile.gapfit <- function(x, probs = c(0.25, 0.5, 0.75), gap = 2, given = NULL, from = 0,
                            conf.int = FALSE, conf.type = "logit", se = NULL, B = 200, ...,
                            threads = getOption("gaptimes.threads", 2L)) {
  check_dots("quantile.gapfit", ...)
  a <- quantile_args(probs, gap, given, from, conf.int, conf.type, se, B)
  with_threads(threads, quantile_eval(check_fit(x), a))
}

#' @rdname quantile.gapfit
#' @exportS3Method stats::quantile
quantile.gapfit_strata <- function(x, probs = c(0.25, 0.5, 0.75), gap = 2, given = NULL,
                                   from = 0, conf.int = FALSE, conf.type = "logit", se = NULL,
                                   B = 200, ..., threads = getOption("gaptimes.threads", 2L)) {
  check_dots("quantile.gapfit_strata", ...)
  a <- quantile_args(probs, gap, given, from, conf.int, conf.type, se, B)
  with_threads(threads, strata_quantiles(lapply(strata_fits(x), quantile_eval, a), names(x)))
}

quantile_args <- function(probs, gap, given, from, conf.int = FALSE, conf.type = "logit",
                          se = NULL, B = 200) {
  gap <- check_gap(gap)
  if (!is.numeric(probs) || anyNA(probs) || any(probs < 0 | probs > 1)) {
    gap_abort("'probs' must be numeric probabilities in [0, 1], without NA", "argument", arg = "probs")
  }
  if (!is.null(given)) {
    if (gap != 2L) {
      gap_abort("'given' conditions the second gap time on the first: it needs gap = 2",
                "argument", arg = "given")
    }
    for (a in list(list(given, "given"), list(from, "from"))) {
      if (!is.numeric(a[[1L]]) || length(a[[1L]]) != 1L || is.na(a[[1L]])) {
        gap_abort(sprintf("'%s' must be one number, not %s", a[[2L]], show_scalar(a[[1L]])),
                  "argument", arg = a[[2L]])
      }
    }
  }
  list(probs = as.double(probs), gap = gap, given = given, from = from,
       level = quantile_level(conf.int), conf.type = check_conf_type(conf.type),
       se = if (!is.null(se)) check_choice(se, c("bootstrap", "analytic"), "se"),
       B = check_replicates(B))
}

quantile_eval <- function(fit, a) {
  given <- a$given
  from <- a$from
  if (a$gap == 1L) {
    cand <- sort(unique(c(0, first_gap_steps(fit)$time)))
    tmax <- max(fit$data$gap1)
    kind <- "marginal1"
  } else {
    cand <- support_of(fit)$gap2
    tmax <- max(fit$data$gap2)
    kind <- if (is.null(given)) "marginal2" else "conditional"
  }
  probs <- a$probs
  nm <- if (length(probs)) paste0(format(100 * probs, trim = TRUE, digits = 7), "%")
        else NULL
  if (is.null(a$level)) {
    v <- switch(kind, marginal1 = read_steps(first_gap_steps(fit), cand),
                marginal2 = marginal(fit, cand),
                conditional = conditional(fit, given, cand, from))
    return(stats::setNames(first_reaching(cand, v, probs, tmax), nm))
  }
  se <- default_se(fit, a$se, kind)
  k <- length(cand)
  r <- quantity_intervals(fit, rep(kind, k), if (kind == "marginal1") cand
                          else rep(if (is.null(given)) Inf else given, k),
                          cand, rep(from, k), se, a$B, a$level, 1L, NULL, FALSE, a$conf.type)
  # where the estimate has reached 1 (a survival curve at 0) the band is not
  # defined, as survfit leaves it
  done <- !is.na(r$estimate) & r$estimate >= 1
  r$lower[done] <- r$upper[done] <- NA_real_
  list(quantile = stats::setNames(first_reaching(cand, r$estimate, probs, tmax), nm),
       lower = stats::setNames(first_reaching(cand, r$upper, probs, tmax), nm),
       upper = stats::setNames(first_reaching(cand, r$lower, probs, tmax), nm))
}

# The conf.int of quantile(): FALSE (NULL, no limits), TRUE (0.95) or a level.
quantile_level <- function(conf.int) {
  if (isFALSE(conf.int)) return(NULL)
  if (isTRUE(conf.int)) return(0.95)
  conf_level(conf.int)
}

# The quantiles of the strata: a row per stratum and a column per
# probability, as survfit gives them (a list of three such matrices with
# limits).
strata_quantiles <- function(res, strata) {
  by_row <- function(parts) {
    out <- do.call(rbind, unname(parts))
    dimnames(out) <- list(strata, names(parts[[1L]]))
    out
  }
  if (is.list(res[[1L]])) {
    parts <- names(res[[1L]])
    return(stats::setNames(lapply(parts, function(p) by_row(lapply(res, `[[`, p))), parts))
  }
  by_row(res)
}
