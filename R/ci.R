# Bootstrap confidence intervals: resampling of subjects, refits, and the
# replicate loop on one core, on forked processes or on a cluster.
#
# Reproducibility rests on one rule: replicate b always draws its resample
# from its own L'Ecuyer-CMRG stream b, and the B stream seeds are derived in
# the calling process before any work is handed out. How the replicates are
# then split among processes (chunks, rounds, workers) changes nothing in the
# numbers.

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
#' the bootstrap errors (`B = 2000`) to within a few per cent.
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
#' @param ... ignored.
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
                          level = NULL, ...) {
  check_dots("cdf_ci.gapfit", ...)
  cdf_ci_eval(check_fit(fit), cdf_ci_args(x, y, B, conf_level(conf.int, level), cores, cl,
                                          progress, type, from, se, conf.type))
}

#' @rdname cdf_ci
#' @export
cdf_ci.gapfit_strata <- function(fit, x, y, B = 1000, conf.int = 0.95, cores = 1L,
                                 cl = NULL, progress = interactive(), type = "cdf",
                                 from = 0, se = c("bootstrap", "analytic"),
                                 conf.type = "logit", level = NULL, ...) {
  check_dots("cdf_ci.gapfit_strata", ...)
  strata_apply(fit, cdf_ci_eval,
               cdf_ci_args(x, y, B, conf_level(conf.int, level), cores, cl, progress, type,
                           from, se, conf.type))
}

#' @export
cdf_ci.default <- function(fit, ...) check_fit(fit)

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
                               level = NULL, ...) {
  check_dots("marginal_ci.gapfit", ...)
  marginal_ci_eval(check_fit(fit),
                   marginal_ci_args(times, gap, B, conf_level(conf.int, level), cores, cl,
                                    progress, se, conf.type))
}

#' @rdname cdf_ci
#' @export
marginal_ci.gapfit_strata <- function(fit, times, gap = 2, B = 200, conf.int = 0.95,
                                      cores = 1L, cl = NULL, progress = interactive(),
                                      se = c("bootstrap", "analytic"), conf.type = "logit",
                                      level = NULL, ...) {
  check_dots("marginal_ci.gapfit_strata", ...)
  strata_apply(fit, marginal_ci_eval,
               marginal_ci_args(times, gap, B, conf_level(conf.int, level), cores, cl,
                                progress, se, conf.type))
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

# The B stream seeds: one draw from the caller's generator seeds the
# L'Ecuyer-CMRG generator, whose successive streams go to replicates 1..B.
# The caller's generator is left as that draw left it.
boot_seeds <- function(B) {
  genv <- globalenv()
  iseed <- sample.int(.Machine$integer.max, 1L)
  caller <- get(".Random.seed", envir = genv, inherits = FALSE)
  on.exit(assign(".Random.seed", caller, envir = genv))
  RNGkind("L'Ecuyer-CMRG")
  set.seed(iseed)
  s <- get(".Random.seed", envir = genv, inherits = FALSE)
  seeds <- vector("list", B)
  seeds[[1L]] <- s
  for (b in seq_len(B - 1L)) {
    s <- parallel::nextRNGStream(s)
    seeds[[b + 1L]] <- s
  }
  seeds
}

# What a replicate needs of the fit: the sample, checked as gapfit() checks
# it and put into the method's canonical order (so that the resamples, like
# the fit, do not depend on the order of the caller's rows), and the settings
# to refit with. The censoring survival of ipcw2 travels as the values of
# each subject, which the fit holds, so that no replicate calls the caller's
# functions (which may refer to objects a cluster worker lacks).
boot_source <- function(fit) {
  d <- fit$data
  if (!is.list(d)) {
    gap_abort("'fit' holds no sample to resample: fit$data must be the data frame made by gapfit()",
              "fit", arg = "fit")
  }
  s <- tryCatch(validate_sample(d$gap1, d$event1, d$gap2, d$event2), error = function(e) {
    gap_abort(sprintf("the sample held in fit$data is not one gapfit() accepts (was it edited? refit with gapfit()): %s",
                      conditionMessage(e)), "fit", arg = "fit")
  })
  n <- length(s$gap1)
  if (n != fit$n) {
    gap_abort(sprintf("fit$data holds %d subjects but the fit was made of n = %d (was it edited? refit with gapfit())",
                      n, fit$n), "fit", arg = "fit")
  }
  s <- as_sample(s$gap1, s$event1, s$gap2, s$event2)
  supplied <- isTRUE(fit$prob2_supplied)
  if (supplied) s$prob2 <- validate_prob2(d$prob2, n)
  info <- method_info(fit$method)
  for (nm in names(info$censoring)) {
    at <- info$censoring[[nm]]
    v <- fit$prepared[[nm]][match(s[[at]], fit$prepared[[at]])]
    if (anyNA(v)) {
      gap_abort(sprintf("fit$data does not match the prepared sample of the fit: no censoring survival '%s' for the %s of row %d of fit$data (was the fit edited? refit with gapfit())",
                        nm, at, which(is.na(v))[1L]), "fit", arg = "fit")
    }
    s[[nm]] <- v
  }
  pd <- fit$presmooth_data
  o <- canonical_order(fit$method, s, pd)
  pick <- function(v) if (!is.null(v)) v[o]
  list(gap1 = s$gap1[o], event1 = s$event1[o], gap2 = s$gap2[o], event2 = s$event2[o],
       prob2 = if (supplied) s$prob2[o], method = fit$method,
       csurv1 = pick(s$csurv1), csurv = pick(s$csurv),
       presmooth = fit$presmooth,
       presmooth_data = if (!is.null(pd)) pd[o, , drop = FALSE])
}

# The fit of the subjects idx (with repeats) of a source.
boot_refit <- function(src, idx) {
  new_gapfit(src$gap1[idx], src$event1[idx], src$gap2[idx], src$event2[idx], src$method,
             prob2 = if (!is.null(src$prob2)) src$prob2[idx],
             csurv1 = if (!is.null(src$csurv1)) src$csurv1[idx],
             csurv = if (!is.null(src$csurv)) src$csurv[idx], warn = FALSE,
             presmooth = src$presmooth,
             presmooth_data = if (!is.null(src$presmooth_data))
               src$presmooth_data[idx, , drop = FALSE])
}

# Runs the replicates of one chunk, each from its own stream seed, in the
# process it is called in. Returns the replicate estimates (a row per
# replicate), the number of replicates that warned and the first warning, or
# an error condition for the caller to raise. The process's own generator is
# restored on exit.
boot_chunk <- function(seeds, src, what) {
  genv <- globalenv()
  had <- exists(".Random.seed", envir = genv, inherits = FALSE)
  saved <- if (had) get(".Random.seed", envir = genv, inherits = FALSE)
  on.exit(if (had) assign(".Random.seed", saved, envir = genv)
          else if (exists(".Random.seed", envir = genv, inherits = FALSE))
            rm(".Random.seed", envir = genv))
  n <- length(src$gap1)
  k <- length(seeds)
  values <- matrix(NA_real_, k, what$size)
  warned <- 0L
  first_warning <- NULL
  tryCatch({
    for (b in seq_len(k)) {
      assign(".Random.seed", seeds[[b]], envir = genv)
      this_warned <- FALSE
      values[b, ] <- withCallingHandlers(
        gap_draws[[what$draw]](src, what, n),
        warning = function(w) {
          if (!this_warned) {
            this_warned <<- TRUE
            warned <<- warned + 1L
            if (is.null(first_warning)) first_warning <<- conditionMessage(w)
          }
          invokeRestart("muffleWarning")
        })
    }
    list(values = values, warned = warned, first_warning = first_warning)
  }, error = function(e) {
    structure(list(message = conditionMessage(e)),
              class = c("gaptimes_boot_failure", "error", "condition"))
  })
}

# Loads gaptimes on each worker of a cluster; stops naming those where it
# cannot be loaded. The function sent has the base environment, so that it
# can be unserialized on a worker that lacks gaptimes.
boot_load_workers <- function(cl) {
  loader <- function() {
    tryCatch({
      suppressPackageStartupMessages(library("gaptimes", character.only = TRUE))
      c("", Sys.getpid(), Sys.info()[["nodename"]])
    }, error = function(e) c(conditionMessage(e), Sys.getpid(), Sys.info()[["nodename"]]))
  }
  environment(loader) <- baseenv()
  got <- cluster_call(cl, NULL, parallel::clusterCall(cl, loader))
  res <- vapply(got, `[[`, "", 1L)
  workers <- list(pid = as.integer(vapply(got, `[[`, "", 2L)),
                  host = vapply(got, `[[`, "", 3L))
  bad <- which(nzchar(res))
  if (length(bad)) {
    gap_abort(sprintf("gaptimes could not be loaded on cluster worker%s %s: %s (install it there, or set the workers' library path with parallel::clusterCall(cl, function(p) .libPaths(p), path))",
                      if (length(bad) == 1L) "" else "s", paste(bad, collapse = ", "),
                      res[bad[1L]]), "package", arg = "cl")
  }
  invisible(workers)
}

# Whether the process pid of this machine runs (a zombie, ended but not yet
# reaped, does not).
process_alive <- function(pid) {
  if (!isTRUE(tools::pskill(pid, 0L))) return(FALSE)
  stat <- sprintf("/proc/%d/stat", pid)
  if (!file.exists(stat)) return(TRUE)
  st <- tryCatch(readLines(stat, n = 1L, warn = FALSE), error = function(e) "")
  !grepl("^[0-9]+ \\(.*\\) Z", st)
}

# Evaluates expr, a call on the cluster cl, so that a worker that ends (a
# killed or crashed process; the connection to it fails) is an error that
# says so: which worker, where known (`workers` holds their process ids and
# hosts), and that the cluster cannot be used again.
cluster_call <- function(cl, workers, expr) {
  tryCatch(expr, error = function(e) {
    dead <- integer(0)
    if (!is.null(workers) && .Platform$OS.type == "unix") {
      here <- workers$host == Sys.info()[["nodename"]]
      # a process just killed may linger a moment (as a zombie until reaped)
      for (wait in c(0, 0.05, 0.1, 0.2, 0.4)) {
        Sys.sleep(wait)
        dead <- which(here & !is.na(workers$pid) & !vapply(workers$pid, process_alive, TRUE))
        if (length(dead)) break
      }
    }
    what <- if (length(dead)) {
      sprintf("worker%s %s (process%s %s) ended", if (length(dead) > 1L) "s" else "",
              paste(dead, collapse = ", "), if (length(dead) > 1L) "es" else "",
              paste(workers$pid[dead], collapse = ", "))
    } else {
      "a worker failed or ended"
    }
    gap_abort(sprintf("the cluster 'cl' (%d workers) failed: %s (%s). A cluster whose worker has ended cannot be used again: make a new one with parallel::makeCluster() (stopping this one with try(parallel::stopCluster(cl)))",
                      length(cl), what,
                      trimws(conditionMessage(e))), "cluster", arg = "cl", workers = dead,
              parent = e)
  })
}

# The B x (points) matrix of replicate estimates of `what`, replicate b from
# stream b, computed on one core, `cores` forked processes or the cluster cl.
# `src` is what the replicates draw from (gaptest() gives its own); it is
# built (and checked) before any random number is drawn.
boot_replicates <- function(fit, what, B, cores, cl, progress, src = boot_source(fit)) {
  force(src)
  check_replicate_values(B, what$size)
  seeds <- boot_seeds(B)
  backend <- boot_backend(cores, cl, src, what, B)
  boot_rounds(backend, seeds, what, progress)
}

# How chunks of replicates are run: a function of a list of chunks (each a
# list of stream seeds) returning their boot_chunk() results, and the number
# of workers it uses at once.
boot_backend <- function(cores, cl, src, what, B) {
  if (identical(cl, "future")) {
    # One future per chunk on whatever future::plan() is set. The chunks draw
    # from their own streams, so the future framework's seeding is not used;
    # boot_chunk() leaves each worker's generator as it found it.
    w <- future::nbrOfWorkers()
    return(list(workers = as.integer(if (is.finite(w)) max(1, min(w, B)) else B),
                run = function(tasks) future.apply::future_lapply(
                  tasks, boot_chunk, src = src, what = what, future.seed = FALSE,
                  future.packages = "gaptimes", future.scheduling = 1)))
  }
  if (!is.null(cl)) {
    workers <- boot_load_workers(cl)
    return(list(workers = length(cl),
                run = function(tasks) cluster_call(cl, workers, parallel::parLapply(
                  cl, tasks, boot_chunk, src = src, what = what))))
  }
  if (cores > 1L && .Platform$OS.type == "windows") {
    gap_warn("forking is not available on Windows: running on one core; pass a cluster as 'cl' to use several",
             "platform", arg = "cores")
    cores <- 1L
  }
  cores <- cap_cores(cores, B)
  run <- if (cores > 1L) {
    function(tasks) parallel::mclapply(tasks, boot_chunk, src = src, what = what,
                                       mc.cores = min(cores, length(tasks)),
                                       mc.set.seed = FALSE, mc.preschedule = TRUE)
  } else {
    function(tasks) lapply(tasks, boot_chunk, src = src, what = what)
  }
  list(workers = cores, run = run)
}

# The number of forked workers for `cores` (a whole number, at least 1) and B
# replicates: no more than the replicates, nor than the cores of the machine
# (said in a message).
cap_cores <- function(cores, B) {
  avail <- parallel::detectCores()
  if (!is.na(avail) && cores > avail) {
    message(sprintf("'cores' = %.0f is more than the %d cores of this machine: running on %d",
                    cores, avail, avail))
    cores <- avail
  }
  as.integer(min(cores, B))
}

# Runs the replicates in rounds of one chunk per worker: a single round
# without a progress bar, up to 20 rounds with one. Collects the values,
# raises the first failure, and warns once about replicates that warned.
boot_rounds <- function(backend, seeds, what, progress) {
  B <- length(seeds)
  workers <- backend$workers
  rounds <- if (progress) min(20L, ceiling(B / workers)) else 1L
  chunk_of <- as.integer(pmin(ceiling(seq_len(B) / (B / (rounds * workers))),
                              rounds * workers))
  chunks <- split(seq_len(B), factor(chunk_of, levels = seq_len(rounds * workers)))
  chunks <- chunks[lengths(chunks) > 0L]
  reps <- replicate_matrix(B, what$size)
  warned <- 0L
  first_warning <- NULL
  pb <- NULL
  if (progress) {
    pb <- utils::txtProgressBar(min = 0, max = B, style = 3)
    on.exit(close(pb))
  }
  done <- 0L
  for (r in seq(1L, length(chunks), by = workers)) {
    these <- chunks[r:min(length(chunks), r + workers - 1L)]
    res <- backend$run(lapply(these, function(i) seeds[i]))
    for (k in seq_along(these)) {
      out <- res[[k]]
      if (inherits(out, "gaptimes_boot_failure")) {
        gap_abort(sprintf("refitting a bootstrap resample failed: %s", out$message), "estimate")
      }
      if (!is.list(out) || !is.matrix(out$values)) {
        msg <- if (inherits(out, "try-error")) as.character(out)
               else "a worker process ended without a result"
        gap_abort(sprintf("bootstrap replicates were lost: %s", trimws(msg)), "cluster")
      }
      reps[these[[k]], ] <- out$values
      warned <- warned + out$warned
      if (is.null(first_warning)) first_warning <- out$first_warning
      done <- done + length(these[[k]])
    }
    if (!is.null(pb)) utils::setTxtProgressBar(pb, done)
  }
  if (warned > 0L) {
    gap_warn(sprintf("refitting gave warnings in %d of %d bootstrap replicates; the first: %s",
                     warned, B, first_warning), "replicates")
  }
  reps
}
