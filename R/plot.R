# Base graphics: plot() of a fit (surface, marginals, conditional curves, the
# follow-up of each subject) and of a stratified fit (marginals overlaid, one
# panel per stratum on a shared scale). The marginal curves are drawn on the
# event or the survival scale, with shaded pointwise bands and a table of the
# numbers at risk beneath; autoplot.R shares the axes, the numbers at risk
# and the handling of thin conditional windows with them.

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
#' The surface is evaluated from 0 to the largest first gap time and to the
#' largest second gap time of the sample: the contour on a grid of 200 by 200
#' points, so that the estimate's steps show as steps; the perspective surface
#' on a grid of 60 by 60, drawn as steps: flat from one grid line to the next
#' and rising there in a wall. The marginals, of every method, are step functions
#' (see [marginal()]) and are drawn as steps.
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
#' @param threads the number of threads of the compiled evaluation of the
#'   surface, the curves and their bands (a whole number, at least 1). The
#'   default is the option `gaptimes.threads`, which the package sets when it loads to 2 (or to the environment variable
#'   `GAPTIMES_THREADS`), a share that suits a shared machine; see
#'   "Threads" in [gaptimes-package] to use more. The values do not depend
#'   on it, bit for bit.
#' @param ... further arguments to the plotting function, overriding the
#'   defaults (for instance `main`, `sub`, `xlab`, `col`, `theta`): graphical
#'   parameters and the arguments of [graphics::plot.default()],
#'   [graphics::title()], [graphics::persp()], [graphics::contour()] and
#'   [graphics::filled.contour()]; any other name is an error that names it.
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
                        threads = getOption("gaptimes.threads", 2L), ...) {
  check_plot_dots("plot.gapfit", ...)
  old <- options(gaptimes.threads = check_threads(threads))
  on.exit(options(old))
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

# The further arguments of a plot method go to the graphics functions that
# draw it: graphical parameters, the arguments of plot(), title(), persp(),
# contour() and filled.contour(), and the max_subjects of type = "data".
# Any other name is an error that names it, as for the other methods (the
# graphics functions would warn once a panel, or say nothing).
check_plot_dots <- function(fn, ...) {
  if (...length() == 0L) return(invisible())
  check_dots(fn, ..., allow = plot_dots_allowed())
}

plot_dots_allowed <- function() {
  graphics_pars <- c(
    "xlog", "ylog", "adj", "ann", "ask", "bg", "bty", "cex", "cex.axis", "cex.lab",
    "cex.main", "cex.sub", "cin", "col", "col.axis", "col.lab", "col.main", "col.sub",
    "cra", "crt", "csi", "cxy", "din", "err", "family", "fg", "fig", "fin", "font",
    "font.axis", "font.lab", "font.main", "font.sub", "lab", "las", "lend", "lheight",
    "ljoin", "lmitre", "lty", "lwd", "mai", "mar", "mex", "mfcol", "mfg", "mfrow", "mgp",
    "mkh", "new", "oma", "omd", "omi", "page", "pch", "pin", "plt", "ps", "pty", "smo",
    "srt", "tck", "tcl", "usr", "xaxp", "xaxs", "xaxt", "xpd", "yaxp", "yaxs", "yaxt",
    "ylbias")
  funs <- list(graphics::plot.default, graphics::title, graphics::filled.contour,
               utils::getS3method("persp", "default"), utils::getS3method("contour", "default"))
  unique(c(graphics_pars, unlist(lapply(funs, function(f) names(formals(f)))), "max_subjects"))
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
# in `dots` override them, and NULL drops either. Both shrink, when need be,
# to the width of their panel; the titles of panels side by side shrink
# alike (`fit_to`: all of them).
draw_titles <- function(main, sub, fit_to = main) {
  if (!is.null(main)) graphics::title(main = main, line = 2.2, cex.main = title_cex(fit_to))
  if (!is.null(sub)) graphics::mtext(sub, side = 3, line = 0.8, cex = margin_cex(sub, 0.8))
}

# The character expansion (relative to par("cex"), as title() takes it) at
# which a title centred over the plot region stays inside its figure region:
# the panel's own, so that the titles of neighbouring panels keep apart.
title_cex <- function(text, cex = graphics::par("cex.main"), font = graphics::par("font.main")) {
  room <- 2 * min(graphics::par("mai")[c(2L, 4L)] + graphics::par("pin")[1L] / 2)
  shrink_to(function(c) graphics::strwidth(text, units = "inches", cex = c, font = font), room,
            cex)
}

# The absolute character expansion (as mtext() takes it) at which text in
# the top margin, centred over the plot region, stays inside its figure
# region, or, with inside = TRUE, text inside the plot region stays there.
margin_cex <- function(text, cex, font = 1, inside = FALSE) {
  room <- if (inside) graphics::par("pin")[1L]
          else 2 * min(graphics::par("mai")[c(2L, 4L)] + graphics::par("pin")[1L] / 2)
  shrink_to(function(c) {
    graphics::strwidth(text, units = "inches", cex = c / graphics::par("cex"), font = font)
  }, room, cex)
}

# cex, made smaller where need be so that the text whose width (inches) at
# a cex c is width(c) takes at most 96% of `room` inches. Fonts come in
# whole sizes, so the width is not proportional to cex: shrink in steps
# until it fits.
shrink_to <- function(width, room, cex) {
  w <- max(c(width(cex), 0), na.rm = TRUE)
  for (i in 1:20) {
    if (w <= 0.96 * room) break
    cex <- cex * min(0.95, 0.96 * room / w)
    w <- max(c(width(cex), 0), na.rm = TRUE)
  }
  cex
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

# F(x, y) over the observed range (a 200 x 200 grid for the contour, 60 x 60
# for the perspective surface), as a filled contour or a perspective surface.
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
    st <- persp_steps(xs, ys, z)
    args <- utils::modifyList(list(x = st$x, y = st$y, z = st$z, zlim = zlim, theta = -35, phi = 25,
                                   ticktype = "detailed", xlab = paste0("\n", axes$x),
                                   ylab = paste0("\n", axes$y), zlab = "\n\nF(x, y)",
                                   col = "lightsteelblue", border = NA, shade = 0.5,
                                   expand = 0.8, cex.axis = 0.8),
                              dots)
    do.call(graphics::persp, args)
    draw_titles(ttl$main, ttl$sub)
  }
}

# A surface on a grid as persp() draws a step function: every grid line but
# the first doubled just before itself, so that the surface is flat from one
# grid line to the next (at its value at the first) and rises at the next in
# a wall, instead of slanting between them.
persp_steps <- function(xs, ys, z) {
  stair <- function(v) {
    n <- length(v)
    if (n < 2L) return(list(v = v, i = seq_len(n)))
    list(v = c(v[1L], rbind(v[-1L] - diff(v) * 1e-3, v[-1L])),
         i = c(1L, rbind(seq_len(n - 1L), 2:n)))
  }
  sx <- stair(xs)
  sy <- stair(ys)
  list(x = sx$v, y = sy$v, z = z[sx$i, sy$i, drop = FALSE])
}

# Plots -------------------------------------------------------------------------

# The times at which a curve of the second gap is drawn: 0 and the distinct
# second gap times, for the ipcw methods at no more than max_times of them,
# evenly spaced in rank.
plot_gap2_times <- function(fit, max_times = 2000L) {
  times <- sort(unique(c(0, support_of(fit)$gap2)))
  if (method_info(fit$method)$y_in_weights && length(times) > max_times) {
    times <- times[unique(round(seq(1, length(times), length.out = max_times)))]
  }
  times
}

# The values of x whose conditional distributions a plot draws unless told
# otherwise: the quartiles of the observed first gap times of a fit, or of
# all the strata of a stratified fit.
default_given <- function(fit) {
  fits <- if (is_strata(fit)) strata_fits(fit) else list(fit)
  g1 <- unlist(lapply(fits, function(f) f$data$gap1[f$data$event1 == 1L]))
  if (length(g1)) unname(stats::quantile(g1, c(0.25, 0.5, 0.75))) else 1
}

# The conditional distribution of the second gap given from < T1 <= x, one
# curve per value of `given` (by default the quartiles of the observed first
# gap times), with dashed pointwise bands from one bootstrap when ci is TRUE.
plot_conditional <- function(fit, given, from, axes, ci, B, level, dots, note = TRUE) {
  if (is.null(given)) given <- default_given(fit)
  given <- check_points(given, "given")
  from <- check_points(from, "from")
  if (length(given) == 0L || anyNA(given) || length(from) != 1L || is.na(from)) {
    gap_abort("'given' must hold one or more numbers and 'from' one number", "argument",
              arg = "given")
  }
  fun <- if (is.null(axes$fun)) "event" else axes$fun
  ys <- plot_gap2_times(fit)
  ny <- length(ys)
  k <- length(given)
  xx <- rep(given, each = ny)
  yy <- rep(ys, k)
  est <- fun_value(conditional(fit, xx, yy, from), fun)
  band <- if (ci) fun_band(cdf_ci(fit, xx, yy, B = B, conf.int = level, type = "conditional",
                                  from = from), fun)
  cols <- strata_colours(k)
  # a probability axis from 0 to 1, the same for every panel of a stratified fit
  yl <- c(0, 1)
  show <- function(v) vapply(signif(v / axes$scale, 3), format, "")
  cond <- if (from == 0) "T1 <= x" else sprintf("%s < T1 <= x", show(from))
  lead <- if (fun == "surv") "Survival of the second gap given" else
    "Distribution of the second gap time given"
  ttl <- title_args(dots, sprintf("%s %s", lead, cond), fit)
  fit_to <- if (is.null(dots$.titles)) ttl$main else dots$.titles
  dots$main <- dots$sub <- dots$.titles <- NULL
  op <- graphics::par(mar = c(5.1, 4.1, 4.6, 1.6))
  on.exit(graphics::par(op))
  xs <- ys / axes$scale
  ylab <- sprintf(if (fun == "surv") "P(T2 > y | %s)" else "P(T2 <= y | %s)", cond)
  args <- utils::modifyList(list(x = range(xs), y = yl, type = "n", ylim = yl, xlab = axes$y,
                                 ylab = ylab, las = 1), dots)
  do.call(graphics::plot, args)
  draw_titles(ttl$main, ttl$sub, fit_to)
  for (j in seq_len(k)) {
    rows <- (j - 1L) * ny + seq_len(ny)
    graphics::lines(xs, est[rows], type = "s", col = cols[j], lwd = 1.5)
    if (!is.null(band)) {
      graphics::lines(xs, band$lower[rows], type = "s", lty = 2, col = cols[j])
      graphics::lines(xs, band$upper[rows], type = "s", lty = 2, col = cols[j])
    }
  }
  unit <- if (is.null(axes$unit)) "" else paste0(" ", axes$unit)
  lab <- sprintf("%s%s", show(given), unit)
  graphics::legend(if (fun == "surv") "topright" else "bottomright", bty = "n", inset = 0.02,
                   legend = lab, title = "x", col = cols, lty = 1, lwd = 1.5, cex = 0.85)
  if (!is.null(band) && note) {
    note <- band_note(level, B)
    graphics::mtext(note, side = 3, line = -1.2, adj = 0.02,
                    cex = margin_cex(note, 0.7, inside = TRUE))
  }
}

# Colours of the strata (a palette that colour-blind readers can tell
# apart), recycled beyond eight.
strata_colours <- function(k) {
  pal <- c("#000000", "#E69F00", "#0072B2", "#009E73", "#D55E00", "#56B4E9", "#CC79A7",
           "#F0E442")
  rep_len(pal, k)
}

# The colour `col` (a "#RRGGBB" string) with opacity `alpha` (0-255).
with_alpha <- function(col, alpha = 64L) paste0(col, sprintf("%02X", as.integer(alpha)))

# Subjects drawn in a panel of `n` when at most `max_subjects` fit: all of
# them, or that many evenly spaced in the order given.
thin_subjects <- function(ord, max_subjects) {
  n <- length(ord)
  if (n <= max_subjects) return(ord)
  ord[unique(round(seq(1, n, length.out = max_subjects)))]
}

# One panel of follow-up lines: a subject a row, ordered by the first gap
# (then the second); the first gap from 0, the second gap after it; a filled
# mark where an event is observed, a cross where follow-up is censored.
data_panel <- function(d, main, xlim, max_subjects, dots, fit_to = main) {
  n <- nrow(d)
  ord <- thin_subjects(order(d$gap1, d$gap2), max_subjects)
  d <- d[ord, , drop = FALSE]
  m <- nrow(d)
  yy <- seq_len(m)
  total <- d$gap1 + d$gap2
  many <- m > 300L
  # marks and lines grow with the device, so that they keep their share of a
  # large picture
  grow <- max(1, min(2, graphics::par("din")[2L] / 7))
  lwd <- (if (many) 0.6 else 1) * grow
  cex <- (if (many) 0.35 else 0.6) * grow
  sub <- if (m < n) sprintf("%d of %d subjects, evenly spaced in the order of the first gap", m, n)
         else sprintf("%d subjects", n)
  labs <- utils::modifyList(list(main = main, sub = sub, xlab = "time from start",
                                 ylab = "subjects, ordered by the first gap"),
                            dots[intersect(names(dots), c("main", "sub", "xlab", "ylab"))])
  graphics::plot.new()
  graphics::plot.window(xlim = xlim, ylim = c(0.5, max(1, m) + 0.5))
  graphics::axis(1)
  graphics::axis(2)
  graphics::box()
  graphics::title(main = labs$main, sub = labs$sub, xlab = labs$xlab, ylab = labs$ylab,
                  cex.main = title_cex(if ("main" %in% names(dots)) labs$main else fit_to),
                  cex.sub = 0.8)
  c1 <- "#0072B2"
  c2 <- "#D55E00"
  o1 <- d$event1 == 1L
  o2 <- d$event2 == 1L
  graphics::segments(0, yy, d$gap1, yy, col = c1, lwd = lwd)
  graphics::segments(d$gap1[o1], yy[o1], total[o1], yy[o1], col = c2, lwd = lwd)
  graphics::points(d$gap1[o1], yy[o1], pch = 16, cex = cex, col = c1)
  graphics::points(d$gap1[!o1], yy[!o1], pch = 4, cex = cex, col = c1)
  graphics::points(total[o2], yy[o2], pch = 16, cex = cex, col = c2)
  graphics::points(total[o1 & !o2], yy[o1 & !o2], pch = 4, cex = cex, col = c2)
}

# The corner of the plot region where a legend covers least of what is
# drawn. `x`, `lo` and `hi` describe the drawing as vertical extents: at
# abscissa x[i] the ink runs from lo[i] to hi[i] (a curve has lo = hi, a
# band its limits). Each corner's box comes from legend(plot = FALSE) with
# the legend's own arguments; the covered ink is the length of the extents
# inside the box, and the first corner of least cover wins.
legend_corner <- function(x, lo, hi, args,
                          corners = c("topright", "bottomright", "topleft", "bottomleft")) {
  ok <- is.finite(x) & is.finite(lo) & is.finite(hi)
  x <- x[ok]; lo <- pmin(lo[ok], hi[ok]); hi <- pmax(lo, hi[ok])
  cover <- vapply(corners, function(where) {
    r <- do.call(graphics::legend, c(list(where), args, list(plot = FALSE)))$rect
    inside <- x >= r$left & x <= r$left + r$w
    bottom <- r$top - r$h
    sum(pmax(0, pmin(hi[inside], r$top) - pmax(lo[inside], bottom)) +
          (lo[inside] >= bottom & lo[inside] <= r$top) * (hi[inside] == lo[inside]))
  }, numeric(1))
  corners[which.min(cover)]
}

# The key of the follow-up plot, on a light ground so that it reads over
# the lines beneath it, growing with the device as the marks do.
data_legend <- function() {
  grow <- max(1, min(2, graphics::par("din")[2L] / 7))
  graphics::legend("bottomright", bty = "o", bg = "#FFFFFFD9", box.col = NA,
                   cex = 0.75 * sqrt(grow), pt.cex = grow, inset = 0.01,
                   legend = c("first gap", "second gap", "event observed", "censored"),
                   col = c("#0072B2", "#D55E00", "grey30", "grey30"),
                   lty = c(1, 1, NA, NA), pch = c(NA, NA, 16, 4), lwd = 2)
}

# plot(type = "data") of one fit, or of each stratum of a stratified fit in
# panels on a shared time axis. Beyond max_subjects subjects (in all), each
# panel shows its share of them, evenly spaced in the order of the first gap.
plot_data <- function(fit, max_subjects = 1000, axes = plot_axes(1, NULL), ...) {
  max_subjects <- check_count(max_subjects, "max_subjects", 1, "a whole number, at least 1")
  dots <- list(...)
  if (is.null(dots$xlab)) dots$xlab <- sub("first gap time x", "time from start", axes$x)
  fits <- if (is_strata(fit)) strata_fits(fit) else list(fit)
  n_all <- sum(vapply(fits, function(f) f$n, 1L))
  xlim <- c(0, max(vapply(fits, function(f) max(f$data$gap1 + f$data$gap2), 0), 1e-8)) /
    axes$scale
  k <- length(fits)
  if (k > 1L) {
    op <- graphics::par(mfrow = panel_grid(k))
    on.exit(graphics::par(op))
  }
  titles <- if (is_strata(fit)) {
    vapply(names(fits), function(nm) {
      stratum_title(list(strata_vars = attr(fit, "strata_vars")), nm)
    }, "")
  } else "Follow-up of each subject"
  for (i in seq_len(k)) {
    f <- fits[[i]]
    main <- titles[i]
    share <- max(1L, ceiling(max_subjects * f$n / n_all))
    d <- f$data
    d$gap1 <- d$gap1 / axes$scale
    d$gap2 <- d$gap2 / axes$scale
    data_panel(d, main, xlim, share, dots, fit_to = titles)
    if (i == 1L) data_legend()
  }
  invisible(fit)
}

# Rows and columns of k panels: at most three a row.
panel_grid <- function(k) c(ceiling(k / min(k, 3L)), min(k, 3L))

#' Plot a stratified fit
#'
#' `type = "marginal"` draws the marginal distribution functions of the
#' second gap time (or with `gap = 1` of the first) of the strata in one
#' panel, a colour each, with a legend (and with `ci = TRUE` a shaded
#' pointwise bootstrap band each). `"contour"` and `"persp"` draw the
#' estimate of \eqn{F(x, y)} of each stratum in a panel of its own, over the
#' same grid of the observed range of all the strata and on one colour scale,
#' so that equal colours are equal probabilities (the key beside the
#' contours, or in a free panel among the surfaces); each panel shows its
#' stratum's own observed range. `"conditional"` draws the
#' conditional distribution of the second gap time of each stratum in a panel
#' of its own, at the same values of `given`, and `"data"` the follow-up of
#' the subjects of each stratum (see [plot.gapfit()]).
#'
#' @param x a `"gapfit_strata"` object.
#' @param type `"contour"`, `"persp"`, `"marginal"`, `"conditional"` or
#'   `"data"`.
#' @param ci for `type = "marginal"` or `"conditional"`: draw pointwise
#'   bootstrap bands.
#' @param B,level bootstrap replicates and confidence level of the bands.
#' @param scale,unit the time scale, as in [plot.gapfit()].
#' @param gap for `type = "marginal"`: 2 for the second gap time, 1 for the
#'   first.
#' @param given,from for `type = "conditional"`, as in [plot.gapfit()]; by
#'   default `given` holds the quartiles of the observed first gap times of
#'   all the strata.
#' @param fun,risk.table the scale of the curves and the numbers at risk
#'   under a marginal plot, as in [plot.gapfit()].
#' @param threads the number of threads of the compiled evaluation of the
#'   surfaces, the curves and their bands, as in [plot.gapfit()].
#' @param ... for `"data"`, `max_subjects` and the titles; for the others the
#'   titles (`main`, `xlab`, `ylab`), `nlevels` and `color.palette` of the
#'   colour scale, and for `"persp"` further arguments to [graphics::persp()].
#'   A name that no graphics function takes is an error that names it.
#' @return `x`, invisibly.
#' @examples
#' fit <- gapfit(Gaps(gap1, event1, gap2, event2) ~ rx, data = colon_gaps)
#' plot(fit, type = "marginal", scale = 365.25, unit = "years")
#' plot(fit)
#' plot(fit, type = "data")
#' @md
#' @export
plot.gapfit_strata <- function(x, type = c("contour", "persp", "marginal", "conditional",
                                           "data"),
                               ci = FALSE, B = 200, level = 0.95, scale = 1, unit = NULL,
                               gap = 2, given = NULL, from = 0, fun = c("event", "surv"),
                               risk.table = FALSE, threads = getOption("gaptimes.threads", 2L), ...) {
  check_plot_dots("plot.gapfit_strata", ...)
  old <- options(gaptimes.threads = check_threads(threads))
  on.exit(options(old))
  a <- plot_args(type, ci, gap, scale, unit, fun, risk.table)
  type <- a$type
  gap <- a$gap
  axes <- a$axes
  if (type == "data") return(plot_data(x, axes = axes, ...))
  dots <- list(...)
  if (type == "marginal") strata_marginal_plot(x, gap, axes, ci, B, level, dots)
  else if (type == "conditional") {
    with_thin_windows(strata_conditional_plot(x, given, from, axes, ci, B, level, dots))
  }
  else strata_surface_plot(x, type, axes, dots)
  invisible(x)
}

# One panel per stratum of the conditional distribution of the second gap,
# at the same values of `given` in every panel.
strata_conditional_plot <- function(fit, given, from, axes, ci, B, level, dots) {
  fits <- strata_fits(fit)
  if (is.null(given)) given <- default_given(fit)
  # one time axis for every panel (the probability axis is 0 to 1 in each)
  if (is.null(dots$xlim)) {
    dots$xlim <- c(0, max(vapply(fits, function(f) max(f$data$gap2), 0), 1e-8)) / axes$scale
  }
  # the note on the bands, the same for every panel, once beneath them
  op <- graphics::par(mfrow = panel_grid(length(fits)), oma = c(if (ci) 1.5 else 0, 0, 0, 0))
  on.exit(graphics::par(op))
  titles <- vapply(names(fits), function(nm) {
    stratum_title(list(strata_vars = attr(fit, "strata_vars")), nm)
  }, "")
  for (i in seq_along(fits)) {
    d <- dots
    if (is.null(d$main)) {
      d$main <- titles[i]
      d$.titles <- titles
    }
    plot_conditional(fits[[i]], given, from, axes, ci, B, level, d, note = FALSE)
  }
  if (ci) {
    graphics::mtext(band_note(level, B), side = 1, outer = TRUE, line = 0.3, cex = 0.8)
  }
}

# The note on the dashed bands of a conditional plot.
band_note <- function(level, B) {
  sprintf("dashed: %g%% pointwise bootstrap bands (B = %d)", 100 * level, as.integer(B))
}

strata_legend_title <- function(fit) paste(attr(fit, "strata_vars"), collapse = ", ")

# The step function through (time, value) from 0 to tmax, as x and y vectors.
step_xy <- function(time, value, tmax) {
  m <- length(time)
  if (m == 0L) return(list(x = c(0, tmax), y = c(0, 0)))
  list(x = c(0, rep(time, each = 2L), tmax), y = c(0, 0, rep(value[-m], each = 2L), value[m],
                                                   value[m]))
}

# The curve of a marginal of one fit as drawn: times it is evaluated at, the
# points of the line and its type ("s" for a step function, "l" for the
# curve of an ipcw second-gap marginal).
marginal_curve_of <- function(f, gap) {
  if (gap == 2L) return(marginal_curve(f))
  st <- first_gap_steps(f)
  tmax <- max(c(f$data$gap1, st$time, 0))
  last <- if (length(st$prob)) st$prob[length(st$prob)] else 0
  list(time = st$time, x = c(0, st$time, tmax), y = c(0, st$prob, last), type = "s")
}

strata_marginal_plot <- function(fit, gap, axes, ci, B, level, dots) {
  marginal_panel(strata_fits(fit), attr(fit, "method"), gap, axes, ci, B, level, dots,
                 strata = TRUE, legend_title = strata_legend_title(fit))
}

# One panel per stratum of F(x, y) on a common 60 x 60 grid, with one colour
# scale: filled contours with a single key, or perspective surfaces whose
# facets are coloured by height on the same scale.
strata_surface_plot <- function(fit, type, axes, dots) {
  fits <- strata_fits(fit)
  k <- length(fits)
  xmax <- max(vapply(fits, function(f) max(f$data$gap1), 0))
  ymax <- max(vapply(fits, function(f) max(f$data$gap2), 0))
  ng <- if (type == "contour") 200L else 60L
  xs <- seq(0, if (xmax > 0) xmax else 1, length.out = ng)
  ys <- seq(0, if (ymax > 0) ymax else 1, length.out = ng)
  # each stratum over its own observed range only: beyond it the estimate is
  # not drawn (blank), as autoplot() draws it
  zs <- lapply(fits, function(f) {
    z <- unname(cdf_grid(f, xs, ys))
    if (type == "contour") {
      z[xs > max(f$data$gap1), ] <- NA
      z[, ys > max(f$data$gap2)] <- NA
    }
    z
  })
  xs <- xs / axes$scale
  ys <- ys / axes$scale
  zr <- range(unlist(zs), finite = TRUE)
  if (!all(is.finite(zr)) || zr[1L] == zr[2L]) zr <- c(0, 1)
  nlevels <- if (is.null(dots$nlevels)) 20 else dots$nlevels
  palette <- if (is.null(dots$color.palette))
    function(n) grDevices::hcl.colors(n, "YlOrRd", rev = TRUE) else dots$color.palette
  levels <- pretty(zr, nlevels)
  cols <- palette(length(levels) - 1L)
  xlab <- if (is.null(dots$xlab)) axes$x else dots$xlab
  ylab <- if (is.null(dots$ylab)) axes$y else dots$ylab
  main <- if (is.null(dots$main)) sprintf("%s: F(x, y) by %s", attr(fit, "method"),
                                          strata_legend_title(fit)) else dots$main
  titles <- vapply(names(fits), function(nm) {
    stratum_title(list(strata_vars = attr(fit, "strata_vars")), nm)
  }, "")
  op <- graphics::par(no.readonly = TRUE)
  on.exit(graphics::par(op))
  g <- panel_grid(k)
  if (type == "contour") {
    cells <- matrix(c(seq_len(k), rep(0L, prod(g) - k)), g[1L], g[2L], byrow = TRUE)
    graphics::layout(cbind(cells, k + 1L), widths = c(rep(1, g[2L]), 0.25))
    graphics::par(oma = c(0, 0, 2, 0), mar = c(4.5, 4.5, 2.5, 1))
    for (i in seq_len(k)) {
      graphics::plot.new()
      graphics::plot.window(range(xs), range(ys), xaxs = "i", yaxs = "i")
      graphics::.filled.contour(xs, ys, zs[[i]], levels, cols)
      graphics::axis(1)
      graphics::axis(2)
      graphics::box()
      graphics::title(main = titles[i], xlab = xlab, ylab = ylab,
                      cex.main = title_cex(titles))
    }
    graphics::par(mar = c(4.5, 0.5, 2.5, 3))
    graphics::plot.new()
    graphics::plot.window(c(0, 1), range(levels), xaxs = "i", yaxs = "i")
    graphics::rect(0, levels[-length(levels)], 1, levels[-1L], col = cols, border = NA)
    graphics::axis(4)
    graphics::box()
    graphics::title(main = "F", cex.main = 0.9)
  } else {
    # perspective panels are square: two a row fill a page better than three
    if (k <= 4L) g <- c(ceiling(k / 2), min(k, 2L))
    graphics::par(mfrow = g, oma = c(0, 0, 2, 0), mar = c(1.6, 1.1, 2.5, 1.1))
    known <- c("nlevels", "color.palette", "xlab", "ylab", "main")
    # short axis titles, moved clear of the tick labels by leading newlines,
    # so that they fit a small panel
    if (is.null(dots$xlab)) xlab <- paste0("\n", sub("^first gap time ", "", axes$x))
    if (is.null(dots$ylab)) ylab <- paste0("\n", sub("^second gap time ", "", axes$y))
    for (i in seq_len(k)) {
      st <- persp_steps(xs, ys, zs[[i]])
      z <- st$z
      nx <- nrow(z)
      ny <- ncol(z)
      zf <- (z[-1L, -1L] + z[-1L, -ny] + z[-nx, -1L] + z[-nx, -ny]) / 4
      fc <- cols[pmax(1L, findInterval(zf, levels, rightmost.closed = TRUE,
                                       all.inside = TRUE))]
      args <- utils::modifyList(list(x = st$x, y = st$y, z = z, zlim = zr, theta = -35, phi = 25,
                                     ticktype = "detailed", xlab = xlab, ylab = ylab,
                                     zlab = "\n\nF(x, y)", col = fc,
                                     border = NA, expand = 0.8, cex.axis = 0.7),
                                dots[setdiff(names(dots), known)])
      do.call(graphics::persp, args)
      graphics::title(main = titles[i], cex.main = title_cex(titles))
    }
    # a free panel holds the colour key
    if (prod(g) > k) {
      graphics::par(mar = c(4, 1, 4, 1))
      graphics::plot.new()
      graphics::plot.window(c(-2.5, 3.5), range(levels), xaxs = "i", yaxs = "i")
      graphics::rect(0, levels[-length(levels)], 1, levels[-1L], col = cols, border = NA)
      graphics::rect(0, min(levels), 1, max(levels))
      graphics::axis(4, pos = 1, las = 1)
      graphics::title(main = "F(x, y)", cex.main = 0.9)
    }
  }
  graphics::mtext(main, outer = TRUE, line = 0.5, font = 2,
                  cex = shrink_to(function(c) {
                    graphics::strwidth(main, units = "inches", cex = c / graphics::par("cex"),
                                       font = 2)
                  }, graphics::par("din")[1L], 1))
}

# The value drawn for an estimate v on the scale `fun`: v itself ("event")
# or 1 - v ("surv"); a band's limits swap on the survival scale.
fun_value <- function(v, fun) if (fun == "surv") 1 - v else v

fun_band <- function(b, fun) {
  if (fun != "surv") return(b)
  lo <- 1 - b$upper
  b$upper <- 1 - b$lower
  b$lower <- lo
  b
}

# The numbers at risk of gap `gap` at the times t: subjects whose first gap
# is not shorter than t, or, for the second gap, subjects with an observed
# first gap whose second gap is not shorter than t.
risk_counts <- function(f, gap, t) {
  d <- f$data
  v <- if (gap == 1L) d$gap1 else d$gap2[d$event1 == 1L]
  vapply(t, function(u) sum(v >= u), 0L)
}

# A table of numbers at risk under the x axis of the current plot, at its
# tick marks: a row per fit, in its colour, in the bottom margin below the
# axis title (which the caller has left room for: 2.2 + 1.1 rows lines),
# the rows' labels right-aligned a little left of the plot region (in the
# left margin, which risk_label_margin() made wide enough).
draw_risk_table <- function(fits, gap, axes, cols, labels, first_line) {
  ticks <- graphics::axTicks(1)
  usr <- graphics::par("usr")
  ticks <- ticks[ticks >= usr[1L] & ticks <= usr[2L]]
  graphics::mtext(if (gap == 1L) "At risk" else "At risk (second gap)", side = 1,
                  line = first_line, adj = 0, at = usr[1L], cex = 0.75, font = 2,
                  padj = 0)
  for (i in seq_along(fits)) {
    n <- risk_counts(fits[[i]], gap, ticks * axes$scale)
    line <- first_line + 1.1 * i
    graphics::mtext(n, side = 1, line = line, at = ticks, cex = 0.75, col = cols[i])
    if (!is.null(labels)) {
      left <- graphics::grconvertX(graphics::grconvertX(usr[1L], "user", "inches") - 0.1,
                                   "inches", "user")
      graphics::mtext(labels[i], side = 1, line = line, at = left, adj = 1, cex = 0.75,
                      col = cols[i])
    }
  }
}

# The left margin, in lines, that the labels of a table of numbers at risk
# need (drawn at cex 0.75, 0.1 inch left of the plot region), with a line
# to spare.
risk_label_margin <- function(labels) {
  if (!length(labels)) return(0)
  w <- max(graphics::strwidth(labels, units = "inches", cex = 0.75 / graphics::par("cex")))
  line <- graphics::par("mai")[2L] / graphics::par("mar")[2L]
  (w + 0.1) / line + 1
}

# The marginal curves of `fits` (a named list) in one panel; `strata` says
# whether they are strata (a legend of their names under `legend_title`).
marginal_panel <- function(fits, method, gap, axes, ci, B, level, dots, strata,
                           legend_title = NULL) {
  k <- length(fits)
  cols <- if (strata) strata_colours(k) else "#000000"
  ltys <- rep_len(1:3, k)[((seq_len(k) - 1L) %/% 8L) + 1L]
  fun <- axes$fun
  curves <- lapply(fits, marginal_curve_of, gap = gap)
  bands <- if (ci) Map(function(f, m) marginal_ci(f, m$time, gap = gap, B = B, conf.int = level),
                       fits, curves)
  tmax <- max(unlist(lapply(curves, function(m) m$x)), 0)
  what <- if (gap == 1L) "first" else "second"
  lead <- if (fun == "surv") "Survival of the" else "Distribution of the"
  main <- sprintf("%s %s gap time%s", lead, what,
                  if (strata) sprintf(", by %s", legend_title)
                  else if (gap == 1L) " (Kaplan-Meier)" else " over all subjects")
  ttl <- list(main = if ("main" %in% names(dots)) dots$main else main,
              sub = if ("sub" %in% names(dots)) dots$sub
                    else plot_subtitle(list(method = method)))
  dots$main <- dots$sub <- NULL
  ylab <- if (gap == 1L) {
    if (fun == "surv") "P(T1 > x)" else "P(T1 <= x)"
  } else {
    if (fun == "surv") "P(T2 > y), all subjects" else "P(T2 <= y), all subjects"
  }
  rows <- if (axes$risk) k + 1L else 0L
  labels <- if (strata) sub("^[^=,]*=", "", names(fits))
  left <- if (rows > 0) max(6.1, risk_label_margin(labels)) else 4.1
  op <- graphics::par(mar = c(5.1 + 1.1 * rows + (rows > 0), left, 4.6, 1.6))
  on.exit(graphics::par(op))
  args <- utils::modifyList(list(x = NA, y = NA, xlim = c(0, if (tmax > 0) tmax else 1) /
                                   axes$scale,
                                 ylim = c(0, 1), xlab = if (gap == 1L) axes$x else axes$y,
                                 ylab = ylab, las = 1),
                            dots)
  do.call(graphics::plot, args)
  draw_titles(ttl$main, ttl$sub)
  for (i in seq_len(k)) {
    m <- curves[[i]]
    if (!is.null(bands)) {
      b <- fun_band(bands[[i]], fun)
      b <- b[!is.na(b$lower) & !is.na(b$upper), , drop = FALSE]
      if (m$type == "s") {
        # the band ends where its curve ends
        lo <- step_xy(b$time, b$lower, max(m$x))
        up <- step_xy(b$time, b$upper, max(m$x))
        if (fun == "surv") lo$y[1:2] <- up$y[1:2] <- 1
      } else {
        lo <- list(x = b$time, y = b$lower)
        up <- list(x = b$time, y = b$upper)
      }
      graphics::polygon(c(lo$x, rev(up$x)) / axes$scale, c(lo$y, rev(up$y)),
                        col = with_alpha(cols[i]), border = NA)
    }
    graphics::lines(m$x / axes$scale, fun_value(m$y, fun), type = m$type, col = cols[i],
                    lty = ltys[i], lwd = 1.5)
  }
  where <- if (fun == "surv") "topright" else "bottomright"
  if (strata) {
    bare <- sub("^[^=,]*=", "", names(fits))
    one_var <- !grepl(",", legend_title, fixed = TRUE)
    leg <- list(where, legend = if (one_var) bare else names(fits), col = cols, lty = ltys,
                lwd = 1.5, bty = "n", title = legend_title, inset = 0.02, cex = 0.9)
    if (ci) leg <- c(leg, list(fill = with_alpha(cols), border = NA))
    do.call(graphics::legend, leg)
  }
  if (ci) {
    note <- sprintf("shaded: %g%% pointwise bootstrap band%s (B = %d)", 100 * level,
                    if (k > 1L) "s" else "", as.integer(B))
    graphics::mtext(note, side = 3, line = -1.2, adj = 0.02,
                    cex = margin_cex(note, 0.75, inside = TRUE))
  }
  if (axes$risk) {
    draw_risk_table(fits, gap, axes, cols, labels, first_line = 4.1)
  }
}

# Runs the drawing of conditional curves, with the estimator's warnings about
# thin windows (fewer than min_gap1 observed first gaps in (from, x]) taken
# in: the curves are simply not drawn there, and one warning in the plot's
# words says so.
with_thin_windows <- function(expr) {
  thin <- FALSE
  out <- withCallingHandlers(expr, warning = function(w) {
    msg <- conditionMessage(w)
    if (inherits(w, "gaptimes_warning") && grepl("conditional estimate", msg, fixed = TRUE) &&
        grepl("min_gap1", msg, fixed = TRUE)) {
      thin <<- TRUE
      invokeRestart("muffleWarning")
    }
  })
  if (thin) {
    gap_warn("some conditional curves are not drawn, wholly or in part: fewer than 5 observed first gaps fall in the window (from, x] that they condition on (choose larger values of 'given')",
             "estimate")
  }
  out
}
