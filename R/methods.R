# print, summary and plot methods for "gapfit" objects.

method_description <- function(fit) {
  label <- gap_method_labels[[fit$method]]
  if (fit$method == "kmpw") {
    label <- paste0(label, " (", presmooth_label(fit), ")")
  }
  label
}

gap_quartiles <- function(v) {
  if (length(v) == 0L) return(stats::setNames(rep(NA_real_, 3L), c("25%", "50%", "75%")))
  stats::quantile(v, c(0.25, 0.5, 0.75), names = TRUE)
}

quartile_labels <- function(q) sprintf("%s (%s)", format(q, digits = 4), names(q))

# F at the quartiles of the observed gap times, with the margins F(x, Inf)
# and F(Inf, y) as a last row and column.
quartile_table <- function(fit) {
  d <- fit$data
  qx <- gap_quartiles(d$gap1[d$event1 == 1L])
  qy <- gap_quartiles(d$gap2[d$event2 == 1L])
  tab <- cdf_grid(fit, c(qx, Inf), c(qy, Inf))
  dimnames(tab) <- list(x = c(quartile_labels(qx), "Inf"), y = c(quartile_labels(qy), "Inf"))
  list(x = qx, y = qy, table = tab)
}

#' Summaries of a fitted joint distribution
#'
#' `print()` shows the estimator, the numbers of subjects and of observed gap
#' times, and the estimate of \eqn{F(x, y)} at the quartiles of the observed
#' first gap times (`x`) and of the observed second gap times (`y`).
#' `summary()` returns these figures as an object of class
#' `"summary.gapfit"`, whose table adds the margins \eqn{F(x, \infty)}{F(x,
#' Inf)} (the distribution of the first gap, as far as it leads to a second)
#' and \eqn{F(\infty, y)}{F(Inf, y)}.
#'
#' @param x a `"gapfit"` object (for `print.gapfit()`) or a `"summary.gapfit"`
#'   object (for its print method).
#' @param object a `"gapfit"` object.
#' @param digits significant digits of the printed estimates.
#' @param ... ignored.
#' @return `print()` methods return their argument invisibly. `summary()`
#'   returns a list of class `"summary.gapfit"` with components `call`,
#'   `method`, `description`, `n`, `n_event1` (first gaps observed),
#'   `n_event2` (second gaps observed), `n_zero_gap2` (observed first gaps
#'   with a zero second gap, left out by the IPCW estimators), `x` and `y`
#'   (the quartiles) and `table` (the estimates at the quartiles, with an
#'   `Inf` row and column).
#' @examples
#' fit <- gapfit(gap1, event1, gap2, event2, data = colon_gaps)
#' fit
#' summary(fit)
#' @md
#' @export
print.gapfit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  s <- summary.gapfit(x)
  print_header(s)
  cat("\nF(x, y) at the quartiles of the observed gap times:\n")
  print(s$table[1:3, 1:3, drop = FALSE], digits = digits)
  invisible(x)
}

print_header <- function(s) {
  if (!is.null(s$call)) {
    cat("Call:\n")
    print(s$call)
    cat("\n")
  }
  cat(sprintf("Method: %s, %s\n", s$method, s$description))
  cat(sprintf("Subjects: %d; first gaps observed: %d; second gaps observed: %d\n",
              s$n, s$n_event1, s$n_event2))
  if (s$method %in% c("ipcw1", "ipcw2") && s$n_zero_gap2 > 0L) {
    cat(sprintf("Left out: %d observed first gap%s with a second gap of 0\n", s$n_zero_gap2,
                if (s$n_zero_gap2 == 1L) "" else "s"))
  }
}

#' @rdname print.gapfit
#' @export
summary.gapfit <- function(object, ...) {
  d <- object$data
  q <- quartile_table(object)
  structure(list(
    call = object$call,
    method = object$method,
    description = method_description(object),
    n = object$n,
    n_event1 = sum(d$event1 == 1L),
    n_event2 = sum(d$event2 == 1L),
    n_zero_gap2 = sum(d$event1 == 1L & d$gap2 == 0),
    x = q$x,
    y = q$y,
    table = q$table
  ), class = "summary.gapfit")
}

#' @rdname print.gapfit
#' @export
print.summary.gapfit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  print_header(x)
  cat("\nF(x, y) at the quartiles of the observed first (x) and second (y) gap times,\n")
  cat("with the margins F(x, Inf) and F(Inf, y):\n")
  print(x$table, digits = digits)
  invisible(x)
}

# The marginal curve to draw: the step function of marginal(fit), for the
# ipcw methods at no more than max_times of their observed times.
plot_marginal_steps <- function(fit, max_times = 2000L) {
  if (!(fit$method %in% c("ipcw1", "ipcw2"))) return(marginal(fit))
  d <- fit$data
  times <- sort(unique(d$gap2[d$event2 == 1L & d$gap2 > 0]))
  if (length(times) > max_times) {
    times <- times[unique(round(seq(1, length(times), length.out = max_times)))]
  }
  data.frame(time = times, prob = marginal(fit, times))
}

#' Plot a fitted joint distribution
#'
#' Draws the estimate of \eqn{F(x, y)} as a filled contour (the default) or a
#' perspective surface over the observed range of the gap times, or the
#' marginal distribution function of the second gap time as a step function,
#' optionally with a pointwise bootstrap confidence band.
#'
#' The surface is evaluated on a grid of 60 by 60 points from 0 to the largest
#' first gap time and to the largest second gap time of the sample. The IPCW
#' marginals cost a pass over the sample per time, so on large samples their
#' curve is drawn through at most 2000 of the observed second gap times,
#' evenly spaced in rank.
#'
#' @param x a `"gapfit"` object.
#' @param type `"contour"` ([graphics::filled.contour()]), `"persp"`
#'   ([graphics::persp()]) or `"marginal"` (the step function of
#'   [marginal()]).
#' @param ci for `type = "marginal"`: draw a pointwise bootstrap confidence
#'   band as dashed step lines.
#' @param B number of bootstrap resamples for the band.
#' @param level confidence level of the band.
#' @param ... further arguments to the plotting function, overriding the
#'   defaults (for instance `main`, `xlab`, `col`, `theta`).
#' @return `x`, invisibly.
#' @seealso [cdf_grid()], [marginal()].
#' @examples
#' fit <- gapfit(gap1, event1, gap2, event2, data = colon_gaps)
#' plot(fit)
#' plot(fit, type = "persp")
#' plot(fit, type = "marginal")
#' @md
#' @export
plot.gapfit <- function(x, type = c("contour", "persp", "marginal"), ci = FALSE, B = 200,
                        level = 0.95, ...) {
  fit <- x
  type <- match.arg(type)
  if (!is.logical(ci) || length(ci) != 1L || is.na(ci)) {
    stop("'ci' must be TRUE or FALSE", call. = FALSE)
  }
  if (ci && type != "marginal") {
    stop("'ci = TRUE' draws a confidence band for type = \"marginal\" only", call. = FALSE)
  }
  title <- sprintf("%s: %s", fit$method, method_description(fit))
  dots <- list(...)
  d <- fit$data
  if (type == "marginal") {
    m <- plot_marginal_steps(fit)
    band <- NULL
    if (ci) {
      band_fun <- get0("marginal_ci", envir = topenv(environment()), mode = "function",
                       inherits = FALSE)
      if (is.null(band_fun)) {
        stop("confidence bands need the bootstrap (marginal_ci), which this build of gaptimes lacks",
             call. = FALSE)
      }
      band <- band_fun(fit, m$time, B = B, level = level)
    }
    tmax <- max(c(d$gap2, m$time, 0))
    xs <- c(0, m$time, tmax)
    ys <- c(0, m$prob, if (length(m$prob)) m$prob[length(m$prob)] else 0)
    yl <- range(c(0, 1, ys, band$lower, band$upper), na.rm = TRUE)
    args <- utils::modifyList(list(x = xs, y = ys, type = "s", ylim = yl,
                                   xlab = "second gap time (y)",
                                   ylab = "P(T2 <= y)", main = title), dots)
    do.call(graphics::plot, args)
    if (!is.null(band)) {
      graphics::lines(band$time, band$lower, type = "s", lty = 2)
      graphics::lines(band$time, band$upper, type = "s", lty = 2)
    }
    return(invisible(x))
  }
  xmax <- max(d$gap1)
  ymax <- max(d$gap2)
  xs <- seq(0, if (xmax > 0) xmax else 1, length.out = 60L)
  ys <- seq(0, if (ymax > 0) ymax else 1, length.out = 60L)
  z <- unname(cdf_grid(fit, xs, ys))
  if (type == "contour") {
    args <- utils::modifyList(list(x = xs, y = ys, z = z,
                                   xlab = "first gap time (x)",
                                   ylab = "second gap time (y)",
                                   main = title,
                                   key.title = quote(graphics::title(main = "F(x, y)",
                                                                     cex.main = 0.9))),
                              dots)
    do.call(graphics::filled.contour, args)
  } else {
    args <- utils::modifyList(list(x = xs, y = ys, z = z, theta = -35, phi = 25,
                                   ticktype = "detailed", xlab = "first gap time (x)",
                                   ylab = "second gap time (y)", zlab = "F(x, y)",
                                   main = title, col = "lightsteelblue", border = NA,
                                   shade = 0.5, expand = 0.8),
                              dots)
    do.call(graphics::persp, args)
  }
  invisible(x)
}
