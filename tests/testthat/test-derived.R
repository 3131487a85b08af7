# Derived estimates: the conditional distribution of the second gap, the joint
# survival and quantiles.

test_that("conditional and joint survival are the identities of their pieces on colon_gaps", {
  x <- c(365, 730, 730, 1461, 2000, 730)
  y <- c(180, 365, 730, 365, 1000, Inf)
  from <- c(0, 0, 365, 730, 0, 0)
  for (m in cond_methods) {
    fit <- cond_fit(m)
    F1 <- function(t) marginal(fit, t, gap = 1)
    # the estimator's own ratio, as the literature writes it
    want <- (cdf(fit, x, y, raw = TRUE) - cdf(fit, from, y, raw = TRUE)) / (F1(x) - F1(from))
    expect_identical(conditional(fit, x, y, from, raw = TRUE), want, info = m)
    # the reported one: the strip's mass over its Kaplan-Meier probability,
    # capped at 1
    want <- pmin(1, (cdf(fit, x, y) - cdf(fit, from, y)) / (F1(x) - F1(from)))
    expect_equal(conditional(fit, x, y, from), want, tolerance = 1e-14, info = m)
    expect_true(all(conditional(fit, x, y, from) <= 1))
    expect_equal(joint_surv(fit, x, y), 1 - F1(x) - marginal(fit, y) + cdf(fit, x, y),
                 tolerance = 1e-14, info = m)
  }
  fit <- cond_fit("kmw")
  # the clinician's question: death within a year given a recurrence within two
  p <- conditional(fit, 2 * 365.25, 365.25)
  expect_true(p > 0.4 && p < 0.7)
  # y recycled against one x, from recycled too; NA where anything is missing
  expect_identical(conditional(fit, 730, c(100, 365, NA)),
                   conditional(fit, rep(730, 3), c(100, 365, NA), rep(0, 3)))
  expect_identical(conditional(fit, c(730, NA, 730), 365, c(0, 0, NA))[2:3],
                   c(NA_real_, NA_real_))
  expect_warning(conditional(fit, c(1, 2), c(1, 2, 3)), "not a multiple")
  expect_identical(conditional(fit, numeric(0), 1), numeric(0))
  # NA where no first gap was observed in (from, x]: x <= from, x below the
  # first event, or an interval holding censorings only
  st <- marginal(fit, gap = 1)
  between <- which(diff(st$time) > 1)[1]
  gapx <- st$time[between] + 0.5
  expect_identical(conditional(fit, c(500, 100, 5, gapx), 365, c(500, 200, 0, st$time[between])),
                   rep(NA_real_, 4))
  expect_error(conditional(fit, 1, 1, from = "0"), "'from' must be numeric")
  expect_identical(joint_surv(fit, c(NA, 1), c(1, NA)), c(NA_real_, NA_real_))
  # below every time nobody has failed; joint_surv(Inf, Inf) is what is left
  expect_identical(joint_surv(fit, 0, 0), 1 - 0 - marginal(fit, 0) + cdf(fit, 0, 0))
})

test_that("quantiles agree with a brute-force search over whole days", {
  probs <- c(0, 0.1, 0.25, 0.5, 0.6, 0.75, 0.99, 1)
  days2 <- 0:max(colon_gaps$gap2)
  days1 <- 0:max(colon_gaps$gap1)
  for (m in c("kmw", "ckm", "ipcw1")) {
    fit <- cond_fit(m)
    expect_identical(unname(quantile(fit, probs)),
                     brute_quantile(marginal(fit, days2), days2, probs), info = m)
    expect_identical(unname(quantile(fit, probs, gap = 1)),
                     brute_quantile(marginal(fit, days1, gap = 1), days1, probs), info = m)
    expect_identical(unname(quantile(fit, probs, given = 730)),
                     brute_quantile(conditional(fit, 730, days2), days2, probs), info = m)
    expect_identical(unname(quantile(fit, probs, given = 1461, from = 730)),
                     brute_quantile(conditional(fit, 1461, days2, 730), days2, probs), info = m)
  }
  fit <- cond_fit("kmw")
  q <- quantile(fit)
  expect_named(q, c("25%", "50%", "75%"))
  # half the patients never recur: the marginal median of the second gap is not
  # reached, and is not extrapolated
  expect_true(is.na(q[["50%"]]) && is.na(q[["75%"]]) && !is.na(q[["25%"]]))
  expect_error(quantile(fit, 1.5), "'probs' must be numeric probabilities in [0, 1]", fixed = TRUE)
  expect_error(quantile(fit, gap = 1, given = 730), "needs gap = 2")
  expect_error(quantile(fit, given = c(1, 2)), "'given' must be one number")
  expect_error(quantile(fit, gap = 0), "'gap' must be 1")
})

test_that("each estimate is near the truth on a large simulated sample", {
  set.seed(20261222)
  d <- exp_pairs(20000, cmax = 8)
  pts <- data.frame(x = c(0.3, 0.7, 1.2, 0.7), y = c(0.2, 0.4, 0.6, 1), from = c(0, 0, 0.5, 0.3))
  # a standard error of these estimates at n = 20000 is at most about 0.005
  tol <- 0.02
  for (m in c("kmw", "ckm", "ipcw1")) {
    fit <- cond_fit(m, d)
    expect_lt(max(abs(conditional(fit, pts$x, pts$y, pts$from) -
                      exp_truth$conditional(pts$x, pts$y, pts$from))), tol, label = m)
    expect_lt(max(abs(marginal(fit, pts$x, gap = 1) - exp_truth$F1(pts$x))), tol, label = m)
    q <- quantile(fit, c(0.25, 0.5), given = 1)
    expect_lt(max(abs(exp_truth$conditional(1, q) - c(0.25, 0.5))), tol, label = m)
    # the conditional Kaplan-Meier marginal of the second gap is not
    # consistent for large first gaps, so neither is its joint survival
    if (m == "ckm") next
    expect_lt(max(abs(joint_surv(fit, pts$x, pts$y) - exp_truth$joint_surv(pts$x, pts$y))),
              tol, label = m)
  }
})

test_that("edge cases get the package's answer, not R's internal error", {
  fit <- gapfit(gap1, event1, gap2, event2, data = colon_gaps[1:100, ])
  # no probabilities: no quantiles, as stats::quantile() gives them
  expect_identical(quantile(fit, probs = numeric(0)), stats::quantile(1, numeric(0)))
  expect_identical(quantile(fit, probs = numeric(0), gap = 1), numeric(0))
  # a conditional on an empty window is NA by definition: no interval, and
  # no warning about its replicates
  set.seed(1)
  expect_silent(ci <- cdf_ci(fit, 300, 500, type = "conditional", from = c(100, 300, 400),
                             B = 10, se = "bootstrap", progress = FALSE))
  expect_true(all(is.na(unlist(ci[2:3, c("estimate", "se", "lower", "upper")]))))
  expect_true(all(!is.na(unlist(ci[1, c("estimate", "se", "lower", "upper")]))))
  # a flat surface (no first gap observed) is drawn
  d <- colon_gaps[1:40, ]
  d$event1 <- d$event2 <- 0L
  d$gap2 <- 0
  d$g <- rep(1:2, 20)
  flat <- suppressWarnings(gapfit(gap1, event1, gap2, event2, data = d))
  flat_s <- suppressWarnings(gapfit(Gaps(gap1, event1, gap2, event2) ~ g, data = d))
  grDevices::png(tempfile(fileext = ".png"))
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_invisible(plot(flat, type = "persp"))
  expect_invisible(plot(flat_s, type = "persp"))
})
