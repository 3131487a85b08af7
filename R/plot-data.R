# plot(fit, type = "data"): the follow-up of each subject, and the plots of a
# stratified fit (marginals overlaid, one surface panel per stratum on a
# shared colour scale).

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
data_panel <- function(d, main, xlim, max_subjects, dots) {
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

data_legend <- function() {
  graphics::legend("bottomright", bty = "n", cex = 0.75,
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
  for (i in seq_len(k)) {
    f <- fits[[i]]
    main <- if (is_strata(fit)) stratum_title(list(strata_vars = attr(fit, "strata_vars")),
                                              names(fits)[i])
            else "Follow-up of each subject"
    share <- max(1L, ceiling(max_subjects * f$n / n_all))
    d <- f$data
    d$gap1 <- d$gap1 / axes$scale
    d$gap2 <- d$gap2 / axes$scale
    data_panel(d, main, xlim, share, dots)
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
#' so that equal colours are equal probabilities; each panel shows its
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
#' @param ... for `"data"`, `max_subjects` and the titles; for the others the
#'   titles (`main`, `xlab`, `ylab`), `nlevels` and `color.palette` of the
#'   colour scale, and for `"persp"` further arguments to [graphics::persp()].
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
                               risk.table = FALSE, ...) {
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
  op <- graphics::par(mfrow = panel_grid(length(fits)))
  on.exit(graphics::par(op))
  for (i in seq_along(fits)) {
    d <- dots
    if (is.null(d$main)) {
      d$main <- stratum_title(list(strata_vars = attr(fit, "strata_vars")), names(fits)[i])
    }
    plot_conditional(fits[[i]], given, from, axes, ci, B, level, d)
  }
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
      graphics::title(main = titles[i], xlab = xlab, ylab = ylab)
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
    graphics::par(mfrow = g, oma = c(0, 0, 2, 0), mar = c(1, 1, 2.5, 1))
    nx <- length(xs)
    ny <- length(ys)
    known <- c("nlevels", "color.palette", "xlab", "ylab", "main")
    for (i in seq_len(k)) {
      z <- zs[[i]]
      zf <- (z[-1L, -1L] + z[-1L, -ny] + z[-nx, -1L] + z[-nx, -ny]) / 4
      fc <- cols[pmax(1L, findInterval(zf, levels, rightmost.closed = TRUE,
                                       all.inside = TRUE))]
      args <- utils::modifyList(list(x = xs, y = ys, z = z, zlim = zr, theta = -35, phi = 25,
                                     ticktype = "detailed", xlab = xlab, ylab = ylab,
                                     zlab = "F(x, y)", main = titles[i], col = fc,
                                     border = NA, expand = 0.8, cex.axis = 0.7),
                                dots[setdiff(names(dots), known)])
      do.call(graphics::persp, args)
    }
  }
  graphics::mtext(main, outer = TRUE, line = 0.5, font = 2)
}
