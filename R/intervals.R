# Confidence intervals: cdf_ci() and marginal_ci(), thin front ends that turn
# their points into rows of the table of statistics, have them resampled (or
# their analytic errors computed), and return the limits with the same
# attributes.

#' Confidence intervals for the joint distribution function and what derives from it
#'
#' A nonparametric bootstrap over subjects: each of `B` replicates draws `n`
#' subjects with replacement from the fitted sample, refits the estimator of
#' `fit` with the same method and settings, and evaluates it at the points
#' `(x[k], y[k])`. The standard error of a point is the standard deviation of
#' its replicate estimates, and the interval is the percentile interval: the
#' `(1 - level) / 2` and `(1 + level) / 2` quantiles of the replicates
#' ([stats::quantile()], type 7).
#'
#' @section What is estimated:
#' `type` names the quantity: `"cdf"`, \eqn{F(x, y)} as [cdf()] gives it;
#' `"conditional"`, \eqn{P(T_2 \le y \mid from < T_1 \le x)}{P(T2 <= y |
#' from < T1 <= x)} as [conditional()] gives it; `"joint_surv"`,
#' \eqn{P(T_1 > x, T_2 > y)}{P(T1 > x, T2 > y)} as [joint_surv()] gives it.
#' Several types at once (for instance `type = c("conditional", "cdf")`) are
#' evaluated on the same replicates: each replicate refits once and evaluates
#' every quantity, so they cost one bootstrap, and the result holds one set of
#' rows per type, with a column `type`. A replicate whose
#' first-gap estimate does not move in `(from, x]` has no conditional
#' estimate; it counts among the replicates that are not finite.
#'
#' `marginal_ci()` does the same for the marginal distribution of either gap
#' time, as [marginal()] gives it; [plot.gapfit()] draws its band.
#'
#' @section Interval types:
#' With analytic errors, `conf.type` sets the scale of the Wald interval as
#' `survival::survfit()` sets it for a survival curve, each on the survival
#' scale `s`: `1 - estimate` for a distribution function (the marginals,
#' \eqn{F(x, y)} and the conditional), the estimate itself for
#' `"joint_surv"`. `"logit"` takes `log(s / (1 - s))` plus or minus the
#' normal quantile times its error (symmetric, so the same on either scale),
#' `"log"` takes `log(s)`, `"log-log"` `log(-log(s))` and `"plain"` `s`
#' itself; the limits are transformed back (`1 - ` each limit, swapped, for a
#' distribution function) and kept in \[0, 1\]. For the first gap the error
#' is Greenwood's, so that [marginal_ci()] with `gap = 1` gives the limits of
#' `summary(survfit(Surv(gap1, event1) ~ 1, conf.type = ), times = )` on the
#' distribution scale.
#'
#' @section Analytic standard errors:
#' With `se = "analytic"` no resample is drawn and `B`, `cores`, `cl` and
#' `progress` are not used: the standard error is that of the estimator's
#' influence function, found in O(n) per point after one sort of the sample,
#' and the interval is the Wald interval on the logit scale, which stays
#' inside (0, 1) (for an estimate at 0 or 1, or outside, the estimate plus or
#' minus the normal quantile times the standard error, cut to \[0, 1\]).
#' Available for `"kmw"` (Stute's representation of Kaplan-Meier-weighted
#' sums), `"ckm"` (the product of two Kaplan-Meier estimates, the second over
#' the subjects selected by `x`), `"ipcw1"` (the inverse weights and their
#' Kaplan-Meier censoring estimates) and `"ipcw2"` (the caller's censoring
#' survival taken as known, as its bootstrap keeps it), not for `"kmpw"`,
#' whose presmoothing regression would enter them; the Kaplan-Meier estimate of the first gap,
#' which enters the conditional and joint survival estimates, has its own.
#' Ties are taken as the estimators take them. On `colon_gaps` they agree with
#' the bootstrap errors (`B = 2000`) to within a few per cent. Near 0 or 1,
#' where the standard error is not small beside the distance to the
#' boundary, the Wald interval is unreliable: in the simulation study of the
#' package sources, for a conditional of 0.98 at n = \gapvalBoundaryN{}, the analytic
#' intervals were wide (mean width \gapvalCondAnalyticWidth{}) and covered
#' \gapvalCondAnalyticCover{}, the bootstrap percentile intervals \gapvalCondBootCover{} (width
#' \gapvalCondBootWidth{}); prefer the bootstrap there.
#'
#' @section What a replicate refits:
#' A replicate keeps everything that `fit` was given and redoes everything
#' that `fit` estimated. With `method = "kmpw"` and presmoothed
#' probabilities, the presmoothing regression (the default model or the
#' `presmooth` formula, with the resampled rows of the columns it uses) is
#' fitted again on the resample ([presmooth_prob2()]);
#' probabilities supplied as `prob2` travel with their subjects. With
#' `method = "ipcw1"` the censoring survival is estimated again from the
#' resample; with `"ipcw2"` the values of the caller's `csurv1` and `csurv`
#' at each subject's times, which the fit holds, travel with their subjects:
#' the functions are not called again (so a function that refers to objects
#' of the calling session works on cluster workers too). The warning about
#' subjects left out of the IPCW estimates (an observed first gap with a second gap of 0), given
#' once by [gapfit()], is not repeated; any other warnings raised while
#' refitting (for instance by the presmoothing regression on a degenerate
#' resample) are collected into one warning that counts the replicates
#' concerned.
#'
#' A replicate whose estimate at a point is not finite (`NA`, `NaN` or
#' infinite) is left out of that point's standard error and interval, with a
#' warning giving the number of such replicates; a point with fewer than two
#' finite replicates gets `NA`. A point with a missing `x` or `y` gets `NA`
#' throughout.
#'
#' @section Random numbers and reproducibility:
#' `cdf_ci()` takes exactly one number from the session's random number
#' generator (`sample.int(.Machine$integer.max, 1)`), whatever `B`, `cores`
#' or `cl` (none when no point has both `x` and `y`). From it, it derives `B` streams of the L'Ecuyer-CMRG generator
#' ([parallel::nextRNGStream()]), one per replicate, and replicate `b` draws
#' its subjects with `sample.int(n, n, replace = TRUE)` from stream `b`, as
#' indices into the sample in its canonical order (see [gapfit()], "Order of
#' the subjects"), so that the replicates do not depend on the order of the
#' rows either.
#' The session's generator, its kind included, is left as that one draw left
#' it. Hence `set.seed(1); cdf_ci(fit, ...)` gives the same numbers on one
#' core, on any number of cores and on any cluster, and the random numbers
#' drawn after the call do not depend on `B` or on how the work was
#' distributed. Two calls in a row use different resamples.
#'
#' @section Parallel and distributed runs:
#' With `cores > 1` the replicates are computed by `cores` forked processes
#' ([parallel::mclapply()]). `cores` is one whole number, at least 1; no more
#' processes are started than there are replicates, nor than the machine has
#' cores ([parallel::detectCores()]; a message says so when `cores` is
#' larger), and the replicates are the same for every value. Forking is not
#' available on Windows, where `cores > 1` falls back to one core with a warning; use a cluster there.
#'
#' `cl` takes any cluster made by [parallel::makeCluster()]: local PSOCK or
#' FORK clusters, or a PSOCK cluster over several machines, as in
#' `parallel::makeCluster(c("host1", "host1", "host2"))`. Every worker must
#' have gaptimes (the same version) installed where its R finds it;
#' `cdf_ci()` loads it there with [library()] and stops with an error naming
#' the workers that lack it. A worker's library path can be set beforehand,
#' for instance with
#' `parallel::clusterCall(cl, function(p) .libPaths(p), "/path/to/lib")`.
#' When `cl` is given, `cores` is ignored. The cluster is left running; stop
#' it with [parallel::stopCluster()].
#'
#' `cl = "future"` hands the replicates to the futureverse (it needs the
#' future.apply package): they run on whatever [future::plan()] is set, for
#' instance `future::plan(future::multisession, workers = 4)`, a cluster of
#' machines, or a batch scheduler through future.batchtools. Every replicate
#' still draws from its own stream, so the results are those of one core.
#'
#' Each replicate sends its resample to the compiled routines once: the
#' estimate is computed over the grid of the distinct `x` and `y` (as
#' [cdf_grid()] does) and the requested pairs are read from it.
#'
#' @param fit a `"gapfit"` object from [gapfit()].
#' @param x,y numeric vectors of first and second gap times; recycled to the
#'   length of the longer, as in [cdf()].
#' @param B number of bootstrap replicates, at least 2.
#' @param conf.int confidence level of the intervals, strictly between 0 and
#'   1 (the name `survival::survfit()` gives it).
#' @param conf.type for analytic errors, the scale of the Wald interval, as
#'   `survival::survfit()` takes it: `"logit"` (the default), `"log"`,
#'   `"log-log"` or `"plain"`, each on the survival scale (see "Interval
#'   types"). Bootstrap percentile intervals do not depend on it.
#' @param level the same as `conf.int`, as a number (it wins when given).
#' @param threads the number of threads of the compiled evaluations (of the
#'   estimate, its analytic errors and each replicate; a whole number, at
#'   least 1). The default is the option `gaptimes.threads`, which
#'   the package sets when it loads to 2 (or to the environment variable
#'   `GAPTIMES_THREADS`), a share that suits a shared machine; see
#'   "Threads" in [gaptimes-package] to use more. The values do not depend
#'   on it, bit for bit.
#' @param cores number of processes to run the replicates on (forked; see
#'   Details).
#' @param cl `NULL`; a cluster from [parallel::makeCluster()] to run the
#'   replicates on; or `"future"` to run them through future.apply on the
#'   current [future::plan()].
#' @param progress show a text progress bar over the replicates
#'   ([utils::txtProgressBar()]); by default only in interactive sessions.
#' @param type the quantity or quantities to interval: one or more of
#'   `"cdf"`, `"conditional"` and `"joint_surv"` (see "What is estimated").
#' @param from for `type = "conditional"`: the lower end of the first gap's
#'   interval, recycled with `x` and `y` as in [conditional()].
#' @param se `"bootstrap"` or `"analytic"` standard errors and intervals.
#' @param times for `marginal_ci()`: the times at which to evaluate the
#'   marginal.
#' @param gap for `marginal_ci()`: 1 or 2, the gap time whose marginal is
#'   asked.
#' @param ... any argument given here is an error that names it.
#'
#' @return A data frame with one row per point and columns `x`, `y`,
#'   `estimate` (the estimate of `fit`, as [cdf()] gives it), `se` (the
#'   bootstrap standard error), `lower` and `upper` (the percentile interval);
#'   for `type = "conditional"` also `from`, and for several types `type` and
#'   `from` (`NA` where it does not apply). Its attributes `B` and `level`
#'   record the settings, and `replicates` holds the `B` by points matrix of
#'   replicate estimates (row `b` from stream `b`); attribute `se` says
#'   how the errors were found (`B` is `NA` and `replicates`
#'   `NULL` for analytic errors). Every interval function gives these attributes. `marginal_ci()`: a data frame with columns
#'   `time`, `estimate`, `se`, `lower` and `upper`, and the same attributes.
#' @seealso [gapfit()], [cdf()], [plot.gapfit()] (with `ci = TRUE`, a
#'   pointwise band for the marginal of the second gap time).
#' @examples
#' fit <- gapfit(gap1, event1, gap2, event2, data = colon_gaps)
#' set.seed(1)
#' cdf_ci(fit, x = c(365, 730), y = 365, B = 200)
#'
#' # death within a year of a recurrence, given one within two years, and the
#' # joint survival, from the same replicates
#' set.seed(1)
#' cdf_ci(fit, x = 730, y = 365, B = 200, type = c("conditional", "joint_surv"))
#' # analytic errors, at once
#' cdf_ci(fit, x = 730, y = 365, type = "conditional", se = "analytic")
#' marginal_ci(fit, c(365, 730), gap = 1, se = "analytic")
#'
#' \donttest{
#' # the same numbers on two forked processes (not on Windows) ...
#' if (.Platform$OS.type == "unix") {
#'   set.seed(1)
#'   cdf_ci(fit, x = c(365, 730), y = 365, B = 200, cores = 2)
#' }
#' # ... or on a cluster, which may span several machines
#' cl <- parallel::makeCluster(2)
#' set.seed(1)
#' cdf_ci(fit, x = c(365, 730), y = 365, B = 200, cl = cl)
#' parallel::stopCluster(cl)
#' }
#' @md
#' @export
cdf_ci <- function(fit, ...) UseMethod("cdf_ci")

#' @rdname cdf_ci
#' @export
cdf_ci.gapfit <- function(fit, x, y, B = 1000, conf.int = 0.95, cores = 1L, cl = NULL,
                          progress = interactive(), type = "cdf",
                          from = 0, se = c("bootstrap", "analytic"), conf.type = "logit",
                          level = NULL, threads = getOption("gaptimes.threads", 2L), ...) {
  check_dots("cdf_ci.gapfit", ...)
  a <- cdf_ci_args(x, y, B, conf_level(conf.int, level), cores, cl, progress, type, from, se,
                   conf.type)
  with_threads(threads, cdf_ci_eval(check_fit(fit), a))
}

#' @rdname cdf_ci
#' @export
cdf_ci.gapfit_strata <- function(fit, x, y, B = 1000, conf.int = 0.95, cores = 1L,
                                 cl = NULL, progress = interactive(), type = "cdf",
                                 from = 0, se = c("bootstrap", "analytic"),
                                 conf.type = "logit", level = NULL, threads = getOption("gaptimes.threads", 2L),
                                 ...) {
  check_dots("cdf_ci.gapfit_strata", ...)
  a <- cdf_ci_args(x, y, B, conf_level(conf.int, level), cores, cl, progress, type, from, se,
                   conf.type)
  with_threads(threads, strata_apply(fit, cdf_ci_eval, a))
}

#' @export
cdf_ci.default <- function(fit, ...) check_fit(fit)

# The settings of a resampling: replicates, level, where they run and how.
resampling_args <- function(B, level, cores, cl, progress, se) {
  B <- check_replicates(B)
  level <- check_level(level)
  cores <- check_cores(cores)
  check_cluster(cl)
  list(B = B, level = level, cores = cores, cl = cl,
       progress = check_flag(progress, "progress"),
       se = if (!is.null(se)) check_choice(se, c("bootstrap", "analytic"), "se"))
}

cdf_ci_args <- function(x, y, B, level, cores, cl, progress, type, from, se,
                        conf.type = "logit") {
  a <- list(x = check_points(x, "x"), y = check_points(y, "y"),
            conf.type = check_conf_type(conf.type))
  r <- resampling_args(B, level, cores, cl, progress, NULL)
  a$type <- check_types(type)
  r$se <- check_choice(se, c("bootstrap", "analytic"), "se")
  a$from <- check_points(from, "from")
  c(a, r)
}

cdf_ci_eval <- function(fit, a) {
  quantity_ci(fit, a$x, a$y, a$from, a$type, a$se, a$B, a$level, a$cores, a$cl, a$progress,
              a$conf.type)
}

#' @rdname cdf_ci
#' @export
marginal_ci <- function(fit, ...) UseMethod("marginal_ci")

#' @rdname cdf_ci
#' @export
marginal_ci.gapfit <- function(fit, times, gap = 2, B = 200, conf.int = 0.95, cores = 1L,
                               cl = NULL, progress = interactive(),
                               se = c("bootstrap", "analytic"), conf.type = "logit",
                               level = NULL, threads = getOption("gaptimes.threads", 2L), ...) {
  check_dots("marginal_ci.gapfit", ...)
  a <- marginal_ci_args(times, gap, B, conf_level(conf.int, level), cores, cl, progress, se,
                        conf.type)
  with_threads(threads, marginal_ci_eval(check_fit(fit), a))
}

#' @rdname cdf_ci
#' @export
marginal_ci.gapfit_strata <- function(fit, times, gap = 2, B = 200, conf.int = 0.95,
                                      cores = 1L, cl = NULL, progress = interactive(),
                                      se = c("bootstrap", "analytic"), conf.type = "logit",
                                      level = NULL, threads = getOption("gaptimes.threads", 2L), ...) {
  check_dots("marginal_ci.gapfit_strata", ...)
  a <- marginal_ci_args(times, gap, B, conf_level(conf.int, level), cores, cl, progress, se,
                        conf.type)
  with_threads(threads, strata_apply(fit, marginal_ci_eval, a))
}

#' @export
marginal_ci.default <- function(fit, ...) check_fit(fit)

marginal_ci_args <- function(times, gap, B, level, cores, cl, progress, se,
                             conf.type = "logit") {
  c(list(times = check_points(times, "times"), gap = check_gap(gap),
         conf.type = check_conf_type(conf.type)),
    resampling_args(B, level, cores, cl, progress, se))
}

marginal_ci_eval <- function(fit, a) {
  times <- a$times
  kind <- if (a$gap == 1L) "marginal1" else "marginal2"
  r <- quantity_intervals(fit, rep(kind, length(times)), times, times, rep(0, length(times)),
                          a$se, a$B, a$level, a$cores, a$cl, a$progress,
                          a$conf.type)
  out <- data.frame(time = times, estimate = r$estimate, se = r$se, lower = r$lower,
                    upper = r$upper)
  ci_attributes(out, a$B, a$level, a$se, r$replicates)
}

# Standard errors and percentile limits of each column of `reps` marked in
# `ok`, over its finite values; warns once with the number of replicates that
# were not finite somewhere.
boot_summary <- function(reps, ok, level, estimate = NULL) {
  np <- ncol(reps)
  se <- lower <- upper <- rep(NA_real_, np)
  probs <- c((1 - level) / 2, (1 + level) / 2)
  fin <- is.finite(reps)
  bad <- sum(rowSums(!fin[, ok, drop = FALSE]) > 0)
  if (bad > 0L) {
    gap_warn(sprintf("%d of %d bootstrap replicates gave an estimate that is not finite (NA, NaN or infinite) at one or more points; the standard errors and intervals use the finite replicates of each point",
                     bad, nrow(reps)), "replicates")
  }
  for (j in which(ok)) {
    v <- reps[fin[, j], j]
    if (length(v) < 2L) next
    se[j] <- stats::sd(v)
    q <- stats::quantile(v, probs, names = FALSE, type = 7)
    lower[j] <- q[1L]
    upper[j] <- q[2L]
  }
  # a percentile interval holds its estimate: where the replicates all lie
  # on one side of it (a biased resampling distribution, or an estimate at
  # a bound of [0, 1]), the interval reaches to the estimate
  if (!is.null(estimate)) {
    e <- !is.na(estimate) & !is.na(lower)
    lower[e] <- pmin(lower[e], estimate[e])
    upper[e] <- pmax(upper[e], estimate[e])
  }
  list(se = se, lower = lower, upper = upper)
}

# Quantities for intervals ----------------------------------------------------
#
# An interval function asks for a set of rows, each a quantity ("cdf",
# "conditional", "joint_surv", "marginal1", "marginal2") at a point (x, y,
# from; a marginal's time in x for the first gap, in y for the second). A
# bootstrap replicate evaluates all of them on one refit, from one grid of F
# and one first-gap step function.

quantity_types <- c("cdf", "conditional", "joint_surv")

# The type argument: one or several of quantity_types, read as given (all
# three mean all three).
check_types <- function(type) {
  if (!is.character(type) || length(type) == 0L || anyNA(type) ||
      !all(type %in% quantity_types)) {
    bad <- if (is.character(type)) type[!(type %in% quantity_types)][1L] else NULL
    gap_abort(sprintf("'type' must hold one or more of %s, not %s",
                      paste0("\"", quantity_types, "\"", collapse = ", "),
                      if (!is.null(bad) && !is.na(bad)) sprintf("\"%s\"", bad) else type_name(type)),
              "argument", arg = "type")
  }
  unique(type)
}

# Estimates, standard errors and intervals of statistic rows (see
# gap_statistics) of a fit: bootstrap or analytic. Returns the estimate (by
# the public functions), se, lower, upper and the replicate matrix (bootstrap
# only).
quantity_intervals <- function(fit, kind, x, y, from, se, B, level, cores, cl, progress,
                               conf.type = "logit") {
  rows <- statistic_rows(kind, x, y, from)
  estimate <- statistic_estimates(fit, rows)
  # a point whose estimate is not defined (a conditional on an empty window)
  # has no interval: its replicates are not drawn, nor counted as failures
  ok <- rows_complete(rows) & !is.na(estimate)
  if (se == "analytic") {
    a <- analytic_intervals(fit, kind, x, y, from, estimate, ok, level, conf.type)
    return(c(list(estimate = estimate), a, list(replicates = NULL)))
  }
  reps <- replicate_matrix(B, length(kind))
  if (any(ok)) {
    what <- list(draw = "bootstrap", rows = rows_subset(rows, ok), size = sum(ok))
    reps[, ok] <- boot_replicates(fit, what, B, cores, cl, progress)
  }
  s <- boot_summary(reps, ok, level, estimate)
  # at an estimate of 0 or 1 the replicates often all sit there too, and the
  # percentile interval is the point: it then gets the exact binomial limit
  # of the analytic intervals (a wider interval is kept)
  s[c("lower", "upper")] <- boundary_limits(fit, kind, x, from, estimate, s$se, level,
                                            s[c("lower", "upper")])
  list(estimate = estimate, se = s$se, lower = s$lower, upper = s$upper, replicates = reps)
}

# The attributes of an interval data frame: B and level, how the standard
# errors were found, and the bootstrap replicates.
ci_attributes <- function(out, B, level, se, replicates) {
  attr(out, "B") <- if (se == "bootstrap") B else NA_integer_
  attr(out, "level") <- level
  attr(out, "se") <- se
  attr(out, "replicates") <- replicates
  class(out) <- c("gapfit_ci", "data.frame")
  out
}

# cdf_ci() for conditional and joint survival estimates, several types at
# once, or analytic errors: one set of rows per type, all from one
# bootstrap.
quantity_ci <- function(fit, x, y, from, types, se, B, level, cores, cl, progress,
                        conf.type = "logit") {
  p <- if ("conditional" %in% types) recycle_args(x = x, y = y, from = from) else recycle_pairs(x, y)
  len <- length(p$x)
  fr <- if (is.null(p$from)) rep(0, len) else p$from
  kind <- rep(types, each = len)
  r <- quantity_intervals(fit, kind, rep(p$x, length(types)), rep(p$y, length(types)),
                          rep(fr, length(types)), se, B, level, cores, cl, progress,
                          conf.type)
  out <- data.frame(type = kind, x = rep(p$x, length(types)), y = rep(p$y, length(types)),
                    from = ifelse(kind == "conditional", rep(fr, length(types)), NA_real_),
                    estimate = r$estimate, se = r$se, lower = r$lower, upper = r$upper,
                    stringsAsFactors = FALSE)
  if (length(types) == 1L) {
    out$type <- NULL
    if (types != "conditional") out$from <- NULL
  }
  ci_attributes(out, B, level, se, r$replicates)
}

# The confidence level: `conf.int`, or `level`, its other name, when that
# is given.
conf_level <- function(conf.int, level = NULL) {
  if (!is.null(level)) return(check_level(level))
  if (!is.numeric(conf.int) || length(conf.int) != 1L || is.na(conf.int) || conf.int <= 0 ||
      conf.int >= 1) {
    gap_abort(sprintf("'conf.int' must be a number strictly between 0 and 1, not %s",
                      show_scalar(conf.int)), "argument", arg = "conf.int")
  }
  as.double(conf.int)
}

# The errors an interval uses unless told: analytic where the method has
# them (always for the first gap's Kaplan-Meier estimate), else the
# bootstrap.
default_se <- function(fit, se, kind = NULL) {
  if (!is.null(se)) return(check_choice(se, c("bootstrap", "analytic"), "se"))
  if (!is.null(gap_influence[[fit$method]]) || (length(kind) && all(kind == "marginal1"))) {
    "analytic"
  } else {
    "bootstrap"
  }
}
