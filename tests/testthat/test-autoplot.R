# ggplot2 graphics: each plot type renders, and the data behind it is the
# estimate.

test_that("gap_plot_data holds the estimate the plots draw", {
  fit <- gapfit(gap1, event1, gap2, event2, data = colon_gaps)
  d <- gap_plot_data(fit, "contour", grid = 5)
  expect_named(d, c("x", "y", "estimate"))
  expect_identical(d$estimate, as.vector(cdf_grid(fit, unique(d$x), unique(d$y))))
  m <- gap_plot_data(fit, "marginal")
  expect_identical(m$estimate[-1], marginal(fit)$prob)
  m1 <- gap_plot_data(fit, "marginal", gap = 1)
  expect_identical(m1$estimate[-1], marginal(fit, gap = 1)$prob)
  expect_identical(m1$time[-1], marginal(fit, gap = 1)$time)
  expect_error(gap_plot_data(fit, "marginal", gap = 3), "'gap' must be 1")
  expect_error(gap_plot_data(fit, "contour", ci = TRUE), "type = \"marginal\" or \"conditional\" only")
  cd <- gap_plot_data(fit, "conditional", given = c(365, 730))
  expect_identical(cd$estimate, conditional(fit, cd$x, cd$y))
  expect_identical(unique(cd$x), c(365, 730))
  expect_error(gap_plot_data(fit, "surface"), "'type' must be one of")
})

test_that("autoplot draws every plot type into a png", {
  skip_if_not_installed("ggplot2")
  fit <- suppressWarnings(gapfit(gap1, event1, gap2, event2, data = colon_gaps,
                                 method = "ipcw1"))
  f <- tempfile(fileext = ".png")
  on.exit(unlink(f), add = TRUE)
  set.seed(3)
  for (args in list(list(type = "contour", grid = 20), list(type = "marginal"),
                    list(type = "marginal", ci = TRUE, B = 10),
                    list(type = "marginal", gap = 1, ci = TRUE, B = 10))) {
    p <- do.call(ggplot2::autoplot, c(list(fit), args))
    expect_s3_class(p, "ggplot")
    png(f, width = 480, height = 480)
    print(p)
    dev.off()
    expect_gt(file.size(f), 1000)
  }
  expect_s3_class(ggplot2::fortify(fit, type = "marginal"), "data.frame")
  # the conditional curves, and a stratified fit as colours and facets
  fit_rx <- gapfit(Gaps(gap1, event1, gap2, event2) ~ rx, data = colon_gaps)
  plots <- list(ggplot2::autoplot(fit, type = "conditional", given = c(365, 730), ci = TRUE,
                                  B = 10, scale = 365.25, unit = "years"),
                ggplot2::autoplot(fit_rx, type = "marginal", gap = 1),
                ggplot2::autoplot(fit_rx, type = "contour", grid = 15),
                ggplot2::autoplot(fit_rx, type = "conditional", given = 730))
  for (p in plots) {
    expect_s3_class(p, "ggplot")
    png(f, width = 480, height = 480)
    print(p)
    dev.off()
    expect_gt(file.size(f), 1000)
  }
  d <- ggplot2::fortify(fit_rx, type = "marginal")
  expect_identical(unique(as.character(d$strata)), paste0("rx=", levels(colon_gaps$rx)))
  expect_identical(d$estimate[d$strata == "rx=Lev"],
                   gap_plot_data(fit_rx[["Lev"]], "marginal")$estimate)
})

test_that("autoplot renders the survival scale, numbers at risk and legend titles at two sizes", {
  skip_if_not_installed("ggplot2")
  fs <- gapfit(Gaps(gap1, event1, gap2, event2) ~ rx, data = colon_gaps)
  f <- tempfile(fileext = ".png")
  on.exit(unlink(f), add = TRUE)
  small <- gapfit(Gaps(gap1, event1, gap2, event2) ~ rx, data = colon_gaps[1:60, ])
  expect_warning(ggplot2::autoplot(small, type = "conditional", given = c(30, 400)),
                 "some conditional curves are not drawn")
  p <- ggplot2::autoplot(fs, type = "marginal", fun = "surv", risk.table = TRUE, gap = 1)
  expect_identical(p$labels$colour, "rx")
  expect_identical(p$labels$y, "P(T1 > x)")
  d <- ggplot2::ggplot_build(p)$data[[1L]]
  expect_true(all(d$y >= 0 & d$y <= 1))
  pc <- ggplot2::autoplot(fs, type = "conditional", fun = "surv")
  for (size in list(c(480, 480), c(1200, 900))) {
    for (g in list(p, pc, ggplot2::autoplot(fs, grid = 20))) {
      grDevices::png(f, width = size[1L], height = size[2L])
      expect_no_error(print(g))
      grDevices::dev.off()
      expect_gt(file.size(f), 2000)
    }
  }
})

test_that("autoplot's numbers at risk sit in a panel of their own under the curves, on their time axis", {
  skip_if_not_installed("ggplot2")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  fit <- gapfit(gap1, event1, gap2, event2, data = colon_gaps)
  fs <- gapfit(Gaps(gap1, event1, gap2, event2) ~ rx, data = colon_gaps)
  f <- tempfile(fileext = ".png")
  on.exit(unlink(f), add = TRUE)
  cases <- list(list(fit, 2L, "event"), list(fs, 1L, "surv"), list(fs, 2L, "event"))
  for (cs in cases) {
    info <- paste(class(cs[[1L]])[1L], "gap", cs[[2L]], cs[[3L]])
    p <- ggplot2::autoplot(cs[[1L]], type = "marginal", gap = cs[[2L]], fun = cs[[3L]],
                           risk.table = TRUE, scale = 365.25)
    b <- ggplot2::ggplot_build(p)
    # two panels, the table under the curves, sharing one time axis
    expect_identical(b$layout$layout$ROW, 1:2, info = info)
    expect_identical(b$layout$layout$COL, c(1L, 1L), info = info)
    pp <- b$layout$panel_params
    expect_identical(pp[[1L]]$x.range, pp[[2L]]$x.range, info = info)
    breaks <- pp[[1L]]$x$breaks
    breaks <- breaks[!is.na(breaks)]
    # the curves in the upper panel, within [0, 1]; the counts in the lower
    # one, at the breaks of the time axis, a row per stratum, equal to the
    # subjects still followed there
    curves <- b$data[[1L]]
    expect_true(all(curves$PANEL == 1L & curves$y >= 0 & curves$y <= 1), info = info)
    counts <- Filter(function(l) "label" %in% names(l) && all(grepl("^[0-9]+$", l$label)),
                     b$data)[[1L]]
    expect_true(all(counts$PANEL == 2L), info = info)
    fits <- if (inherits(cs[[1L]], "gapfit_strata")) gaptimes:::strata_fits(cs[[1L]])
            else list(cs[[1L]])
    # a row per stratum, the first on top
    expect_length(unique(counts$y), length(fits))
    expect_true(all(counts$y < 0))
    for (i in seq_along(fits)) {
      row <- counts[counts$y == sort(unique(counts$y), decreasing = TRUE)[i], ]
      expect_identical(row$x, breaks, info = info)
      d <- fits[[i]]$data
      v <- if (cs[[2L]] == 1L) d$gap1 else d$gap2[d$event1 == 1L]
      expect_identical(as.integer(row$label),
                       vapply(row$x * 365.25, function(u) sum(v >= u), 0L), info = info)
    }
    expect_identical(pp[[2L]]$y$get_labels(),
                     if (length(fits) > 1L) levels(colon_gaps$rx) else "", info = info)
    # in the drawn table the panels share their columns (left and right
    # edges), and the table is as high as its rows need (a fixed height, the
    # same at any size of the device)
    g <- ggplot2::ggplotGrob(p)
    panels <- g$layout[grepl("^panel", g$layout$name), ]
    expect_identical(panels$l[1L], panels$l[2L])
    expect_identical(panels$r[1L], panels$r[2L])
    grDevices::png(f, width = 480, height = 480)
    print(p)
    h <- grid::convertHeight(g$heights[panels$t[2L]], "lines", valueOnly = TRUE)
    grDevices::dev.off()
    expect_gt(h, length(fits) + 1)
    expect_gt(file.size(f), 2000)
    # a complete theme added afterwards keeps the table a strip under the curves
    gb <- ggplot2::ggplotGrob(p + ggplot2::theme_bw())
    pb <- gb$layout[grepl("^panel", gb$layout$name), ]
    hb <- as.numeric(gb$heights[pb$t])
    expect_lt(hb[2L], 0.5 * hb[1L])
  }
  # without the table, one panel with the probability axis from 0 to 1
  p <- ggplot2::autoplot(fs, type = "marginal")
  b <- ggplot2::ggplot_build(p)
  expect_identical(nrow(b$layout$layout), 1L)
  expect_identical(b$layout$panel_params[[1L]]$y.range, c(-0.05, 1.05))
})

test_that("autoplot's titles and legends fit devices of 480 and 1200 pixels' width", {
  skip_if_not_installed("ggplot2")
  fit <- gapfit(gap1, event1, gap2, event2, data = colon_gaps[1:300, ])
  fs <- gapfit(Gaps(gap1, event1, gap2, event2) ~ rx + sex, data = colon_gaps)
  set.seed(2)
  plots <- list(
    ggplot2::autoplot(fit, grid = 50),
    ggplot2::autoplot(fs, grid = 50),
    ggplot2::autoplot(fit, type = "marginal", ci = TRUE, B = 5, risk.table = TRUE),
    ggplot2::autoplot(fs, type = "marginal", gap = 1, fun = "surv", risk.table = TRUE),
    ggplot2::autoplot(fit, type = "conditional", scale = 365.25, unit = "years"),
    suppressWarnings(ggplot2::autoplot(fs, type = "conditional", fun = "surv", scale = 365.25,
                                       unit = "years")))
  # the widths of titles, axes and legends are fixed (in inches, whatever the
  # device): the panels keep an inch at least, and the title fits, at
  # 480 x 480 and 1200 x 900 pixels (6.67 and 16.7 inches at 72 dpi)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  inches <- function(u) grid::convertWidth(u, "inches", valueOnly = TRUE)
  for (i in seq_along(plots)) {
    g <- ggplot2::ggplotGrob(plots[[i]])
    fixed <- sum(vapply(seq_along(g$widths), function(j) {
      if (grid::unitType(g$widths[j]) == "null") 0 else inches(g$widths[j])
    }, 0))
    w_text <- vapply(c("title", "subtitle", "caption"), function(nm) {
      j <- which(g$layout$name == nm)
      if (length(j)) inches(grid::grobWidth(g$grobs[[j]])) else 0
    }, 0)
    for (width in c(480, 1200) / 72) {
      expect_lt(fixed, width - 1, label = paste(width, i))
      expect_true(all(w_text < width), label = paste(width, i))
    }
  }
  # the band of a marginal is shaded (stepping with its curve, inside
  # [0, 1]) and named in the caption
  expect_identical(plots[[3L]]$labels$caption, "shaded: 95% pointwise bootstrap band (B = 5)")
  b <- ggplot2::ggplot_build(plots[[3L]])
  ribbon <- b$data[[which(vapply(plots[[3L]]$layers, function(l) {
    inherits(l$geom, "GeomRibbon")
  }, NA))]]
  expect_true(all(ribbon$ymin >= 0 & ribbon$ymax <= 1 & ribbon$ymin <= ribbon$ymax))
})
