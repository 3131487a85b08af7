# simulate_gaps(): the samples and the exact truth of its two models.

test_that("the truth of each model matches a large Monte Carlo of its uncensored gaps", {
  for (model in c("weibull_exp", "lognormal_gamma")) {
    tr <- attr(simulate_gaps(1, model), "truth")
    m <- gaptimes:::sim_model(model, tr$par)
    set.seed(20)
    N <- 4e5
    t1 <- m$r1(N)
    t2 <- m$r2(t1)
    x <- unname(quantile(t1, c(0.2, 0.5, 0.8)))
    y <- unname(quantile(t2, c(0.3, 0.6, 0.9)))
    g <- expand.grid(x = x, y = y)
    mc <- function(fun) mapply(fun, g$x, g$y)
    # 5 Monte Carlo standard errors of a probability at most 1/2
    tol <- 5 * 0.5 / sqrt(N)
    expect_lt(max(abs(tr$cdf(g$x, g$y) - mc(function(a, b) mean(t1 <= a & t2 <= b)))), tol)
    expect_lt(max(abs(tr$surv(g$x, g$y) - mc(function(a, b) mean(t1 > a & t2 > b)))), tol)
    expect_lt(max(abs(tr$cdf1(x) - vapply(x, function(a) mean(t1 <= a), 1))), tol)
    expect_lt(max(abs(tr$cdf2(y) - vapply(y, function(b) mean(t2 <= b), 1))), tol)
    # the conditional law of T2 on a band of T1 (at least 30 % of the sample)
    from <- c(0, x[1], x[1])
    to <- c(x[2], x[3], Inf)
    ref <- mapply(function(f, a, b) mean(t2[t1 > f & t1 <= a] <= b), from, to, y)
    expect_lt(max(abs(tr$cond(to, y, from = from) - ref)), 5 * 0.5 / sqrt(0.3 * N))
    # the identities that tie the functions together
    expect_equal(tr$cdf(Inf, y), tr$cdf2(y), tolerance = 1e-12)
    expect_equal(tr$cdf(x, Inf), tr$cdf1(x), tolerance = 1e-8)
    expect_equal(tr$surv(g$x, g$y), 1 - tr$cdf1(g$x) - tr$cdf2(g$y) + tr$cdf(g$x, g$y),
                 tolerance = 1e-8)
    expect_identical(tr$cdf(c(0, -1), 1), c(0, 0))
  }
})

test_that("prob2 is the probability of an observed second gap given the first gap and the total time", {
  # Binned Monte Carlo of the censored model: among subjects with an observed
  # first gap in a narrow cell of (gap1, total), the share of observed
  # second gaps.
  for (model in c("weibull_exp", "lognormal_gamma")) {
    set.seed(21)
    d <- simulate_gaps(4e5, model)
    tr <- attr(d, "truth")
    o <- d[d$event1 == 1, ]
    tot <- o$gap1 + o$gap2
    pts <- list(c(0.4, 0.7), c(0.8, 1.2), c(1, 1.6))
    for (p in pts) {
      sel <- abs(o$gap1 - p[1]) < 0.05 & abs(tot - p[2]) < 0.05
      expect_gt(sum(sel), 500)
      pr <- tr$prob2(o$gap1[sel], tot[sel])
      expect_lt(abs(mean(o$event2[sel]) - mean(pr)), 4 * sqrt(sum(pr * (1 - pr))) / sum(sel),
                label = paste(model, p[1], p[2]))
    }
  }
})

test_that("samples have the documented shares of observed gaps and are reproducible", {
  cases <- list(
    list(model = "weibull_exp", args = list(), e1 = 0.60, e2 = 0.40),
    list(model = "weibull_exp", args = list(cens_max = 1.95), e1 = 0.55, e2 = 0.35),
    list(model = "lognormal_gamma", args = list(), e1 = 0.60, e2 = 0.40)
  )
  for (cs in cases) {
    set.seed(5)
    d <- do.call(simulate_gaps, c(list(2e4, cs$model), cs$args))
    set.seed(5)
    expect_identical(do.call(simulate_gaps, c(list(2e4, cs$model), cs$args)), d)
    expect_identical(names(d), c("gap1", "event1", "gap2", "event2"))
    expect_equal(mean(d$event1), cs$e1, tolerance = 0.015 / cs$e1)
    expect_equal(mean(d$event2), cs$e2, tolerance = 0.015 / cs$e2)
    cens <- d$event1 == 0
    expect_true(all(d$gap2[cens] == 0 & d$event2[cens] == 0))
    expect_true(all(d$gap1 > 0) && all(d$gap2[!cens] > 0))
    # gapfit() takes the sample as it is
    expect_s3_class(gapfit(gap1, event1, gap2, event2, data = d), "gapfit")
  }
  # the censoring survival is the law the censoring times are drawn from
  tr <- attr(simulate_gaps(1), "truth")
  expect_identical(tr$csurv(c(-1, 0, 1.1, 2.2, 3)), c(1, 1, 0.5, 0, 0))
})

test_that("bad arguments are named", {
  # each case: the call and its message; all are errors of an argument
  cases <- list(
    list(quote(simulate_gaps(0)), "'n' must be a whole number"),
    list(quote(simulate_gaps(10, shape2 = 1)), "model \"weibull_exp\" has no parameter 'shape2'"),
    list(quote(simulate_gaps(10, "lognormal_gamma", cens_rate = -1)),
         "parameter 'cens_rate' must be positive"),
    list(quote(simulate_gaps(10, dep = NA)), "parameter 'dep' must be a finite number"),
    list(quote(simulate_gaps(10, "weibull_exp", 2)), "must be named"),
    list(quote(simulate_gaps(10, model = "normal")),
         "'model' must be one of \"weibull_exp\", \"lognormal_gamma\", \"gamma_frailty\", not \"normal\""),
    # parameters of an extreme size: a check, not NaN with R's warning
    list(quote(simulate_gaps(1000, dep = -1e6)),
         "the parameters of model \"weibull_exp\" (dep = -1e+06) are out of range: they give second gap times that are not finite numbers"),
    list(quote(simulate_gaps(1000, scale1 = 1e308)), "(scale1 = 1e+308) are out of range"),
    list(quote(simulate_gaps(1000, shape1 = 1e-300)), "(shape1 = 1e-300) are out of range"),
    list(quote(simulate_gaps(1000, "lognormal_gamma", sdlog1 = 1e300)), "(sdlog1 = 1e+300) are out of range"),
    list(quote(simulate_gaps(10, "gamma_frailty", k = 2.5)), "parameter 'k' of model \"gamma_frailty\" must be a whole number")
  )
  for (k in cases) {
    expect_error(eval(k[[1]]), k[[2]], fixed = TRUE, class = "gaptimes_error_argument",
                 info = deparse(k[[1]]))
  }
  # the draws of moderate parameters are those of the samplers, in order
  set.seed(3)
  d <- simulate_gaps(5, dep = -2)
  set.seed(3)
  t1 <- stats::rweibull(5, 1.5, 1)
  t2 <- stats::rexp(5, 3.75 * exp(-2 * t1))
  cens <- stats::runif(5, 0, 2.2)
  expect_identical(d$gap1, pmin(t1, cens))
  expect_identical(d$event2, as.integer(t1 <= cens & t2 <= cens - t1))
})

