# ggplot2 graphics, for users who draw with ggplot2. ggplot2 is suggested,
# not imported: the methods are registered when it is loaded, and base
# graphics (plot.gapfit()) need nothing.

utils::globalVariables(".data")

#' ggplot2 graphics and tidy plotting data for a fitted joint distribution
#'
#' With ggplot2 installed, `autoplot()` draws a fit as [plot.gapfit()] does,
#' as a ggplot object that can be themed and extended: the estimate of
#' \eqn{F(x, y)} as filled contours (`type = "contour"`), the marginal
#' distribution function of a gap time as a step curve (`type =
#' "marginal"`), or the conditional distribution of the second gap time given
#' \eqn{from < T_1 \le x}{from < T1 <= x} for the values `given` of x (`type
#' = "conditional"`, one curve each), with pointwise bootstrap bands when `ci
#' = TRUE` (shaded for a marginal, dashed for the conditional curves, named
#' in the caption). A stratified fit (from a `Gaps()` formula) draws its strata as
#' colours (marginal) or as facets (contour, conditional). `fortify()` (and
#' `gap_plot_data()`, which needs no ggplot2) returns the data behind the
#' picture as a long data frame, with a `strata` column for a stratified fit.
#'
#' @param object,model a `"gapfit"` or `"gapfit_strata"` object from
#'   [gapfit()].
#' @param data ignored (present for the [ggplot2::fortify()] generic).
#' @param type `"contour"`, `"marginal"` or `"conditional"`.
#' @param gap for `type = "marginal"`: the gap time whose distribution is
#'   drawn, 2 (the default) or 1.
#' @param given,from for `type = "conditional"`: the values of x, by default
#'   the quartiles of the observed first gap times, and the lower end of the
#'   first gap's interval.
#' @param ci draw (or return) pointwise bootstrap bands with `B` replicates
#'   at confidence `level`.
#' @param B,level bootstrap replicates and confidence level of the bands.
#' @param grid number of grid points along each axis of the contour plot
#'   (fine enough by default that the steps of the estimate show as steps).
#' @param fun,risk.table for the curves: `"event"` (the distribution
#'   function) or `"surv"` (the survival scale), and for `type = "marginal"`
#'   the numbers at risk at the breaks of the time axis, in a panel of their
#'   own beneath the curves on the same time axis (a row per stratum), as in
#'   [plot.gapfit()].
#' @param scale,unit the time scale: times are drawn divided by `scale`, and
#'   `unit` names their unit in the axis titles.
#' @param threads the number of threads of the compiled evaluation, as in
#'   [plot.gapfit()].
#' @param ... for `fortify()`, the arguments of `gap_plot_data()`; any other
#'   argument given here is an error that names it.
#' @return `autoplot()`: a ggplot object. `fortify()` and `gap_plot_data()`:
#'   a data frame; for `"contour"` with columns `x`, `y` and `estimate`, for
#'   `"marginal"` with `time` and `estimate`, for `"conditional"` with `x`,
#'   `y`, `from` and `estimate` (and `lower`, `upper` with `ci = TRUE`).
#' @seealso [plot.gapfit()] for base graphics.
#' @examples
#' fit <- gapfit(gap1, event1, gap2, event2, data = colon_gaps)
#' head(gap_plot_data(fit, "marginal"))
#' if (requireNamespace("ggplot2", quietly = TRUE)) {
#'   ggplot2::autoplot(fit)
#'   ggplot2::autoplot(fit, type = "conditional", given = c(1, 2) * 365.25,
#'                     scale = 365.25, unit = "years")
#'   fit_rx <- gapfit(Gaps(gap1, event1, gap2, event2) ~ rx, data = colon_gaps)
#'   ggplot2::autoplot(fit_rx, type = "marginal")
#' }
#' @name autoplot.gapfit
#' @md
NULL

autoplot_types <- c("contour", "marginal", "conditional")

#' @rdname autoplot.gapfit
#' @export
gap_plot_data <- function(object, ...) UseMethod("gap_plot_data")

#' @rdname autoplot.gapfit
#' @export
gap_plot_data.gapfit <- function(object, type = c("contour", "marginal", "conditional"),
                                 gap = 2, ci = FALSE, B = 200, level = 0.95, grid = 200L,
                                 given = NULL, from = 0, ..., threads = getOption("gaptimes.threads", 2L)) {
  check_dots("gap_plot_data.gapfit", ...)
  a <- plot_data_args(type, gap, ci, grid, B, level, given, from)
  with_threads(threads, plot_data_eval(check_fit(object), a))
}

#' @rdname autoplot.gapfit
#' @export
gap_plot_data.gapfit_strata <- function(object, type = c("contour", "marginal", "conditional"),
                                        gap = 2, ci = FALSE, B = 200, level = 0.95,
                                        grid = 200L, given = NULL, from = 0, ...,
                                        threads = getOption("gaptimes.threads", 2L)) {
  check_dots("gap_plot_data.gapfit_strata", ...)
  a <- plot_data_args(type, gap, ci, grid, B, level, given, from)
  with_threads(threads, strata_apply(object, plot_data_eval, a))
}

#' @export
gap_plot_data.default <- function(object, ...) check_fit(object)

plot_data_args <- function(type, gap, ci, grid, B, level, given, from) {
  type <- check_choice(type, autoplot_types, "type")
  check_flag(ci, "ci")
  if (type == "contour" && ci) {
    gap_abort("'ci = TRUE' gives a band for type = \"marginal\" or \"conditional\" only",
              "argument", arg = "ci")
  }
  list(type = type, gap = check_gap(gap), ci = ci,
       grid = if (type == "contour") check_count(grid, "grid", 2,
                                                 "a whole number of grid points, at least 2"),
       B = B, level = level, given = given, from = from)
}

plot_data_eval <- function(object, a) {
  if (a$type == "contour") {
    d <- object$data
    xs <- seq(0, max(d$gap1, 1e-8), length.out = a$grid)
    ys <- seq(0, max(d$gap2, 1e-8), length.out = a$grid)
    z <- cdf_grid(object, xs, ys)
    return(data.frame(x = rep(xs, times = length(ys)), y = rep(ys, each = length(xs)),
                      estimate = as.vector(z)))
  }
  if (a$type == "conditional") {
    return(conditional_plot_data(object, a$given, a$from, a$ci, a$B, a$level))
  }
  m <- if (a$gap == 1L) first_gap_steps(object) else plot_marginal_steps(object)
  out <- data.frame(time = c(0, m$time), estimate = c(0, m$prob))
  if (a$ci) {
    band <- marginal_ci(object, out$time, gap = a$gap, B = a$B, level = a$level)
    out$lower <- band$lower
    out$upper <- band$upper
  }
  out
}

# The conditional distribution of the second gap at the plot's second gap
# times, for each value of `given`, with its bands from one bootstrap.
conditional_plot_data <- function(fit, given, from, ci, B, level) {
  if (is.null(given)) given <- default_given(fit)
  given <- check_points(given, "given")
  ys <- plot_gap2_times(fit)
  xx <- rep(given, each = length(ys))
  yy <- rep(ys, length(given))
  if (ci) {
    out <- cdf_ci(fit, xx, yy, B = B, level = level, type = "conditional", from = from)
    return(as.data.frame(out[c("x", "y", "from", "estimate", "lower", "upper")]))
  }
  data.frame(x = xx, y = yy, from = from, estimate = conditional(fit, xx, yy, from))
}

#' @rdname autoplot.gapfit
#' @exportS3Method ggplot2::fortify
fortify.gapfit <- function(model, data, type = c("contour", "marginal", "conditional"), ...) {
  check_dots("fortify.gapfit", ..., allow = names(formals(gap_plot_data.gapfit)))
  gap_plot_data(model, type = type, ...)
}

#' @rdname autoplot.gapfit
#' @exportS3Method ggplot2::fortify
fortify.gapfit_strata <- function(model, data, type = c("contour", "marginal", "conditional"),
                                  ...) {
  check_dots("fortify.gapfit_strata", ..., allow = names(formals(gap_plot_data.gapfit_strata)))
  gap_plot_data(model, type = type, ...)
}

#' @rdname autoplot.gapfit
#' @exportS3Method ggplot2::autoplot
autoplot.gapfit <- function(object, type = c("contour", "marginal", "conditional"), gap = 2,
                            ci = FALSE, B = 200, level = 0.95, grid = 200L, given = NULL,
                            from = 0, scale = 1, unit = NULL, fun = c("event", "surv"),
                            risk.table = FALSE, ..., threads = getOption("gaptimes.threads", 2L)) {
  check_dots("autoplot.gapfit", ...)
  with_threads(threads, gap_autoplot(object, type, gap, ci, B, level, grid, given, from,
                                     scale, unit, fun, risk.table))
}

#' @rdname autoplot.gapfit
#' @exportS3Method ggplot2::autoplot
autoplot.gapfit_strata <- function(object, type = c("contour", "marginal", "conditional"),
                                   gap = 2, ci = FALSE, B = 200, level = 0.95, grid = 200L,
                                   given = NULL, from = 0, scale = 1, unit = NULL,
                                   fun = c("event", "surv"), risk.table = FALSE, ...,
                                   threads = getOption("gaptimes.threads", 2L)) {
  check_dots("autoplot.gapfit_strata", ...)
  with_threads(threads, gap_autoplot(object, type, gap, ci, B, level, grid, given, from,
                                     scale, unit, fun, risk.table))
}

gap_autoplot <- function(object, type, gap, ci, B, level, grid, given, from, scale, unit,
                         fun = "event", risk.table = FALSE) {
  if (!requireNamespace("ggplot2", quietly = TRUE)) {
    gap_abort("autoplot() needs the ggplot2 package: install.packages(\"ggplot2\"), or use plot()",
              "package")
  }
  type <- check_choice(type, autoplot_types, "type")
  axes <- plot_args(type, FALSE, gap, scale, unit, fun, risk.table)$axes
  fun <- axes$fun
  strata <- is_strata(object)
  method <- if (strata) attr(object, "method") else object$method
  if (strata && type == "conditional" && is.null(given)) given <- default_given(object)
  d <- with_thin_windows(gap_plot_data(object, type = type, gap = gap, ci = ci, B = B,
                                       level = level, grid = grid, given = given, from = from))
  sub <- sprintf("%s: %s", method, method_info(method)$label)
  aes <- ggplot2::aes
  facet <- if (strata) ggplot2::facet_wrap(ggplot2::vars(.data$strata))
  # a stratified fit's titles name the strata's variables, as plot() does
  by <- if (strata) paste0(", by ", strata_legend_title(object)) else ""
  if (type == "contour") {
    d$x <- d$x / axes$scale
    d$y <- d$y / axes$scale
    return(ggplot2::ggplot(d, aes(x = .data$x, y = .data$y, z = .data$estimate)) +
      ggplot2::geom_contour_filled(breaks = seq(0, 1, by = 0.05)) + facet +
      ggplot2::labs(x = axes$x, y = axes$y, fill = "F(x, y)",
                    title = paste0("Joint distribution F(x, y)", by), subtitle = sub) +
      ggplot2::theme_minimal())
  }
  if (fun == "surv") {
    d$estimate <- 1 - d$estimate
    if (ci) {
      lo <- 1 - d$upper
      d$upper <- 1 - d$lower
      d$lower <- lo
    }
  }
  lead <- if (fun == "surv") "Survival of the" else "Distribution of the"
  legend_title <- if (strata) strata_legend_title(object)
  if (strata && !grepl(",", legend_title, fixed = TRUE)) {
    levels(d$strata) <- sub("^[^=]*=", "", levels(d$strata))
  }
  if (type == "conditional") {
    d$y <- d$y / axes$scale
    # the curves labelled by x in the drawn unit, three digits, in the
    # colours plot() gives them
    given_x <- sort(unique(d$x))
    curve_labels <- paste0(vapply(signif(given_x / axes$scale, 3), format, ""),
                           if (is.null(axes$unit)) "" else paste0(" ", axes$unit))
    d$curve <- factor(match(d$x, given_x), levels = seq_along(given_x), labels = curve_labels)
    p <- ggplot2::ggplot(d, aes(x = .data$y, y = .data$estimate, colour = .data$curve))
    if (ci) {
      p <- p + ggplot2::geom_step(aes(y = .data$lower), linetype = 2, na.rm = TRUE) +
        ggplot2::geom_step(aes(y = .data$upper), linetype = 2, na.rm = TRUE)
    }
    return(p + ggplot2::geom_step(na.rm = TRUE) + facet +
      ggplot2::scale_colour_manual(values = strata_colours(length(given_x))) +
      ggplot2::labs(x = axes$y,
                    y = if (fun == "surv") "P(T2 > y | T1 <= x)" else "P(T2 <= y | T1 <= x)",
                    colour = "x", title = paste0(lead, " second gap time given the first", by),
                    subtitle = sub, caption = if (ci) band_note(level, B)) +
      ggplot2::theme_minimal())
  }
  p <- autoplot_marginal(object, d, strata, check_gap(gap), axes, ci, lead, sub, legend_title,
                         by)
  if (ci) {
    p <- p + ggplot2::labs(caption = sprintf("shaded: %g%% pointwise bootstrap band%s (B = %d)",
                                             100 * level, if (strata) "s" else "",
                                             as.integer(B)))
  }
  p
}

# The marginal curves of a fit, or of the strata in colours, on the scale
# axes$fun; with axes$risk the numbers at risk at the breaks of the time
# axis in a panel of their own beneath the curves (a facet of fixed height,
# sharing the time axis, so that each count sits under its time), a row per
# stratum in its colour.
autoplot_marginal <- function(object, d, strata, gap, axes, ci, lead, sub, legend_title,
                              by = "") {
  fun <- axes$fun
  first <- gap == 1L
  fits <- if (strata) strata_fits(object) else list(object)
  k <- length(fits)
  d$time <- d$time / axes$scale
  # each curve runs on, flat, to the end of its stratum's follow-up, as
  # plot() draws it
  level_names <- if (strata) levels(d$strata) else "all"
  ends <- lapply(seq_len(k), function(i) {
    v <- if (first) fits[[i]]$data$gap1 else fits[[i]]$data$gap2
    rows <- if (strata) which(d$strata == level_names[i]) else seq_len(nrow(d))
    last <- d[rows[which.max(d$time[rows])], , drop = FALSE]
    end <- max(c(v, 0)) / axes$scale
    if (end > last$time) {
      last$time <- end
      last
    }
  })
  d <- rbind(d, do.call(rbind, ends))
  d <- d[if (strata) order(d$strata, d$time) else order(d$time), , drop = FALSE]
  aes <- ggplot2::aes
  map <- if (strata) aes(x = .data$time, y = .data$estimate, colour = .data$strata)
         else aes(x = .data$time, y = .data$estimate)
  ylab <- if (first) {
    if (fun == "surv") "P(T1 > x)" else "P(T1 <= x)"
  } else {
    if (fun == "surv") "P(T2 > y), all subjects" else "P(T2 <= y), all subjects"
  }
  panels <- c("estimate", "at risk")
  d$panel <- factor(panels[1L], levels = panels)
  p <- ggplot2::ggplot(d, map)
  if (ci) {
    # shaded bands, stepping with their curves, as plot() draws them
    band <- step_band(d, strata)
    limits <- aes(x = .data$time, ymin = .data$lower, ymax = .data$upper)
    p <- p + if (strata) {
      ggplot2::geom_ribbon(data = band, mapping = utils::modifyList(limits,
                                                                    aes(fill = .data$strata)),
                           inherit.aes = FALSE, alpha = 0.25, show.legend = FALSE)
    } else {
      ggplot2::geom_ribbon(data = band, mapping = limits, inherit.aes = FALSE, alpha = 0.25,
                           fill = "grey40")
    }
    if (strata) p <- p + ggplot2::scale_fill_manual(values = strata_colours(k))
  }
  p <- p + ggplot2::geom_step() +
    ggplot2::labs(x = if (first) axes$x else axes$y, y = ylab,
                  title = sprintf("%s %s gap time%s", lead, if (first) "first" else "second", by),
                  subtitle = sub, colour = legend_title) +
    ggplot2::theme_minimal()
  if (strata) p <- p + ggplot2::scale_colour_manual(values = strata_colours(k))
  if (!axes$risk) return(p + ggplot2::scale_y_continuous(limits = c(0, 1)))
  tmax <- max(d$time, 0)
  ticks <- pretty(c(0, tmax))
  ticks <- ticks[ticks <= tmax]
  # rows of the table h apart below 0, so that a complete theme added by the
  # user (which drops panel.heights) still leaves the table a strip under
  # the curves: facet_grid(space = "free_y") sizes the panels by their
  # ranges, 1 for the curves against h (k + 1) for the table
  h <- 0.1
  rows <- do.call(rbind, lapply(seq_len(k), function(i) {
    data.frame(time = ticks, estimate = -i * h,
               n = risk_counts(fits[[i]], gap, ticks * axes$scale),
               strata = level_names[i])
  }))
  rows$strata <- factor(rows$strata, levels = level_names)
  rows$panel <- factor(panels[2L], levels = panels)
  # the row labels of the table: the strata (bare levels when the legend
  # names their variable), none for one fit
  row_labels <- if (strata) sub("^[^=,]*=", "", names(fits)) else ""
  if (strata && grepl(",", legend_title, fixed = TRUE)) row_labels <- names(fits)
  header <- data.frame(time = 0, estimate = 0, panel = rows$panel[1L],
                       label = if (first) "At risk" else "At risk (second gap)")
  # the curves' panel spans 0 to 1, the table's from its header (0) to its
  # last row (-k h) with half a row to spare on either side
  breaks <- function(lim) if (lim[2L] > 0.9) seq(0, 1, by = 0.25) else -seq_len(k) * h
  labels <- function(b) {
    ifelse(b < 0, row_labels[pmin(k, pmax(1L, round(-b / h)))], format(b, nsmall = 2))
  }
  span <- data.frame(time = 0, estimate = c(0, 1, 0.5 * h, (-k - 0.5) * h),
                     panel = factor(panels[c(1L, 1L, 2L, 2L)], levels = panels))
  p + ggplot2::geom_blank(data = span,
                          mapping = aes(x = .data$time, y = .data$estimate),
                          inherit.aes = FALSE) +
    ggplot2::geom_text(data = rows,
                       mapping = if (strata) aes(x = .data$time, y = .data$estimate,
                                                 label = .data$n, colour = .data$strata)
                                 else aes(x = .data$time, y = .data$estimate, label = .data$n),
                       size = 3, show.legend = FALSE, inherit.aes = FALSE) +
    ggplot2::geom_text(data = header, mapping = aes(x = .data$time, y = .data$estimate,
                                                    label = .data$label),
                       hjust = 0, size = 3, fontface = "bold", inherit.aes = FALSE) +
    ggplot2::facet_grid(rows = ggplot2::vars(.data$panel), scales = "free_y", space = "free_y",
                        axes = "all_x",
                        labeller = ggplot2::as_labeller(stats::setNames(c("", ""), panels))) +
    ggplot2::scale_y_continuous(breaks = breaks, labels = labels) +
    ggplot2::scale_x_continuous(breaks = ticks) +
    ggplot2::theme(strip.text = ggplot2::element_blank(),
                   panel.grid.major.y = ggplot2::element_blank(),
                   panel.grid.minor.y = ggplot2::element_blank(),
                   panel.spacing.y = grid::unit(1, "lines"),
                   panel.heights = grid::unit.c(grid::unit(1, "null"),
                                                grid::unit(1.3 * (k + 1.1), "lines")))
}

# The pointwise band of step curves as the outline of steps: each limit held
# from its time to the next one of its curve (a stratum of d, or all of d).
step_band <- function(d, strata) {
  groups <- if (strata) split(d, d$strata, drop = TRUE) else list(d)
  do.call(rbind, lapply(groups, function(g) {
    g <- g[!is.na(g$lower) & !is.na(g$upper), , drop = FALSE]
    n <- nrow(g)
    if (n < 2L) return(g)
    i <- c(rep(seq_len(n - 1L), each = 2L), n)
    out <- g[i, , drop = FALSE]
    out$time <- c(g$time[1L], rep(g$time[-1L], each = 2L))
    out
  }))
}
