# Evaluation of a fit: F at points, over grids, and the marginal of the second
# gap time.
#
# All point and grid evaluation goes through the kernels of kernels.R: a
# set of points becomes its distinct sorted values and the indices of each
# point's values, and the kernels return every point's value computed on its
# own, the same whatever other points come with it and however the points
# are cut into calls. A grid is the set of its cells, cut into blocks of at
# most max_cells cells along its major axis.

# Upper bound on the cells of one grid block (4 MB of doubles).
grid_cells <- 2^19

# The grid over sorted distinct ux x uy: the nx x ny matrix, computed in
# blocks of whole columns (whole rows for ckm, whose calls cost a walk per
# x) of at most max_cells cells, further cut by kernel_eval to bounded time.
grid_sorted <- function(fit, ux, uy, max_cells = grid_cells, threads = getOption("gaptimes.threads", 2L)) {
  nx <- length(ux)
  ny <- length(uy)
  out <- matrix(NA_real_, nx, ny)
  if (nx == 0L || ny == 0L) return(out)
  major_x <- method_info(fit$method)$major == "x"
  n_minor <- if (major_x) ny else nx
  n_major <- if (major_x) nx else ny
  minor_step <- max(1L, min(n_minor, max_cells))
  major_step <- max(1L, min(n_major, max_cells %/% minor_step))
  for (a in seq(1L, n_major, by = major_step)) {
    ma <- a:min(n_major, a + major_step - 1L)
    for (b in seq(1L, n_minor, by = minor_step)) {
      mi <- b:min(n_minor, b + minor_step - 1L)
      ix <- if (major_x) ma else mi
      iy <- if (major_x) mi else ma
      k <- length(ix)
      v <- kernel_eval(fit, ux[ix], uy[iy], rep.int(seq_len(k) - 1L, length(iy)),
                       rep(seq_along(iy) - 1L, each = k), threads)
      out[ix, iy] <- v
    }
  }
  out
}

# F at the pairs (x[k], y[k]); x and y of equal length and free of NA. The
# points are cut into calls of at most max_points points.
cdf_points <- function(fit, x, y, max_points = kernel_points, threads = getOption("gaptimes.threads", 2L)) {
  out <- numeric(length(x))
  if (length(x) == 0L) return(out)
  k <- kernel_points_of(x, y)
  if (length(x) <= max_points) return(kernel_eval(fit, k$ux, k$uy, k$qx, k$qy, threads))
  for (b in split(seq_along(x), (seq_along(x) - 1L) %/% max_points)) {
    out[b] <- kernel_eval(fit, k$ux, k$uy, k$qx[b], k$qy[b], threads)
  }
  out
}

#' Evaluate a fitted joint distribution function
#'
#' `cdf()` gives the estimate of \eqn{F(x, y) = P(T_1 \le x, T_2 \le y)}{F(x,
#' y) = P(T1 <= x, T2 <= y)} at the pairs `(x[k], y[k])`; `cdf_grid()` gives
#' it over every pair of the grid `x` by `y`.
#'
#' The points may come in any order and may repeat; `-Inf` and `Inf` are
#' accepted, and a missing `x` or `y` (`NA` or `NaN`) gives `NA`. As no gap
#' time is negative, the estimate is 0 wherever `x < 0` or `y < 0`, for every
#' method. A point's
#' value does not depend on the other points asked in the same call, and
#' `cdf(fit, x, y)` is identical to the corresponding cells of
#' `cdf_grid(fit, x, y)`. Many points cost little more than one: for
#' `"kmw"`, `"kmpw"` and the reported IPCW estimates (sums of masses, see
#' below) a set of m points costs O((n + m) log n) on a sample of n (the
#' masses are summed exactly, so that a value does not depend on the order of
#' the additions); the conditional Kaplan-Meier surface is formed once per
#' call on the grid of the sample's distinct times; and `raw = TRUE` costs one
#' pass over the sample per distinct `x` for `"ckm"` and per distinct `y` for
#' the IPCW methods, whose own estimates move with `y` through the censoring
#' weights. The work is cut
#' into compiled calls of bounded time, so that an interrupt (Ctrl-C) stops a
#' long request promptly, with no result.
#'
#' The estimates are distribution functions: in \[0, 1\], non-decreasing in
#' each argument, with non-negative masses on every rectangle, and step
#' functions that jump at the observed gap times. The Kaplan-Meier-weighted
#' estimators (`"kmw"`, `"kmpw"`) are sums of non-negative weights and are
#' reported as they are.
#'
#' The IPCW estimators are reported in their weighted empirical form: each
#' subject whose two gap times were both observed carries the mass
#' \deqn{\frac{1}{n\,G_1(gap_1-)} \cdot \frac{G(gap_1-)}{G(total-)},}{1 /
#' (n G1(gap1-)) * G(gap1-) / G(total-),} the inverse probability of
#' censoring weight of its first gap times the inverse of the conditional
#' probability that its second gap, begun at `gap1`, was followed to its end
#' (\eqn{G_1}{G1} and \eqn{G}{G} the censoring survival of the first gap and
#' of the total time, with their left limits: product-limit estimates with
#' events before censorings at a tied time for `"ipcw1"`; for `"ipcw2"` the
#' caller's `csurv1` at the first gap and `csurv` at it and just before the
#' total time), and \eqn{F(x, y)}{F(x, y)} is the sum of the masses with
#' `gap1 <= x` and `gap2 <= y` (where they add up to more than 1, they are
#' taken in the order of the total time up to 1). A second gap of 0 that was
#' observed is a mass at `(gap1, 0)`; with no observed second gap the
#' estimate is 0. The
#' estimators' own form, the difference of two inverse-weighted counts (which
#' `raw = TRUE` gives), estimates the same \eqn{F}{F}, but it can be
#' negative, exceed 1 and fall in `y` between the second gap times, since a
#' censored second gap adds its first gap's weight at its censoring time and
#' the growing weights of the subjects still followed take it back later.
#' Where the follow-up is bounded those weights grow without limit, and a
#' projection of the difference form onto distribution functions (a
#' transport of its mass along `x`, an earlier version) was biased there: for
#' ipcw1 at n = 5,000, F by 0.017 against the difference form's 0.0035, with
#' 1.29 times its RMSE (the conditional 1.42 times). In the `proper` study of
#' `validation/results/` (five models, n = 200 to 50,000) the masses of ipcw1
#' have on that model a bias of F of 0.0038 at n = 5,000 and 0.0010 at n =
#' 50,000, with 0.80 to 0.92 times the difference form's RMSE, and over all
#' models 0.35 to 1.12 times it (F and the conditional at most 1.10 times);
#' those of ipcw2, given the true censoring survival, 0.34 to 1.23 times it.
#' The figures above 1.1, for F on the copula models at n = 50,000, rest on 20
#' samples: on 400 (`validation/results/ipcw2.md`) the ratio there is 1.01
#' (copula) and 1.04 (the copula on a grid of 1/30), and 1.02 for large n by
#' integration. Given the censoring survival, the masses are a
#' Horvitz-Thompson sum over the subjects seen with \eqn{T_2 \le y}{T2 <= y},
#' the difference form over those seen at their first gap and beyond `y`: so,
#' roughly, the masses are the more precise at small `y` (0.50 to 0.66 times
#' the difference form's RMSE at the lower quartile of \eqn{T_2}{T2} under
#' heavy censoring, for large n) and the difference form at large `y` (the
#' masses' RMSE 1.07 to 1.16 times its at the upper quartile on the copula
#' models). For
#' `"ipcw1"` the masses differ from kmw's
#' Kaplan-Meier weights \eqn{1 / (n G(total-))}{1 / (n G(total-))} only by
#' the factor \eqn{G(gap_1-) / G_1(gap_1-)}{G(gap1-) / G1(gap1-)} of its two
#' estimates of the censoring survival at the first gap.
#'
#' The conditional Kaplan-Meier surface can put negative mass on a rectangle
#' (its second-gap estimate is refitted for each `x`). Its reported surface
#' is the estimator's own on the grid of the distinct observed first gap
#' times and second gap times (at most 2,000 of each, evenly spaced in rank),
#' made a distribution function by a transport of mass along `x`: where the
#' raw surface has non-negative rectangle masses it is unchanged, and
#' elsewhere the mass it puts too early is held back to the next first gap
#' time, and a negative mass paid from the next positive masses at the same
#' `y`; in the study its RMSE stayed 0.99 to 1.02 times the raw surface's (its
#' bias, 0.02 to 0.08 at n = 5,000, is the estimator's own). `raw = TRUE`
#' gives every estimator's own values, as the compiled routines compute them
#' (for ipcw1 with its censoring survival taken as they take it, and the
#' subjects with a second gap of 0 left out). A Kaplan-Meier-weighted
#' estimate stays below 1 when the largest total time is censored.
#'
#' @param fit a `"gapfit"` object from [gapfit()].
#' @param x,y numeric vectors of first and second gap times. In `cdf()` they
#'   are recycled to the length of the longer.
#' @param long for `cdf_grid()`: `FALSE` for the matrix, `TRUE` for a long
#'   data frame.
#' @param raw `FALSE` (the default) for the reported, proper estimate; `TRUE`
#'   for the estimator's own values, which need not be probabilities (see
#'   Details).
#' @param threads the number of threads of the compiled evaluation (a whole
#'   number, at least 1). The default is the option `gaptimes.threads`, which
#'   the package sets when it loads to 2 (or to the environment variable
#'   `GAPTIMES_THREADS`), a share that suits a shared machine; see
#'   "Threads" in [gaptimes-package] to use more. The values do not depend
#'   on it, bit for bit.
#' @return `cdf()`: a numeric vector, one value per pair. `cdf_grid()`: a
#'   matrix with `length(x)` rows and `length(y)` columns, the cell `[i, j]`
#'   being the estimate at `(x[i], y[j])`; its dimnames are the values of `x`
#'   and `y`. With `long = TRUE`, the same cells as a data frame with columns
#'   `x`, `y` and `estimate`, one row per cell, `x` varying fastest (as the
#'   interval functions such as [cdf_ci()] return theirs).
#' @seealso [gapfit()], [marginal()].
#' @examples
#' fit <- gapfit(gap1, event1, gap2, event2, data = colon_gaps)
#' cdf(fit, x = c(365, 730, 1095), y = 365)
#' cdf_grid(fit, x = c(365, 730, 1095), y = c(180, 365, 730))
#' cdf_grid(fit, x = c(365, 730), y = c(180, 365), long = TRUE)
#' @md
#' @export
cdf <- function(fit, ...) UseMethod("cdf")

#' @rdname cdf
#' @param ... further arguments of the methods; any other is an error.
#' @export
cdf.gapfit <- function(fit, x, y, ..., threads = getOption("gaptimes.threads", 2L), raw = FALSE) {
  check_dots("cdf.gapfit", ...)
  a <- cdf_args(x, y, threads, raw)
  with_threads(a$threads, cdf_eval(check_fit(fit), a))
}

#' @rdname cdf
#' @export
cdf.gapfit_strata <- function(fit, x, y, ..., threads = getOption("gaptimes.threads", 2L), raw = FALSE) {
  check_dots("cdf.gapfit_strata", ...)
  a <- cdf_args(x, y, threads, raw)
  with_threads(a$threads,
               label_points(strata_apply(fit, cdf_eval, a), paste0("x=", a$x, ", y=", a$y)))
}

#' @export
cdf.default <- function(fit, ...) check_fit(fit)

# The checked arguments of cdf(): the pairs, recycled, and the threads.
cdf_args <- function(x, y, threads = getOption("gaptimes.threads", 2L), raw = FALSE) {
  c(recycle_pairs(check_points(x, "x"), check_points(y, "y")),
    list(threads = check_threads(threads), raw = check_flag(raw, "raw")))
}

# cdf() of one fit at the checked pairs a$x, a$y.
cdf_eval <- function(fit, a) {
  x <- a$x
  y <- a$y
  len <- length(x)
  if (len == 0L) return(numeric(0))
  ok <- !is.na(x) & !is.na(y)
  out <- rep(NA_real_, len)
  # No gap time is negative: F is 0 below zero in either argument, whatever
  # an estimator's sums would give there.
  neg <- ok & (x < 0 | y < 0)
  out[neg] <- 0
  ok <- ok & !neg
  out[ok] <- joint_values(fit, x[ok], y[ok], raw = isTRUE(a$raw),
                          threads = a$threads %||% default_threads())
  out
}

#' @rdname cdf
#' @export
cdf_grid <- function(fit, ...) UseMethod("cdf_grid")

#' @rdname cdf
#' @export
cdf_grid.gapfit <- function(fit, x, y, long = FALSE, ..., threads = getOption("gaptimes.threads", 2L), raw = FALSE) {
  check_dots("cdf_grid.gapfit", ...)
  a <- cdf_grid_args(x, y, long, threads, raw)
  with_threads(a$threads, cdf_grid_eval(check_fit(fit), a))
}

#' @rdname cdf
#' @export
cdf_grid.gapfit_strata <- function(fit, x, y, long = FALSE, ..., threads = getOption("gaptimes.threads", 2L), raw = FALSE) {
  check_dots("cdf_grid.gapfit_strata", ...)
  a <- cdf_grid_args(x, y, long, threads, raw)
  with_threads(a$threads, strata_apply(fit, cdf_grid_eval, a))
}

#' @export
cdf_grid.default <- function(fit, ...) check_fit(fit)

cdf_grid_args <- function(x, y, long, threads = getOption("gaptimes.threads", 2L), raw = FALSE) {
  list(x = check_points(x, "x"), y = check_points(y, "y"), long = check_flag(long, "long"),
       threads = check_threads(threads), raw = check_flag(raw, "raw"))
}

cdf_grid_eval <- function(fit, a) {
  g <- grid_points(fit, a$x, a$y, threads = a$threads %||% default_threads(),
                   raw = isTRUE(a$raw))
  if (a$long) grid_long(g, a$x, a$y) else g
}

# cdf_grid() with a bound on the cells of one grid block.
grid_points <- function(fit, x, y, max_cells = grid_cells, threads = getOption("gaptimes.threads", 2L),
                        raw = FALSE) {
  check_fit(fit)
  x <- check_points(x, "x")
  y <- check_points(y, "y")
  out <- matrix(NA_real_, length(x), length(y),
                dimnames = list(as.character(x), as.character(y)))
  okx <- !is.na(x)
  oky <- !is.na(y)
  out[okx & x < 0, oky] <- 0
  out[okx, oky & y < 0] <- 0
  okx <- okx & !(x < 0)
  oky <- oky & !(y < 0)
  if (!any(okx) || !any(oky)) return(out)
  sx <- x[okx]
  sy <- y[oky]
  ux <- sort(unique(sx))
  uy <- sort(unique(sy))
  sf <- surface_fit(fit, raw)
  if (!is.null(sf)) {
    g <- grid_sorted(sf, ux, uy, max_cells, threads)
    if (!raw) g <- pmin(g, 1)
  } else {
    pg <- proper_grid(fit, threads)
    g <- matrix(read_proper_grid(pg, rep(ux, length(uy)), rep(uy, each = length(ux))),
                length(ux), length(uy))
  }
  out[okx, oky] <- g[match(sx, ux), match(sy, uy), drop = FALSE]
  out
}

# The step function of the marginal of the second gap time ("steps"
# methods): distinct times ascending and the value of the estimate from each
# on. For ckm the fit holds the selection's second gaps in order, and the
# kernel at x = Inf gives the native marginal's steps bit for bit without
# its sort.
marginal_steps <- function(fit, threads = default_threads()) {
  if (method_info(fit$method)$kernel == "ckm") {
    key <- terms_of(fit)$key
    t <- if (length(key)) key[c(TRUE, key[-1L] != key[-length(key)])] else numeric(0)
    return(data.frame(time = t, prob = kernel_eval(fit, Inf, t, integer(length(t)),
                                                   seq_along(t) - 1L, threads)))
  }
  native_marginal_steps(fit$method, fit$prepared, fit$n)
}

# marginal_steps() as marginal() reports them: a sum of weights that adds up
# to 1 can pass it in the last bit, which the reported estimate does not.
marginal_steps_reported <- function(fit, a) {
  st <- marginal_steps(fit, a$threads)
  if (!isTRUE(a$raw)) st$prob <- pmin(st$prob, 1)
  st
}

# The times at which marginal(fit) shows an IPCW marginal: 0, the distinct
# positive second gap times (thinned evenly in rank to max_jumps), the
# largest double below each, and `regular` evenly spaced times from 0 to the
# largest second gap time (beyond which the estimate is constant).
ipcw_marginal_times <- function(fit, max_jumps = 1000L, regular = 501L) {
  g2 <- support_of(fit)$gap2
  jumps <- g2[g2 > 0]
  if (length(jumps) > max_jumps) {
    jumps <- jumps[unique(round(seq(1, length(jumps), length.out = max_jumps)))]
  }
  top <- if (length(g2)) max(g2) else 0
  grid <- if (top > 0) seq(0, top, length.out = regular) else 0
  # t * (1 - eps) rounds to a double below t, at most 2 units below it
  sort(unique(c(0, jumps, jumps * (1 - .Machine$double.eps), grid)))
}

# The marginal of a "points" method at the times ys (no NA), each computed on
# its own: F(Inf, y), which the kernel gives as the native marginal does.
marginal_ipcw <- function(fit, ys, threads = getOption("gaptimes.threads", 2L)) {
  if (length(ys) == 0L) return(numeric(0))
  uy <- sort(unique(ys), method = "radix")
  kernel_eval(fit, Inf, uy, integer(length(ys)), match(ys, uy) - 1L, threads)
}

#' Marginal distributions of the gap times
#'
#' The estimate of \eqn{P(T_2 \le y) = F(\infty, y)}{P(T2 <= y) = F(Inf, y)}
#' that goes with a fit (`gap = 2`, the default), or of \eqn{P(T_1 \le
#' y)}{P(T1 <= y)} (`gap = 1`): at the points `y`, or, with `y` missing, as
#' the whole step function.
#'
#' The distribution of the second gap time is that of every subject,
#' including those whose first event never happens: when about half the
#' subjects never have a first event, it levels off near 0.5. For the second
#' gap of those who had one, see [conditional()].
#'
#' With `gap = 1` the estimate is the Kaplan-Meier estimate of the first gap
#' time (`gap1` with `event1`), the same for every method; `marginal(fit, gap
#' = 1)` lists its steps at the observed first gap times.
#'
#' For `"kmw"`, `"kmpw"` and `"ckm"` the estimate is a step function that
#' jumps at the distinct second gap times of the sample; `marginal(fit)`
#' lists its steps and `marginal(fit, y)` reads it at `y`.
#'
#' For the IPCW methods (`"ipcw1"`, `"ipcw2"`) and `"ckm"` the estimate is
#' F(Inf, y) of the reported surface (see [cdf()]): a step function at the
#' second gap times as well. The IPCW estimators' own marginals are not step
#' functions: `y` enters them through the censoring weight at `gap1 + y`, so
#' that they rise at each second gap time and fall in between as the weights
#' grow, and they can leave \[0, 1\]. `raw = TRUE` gives them: `marginal(fit,
#' y, raw = TRUE)` computes one at each `y` on its own, and `marginal(fit, raw
#' = TRUE)` evaluates it on a set of times that shows that shape: 0, the
#' distinct positive second gap times (at most 1000 of them, evenly spaced
#' in rank, on large samples), the time just below each of them, and 501
#' evenly spaced times from 0 to the largest second gap time, from which on
#' it is constant.
#'
#' All marginals are 0 for `y < 0` (`-Inf` included), as no gap time is
#' negative.
#'
#' @param fit a `"gapfit"` object from [gapfit()].
#' @param times numeric vector of gap times (the `y` of the formulas
#'   above); `NA` gives `NA`. The same name as in [marginal_ci()].
#' @param y the former name of `times`, still accepted.
#' @param gap 2 for the second gap time, 1 for the first.
#' @param raw `FALSE` for the reported estimate, `TRUE` for the estimator's
#'   own marginal of the second gap (see Details).
#' @param threads the number of threads of the compiled evaluation (a whole
#'   number, at least 1). The default is the option `gaptimes.threads`, which
#'   the package sets when it loads to 2 (or to the environment variable
#'   `GAPTIMES_THREADS`), a share that suits a shared machine; see
#'   "Threads" in [gaptimes-package] to use more. The values do not depend
#'   on it, bit for bit.
#' @return With `y`: a numeric vector of the estimates at `y`. Without: a data
#'   frame with columns `time` (ascending) and `prob`: for `"kmw"`, `"kmpw"`
#'   and `"ckm"` the estimate from that time on (up to the next time); for
#'   the IPCW methods the estimate at that time.
#' @seealso [cdf()], [plot.gapfit()].
#' @examples
#' fit <- gapfit(gap1, event1, gap2, event2, data = colon_gaps)
#' marginal(fit, c(180, 365, 730))
#' head(marginal(fit))
#' marginal(fit, c(180, 365, 730), gap = 1)
#' @md
#' @export
marginal <- function(fit, ...) UseMethod("marginal")

#' @rdname marginal
#' @param ... further arguments of the methods; any other is an error.
#' @export
marginal.gapfit <- function(fit, times, gap = 2, ..., y,
                            threads = getOption("gaptimes.threads", 2L), raw = FALSE) {
  check_dots("marginal.gapfit", ...)
  if (missing(times) && !missing(y)) times <- y
  a <- marginal_args(if (!missing(times)) times, missing(times), gap, threads, raw)
  with_threads(a$threads, marginal_eval(check_fit(fit), a))
}

#' @rdname marginal
#' @export
marginal.gapfit_strata <- function(fit, times, gap = 2, ..., y,
                                   threads = getOption("gaptimes.threads", 2L), raw = FALSE) {
  check_dots("marginal.gapfit_strata", ...)
  if (missing(times) && !missing(y)) times <- y
  a <- marginal_args(if (!missing(times)) times, missing(times), gap, threads, raw)
  with_threads(a$threads, label_points(strata_apply(fit, marginal_eval, a), paste(a$y)))
}

#' @export
marginal.default <- function(fit, ...) check_fit(fit)

# The checked arguments of marginal(): the times (NULL for the whole step
# function) and the gap.
marginal_args <- function(y, all, gap, threads = getOption("gaptimes.threads", 2L), raw = FALSE) {
  list(y = if (!all) check_points(y, "times"), gap = check_gap(gap),
       threads = check_threads(threads), raw = check_flag(raw, "raw"))
}

marginal_eval <- function(fit, a) {
  y <- a$y
  if (a$gap == 1L) {
    st <- first_gap_steps(fit)
    return(if (is.null(y)) st else first_gap_at(fit, y, st))
  }
  if (!isTRUE(a$raw) && !raw_is_proper(fit$method)) return(marginal_proper(fit, y))
  ipcw <- method_info(fit$method)$marginal == "points"
  if (is.null(y)) {
    if (!ipcw) return(marginal_steps_reported(fit, a))
    times <- ipcw_marginal_times(fit)
    return(data.frame(time = times, prob = marginal_ipcw(fit, times, a$threads)))
  }
  out <- rep(NA_real_, length(y))
  ok <- !is.na(y)
  out[ok & y < 0] <- 0
  ok <- ok & !(y < 0)
  if (!any(ok)) return(out)
  if (ipcw) {
    out[ok] <- marginal_ipcw(fit, y[ok], a$threads)
  } else {
    st <- marginal_steps_reported(fit, a)
    k <- findInterval(y[ok], st$time)
    out[ok] <- c(0, st$prob)[k + 1L]
  }
  out
}

# A grid g of F over x by y (as cdf_grid() makes it) as a long data frame:
# one row per cell, x varying fastest, with columns x, y and estimate.
grid_long <- function(g, x, y) {
  data.frame(x = rep(x, times = length(y)), y = rep(y, each = length(x)),
             estimate = as.vector(g))
}
