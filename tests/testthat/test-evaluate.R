# cdf(), cdf_grid() and marginal(): against the native routines, against
# independent computations from survival::survfit, and against the truth on a
# simulated sample.

all_methods <- c("kmw", "kmpw", "ckm", "ipcw1", "ipcw2")

# Evaluates code with the kernel calls cut to `step` distinct major values.
with_step <- function(step, code) {
  ns <- asNamespace("gaptimes")
  old <- get("kernel_major_step", envir = ns)
  unlockBinding("kernel_major_step", ns)
  assign("kernel_major_step", function(...) step, envir = ns)
  on.exit({
    assign("kernel_major_step", old, envir = ns)
    lockBinding("kernel_major_step", ns)
  })
  force(code)
}

colon_total <- colon_gaps$gap1 + colon_gaps$gap2

# Right-continuous step function of a survfit curve: 1 before its first time.
sf_step <- function(sf) stepfun(sf$time, c(1, sf$surv))

colon_csurv1 <- function() {
  sf_step(survival::survfit(survival::Surv(colon_gaps$gap1, 1 - colon_gaps$event1) ~ 1))
}
colon_csurv <- function() {
  sf_step(survival::survfit(survival::Surv(colon_total, 1 - colon_gaps$event2) ~ 1))
}

colon_fit <- function(m) {
  suppressWarnings(gapfit(gap1, event1, gap2, event2, data = colon_gaps, method = m,
                          csurv1 = if (m == "ipcw2") colon_csurv1(),
                          csurv = if (m == "ipcw2") colon_csurv()))
}

# Independent estimates from survival::survfit, by the estimators'
# definitions.
ref_cdf <- function(method, d, x, y, prob2 = NULL, csurv1 = NULL, csurv = NULL) {
  S <- survival::Surv
  total <- d$gap1 + d$gap2
  n <- nrow(d)
  if (method == "ckm") {
    s1 <- sf_step(survival::survfit(S(d$gap1, d$event1) ~ 1))
    return(mapply(function(xx, yy) {
      sel <- d$event1 == 1 & d$gap1 <= xx
      if (!any(sel)) return(0)
      s2 <- sf_step(survival::survfit(S(d$gap2[sel], d$event2[sel]) ~ 1))
      (1 - s1(xx)) * (1 - s2(yy))
    }, x, y))
  }
  if (method %in% c("kmw", "kmpw")) {
    if (method == "kmw") {
      # the Kaplan-Meier jump of the total time, shared by its tied events
      km <- survival::survfit(S(total, d$event2) ~ 1)
      jump <- -diff(c(1, km$surv))
      k <- match(total, km$time)
      w <- ifelse(d$event2 == 1, jump[k] / km$n.event[k], 0)
    } else {
      # presmoothed product-limit weights, one factor per position of the
      # total time's order, larger probabilities first inside a tie. Inside
      # a tie of equal probabilities the weights still differ by position,
      # so a sample with tied totals is passed in its prepared order, which
      # order() keeps.
      o <- order(total, -prob2)
      p <- prob2[o]
      b <- p / (n - seq_len(n) + 1)
      s <- c(1, cumprod(1 - b))[seq_len(n)]
      w <- numeric(n)
      w[o] <- b * s
    }
    return(mapply(function(xx, yy) sum(w[d$gap1 <= xx & d$gap2 <= yy]), x, y))
  }
  if (is.null(csurv1)) {
    csurv1 <- sf_step(survival::survfit(S(d$gap1, 1 - d$event1) ~ 1))
    csurv <- sf_step(survival::survfit(S(total, 1 - d$event2) ~ 1))
  }
  g1 <- csurv1(d$gap1)
  mapply(function(xx, yy) {
    g <- csurv(d$gap1 + yy)
    a <- d$gap1 <= xx
    first <- a & d$gap2 > 0 & g1 > 0
    second <- a & d$gap2 > yy & g > 0
    (sum(1 / g1[first]) - sum(1 / g[second])) / n
  }, x, y)
}

# Points inside the follow-up of colon_gaps (days), scrambled, with repeats,
# tied data values and the two infinities.
colon_x <- c(730, 35, 1200, 365, 2500, 365, 0, 1800, 151, Inf, -Inf, 90)
colon_y <- c(100, 2000, 1, 365, 30, 365, 0, 700, Inf, 250, 500, -Inf)

test_that("cdf agrees with the native point routine for every method", {
  for (m in all_methods) {
    fit <- colon_fit(m)
    got <- cdf(fit, colon_x, colon_y, raw = TRUE)
    # the native point estimate at each pair, one call per point
    want <- mapply(function(xx, yy) nat_dist(m, fit$prepared, xx, yy, n = fit$n),
                   colon_x, colon_y)
    # no gap time is negative: below zero F is 0, which the ipcw sums are not
    want[colon_x < 0 | colon_y < 0] <- 0
    if (m == "ckm") {
      # the ckm grid repeats the point routine's products exactly
      expect_identical(got, want, info = m)
    } else {
      # the grid adds the same terms in another order
      expect_equal(got, want, tolerance = 1e-12, info = m)
    }
  }
})

test_that("cdf_grid is the native grid over the sorted values, mapped back to the caller's order", {
  for (m in all_methods) {
    fit <- colon_fit(m)
    gx <- c(900, 100, 365, 2000, 365)
    gy <- c(400, 50, 1000, 5)
    g <- cdf_grid(fit, gx, gy, raw = TRUE)
    expect_identical(dim(g), c(5L, 4L))
    expect_identical(dimnames(g), list(as.character(gx), as.character(gy)))
    sx <- sort(unique(gx))
    sy <- sort(unique(gy))
    want <- nat_grid(m, fit$prepared, sx, sy, n = fit$n)[match(gx, sx), match(gy, sy)]
    if (m %in% c("kmw", "kmpw")) {
      # the weights over a quadrant, summed exactly rather than in gap1 order
      expect_equal(unname(g), want, tolerance = 1e-12, info = m)
    } else {
      expect_identical(unname(g), want, info = m)
    }
    # every point of cdf() is the corresponding grid cell, bit for bit
    pts <- expand.grid(i = seq_along(gx), j = seq_along(gy))
    expect_identical(cdf(fit, gx[pts$i], gy[pts$j], raw = TRUE), unname(g[cbind(pts$i, pts$j)]), info = m)
  }
})

test_that("estimates agree with independent survfit computations on colon_gaps", {
  skip_if_not_installed("survival")
  x <- c(100, 365, 730, 1200, 2500, 35)
  y <- c(50, 365, 200, 1500, 10, 3000)
  for (m in all_methods) {
    fit <- colon_fit(m)
    d <- if (m == "kmpw") as.data.frame(fit$prepared) else colon_gaps
    ref <- ref_cdf(m, d, x, y, prob2 = d$prob2,
                   csurv1 = if (m == "ipcw2") colon_csurv1(),
                   csurv = if (m == "ipcw2") colon_csurv())
    expect_equal(cdf(fit, x, y, raw = TRUE), ref, tolerance = 1e-10, info = m)
    # the marginal of the second gap time is F(Inf, y)
    ref_m <- ref_cdf(m, d, rep(Inf, length(y)), y, prob2 = d$prob2,
                     csurv1 = if (m == "ipcw2") colon_csurv1(),
                     csurv = if (m == "ipcw2") colon_csurv())
    expect_equal(marginal(fit, y, raw = TRUE), ref_m, tolerance = 1e-10, info = m)
  }
  # ipcw2 given the Kaplan-Meier censoring survival is ipcw1
  expect_equal(cdf(colon_fit("ipcw2"), x, y, raw = TRUE), cdf(colon_fit("ipcw1"), x, y, raw = TRUE), tolerance = 1e-12)
})

test_that("kmpw with the indicators as probabilities is kmw, bit for bit", {
  d <- colon_gaps
  kmw <- gapfit(gap1, event1, gap2, event2, data = d, method = "kmw")
  kmpw <- gapfit(gap1, event1, gap2, event2, data = d, method = "kmpw", prob2 = d$event2)
  expect_identical(cdf_grid(kmpw, colon_x, colon_y, raw = TRUE), cdf_grid(kmw, colon_x, colon_y, raw = TRUE))
  expect_identical(marginal(kmpw, raw = TRUE), marginal(kmw, raw = TRUE))
})

test_that("a point's value does not depend on the other points asked with it", {
  set.seed(3)
  np <- 400
  x <- sample(c(colon_gaps$gap1, runif(200, 0, 3000)), np, TRUE)
  y <- sample(c(colon_gaps$gap2, runif(200, 0, 3000)), np, TRUE)
  for (m in all_methods) {
    fit <- colon_fit(m)
    all <- cdf(fit, x, y, raw = TRUE)
    one <- vapply(1:40, function(k) cdf(fit, x[k], y[k], raw = TRUE), 0)
    expect_identical(all[1:40], one, info = m)
    # reversed order, and blocks of a few cells each: the same values
    expect_identical(rev(cdf(fit, rev(x), rev(y), raw = TRUE)), all, info = m)
    expect_identical(gaptimes:::cdf_points(fit, x, y, max_points = 7), all, info = m)
    expect_identical(gaptimes:::cdf_points(fit, x, y, max_points = 1), all, info = m)
    # one distinct x (ckm) or y (the others) a call, on one thread or three
    one_each <- with_step(1L, gaptimes:::cdf_points(fit, x, y, threads = 1L))
    expect_identical(one_each, all, info = m)
    expect_identical(gaptimes:::cdf_points(fit, x, y, threads = 3L), all, info = m)
    g <- cdf_grid(fit, x[1:30], y[1:30], raw = TRUE)
    expect_identical(unname(diag(g)), all[1:30], info = m)
    # a grid computed in pieces of a few cells, cut along either axis
    for (cells in c(1, 3, 40)) {
      expect_identical(gaptimes:::grid_points(fit, x[1:30], y[1:30], max_cells = cells, raw = TRUE), g,
                       info = paste(m, cells))
    }
    # one first gap with many second gaps, split across blocks
    many <- with_step(1L, gaptimes:::cdf_points(fit, rep(700, 50), y[1:50], max_points = 8))
    expect_identical(many, cdf(fit, 700, y[1:50], raw = TRUE), info = m)
  }
})

test_that("missing points give NA, points are recycled, and edges give the step values", {
  for (m in all_methods) {
    fit <- colon_fit(m)
    v <- cdf(fit, c(365, NA, 730, NaN, 500), c(365, 365, NA, 100, NaN), raw = TRUE)
    expect_identical(is.na(v), c(FALSE, TRUE, TRUE, TRUE, TRUE), info = m)
    expect_identical(v[1], cdf(fit, 365, 365, raw = TRUE))
    expect_identical(cdf(fit, NA, NA, raw = TRUE), NA_real_)
    expect_identical(cdf(fit, c(365, 730), 365, raw = TRUE), cdf(fit, c(365, 730), c(365, 365), raw = TRUE))
    expect_warning(cdf(fit, c(1, 2, 3), c(1, 2), raw = TRUE), "not a multiple")
    expect_identical(cdf(fit, numeric(0), 1, raw = TRUE), numeric(0))
    g <- cdf_grid(fit, c(365, NA), c(NaN, 365, 730), raw = TRUE)
    expect_identical(unname(is.na(g)), matrix(c(TRUE, TRUE, FALSE, TRUE, FALSE, TRUE), 2))
    expect_identical(g[1, 2:3], c(`365` = cdf(fit, 365, 365, raw = TRUE), `730` = cdf(fit, 365, 730, raw = TRUE)))
    expect_identical(dim(cdf_grid(fit, numeric(0), 1:3, raw = TRUE)), c(0L, 3L))
    # below every first gap the estimate is 0; a data value counts itself
    expect_identical(cdf(fit, c(-Inf, -1, min(colon_gaps$gap1) - 0.5), 1000, raw = TRUE), c(0, 0, 0))
    xs <- sort(unique(colon_gaps$gap1))[c(50, 200)]
    expect_identical(cdf(fit, xs, 500, raw = TRUE), cdf(fit, xs + 0.5, 500, raw = TRUE), info = m)
    mg <- marginal(fit, c(100, NA, 1000), raw = TRUE)
    expect_identical(is.na(mg), c(FALSE, TRUE, FALSE))
  }
  fit <- colon_fit("kmw")
  expect_error(cdf(fit, "1", 2, raw = TRUE), "'x' must be numeric")
  expect_error(cdf(list(), 1, 2), "must be a \"gapfit\" object")
  expect_error(marginal(fit, factor(1), raw = TRUE), "'times' must be numeric")
})

test_that("marginal(fit, raw = TRUE) is the native step function, read at any y", {
  for (m in c("kmw", "kmpw", "ckm")) {
    fit <- colon_fit(m)
    st <- marginal(fit, raw = TRUE)
    expect_named(st, c("time", "prob"))
    r <- nat_steps(m, fit$prepared, n = fit$n)
    expect_identical(st$time, r$times, info = m)
    expect_identical(st$prob, r$probs, info = m)
    expect_identical(st$time, sort(unique(colon_gaps$gap2[colon_gaps$event1 == 1 | m != "ckm"])))
    # at a step time, just before it, between steps and beyond the last
    k <- c(1, 10, 100, nrow(st))
    at <- c(st$time[k], st$time[k[-1]] - 0.5, -1, Inf)
    want <- c(st$prob[k], st$prob[k[-1] - 1], 0, st$prob[nrow(st)])
    expect_identical(marginal(fit, at, raw = TRUE), want, info = m)
    if (m == "ckm") {
      expect_identical(marginal(fit, at, raw = TRUE), cdf(fit, Inf, at, raw = TRUE))
    } else {
      # the marginal adds the weights in second-gap order, the grid in first-gap order
      expect_equal(marginal(fit, at, raw = TRUE), cdf(fit, Inf, at, raw = TRUE), tolerance = 1e-12, info = m)
    }
  }
  for (m in c("ipcw1", "ipcw2")) {
    fit <- colon_fit(m)
    st <- marginal(fit, raw = TRUE)
    d <- colon_gaps
    # the ipcw marginal is a curve: it is listed at every second gap time,
    # just below each, and on a regular grid up to the last, and it is
    # constant from the last on
    g2 <- sort(unique(d$gap2[d$gap2 > 0]))
    expect_true(all(g2 %in% st$time), info = m)
    expect_true(all((g2 * (1 - .Machine$double.eps)) %in% st$time), info = m)
    expect_true(all(seq(0, max(g2), length.out = 501) %in% st$time), info = m)
    expect_false(is.unsorted(st$time, strictly = TRUE))
    expect_identical(max(st$time), max(d$gap2))
    expect_identical(marginal(fit, max(d$gap2) + c(0, 1, 1000, Inf), raw = TRUE),
                     rep(st$prob[nrow(st)], 4), info = m)
    expect_identical(st$prob, marginal(fit, st$time, raw = TRUE), info = m)
    # at given points the ipcw marginal is the grid's last row, bit for bit
    y <- c(2000, 10, 365.5, 0, Inf)
    expect_identical(marginal(fit, y, raw = TRUE), cdf(fit, Inf, y, raw = TRUE), info = m)
    expect_identical(marginal(fit, y, raw = TRUE), vapply(y, function(v) marginal(fit, v, raw = TRUE), 0), info = m)
  }
})

test_that("every estimator is within 0.03 of the truth on a simulated sample of 5000", {
  set.seed(20240611)
  n <- 5000
  # uniform censoring on (0, 4): about half the totals and a fifth of the
  # first gaps censored
  cmax <- 4
  t1 <- rexp(n)
  t2 <- rexp(n)
  cens <- runif(n, 0, cmax)
  event1 <- as.integer(t1 <= cens)
  gap1 <- pmin(t1, cens)
  gap2 <- ifelse(event1 == 1, pmin(t2, cens - t1), 0)
  event2 <- as.integer(event1 == 1 & t1 + t2 <= cens)
  g <- function(t) pmin(1, pmax(0, 1 - t / cmax))
  x <- c(0.25, 0.5, 1, 0.5, 1.5, 1)
  y <- c(0.25, 0.5, 0.5, 1, 0.5, 1)
  truth <- (1 - exp(-x)) * (1 - exp(-y))
  for (m in all_methods) {
    fit <- suppressWarnings(gapfit(gap1, event1, gap2, event2, method = m,
                                   csurv1 = if (m == "ipcw2") g, csurv = if (m == "ipcw2") g))
    err <- abs(cdf(fit, x, y) - truth)
    expect_true(all(err < 0.03), info = sprintf("%s: largest error %.4f", m, max(err)))
  }
})

test_that("kmpw with distinct total times matches presmoothed weights taken in total-time order", {
  set.seed(8)
  n <- 300
  gap1 <- rexp(n)
  event1 <- rbinom(n, 1, 0.8)
  gap2 <- ifelse(event1 == 1, rexp(n), 0)
  event2 <- ifelse(event1 == 1, rbinom(n, 1, 0.7), 0)
  prob2 <- runif(n)
  fit <- gapfit(gap1, event1, gap2, event2, method = "kmpw", prob2 = prob2)
  d <- data.frame(gap1, event1, gap2, event2)
  x <- c(0.2, 0.7, 1.5, 3, Inf)
  y <- c(0.3, 1, 0.1, 2, Inf)
  expect_equal(cdf(fit, x, y), ref_cdf("kmpw", d, x, y, prob2 = prob2), tolerance = 1e-12)
  expect_equal(marginal(fit, y), ref_cdf("kmpw", d, rep(Inf, 5), y, prob2 = prob2),
               tolerance = 1e-12)
})

test_that("the kernel calls cover every point once and keep within their bounds", {
  set.seed(21)
  major <- c(sample(0:99, 3000, TRUE), rep(7L, 200))
  for (step in c(1L, 3L, 100L)) for (cap in c(1L, 50L, 4000L)) {
    blocks <- gaptimes:::kernel_blocks(major, 100L, step, cap)
    if (is.null(blocks)) {
      expect_true(step >= 100L && cap >= length(major))
      next
    }
    expect_identical(sort(unlist(blocks)), seq_along(major), info = paste(step, cap))
    expect_true(all(lengths(blocks) <= cap), info = paste(step, cap))
    # a block's major values lie in one run of `step` consecutive values
    runs <- vapply(blocks, function(b) length(unique(major[b] %/% step)), 0L)
    expect_true(all(runs == 1L), info = paste(step, cap))
  }
})

test_that("nobs and the long grid", {
  fit <- cond_fit("kmw")
  expect_identical(nobs(fit), 929L)
  x <- c(730, 365, NA)
  y <- c(100, 1000)
  long <- cdf_grid(fit, x, y, long = TRUE)
  expect_named(long, c("x", "y", "estimate"))
  expect_identical(long$x, rep(x, 2))
  expect_identical(long$y, rep(y, each = 3))
  expect_identical(long$estimate, as.vector(cdf_grid(fit, x, y)))
  expect_identical(long$estimate[1:2], cdf(fit, x[1:2], y[1]))
  expect_error(cdf_grid(fit, x, y, long = NA), "'long' must be TRUE or FALSE")
})

test_that("F and the marginals are 0 below zero for every method", {
  d <- colon_gaps
  g <- function(t) pmax(0.1, 1 - t / 5000)
  for (m in c("kmw", "kmpw", "ckm", "ipcw1", "ipcw2")) {
    fit <- suppressWarnings(gapfit(gap1, event1, gap2, event2, data = d, method = m,
                                   csurv1 = if (m == "ipcw2") g, csurv = if (m == "ipcw2") g))
    expect_identical(marginal(fit, c(-1, -Inf, -1e-300)), c(0, 0, 0), info = m)
    expect_identical(cdf(fit, c(730, -Inf, -1, 730, Inf), c(-Inf, 365, 365, -1, -0.5)),
                     numeric(5), info = m)
    g0 <- cdf_grid(fit, c(-1, 730, Inf), c(-Inf, -1, 365))
    expect_identical(unname(g0[1, ]), numeric(3), info = m)
    expect_identical(unname(g0[, 1:2]), matrix(0, 3, 2), info = m)
    expect_identical(unname(g0[2:3, 3]), cdf(fit, c(730, Inf), 365), info = m)
    # the bootstrap reads the same values
    set.seed(3)
    r <- suppressWarnings(cdf_ci(fit, c(-1, 730), c(365, -Inf), B = 3))
    expect_identical(attr(r, "replicates"), matrix(0, 3, 2), info = m)
  }
})
