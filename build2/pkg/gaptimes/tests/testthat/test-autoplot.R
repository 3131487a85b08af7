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

# From the tests of plot-sizes: their fixtures and helpers, then the tests.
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
