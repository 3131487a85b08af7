# Bootstrap confidence intervals: resampling of subjects, refits, and the
# replicate loop on one core, on forked processes or on a cluster.
#
# Reproducibility rests on one rule: replicate b always draws its resample
# from its own L'Ecuyer-CMRG stream b, and the B stream seeds are derived in
# the calling process before any work is handed out. How the replicates are
# then split among processes (chunks, rounds, workers) changes nothing in the
# numbers.

#' Bootstrap confidence intervals for the joint distribution function
#'
#' A nonparametric bootstrap over subjects: each of `B` replicates draws `n`
#' subjects with replacement from the fitted sample, refits the estimator of
#' `fit` with the same method and settings, and evaluates it at the points
#' `(x[k], y[k])`. The standard error of a point is the standard deviation of
#' its replicate estimates, and the interval is the percentile interval: the
#' `(1 - level) / 2` and `(1 + level) / 2` quantiles of the replicates
#' ([stats::quantile()], type 7).
#'
#' @section What a replicate refits:
#' A replicate keeps everything that `fit` was given and redoes everything
#' that `fit` estimated. With `method = "kmpw"` and presmoothed
#' probabilities, the presmoothing regression (the default model or the
#' `presmooth` formula, with the resampled rows of the columns it uses) is
#' fitted again on the resample ([presmooth_prob2()]);
#' probabilities supplied as `prob2` travel with their subjects. With
#' `method = "ipcw1"` the censoring survival is estimated again from the
#' resample; with `"ipcw2"` the caller's `csurv1` and `csurv` are kept and
#' evaluated at the resampled times. The warning about subjects left out of
#' the IPCW estimates (an observed first gap with a second gap of 0), given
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
#' its subjects with `sample.int(n, n, replace = TRUE)` from stream `b`.
#' The session's generator, its kind included, is left as that one draw left
#' it. Hence `set.seed(1); cdf_ci(fit, ...)` gives the same numbers on one
#' core, on any number of cores and on any cluster, and the random numbers
#' drawn after the call do not depend on `B` or on how the work was
#' distributed. Two calls in a row use different resamples.
#'
#' @section Parallel and distributed runs:
#' With `cores > 1` the replicates are computed by `cores` forked processes
#' ([parallel::mclapply()]). Forking is not available on Windows, where
#' `cores > 1` falls back to one core with a warning; use a cluster there.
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
#' Each replicate sends its resample to the compiled routines once: the
#' estimate is computed over the grid of the distinct `x` and `y` (as
#' [cdf_grid()] does) and the requested pairs are read from it.
#'
#' @param fit a `"gapfit"` object from [gapfit()].
#' @param x,y numeric vectors of first and second gap times; recycled to the
#'   length of the longer, as in [cdf()].
#' @param B number of bootstrap replicates, at least 2.
#' @param level confidence level of the intervals, strictly between 0 and 1.
#' @param cores number of processes to run the replicates on (forked; see
#'   Details).
#' @param cl `NULL`, or a cluster from [parallel::makeCluster()] to run the
#'   replicates on.
#' @param progress show a text progress bar over the replicates
#'   ([utils::txtProgressBar()]); by default only in interactive sessions.
#'
#' @return A data frame with one row per point and columns `x`, `y`,
#'   `estimate` (the estimate of `fit`, as [cdf()] gives it), `se` (the
#'   bootstrap standard error), `lower` and `upper` (the percentile interval).
#'   Its attributes `B` and `level` record the settings, and `replicates`
#'   holds the `B` by points matrix of replicate estimates (row `b` from
#'   stream `b`).
#' @seealso [gapfit()], [cdf()], [plot.gapfit()] (with `ci = TRUE`, a
#'   pointwise band for the marginal of the second gap time).
#' @examples
#' fit <- gapfit(gap1, event1, gap2, event2, data = colon_gaps)
#' set.seed(1)
#' cdf_ci(fit, x = c(365, 730), y = 365, B = 200)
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
cdf_ci <- function(fit, x, y, B = 1000, level = 0.95, cores = 1L, cl = NULL,
                   progress = interactive()) {
  check_fit(fit)
  x <- check_points(x, "x")
  y <- check_points(y, "y")
  B <- check_replicates(B)
  level <- check_level(level)
  cores <- check_cores(cores)
  check_cluster(cl)
  progress <- check_flag(progress, "progress")
  pairs <- recycle_pairs(x, y)
  x <- pairs$x
  y <- pairs$y
  len <- length(x)
  estimate <- cdf(fit, x, y)
  ok <- !is.na(x) & !is.na(y)
  # The distinct values that the replicates evaluate, and where each pair
  # reads its cell.
  ux <- unique(x[ok])
  uy <- unique(y[ok])
  what <- list(type = "cdf", x = ux, y = uy,
               cells = cbind(match(x[ok], ux), match(y[ok], uy)))
  reps <- matrix(NA_real_, B, len)
  if (any(ok)) reps[, ok] <- boot_replicates(fit, what, B, cores, cl, progress)
  s <- boot_summary(reps, ok, level)
  out <- data.frame(x = x, y = y, estimate = estimate, se = s$se, lower = s$lower,
                    upper = s$upper)
  attr(out, "B") <- B
  attr(out, "level") <- level
  attr(out, "replicates") <- reps
  out
}

# Pointwise bootstrap band for the marginal distribution of the second gap
# time at `times`: data.frame(time, estimate, lower, upper). `...` takes
# cores, cl and progress as in cdf_ci(). Called by plot.gapfit(ci = TRUE).
marginal_ci <- function(fit, times, B = 200, level = 0.95, cores = 1L, cl = NULL,
                        progress = interactive(), ...) {
  check_fit(fit)
  times <- check_points(times, "times")
  B <- check_replicates(B)
  level <- check_level(level)
  cores <- check_cores(cores)
  check_cluster(cl)
  progress <- check_flag(progress, "progress")
  estimate <- marginal(fit, times)
  ok <- !is.na(times)
  reps <- matrix(NA_real_, B, length(times))
  if (any(ok)) {
    reps[, ok] <- boot_replicates(fit, list(type = "marginal", y = times[ok]), B, cores,
                                  cl, progress)
  }
  s <- boot_summary(reps, ok, level)
  data.frame(time = times, estimate = estimate, lower = s$lower, upper = s$upper)
}

check_replicates <- function(B) {
  if (!is.numeric(B) || length(B) != 1L || !is.finite(B) || B < 2 || B != floor(B) ||
      B > .Machine$integer.max) {
    stop(sprintf("'B' must be a whole number of replicates, at least 2, not %s",
                 if (is.numeric(B) && length(B) == 1L) show_value(B) else type_name(B)),
         call. = FALSE)
  }
  as.integer(B)
}

check_level <- function(level) {
  if (!is.numeric(level) || length(level) != 1L || is.na(level) || level <= 0 ||
      level >= 1) {
    stop(sprintf("'level' must be a number strictly between 0 and 1, not %s",
                 if (is.numeric(level) && length(level) == 1L) show_value(level)
                 else type_name(level)), call. = FALSE)
  }
  as.double(level)
}

check_cores <- function(cores) {
  if (!is.numeric(cores) || length(cores) != 1L || !is.finite(cores) || cores < 1 ||
      cores != floor(cores) || cores > .Machine$integer.max) {
    stop(sprintf("'cores' must be a whole number, at least 1, not %s",
                 if (is.numeric(cores) && length(cores) == 1L) show_value(cores)
                 else type_name(cores)), call. = FALSE)
  }
  as.integer(cores)
}

check_cluster <- function(cl) {
  if (!is.null(cl) && (!inherits(cl, "cluster") || length(cl) == 0L)) {
    stop(sprintf("'cl' must be NULL or a cluster made by parallel::makeCluster(), not %s",
                 if (inherits(cl, "cluster")) "an empty cluster" else type_name(cl)),
         call. = FALSE)
  }
  invisible(cl)
}

check_flag <- function(v, name) {
  if (!is.logical(v) || length(v) != 1L || is.na(v)) {
    stop(sprintf("'%s' must be TRUE or FALSE", name), call. = FALSE)
  }
  v
}

# Standard errors and percentile limits of each column of `reps` marked in
# `ok`, over its finite values; warns once with the number of replicates that
# were not finite somewhere.
boot_summary <- function(reps, ok, level) {
  np <- ncol(reps)
  se <- lower <- upper <- rep(NA_real_, np)
  probs <- c((1 - level) / 2, (1 + level) / 2)
  fin <- is.finite(reps)
  bad <- sum(rowSums(!fin[, ok, drop = FALSE]) > 0)
  if (bad > 0L) {
    warning(sprintf("%d of %d bootstrap replicates gave an estimate that is not finite (NA, NaN or infinite) at one or more points; the standard errors and intervals use the finite replicates of each point",
                    bad, nrow(reps)), call. = FALSE)
  }
  for (j in which(ok)) {
    v <- reps[fin[, j], j]
    if (length(v) < 2L) next
    se[j] <- stats::sd(v)
    q <- stats::quantile(v, probs, names = FALSE, type = 7)
    lower[j] <- q[1L]
    upper[j] <- q[2L]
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

# What a replicate needs of the fit: the raw sample and the settings to
# refit with.
boot_source <- function(fit) {
  d <- fit$data
  list(gap1 = d$gap1, event1 = d$event1, gap2 = d$gap2, event2 = d$event2,
       prob2 = if (isTRUE(fit$prob2_supplied)) d$prob2 else NULL,
       presmooth = fit$presmooth, presmooth_data = fit$presmooth_data,
       method = fit$method, csurv1 = fit$csurv1, csurv = fit$csurv)
}

# The fit of the subjects idx (with repeats) of a source.
boot_refit <- function(src, idx) {
  new_gapfit(src$gap1[idx], src$event1[idx], src$gap2[idx], src$event2[idx], src$method,
             prob2 = if (!is.null(src$prob2)) src$prob2[idx],
             csurv1 = src$csurv1, csurv = src$csurv, warn = FALSE,
             presmooth = src$presmooth,
             presmooth_data = if (!is.null(src$presmooth_data))
               src$presmooth_data[idx, , drop = FALSE])
}

# The statistic of a replicate: F at the pairs, read from one grid over the
# distinct x and y, or the marginal of the second gap time at y.
boot_statistic <- function(fit, what) {
  if (what$type == "cdf") {
    g <- cdf_grid(fit, what$x, what$y)
    as.vector(g[what$cells])
  } else {
    marginal(fit, what$y)
  }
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
  np <- if (what$type == "cdf") nrow(what$cells) else length(what$y)
  values <- matrix(NA_real_, k, np)
  warned <- 0L
  first_warning <- NULL
  tryCatch({
    for (b in seq_len(k)) {
      assign(".Random.seed", seeds[[b]], envir = genv)
      idx <- sample.int(n, n, replace = TRUE)
      this_warned <- FALSE
      values[b, ] <- withCallingHandlers(
        boot_statistic(boot_refit(src, idx), what),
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
      ""
    }, error = function(e) conditionMessage(e))
  }
  environment(loader) <- baseenv()
  res <- unlist(parallel::clusterCall(cl, loader))
  bad <- which(nzchar(res))
  if (length(bad)) {
    stop(sprintf("gaptimes could not be loaded on cluster worker%s %s: %s (install it there, or set the workers' library path with parallel::clusterCall(cl, function(p) .libPaths(p), path))",
                 if (length(bad) == 1L) "" else "s", paste(bad, collapse = ", "),
                 res[bad[1L]]), call. = FALSE)
  }
  invisible(TRUE)
}

# The B x (points) matrix of replicate estimates of `what`, replicate b from
# stream b, computed on one core, `cores` forked processes or the cluster cl.
boot_replicates <- function(fit, what, B, cores, cl, progress) {
  seeds <- boot_seeds(B)
  src <- boot_source(fit)
  if (!is.null(cl)) {
    boot_load_workers(cl)
    workers <- length(cl)
    run <- function(tasks) parallel::parLapply(cl, tasks, boot_chunk, src = src, what = what)
  } else {
    if (cores > 1L && .Platform$OS.type == "windows") {
      warning("forking is not available on Windows: running on one core; pass a cluster as 'cl' to use several",
              call. = FALSE)
      cores <- 1L
    }
    workers <- cores
    run <- if (cores > 1L) {
      function(tasks) parallel::mclapply(tasks, boot_chunk, src = src, what = what,
                                         mc.cores = min(cores, length(tasks)),
                                         mc.set.seed = FALSE, mc.preschedule = TRUE)
    } else {
      function(tasks) lapply(tasks, boot_chunk, src = src, what = what)
    }
  }
  # Work is handed out in rounds of one chunk per worker: a single round
  # without a progress bar, up to 20 rounds with one.
  rounds <- if (progress) min(20L, ceiling(B / workers)) else 1L
  chunk_of <- ceiling(seq_len(B) / (B / (rounds * workers)))
  chunk_of <- pmin(chunk_of, rounds * workers)
  chunks <- split(seq_len(B), factor(chunk_of, levels = seq_len(rounds * workers)))
  chunks <- chunks[lengths(chunks) > 0L]
  np <- if (what$type == "cdf") nrow(what$cells) else length(what$y)
  reps <- matrix(NA_real_, B, np)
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
    res <- run(lapply(these, function(i) seeds[i]))
    for (k in seq_along(these)) {
      out <- res[[k]]
      if (inherits(out, "gaptimes_boot_failure")) {
        stop(sprintf("refitting a bootstrap resample failed: %s", out$message), call. = FALSE)
      }
      if (!is.list(out) || !is.matrix(out$values)) {
        msg <- if (inherits(out, "try-error")) as.character(out)
               else "a worker process ended without a result"
        stop(sprintf("bootstrap replicates were lost: %s", trimws(msg)), call. = FALSE)
      }
      reps[these[[k]], ] <- out$values
      warned <- warned + out$warned
      if (is.null(first_warning)) first_warning <- out$first_warning
      done <- done + length(these[[k]])
    }
    if (!is.null(pb)) utils::setTxtProgressBar(pb, done)
  }
  if (warned > 0L) {
    warning(sprintf("refitting gave warnings in %d of %d bootstrap replicates; the first: %s",
                    warned, B, first_warning), call. = FALSE)
  }
  reps
}
