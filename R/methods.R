# print, summary and plot methods for "gapfit" objects.

method_description <- function(fit) {
  label <- method_info(fit$method)$label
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
#' @param times for `summary()`: `NULL` for the table at the quartiles, or
#'   the times at which to give, as `summary(survfit, times =)` does, the
#'   estimates with their intervals of the first gap's distribution (its
#'   Kaplan-Meier estimate), the second gap's over all subjects and the
#'   second gap's given \eqn{from < T_1 \le given}{from < T1 <= given}.
#' @param digits significant digits of the printed estimates.
#' @param ... for `summary()` with `times`: `given` (default `Inf`, given a
#'   first event) and `from` (default 0), the first gap's interval of the
#'   conditional; `conf.int` (the level, default 0.95); `conf.type` (default
#'   `"logit"`, see [cdf_ci()]); `se` (`NULL`: analytic where the method has
#'   it, the first gap's Kaplan-Meier estimate always; else `"analytic"` or
#'   `"bootstrap"`) and `B` (default 200) for a bootstrap. Ignored otherwise.
#' @return `print()` methods return their argument invisibly. `summary()`
#'   returns a list of class `"summary.gapfit"` with components `call`,
#'   `method`, `description`, `n`, `n_event1` (first gaps observed),
#'   `n_event2` (second gaps observed), `n_zero_gap2` (observed first gaps
#'   with a zero second gap, left out by the IPCW estimators), `x` and `y`
#'   (the quartiles) and `table` (the estimates at the quartiles, with an
#'   `Inf` row and column). With `times`, a list of class
#'   `"summary.gapfit_times"` whose `table` is a data frame with columns
#'   `quantity` (`"marginal1"`, `"marginal2"`, `"conditional"`), `time`,
#'   `n.risk` (the subjects whose gap is not shorter than `time`; for the
#'   second gap among those with an observed first gap in the interval
#'   conditioned on), `estimate`, `std.error`, `conf.low`, `conf.high` and
#'   `se` (how the error was found); for a stratified fit with a first
#'   column `strata`.
#' @examples
#' fit <- gapfit(gap1, event1, gap2, event2, data = colon_gaps)
#' fit
#' summary(fit)
#' # estimates and 95% intervals at one, two and five years
#' summary(fit, times = c(1, 2, 5) * 365.25)
#' @md
#' @export
print.gapfit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  check_dots("print.gapfit", ...)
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
  if (method_info(s$method)$drops_zero_gap2 && s$n_zero_gap2 > 0L) {
    cat(sprintf("Left out: %d observed first gap%s with a second gap of 0\n", s$n_zero_gap2,
                if (s$n_zero_gap2 == 1L) "" else "s"))
  }
}

#' @rdname print.gapfit
#' @export
summary.gapfit <- function(object, times = NULL, ...) {
  if (!is.null(times)) return(summary_at_times(object, times, ...))
  check_dots("summary.gapfit", ...)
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
  check_dots("print.summary.gapfit", ...)
  print_header(x)
  cat("\nF(x, y) at the quartiles of the observed first (x) and second (y) gap times,\n")
  cat("with the margins F(x, Inf) and F(Inf, y):\n")
  print(x$table, digits = digits)
  invisible(x)
}

# The marginal curve to draw: the step function of marginal(fit) (for every
# method a step function at the second gap times).
plot_marginal_steps <- function(fit) marginal(fit)

#' Plot a fitted joint distribution
#'
#' Draws the estimate of \eqn{F(x, y)} as a filled contour (the default) or a
#' perspective surface over the observed range of the gap times, the
#' marginal distribution function of either gap time as a step function, or
#' the conditional distribution of the second gap time given the first
#' ([conditional()]), one curve per value of `given`; the last two optionally
#' with pointwise bootstrap confidence bands.
#'
#' The marginal of the second gap time is that of all subjects: those whose
#' first event never happens count as \eqn{T_2 > y}{T2 > y}, so that it levels
#' off at the proportion of subjects with a first event. Probability axes run
#' from 0 to 1 (in every panel of a stratified fit alike, so that strata
#' compare at a glance). For the second gap of the subjects who had a first event, draw
#' `type = "conditional"`.
#'
#' The surface is evaluated on a grid of 60 by 60 points from 0 to the largest
#' first gap time and to the largest second gap time of the sample. The IPCW
#' marginals are not step functions (see [marginal()]): their curve is drawn
#' through the times of `marginal(fit)`, not as flat steps between them; they
#' cost a pass over the sample per time, so on large samples at most 1000 of
#' the second gap times are used, evenly spaced in rank.
#'
#' Each plot carries a short title naming what is drawn and, below it, the
#' estimator. Times are drawn in the fit's own unit, or divided by `scale`
#' and labelled with `unit`: `plot(fit, scale = 365.25, unit = "years")`
#' draws a fit in days on a scale of years.
#'
#' @param x a `"gapfit"` object.
#' @param type `"contour"` ([graphics::filled.contour()]), `"persp"`
#'   ([graphics::persp()]), `"marginal"` (the curve of [marginal()]),
#'   `"conditional"` (the step functions of [conditional()] in `y`) or
#'   `"data"`: the follow-up of each subject as a line, the first gap from 0
#'   then the second after it, ordered by the first gap, a filled mark at an
#'   observed event and a cross at a censoring time; above `max_subjects`
#'   (passed in `...`, default 1000) subjects, that many of them evenly spaced
#'   in the order of the first gap.
#' @param ci for `type = "marginal"` or `"conditional"`: draw pointwise
#'   bootstrap confidence bands, shaded for a marginal, dashed for the
#'   conditional curves (all from one bootstrap).
#' @param B number of bootstrap resamples for the band.
#' @param level confidence level of the band.
#' @param scale a positive number: times are drawn divided by it.
#' @param unit `NULL`, or the name of the unit of the drawn times, shown in
#'   the axis labels (for instance `"days"`, or `"years"` with `scale =
#'   365.25`).
#' @param gap for `type = "marginal"`: 2 for the second gap time, 1 for the
#'   first (its Kaplan-Meier estimate).
#' @param given for `type = "conditional"`: the values of `x` in
#'   \eqn{P(T_2 \le y \mid from < T_1 \le x)}{P(T2 <= y | from < T1 <= x)}, one
#'   curve each, in the fit's time unit; by default the quartiles of the
#'   observed first gap times.
#' @param from for `type = "conditional"`: the lower end of the first gap's
#'   interval, one number.
#' @param fun for `type = "marginal"` or `"conditional"`: `"event"` draws
#'   the distribution function \eqn{P(T \le t)}{P(T <= t)}, `"surv"` the
#'   survival scale \eqn{P(T > t)}{P(T > t)}, as `survfit`'s plots do.
#' @param risk.table for `type = "marginal"`: `TRUE` adds the numbers at risk
#'   at the ticks of the time axis beneath the plot (subjects whose gap is
#'   not shorter than the time; for the second gap, among those with an
#'   observed first gap), a row per stratum.
#' @param ... further arguments to the plotting function, overriding the
#'   defaults (for instance `main`, `sub`, `xlab`, `col`, `theta`).
#' @return `x`, invisibly.
#' @seealso [cdf_grid()], [marginal()], [autoplot.gapfit()] for ggplot2.
#' @examples
#' fit <- gapfit(gap1, event1, gap2, event2, data = colon_gaps)
#' plot(fit)
#' plot(fit, type = "persp", scale = 365.25, unit = "years")
#' plot(fit, type = "marginal", scale = 365.25, unit = "years")
#' plot(fit, type = "marginal", gap = 1, fun = "surv", risk.table = TRUE,
#'      scale = 365.25, unit = "years")
#' # the second gap given a recurrence within one, two and five years
#' plot(fit, type = "conditional", given = c(1, 2, 5) * 365.25, scale = 365.25,
#'      unit = "years")
#' @md
#' @export
plot.gapfit <- function(x, type = c("contour", "persp", "marginal", "conditional", "data"),
                        ci = FALSE, B = 200, level = 0.95, scale = 1, unit = NULL, gap = 2,
                        given = NULL, from = 0, fun = c("event", "surv"), risk.table = FALSE,
                        ...) {
  a <- plot_args(type, ci, gap, scale, unit, fun, risk.table)
  type <- a$type
  gap <- a$gap
  axes <- a$axes
  if (type == "data") return(plot_data(x, axes = axes, ...))
  if (type == "conditional") {
    with_thin_windows(plot_conditional(x, given, from, axes, ci, B, level, list(...)))
  } else if (type == "marginal") {
    marginal_panel(list(x), x$method, gap, axes, ci, B, level, list(...), strata = FALSE)
  } else {
    plot_surface(x, type, axes, list(...))
  }
  invisible(x)
}

# The arguments that every plot method checks: the type (one of the plot
# types), the flag ci (for the types that have bands), the gap of a marginal
# and the time axis.
plot_args <- function(type, ci, gap, scale, unit, fun = "event", risk.table = FALSE) {
  type <- check_choice(type, c("contour", "persp", "marginal", "conditional", "data"), "type")
  check_flag(ci, "ci")
  if (ci && !(type %in% c("marginal", "conditional"))) {
    gap_abort("'ci = TRUE' draws a confidence band for type = \"marginal\" or \"conditional\" only",
              "argument", arg = "ci")
  }
  fun <- check_choice(fun, c("event", "surv"), "fun")
  if (fun == "surv" && !(type %in% c("marginal", "conditional"))) {
    gap_abort("'fun = \"surv\"' draws the survival scale for type = \"marginal\" or \"conditional\" only",
              "argument", arg = "fun")
  }
  check_flag(risk.table, "risk.table")
  if (risk.table && type != "marginal") {
    gap_abort("'risk.table = TRUE' draws the numbers at risk under type = \"marginal\" only",
              "argument", arg = "risk.table")
  }
  axes <- plot_axes(scale, unit)
  axes$fun <- fun
  axes$risk <- risk.table
  list(type = type, gap = check_gap(gap), axes = axes)
}

# The time axis of a plot: the divisor of the times and the unit shown in the
# labels.
plot_axes <- function(scale, unit) {
  if (!is.numeric(scale) || length(scale) != 1L || !is.finite(scale) || scale <= 0) {
    gap_abort(sprintf("'scale' must be one positive number, not %s", show_scalar(scale)),
              "argument", arg = "scale")
  }
  if (!is.null(unit) && (!is.character(unit) || length(unit) != 1L || is.na(unit))) {
    gap_abort(sprintf("'unit' must be NULL or one character string, not %s", type_name(unit)),
              "argument", arg = "unit")
  }
  label <- function(what) if (is.null(unit)) what else sprintf("%s (%s)", what, unit)
  list(scale = as.double(scale), x = label("first gap time x"), y = label("second gap time y"),
       unit = unit)
}

# The subtitle of a plot: the method and its estimator.
plot_subtitle <- function(fit) sprintf("%s: %s", fit$method, method_info(fit$method)$label)

# A title and, in smaller type beneath it, the estimator; `main` and `sub`
# in `dots` override them, and NULL drops either.
draw_titles <- function(main, sub) {
  if (!is.null(main)) graphics::title(main = main, line = 2.2)
  if (!is.null(sub)) graphics::mtext(sub, side = 3, line = 0.8, cex = 0.8)
}

title_args <- function(dots, main, fit) {
  list(main = if ("main" %in% names(dots)) dots$main else main,
       sub = if ("sub" %in% names(dots)) dots$sub else plot_subtitle(fit))
}

# The marginal of the second gap time as drawn: the times it steps at
# (time), the points of the line (x, y, from 0 at time 0 up to the largest
# second gap time) and the line type, a step function ("s").
marginal_curve <- function(fit) {
  m <- plot_marginal_steps(fit)
  tmax <- max(c(fit$data$gap2, m$time, 0))
  last <- if (length(m$prob)) m$prob[length(m$prob)] else 0
  list(time = m$time, x = c(0, m$time, tmax), y = c(0, m$prob, last), type = "s")
}

# F(x, y) on a 60 x 60 grid over the observed range, as a filled contour or
# a perspective surface.
plot_surface <- function(fit, type, axes, dots) {
  d <- fit$data
  xmax <- max(d$gap1)
  ymax <- max(d$gap2)
  # a fine grid for the contour, so that the steps of the estimate show as
  # steps, not as slanted corners between grid points
  ng <- if (type == "contour") 200L else 60L
  xs <- seq(0, if (xmax > 0) xmax else 1, length.out = ng)
  ys <- seq(0, if (ymax > 0) ymax else 1, length.out = ng)
  z <- unname(cdf_grid(fit, xs, ys))
  xs <- xs / axes$scale
  ys <- ys / axes$scale
  ttl <- title_args(dots, if (type == "contour") "Joint distribution F(x, y)"
                          else "Joint distribution F(x, y) = P(T1 <= x, T2 <= y)", fit)
  dots$main <- dots$sub <- NULL
  if (type == "contour") {
    op <- graphics::par(mar = c(5.1, 4.6, 4.6, 2.1))
    on.exit(graphics::par(op))
    args <- utils::modifyList(list(x = xs, y = ys, z = z,
                                   plot.title = substitute({
                                     draw_titles(M, S)
                                     graphics::title(xlab = XL, ylab = YL)
                                   }, list(M = ttl$main, S = ttl$sub, XL = axes$x,
                                           YL = axes$y)),
                                   key.title = quote(graphics::title(main = "F", cex.main = 0.9))),
                              dots)
    do.call(graphics::filled.contour, args)
  } else {
    op <- graphics::par(mar = c(1.6, 1.1, 4.6, 1.1))
    on.exit(graphics::par(op))
    # the leading newlines move the axis titles clear of the tick labels
    # a flat surface (no observed first gap: F is 0) still has a height axis
    zlim <- if (diff(range(z, na.rm = TRUE)) > 0) range(z, na.rm = TRUE) else c(0, 1)
    args <- utils::modifyList(list(x = xs, y = ys, z = z, zlim = zlim, theta = -35, phi = 25,
                                   ticktype = "detailed", xlab = paste0("\n", axes$x),
                                   ylab = paste0("\n", axes$y), zlab = "\n\nF(x, y)",
                                   col = "lightsteelblue", border = NA, shade = 0.5,
                                   expand = 0.8, cex.axis = 0.8),
                              dots)
    do.call(graphics::persp, args)
    draw_titles(ttl$main, ttl$sub)
  }
}
