# Intervals of the conditional, joint survival and marginal estimates: one
# bootstrap for several quantities, replicates that are the ratios of the
# replicates of their pieces, analytic errors against the jackknife and a
# small bootstrap, and coverage on a small simulation.

iv_fit <- function(m, d = colon_gaps) {
  g <- function(t) pmax(0.05, 1 - t / 4000)
  suppressWarnings(gapfit(gap1, event1, gap2, event2, data = d, method = m,
                          csurv1 = if (m == "ipcw2") g, csurv = if (m == "ipcw2") g))
}

test_that("conditional replicates are the ratios of the replicates of F and of the first gap", {
  fit <- iv_fit("kmw")
  x <- c(730, 1461, 365)
  y <- c(365, 365, 730)
  from <- c(0, 730, 100)
  set.seed(7)
  f <- attr(cdf_ci(fit, c(x, from, x, from), c(y, y, rep(Inf, 6)), B = 30), "replicates")
  set.seed(7)
  f1 <- attr(marginal_ci(fit, c(x, from), gap = 1, B = 30), "replicates")
  set.seed(7)
  r <- cdf_ci(fit, x, y, B = 30, type = "conditional", from = from)
  expect_named(r, c("x", "y", "from", "estimate", "se", "lower", "upper"))
  expect_identical(r$estimate, conditional(fit, x, y, from))
  # the strip's mass over the larger of its Kaplan-Meier probability and
  # its own total mass
  want <- (f[, 1:3] - f[, 4:6]) / pmax(f1[, 1:3] - f1[, 4:6], f[, 7:9] - f[, 10:12])
  expect_equal(attr(r, "replicates"), want, tolerance = 1e-14)
  expect_equal(r$se, apply(want, 2, sd), tolerance = 1e-14)
  expect_true(all(r$lower < r$estimate & r$estimate < r$upper))
})

test_that("several quantities come from one bootstrap, the same on any number of cores", {
  fit <- iv_fit("ipcw1")
  x <- c(365, 730, NA)
  y <- c(180, 365, 365)
  types <- c("conditional", "joint_surv", "cdf")
  set.seed(8)
  all3 <- cdf_ci(fit, x, y, B = 25, type = types)
  expect_named(all3, c("type", "x", "y", "from", "estimate", "se", "lower", "upper"))
  expect_identical(all3$type, rep(types, each = 3))
  for (k in types) {
    set.seed(8)
    one <- cdf_ci(fit, x, y, B = 25, type = k)
    rows <- all3[all3$type == k, names(one)]
    rownames(rows) <- NULL
    expect_identical(rows, one, ignore_attr = TRUE, info = k)
  }
  # the estimates are those of the point functions; a missing x gives NA
  expect_identical(all3$estimate[4:6], joint_surv(fit, x, y))
  expect_identical(all3$estimate[7:9], cdf(fit, x, y))
  expect_true(all(is.na(all3[c(3, 6, 9), c("se", "lower", "upper")])))
  # the plain cdf interval is untouched by the new path
  set.seed(8)
  expect_identical(cdf_ci(fit, x, y, B = 25)$se, all3$se[7:9])
  set.seed(8)
  two <- cdf_ci(fit, x, y, B = 25, type = types, cores = test_cores(2))
  expect_identical(two, all3)
  set.seed(9)
  m1 <- marginal_ci(fit, c(100, 365, NA), gap = 1, B = 25)
  expect_named(m1, c("time", "estimate", "se", "lower", "upper"))
  expect_identical(m1$estimate, marginal(fit, c(100, 365, NA), gap = 1))
})

test_that("interval arguments are checked", {
  fit <- iv_fit("kmw")
  expect_error(cdf_ci(fit, 1, 1, B = 10, type = "surv"), "'type' must hold one or more of")
  expect_error(cdf_ci(fit, 1, 1, B = 10, type = 1), "'type' must hold one or more of")
  expect_error(cdf_ci(fit, 1, 1, B = 10, se = "jackknife"), "'se' must be one of")
  expect_error(cdf_ci(fit, 1, 1, B = 10, type = "conditional", from = "a"),
               "'from' must be numeric")
  expect_error(marginal_ci(fit, 1, gap = 3, B = 10), "'gap' must be 1")
  expect_error(cdf_ci(iv_fit("kmpw"), 1, 1, se = "analytic"),
               "analytic standard errors are available for methods \"kmw\", \"ckm\", \"ipcw1\", \"ipcw2\", not \"kmpw\"",
               fixed = TRUE)
  # a conditional with no first gap in (from, x] has no interval
  r <- cdf_ci(fit, 500, 365, type = "conditional", from = 600, se = "analytic")
  expect_true(is.na(r$estimate) && is.na(r$se) && is.na(r$lower))
})

# The influence value of subject i, from the jackknife: (n - 1) times the
# change of the estimate when i is left out.
jackknife_influence <- function(d, m, f) {
  full <- f(iv_fit(m, d))
  n <- nrow(d)
  t(vapply(seq_len(n), function(i) (n - 1) * (full - f(iv_fit(m, d[-i, ]))), full))
}

test_that("analytic influence values are the jackknife's, ties included", {
  set.seed(5)
  d <- exp_pairs(160, digits = 1)
  x <- c(0.5, 1, 1.5, 1.5)
  y <- c(0.3, 0.5, 1, 0.3)
  from <- c(0, 0, 0.5, 0.8)
  kinds <- rep(c("cdf", "conditional", "marginal1"), each = 4)
  # The influence values linearise the estimators' own sums: for kmw the
  # reported estimates (its surface is proper as it stands); for ckm its raw
  # estimates; for ipcw1 the inverse-weighted sums with events before
  # censorings at tied times, which the reported surface is made proper from.
  ipcw1_sums <- function(fit) {
    Fx <- function(a, b) vapply(seq_along(a), function(k)
      gaptimes:::proper_raw_grid(fit, a[k], b[k])[1, 1], 0)
    st <- gaptimes:::first_gap_steps(fit)
    F1 <- function(t) gaptimes:::read_steps(st, t)
    c(Fx(x, y), (Fx(x, y) - Fx(from, y)) / (F1(x) - F1(from)), F1(x))
  }
  for (m in c("kmw", "ckm", "ipcw1")) {
    raw <- m != "kmw"
    f <- if (m == "ipcw1") ipcw1_sums else function(fit) {
      c(cdf(fit, x, y, raw = raw), conditional(fit, x, y, from, raw = raw),
        marginal(fit, x, gap = 1))
    }
    jk <- jackknife_influence(d, m, f)
    fit <- iv_fit(m, d)
    est <- f(fit)
    inf <- gaptimes:::quantity_influence(fit, kinds, rep(x, 3), rep(y, 3), rep(from, 3), est,
                                         raw = raw)
    inf <- sweep(inf, 2, colMeans(inf))
    jk <- sweep(jk, 2, colMeans(jk))
    # the jackknife's values differ from the influence values by O(1/n)
    # (they halve from n = 80 to n = 160), most for a conditional on a short
    # first-gap interval
    expect_lt(max(abs(inf - jk) / apply(abs(inf), 2, max)[col(inf)]), 0.08, label = m)
    se_an <- sqrt(colSums(inf^2)) / 160
    se_jk <- sqrt(colSums(jk^2)) / 160
    expect_lt(max(abs(se_an / se_jk - 1)), 0.05, label = m)
  }
})

test_that("analytic errors agree with a small bootstrap on colon_gaps", {
  x <- c(365, 730, 1461)
  y <- c(180, 365, 730)
  for (m in c("kmw", "ckm", "ipcw1", "ipcw2")) {
    fit <- iv_fit(m)
    types <- c("conditional", "joint_surv", "cdf")
    an <- cdf_ci(fit, x, y, type = types, se = "analytic")
    expect_identical(attr(an, "se"), "analytic")
    expect_true(all(an$lower < an$estimate & an$estimate < an$upper))
    expect_true(all(an$lower >= 0 & an$upper <= 1))
    set.seed(10)
    bs <- cdf_ci(fit, x, y, B = 200, type = types, cores = test_cores(2))
    expect_lt(max(abs(an$se / bs$se - 1)), 0.25, label = m)
    ma <- marginal_ci(fit, c(100, 730), gap = 1, se = "analytic")
    set.seed(11)
    mb <- marginal_ci(fit, c(100, 730), gap = 1, B = 200, cores = test_cores(2))
    expect_lt(max(abs(ma$se / mb$se - 1)), 0.25, label = m)
  }
})

test_that("intervals of the conditional cover the truth on a small simulation", {
  x <- c(0.7, 1.2)
  y <- c(0.5, 0.3)
  from <- c(0, 0.4)
  truth <- exp_truth$conditional(x, y, from)
  covered <- c(bootstrap = 0, analytic = 0)
  seeds <- 1:6
  for (s in seeds) {
    set.seed(s)
    fit <- iv_fit("kmw", exp_pairs(150, cmax = 6))
    b <- cdf_ci(fit, x, y, B = 100, type = "conditional", from = from, cores = test_cores(2))
    a <- cdf_ci(fit, x, y, type = "conditional", from = from, se = "analytic")
    covered["bootstrap"] <- covered["bootstrap"] + sum(b$lower <= truth & truth <= b$upper)
    covered["analytic"] <- covered["analytic"] + sum(a$lower <= truth & truth <= a$upper)
  }
  # 12 intervals at 95 %: 9 or fewer covered has probability below 2 %
  expect_gte(covered[["bootstrap"]], 10)
  expect_gte(covered[["analytic"]], 10)
})

test_that("estimates lie within a few analytic standard errors of the exact truth", {
  set.seed(20261222)
  # censoring up to 4 covers nearly all of the model's total times, so that
  # the marginal of the second gap, and with it the joint survival, are
  # identifiable
  d <- simulate_gaps(10000, cens_max = 4)
  truth <- attr(d, "truth")
  x <- c(0.3, 0.6, 1, 1, 1.5)
  y <- c(0.1, 0.2, 0.3, 0.5, 0.5)
  from <- c(0, 0, 0, 0.5, 0.8)
  want <- list(cdf = truth$cdf(x, y), conditional = truth$cond(x, y, from),
               joint_surv = truth$surv(x, y))
  for (m in c("kmw", "ipcw1")) {
    fit <- iv_fit(m, d)
    r <- cdf_ci(fit, x, y, type = names(want), from = from, se = "analytic")
    z <- (r$estimate - unlist(want)) / r$se
    expect_lt(max(abs(z)), 4, label = m)
    mg <- rbind(marginal_ci(fit, x, gap = 1, se = "analytic"),
                marginal_ci(fit, y, gap = 2, se = "analytic"))
    z <- (mg$estimate - c(truth$cdf1(x), truth$cdf2(y))) / mg$se
    expect_lt(max(abs(z)), 4, label = m)
  }
})
