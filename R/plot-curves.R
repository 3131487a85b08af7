# The curves of the marginal distributions, for one fit or the strata of a
# stratified fit in one panel: on the event scale (the distribution
# function) or the survival scale, with shaded pointwise bands and a table of
# the numbers at risk beneath.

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
# axis title (which the caller has left room for: 2.2 + 1.1 rows lines).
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
      graphics::mtext(labels[i], side = 1, line = line, at = usr[1L] - 0.05 * diff(usr[1:2]),
                      adj = 1, cex = 0.75, col = cols[i])
    }
  }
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
  op <- graphics::par(mar = c(5.1 + 1.1 * rows + (rows > 0), 4.1 + (rows > 0) * 2, 4.6, 1.6))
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
    graphics::mtext(sprintf("shaded: %g%% pointwise bootstrap band%s (B = %d)", 100 * level,
                            if (k > 1L) "s" else "", as.integer(B)),
                    side = 3, line = -1.2, adj = 0.02, cex = 0.75)
  }
  if (axes$risk) {
    draw_risk_table(fits, gap, axes, cols,
                    if (strata) sub("^[^=,]*=", "", names(fits)), first_line = 4.1)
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
