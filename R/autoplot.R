# ggplot2 graphics, for users who draw with ggplot2. ggplot2 is suggested,
# not imported: the methods are registered when it is loaded, and base
# graphics (plot.gapfit()) need nothing.

utils::globalVariables(".data")

#' ggplot2 graphics and tidy plotting data for a fitted joint distribution
#'
#' With ggplot2 installed, `autoplot()` draws a fit as [plot.gapfit()] does,
#' as a ggplot object that can be themed and extended: the estimate of
#' \eqn{F(x, y)} as filled contours (`type = "contour"`), or the marginal
#' distribution function of a gap time as a step curve (`type =
#' "marginal"`), with a pointwise bootstrap band when `ci = TRUE`.
#' `fortify()` (and `gap_plot_data()`, which needs no ggplot2) returns the
#' data behind the picture as a long data frame.
#'
#' @param object,model a `"gapfit"` object from [gapfit()].
#' @param data ignored (present for the [ggplot2::fortify()] generic).
#' @param type `"contour"` or `"marginal"`.
#' @param gap for `type = "marginal"`: the gap time whose distribution is
#'   drawn: 2 (the default) or 1 (the Kaplan-Meier estimate of the first gap,
#'   as [marginal()] with `gap = 1` gives it).
#' @param ci draw (or return) a pointwise bootstrap band, from
#'   `marginal_ci()` with `B` replicates at confidence `level`.
#' @param B,level bootstrap replicates and confidence level of the band.
#' @param grid number of grid points along each axis of the contour plot.
#' @param ... further arguments, ignored.
#' @return `autoplot()`: a ggplot object. `fortify()` and `gap_plot_data()`:
#'   a data frame; for `"contour"` with columns `x`, `y` and `estimate`, for
#'   `"marginal"` with `time` and `estimate` (and `lower`, `upper` with
#'   `ci = TRUE`).
#' @seealso [plot.gapfit()] for base graphics.
#' @examples
#' fit <- gapfit(gap1, event1, gap2, event2, data = colon_gaps)
#' head(gap_plot_data(fit, "marginal"))
#' if (requireNamespace("ggplot2", quietly = TRUE)) {
#'   ggplot2::autoplot(fit)
#'   ggplot2::autoplot(fit, type = "marginal")
#' }
#' @name autoplot.gapfit
#' @md
NULL

#' @rdname autoplot.gapfit
#' @export
gap_plot_data <- function(object, type = c("contour", "marginal"), gap = 2, ci = FALSE,
                          B = 200, level = 0.95, grid = 60L, ...) {
  check_fit(object)
  type <- check_choice(type, c("contour", "marginal"), "type")
  check_flag(ci, "ci")
  if (type == "contour") {
    if (ci) stop("'ci = TRUE' gives a band for type = \"marginal\" only", call. = FALSE)
    grid <- check_count(grid, "grid", 2, "a whole number of grid points, at least 2")
    d <- object$data
    xs <- seq(0, max(d$gap1, 1e-8), length.out = grid)
    ys <- seq(0, max(d$gap2, 1e-8), length.out = grid)
    z <- cdf_grid(object, xs, ys)
    return(data.frame(x = rep(xs, times = length(ys)), y = rep(ys, each = length(xs)),
                      estimate = as.vector(z)))
  }
  gap <- check_gap(gap)
  m <- if (gap == 1L) first_gap_steps(object) else plot_marginal_steps(object)
  out <- data.frame(time = c(0, m$time), estimate = c(0, m$prob))
  if (ci) {
    band <- marginal_ci(object, out$time, gap = gap, B = B, level = level)
    out$lower <- band$lower
    out$upper <- band$upper
  }
  out
}

#' @rdname autoplot.gapfit
#' @exportS3Method ggplot2::fortify
fortify.gapfit <- function(model, data, type = c("contour", "marginal"), ...) {
  gap_plot_data(model, type = type, ...)
}

#' @rdname autoplot.gapfit
#' @exportS3Method ggplot2::autoplot
autoplot.gapfit <- function(object, type = c("contour", "marginal"), gap = 2, ci = FALSE,
                            B = 200, level = 0.95, grid = 60L, ...) {
  if (!requireNamespace("ggplot2", quietly = TRUE)) {
    stop("autoplot() needs the ggplot2 package: install.packages(\"ggplot2\"), or use plot()",
         call. = FALSE)
  }
  type <- check_choice(type, c("contour", "marginal"), "type")
  d <- gap_plot_data(object, type = type, gap = gap, ci = ci, B = B, level = level,
                     grid = grid)
  title <- sprintf("%s: %s", object$method, method_spec(object$method)$label)
  aes <- ggplot2::aes
  if (type == "contour") {
    return(ggplot2::ggplot(d, aes(x = .data$x, y = .data$y, z = .data$estimate)) +
      ggplot2::geom_contour_filled(breaks = seq(0, 1, by = 0.1)) +
      ggplot2::labs(x = "first gap time (x)", y = "second gap time (y)",
                    fill = "F(x, y)", title = title) +
      ggplot2::theme_minimal())
  }
  p <- ggplot2::ggplot(d, aes(x = .data$time, y = .data$estimate))
  if (ci) {
    p <- p + ggplot2::geom_step(aes(y = .data$lower), linetype = 2) +
      ggplot2::geom_step(aes(y = .data$upper), linetype = 2)
  }
  lab <- if (check_gap(gap) == 1L) c("first gap time (x)", "P(T1 <= x)")
         else c("second gap time (y)", "P(T2 <= y), all subjects")
  p + ggplot2::geom_step() +
    ggplot2::labs(x = lab[1L], y = lab[2L], title = title) +
    ggplot2::theme_minimal()
}
