# Evaluation of a fit: F at points, over grids, and the marginal of the second
# gap time.
#
# All point and grid evaluation goes through the native grid routines. A cell
# of a grid depends on the evaluation point only through a few counts:
#   kmw, kmpw: the subjects with gap1 <= x and gap2 <= y;
#   ckm:       the counts of gap1 <= x and of the selected gap2 <= y;
#   ipcw1/2:   the count of gap1 <= x (and y itself).
# So x can be replaced by the largest first gap time not above it (by -Inf
# when there is none), and, except for the ipcw methods, y by the largest
# second gap time not above it, without changing a bit of the result. This
# "snapping" cuts the number of distinct values, and it makes a point's value
# independent of the other points asked with it: every point is read from a
# grid cell that depends on nothing else.
#
# The grids are computed in blocks of bounded size. The native cost of a grid
# is one pass over the sample per ys column for kmw, kmpw and the ipcw
# methods, and one sort of the selection per xs value for ckm; blocks are
# therefore cut along ys for the former and along xs for ckm (the "major"
# axis), so that each distinct major value is computed once, and each block
# takes only the minor values that its points need.

# Upper bound on the cells of one native grid call (4 MB of doubles).
grid_cells <- 2^19

# The largest of the sorted distinct values `vals` not greater than each t,
# -Inf where there is none. t holds no NA.
snap_down <- function(t, vals) {
  k <- findInterval(t, vals)
  out <- rep(-Inf, length(t))
  out[k > 0L] <- vals[k[k > 0L]]
  out
}

snap_x <- function(fit, x) snap_down(x, support_of(fit)$gap1)

snap_y <- function(fit, y) {
  if (method_spec(fit$method)$y_in_weights) y else snap_down(y, support_of(fit)$gap2)
}

# One native grid call: xs ascending (ys ascending too for ckm), no NA.
# Returns the nx x ny matrix.
native_grid <- function(fit, xs, ys) native_grid_call(fit$method, fit$prepared, fit$n, xs, ys)

# The grid over sorted distinct ux x uy, computed in blocks of at most
# max_cells cells: runs of the major axis times runs of the minor axis. A
# grid call may start anywhere in either axis: its cells are the same.
grid_sorted <- function(fit, ux, uy, max_cells = grid_cells) {
  nx <- length(ux)
  ny <- length(uy)
  out <- matrix(NA_real_, nx, ny)
  if (nx == 0L || ny == 0L) return(out)
  ckm <- method_spec(fit$method)$major == "x"
  n_major <- if (ckm) nx else ny
  n_minor <- if (ckm) ny else nx
  minor_step <- max(1L, min(n_minor, floor(max_cells)))
  major_step <- max(1L, floor(max_cells / minor_step))
  for (a in seq(1L, n_major, by = major_step)) {
    ma <- a:min(n_major, a + major_step - 1L)
    for (b in seq(1L, n_minor, by = minor_step)) {
      mi <- b:min(n_minor, b + minor_step - 1L)
      if (ckm) {
        out[ma, mi] <- native_grid(fit, ux[ma], uy[mi])
      } else {
        out[mi, ma] <- native_grid(fit, ux[mi], uy[ma])
      }
    }
  }
  out
}

# Blocks of the points idx along the major axis: runs of consecutive major
# values, each grown while the block's grid stays within max_cells. A block
# of m major values whose points number k needs at most m * min(k, n_minor)
# cells; a single major value with more minor values than that is split
# along the minor axis. Returns a list of index vectors.
plan_major <- function(idx, major, minor, max_cells) {
  mj <- major[idx]
  um <- sort(unique(mj))
  im <- match(mj, um)
  ord <- idx[order(im)]
  counts <- tabulate(im, length(um))
  ends <- cumsum(counts)
  n_minor <- length(unique(minor[idx]))
  nm <- length(um)
  blocks <- list()
  first <- 1L
  while (first <= nm) {
    last <- first
    pts <- counts[first]
    while (last < nm) {
      more <- pts + counts[last + 1L]
      if ((last - first + 2) * min(more, n_minor) > max_cells) break
      last <- last + 1L
      pts <- more
    }
    sel <- ord[(if (first > 1L) ends[first - 1L] else 0L) + seq_len(pts)]
    if (first == last && pts > max_cells) {
      bn <- sort(unique(minor[sel]))
      if (length(bn) > max_cells) {
        part <- findInterval(minor[sel], bn[seq(1L, length(bn), by = max_cells)])
        blocks <- c(blocks, unname(split(sel, part)))
        first <- last + 1L
        next
      }
    }
    blocks[[length(blocks) + 1L]] <- sel
    first <- last + 1L
  }
  blocks
}

# Plans the native grid calls for the snapped points (sx, sy): a list of
# index vectors, each block evaluated by one grid call over its own distinct
# values. ckm pays one sort per xs value, so its blocks run along x; the
# others pay one pass per ys column, so theirs run along y. For kmw and kmpw
# a column's pass ends at the count of the block's largest x, so the points
# may first be cut into bands of x when the model cost says this saves
# more than the extra calls cost.
plan_blocks <- function(fit, sx, sy, max_cells) {
  idx <- seq_along(sx)
  spec <- method_spec(fit$method)
  if (spec$major == "x") return(plan_major(idx, sx, sy, max_cells))
  plain <- plan_major(idx, sy, sx, max_cells)
  if (spec$y_in_weights || length(sx) <= 2 * sqrt(max_cells)) return(plain)
  sup <- support_of(fit)
  n <- fit$n
  # the length of a column's pass: the number of first gaps not above x
  pass <- function(x) {
    k <- findInterval(x, sup$gap1)
    if (k > 0L) sup$gap1_count[k] else 0L
  }
  # a call costs about a sort of the sample; a column the length of its pass
  cost <- function(blocks) {
    sum(vapply(blocks, function(b) {
      100 * n + length(unique(sy[b])) * pass(max(sx[b]))
    }, 0))
  }
  band <- floor(sqrt(max_cells))
  ox <- order(sx)
  bands <- split(ox, (seq_along(ox) - 1L) %/% band)
  banded <- unlist(lapply(bands, plan_major, major = sy, minor = sx, max_cells = max_cells),
                   recursive = FALSE)
  if (cost(banded) < cost(plain)) banded else plain
}

# x and y recycled to the longer, as base R's arithmetic does (with its
# warning when the lengths do not fit); empty when either is empty.
recycle_pairs <- function(x, y) {
  nx <- length(x)
  ny <- length(y)
  len <- if (nx == 0L || ny == 0L) 0L else max(nx, ny)
  if (len > 0L && (len %% nx != 0L || len %% ny != 0L)) {
    warning("the longer of 'x' and 'y' is not a multiple of the length of the shorter",
            call. = FALSE)
  }
  list(x = rep_len(x, len), y = rep_len(y, len))
}

# F at the pairs (x[k], y[k]); x and y of equal length and free of NA.
cdf_points <- function(fit, x, y, max_cells = grid_cells) {
  out <- numeric(length(x))
  if (length(x) == 0L) return(out)
  sx <- snap_x(fit, x)
  sy <- snap_y(fit, y)
  for (b in plan_blocks(fit, sx, sy, max_cells)) {
    bx <- sort(unique(sx[b]))
    by <- sort(unique(sy[b]))
    g <- native_grid(fit, bx, by)
    out[b] <- g[cbind(match(sx[b], bx), match(sy[b], by))]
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
#' accepted, and a missing `x` or `y` (`NA` or `NaN`) gives `NA`. A point's
#' value does not depend on the other points asked in the same call, and
#' `cdf(fit, x, y)` is identical to the corresponding cells of
#' `cdf_grid(fit, x, y)`. Large requests are evaluated in blocks of bounded
#' size by the compiled grid routines, without a pass over the sample per
#' point.
#'
#' The estimates are step functions that jump at the observed gap times. The
#' IPCW estimates are not forced into \[0, 1\] nor to be monotone, and a
#' Kaplan-Meier-weighted estimate stays below 1 when the largest total time is
#' censored.
#'
#' @param fit a `"gapfit"` object from [gapfit()].
#' @param x,y numeric vectors of first and second gap times. In `cdf()` they
#'   are recycled to the length of the longer.
#' @return `cdf()`: a numeric vector, one value per pair. `cdf_grid()`: a
#'   matrix with `length(x)` rows and `length(y)` columns, the cell `[i, j]`
#'   being the estimate at `(x[i], y[j])`; its dimnames are the values of `x`
#'   and `y`.
#' @seealso [gapfit()], [marginal()].
#' @examples
#' fit <- gapfit(gap1, event1, gap2, event2, data = colon_gaps)
#' cdf(fit, x = c(365, 730, 1095), y = 365)
#' cdf_grid(fit, x = c(365, 730, 1095), y = c(180, 365, 730))
#' @md
#' @export
cdf <- function(fit, x, y) {
  if (is_strata(fit)) return(strata_recall(fit))
  check_fit(fit)
  x <- check_points(x, "x")
  y <- check_points(y, "y")
  pairs <- recycle_pairs(x, y)
  x <- pairs$x
  y <- pairs$y
  len <- length(x)
  if (len == 0L) return(numeric(0))
  ok <- !is.na(x) & !is.na(y)
  out <- rep(NA_real_, len)
  out[ok] <- cdf_points(fit, x[ok], y[ok])
  out
}

#' @rdname cdf
#' @export
cdf_grid <- function(fit, x, y) {
  if (is_strata(fit)) return(strata_recall(fit))
  grid_points(fit, x, y)
}

# cdf_grid() with a bound on the cells of one native call.
grid_points <- function(fit, x, y, max_cells = grid_cells) {
  check_fit(fit)
  x <- check_points(x, "x")
  y <- check_points(y, "y")
  out <- matrix(NA_real_, length(x), length(y),
                dimnames = list(as.character(x), as.character(y)))
  okx <- !is.na(x)
  oky <- !is.na(y)
  if (!any(okx) || !any(oky)) return(out)
  # A grid needs no snapping: its cells are those of the snapped values
  # already, and the distinct values of the sample would cost a sort of n.
  sx <- x[okx]
  sy <- y[oky]
  ux <- sort(unique(sx))
  uy <- sort(unique(sy))
  g <- grid_sorted(fit, ux, uy, max_cells)
  out[okx, oky] <- g[match(sx, ux), match(sy, uy), drop = FALSE]
  out
}

# The step function of the marginal of the second gap time ("steps"
# methods): distinct times ascending and the value of the estimate from each
# on.
marginal_steps <- function(fit) native_marginal_steps(fit$method, fit$prepared, fit$n)

# The marginal of a "points" method at the times ys (no NA), each computed on
# its own.
marginal_ipcw <- function(fit, ys) native_marginal_points(fit$method, fit$prepared, fit$n, ys)

#' Marginal distribution of the second gap time
#'
#' The estimate of \eqn{P(T_2 \le y) = F(\infty, y)}{P(T2 <= y) = F(Inf, y)}
#' that goes with a fit: at the points `y`, or, with `y` missing, as the whole
#' step function.
#'
#' For `"kmw"`, `"kmpw"` and `"ckm"` the estimate is a step function that
#' jumps at the distinct second gap times of the sample; `marginal(fit)`
#' lists its steps and `marginal(fit, y)` reads it at `y`. The IPCW estimates
#' are computed at each point on its own; `marginal(fit)` then evaluates them
#' at the distinct observed (uncensored) positive second gap times.
#'
#' @param fit a `"gapfit"` object from [gapfit()].
#' @param y numeric vector of second gap times; `NA` gives `NA`.
#' @return With `y`: a numeric vector of the estimates at `y`. Without: a data
#'   frame with columns `time` (ascending) and `prob`, the estimate from that
#'   time on.
#' @seealso [cdf()], [plot.gapfit()].
#' @examples
#' fit <- gapfit(gap1, event1, gap2, event2, data = colon_gaps)
#' marginal(fit, c(180, 365, 730))
#' head(marginal(fit))
#' @md
#' @export
marginal <- function(fit, y) {
  if (is_strata(fit)) return(strata_recall(fit))
  check_fit(fit)
  ipcw <- method_spec(fit$method)$marginal == "points"
  if (missing(y)) {
    if (!ipcw) return(marginal_steps(fit))
    times <- support_of(fit)$gap2_observed
    return(data.frame(time = times, prob = marginal_ipcw(fit, times)))
  }
  y <- check_points(y, "y")
  out <- rep(NA_real_, length(y))
  ok <- !is.na(y)
  if (!any(ok)) return(out)
  if (ipcw) {
    out[ok] <- marginal_ipcw(fit, y[ok])
  } else {
    st <- marginal_steps(fit)
    k <- findInterval(y[ok], st$time)
    out[ok] <- c(0, st$prob)[k + 1L]
  }
  out
}
