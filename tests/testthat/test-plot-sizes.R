# Every plot type, of one fit and of a stratified fit, in base graphics and
# ggplot2, renders at 480 x 480 and 1200 x 900 pixels; titles fit the width
# they are drawn in.

test_that("base plots render at two sizes with their titles inside the device", {
  fit <- gapfit(gap1, event1, gap2, event2, data = colon_gaps[1:300, ])
  fs <- gapfit(Gaps(gap1, event1, gap2, event2) ~ rx, data = colon_gaps)
  f <- tempfile(fileext = ".png")
  on.exit(unlink(f), add = TRUE)
  # each case: the object, the arguments, the default title and the share of
  # the device's width that the title may take (the contour's key takes the
  # rest; a stratified conditional has three panels a row)
  cases <- list(
    list(fit, list(type = "contour"), "Joint distribution F(x, y)", 0.8),
    list(fit, list(type = "persp"), "Joint distribution F(x, y) = P(T1 <= x, T2 <= y)", 1),
    list(fit, list(type = "marginal", risk.table = TRUE, fun = "surv"),
         "Survival of the second gap time over all subjects", 1),
    list(fit, list(type = "marginal", gap = 1, ci = TRUE, B = 5),
         "Distribution of the first gap time (Kaplan-Meier)", 1),
    list(fit, list(type = "conditional"), "Distribution of the second gap time given T1 <= x",
         1),
    list(fit, list(type = "data"), "Follow-up of each subject", 1),
    list(fs, list(type = "contour"), "kmw: F(x, y) by rx", 1),
    list(fs, list(type = "persp"), "kmw: F(x, y) by rx", 1),
    list(fs, list(type = "marginal", risk.table = TRUE), "Distribution of the second gap time, by rx",
         1),
    list(fs, list(type = "conditional", fun = "surv"), "rx=Lev+5FU", 1 / 3),
    list(fs, list(type = "data"), "rx=Lev+5FU", 1 / 3))
  for (size in list(c(480, 480), c(1200, 900))) {
    for (cs in cases) {
      info <- paste(size[1L], deparse(cs[[2L]]))
      grDevices::png(f, width = size[1L], height = size[2L])
      set.seed(1)
      expect_no_error(do.call(plot, c(list(cs[[1L]], scale = 365.25, unit = "years"),
                                      cs[[2L]])), message = info)
      w <- graphics::strwidth(cs[[3L]], units = "inches", cex = graphics::par("cex.main"),
                              font = 2)
      din <- graphics::par("din")[1L]
      grDevices::dev.off()
      expect_lt(w, cs[[4L]] * din, label = info)
      expect_gt(file.size(f), 2000)
    }
  }
  # a window (from, x] with too few first gaps: that curve is left out, with
  # one warning for the whole plot
  small <- gapfit(Gaps(gap1, event1, gap2, event2) ~ rx, data = colon_gaps[1:60, ])
  grDevices::pdf(NULL)
  w <- character(0)
  withCallingHandlers(plot(small, type = "conditional", given = c(30, 400, 800)),
                      warning = function(x) {
                        w <<- c(w, conditionMessage(x))
                        invokeRestart("muffleWarning")
                      })
  grDevices::dev.off()
  expect_length(w, 1L)
  expect_match(w, "some conditional curves are not drawn")
  expect_error(plot(fit, type = "contour", fun = "surv"), "type = \"marginal\" or \"conditional\"")
  expect_error(plot(fit, type = "conditional", risk.table = TRUE), "type = \"marginal\" only")
})

test_that("the numbers at risk are the subjects still followed at each time", {
  fit <- gapfit(gap1, event1, gap2, event2, data = colon_gaps)
  t <- c(0, 365, 1000, 5000)
  d <- colon_gaps
  expect_identical(gaptimes:::risk_counts(fit, 1L, t), vapply(t, function(u) sum(d$gap1 >= u), 0L))
  expect_identical(gaptimes:::risk_counts(fit, 2L, t),
                   vapply(t, function(u) sum(d$event1 == 1 & d$gap2 >= u), 0L))
  expect_identical(gaptimes:::risk_counts(fit, 1L, 365),
                   summary(fit, times = 365)$table$n.risk[1L])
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
