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
  f <- attr(cdf_ci(fit, c(x, from), c(y, y), B = 30), "replicates")
  set.seed(7)
  f1 <- attr(marginal_ci(fit, c(x, from), gap = 1, B = 30), "replicates")
  set.seed(7)
  r <- cdf_ci(fit, x, y, B = 30, type = "conditional", from = from)
  expect_named(r, c("x", "y", "from", "estimate", "se", "lower", "upper"))
  expect_identical(r$estimate, conditional(fit, x, y, from))
  # the strip's mass over its Kaplan-Meier probability, capped at 1
  want <- pmin((f[, 1:3] - f[, 4:6]) / (f1[, 1:3] - f1[, 4:6]), 1)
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

test_that("every interval front end returns the same columns of limits and the same attributes", {
  fit <- fit_small("kmw")
  # (the stratum event1 = 0 has no first gap, and its fit says so)
  sfit <- suppressWarnings(gapfit(Gaps(gap1, event1, gap2, event2) ~ event1, data = small))
  set.seed(2)
  cases <- list(
    cdf = quote(cdf_ci(fit, c(365, 730), 365, B = 5)),
    several = quote(cdf_ci(fit, 730, 365, B = 5, type = c("cdf", "conditional"))),
    analytic = quote(cdf_ci(fit, 730, 365, se = "analytic", type = "joint_surv")),
    marginal2 = quote(marginal_ci(fit, c(100, 365), B = 5)),
    marginal1 = quote(marginal_ci(fit, c(100, 365), gap = 1, B = 5)),
    marginal_analytic = quote(marginal_ci(fit, 365, se = "analytic")),
    strata = quote(marginal_ci(sfit, 365, B = 5))
  )
  for (nm in names(cases)) {
    r <- eval(cases[[nm]])
    expect_true(all(c("estimate", "se", "lower", "upper") %in% names(r)), info = nm)
    analytic <- grepl("analytic", nm)
    # analytic errors have no replicates (and B is NA)
    expect_setequal(setdiff(names(attributes(r)), c("names", "row.names", "class")),
                    c("B", "level", "se", if (!analytic) "replicates"))
    expect_identical(attr(r, "se"), if (analytic) "analytic" else "bootstrap", info = nm)
    expect_identical(is.na(attr(r, "B")), analytic, info = nm)
  }
})

test_that("standard errors and limits are the sd and percentiles of the replicates", {
  fit <- fit_small("kmw")
  x <- c(365, 730, 2000)
  y <- c(180, 365, 1000)
  for (level in c(0.95, 0.8)) {
    set.seed(5)
    r <- cdf_ci(fit, x, y, B = 60, level = level)
    reps <- attr(r, "replicates")
    expect_identical(r$se, apply(reps, 2, sd))
    q <- apply(reps, 2, quantile, probs = c((1 - level) / 2, (1 + level) / 2), names = FALSE)
    expect_identical(r$lower, q[1, ])
    expect_identical(r$upper, q[2, ])
    expect_identical(attr(r, "level"), level)
    expect_identical(attr(r, "B"), 60L)
    expect_named(r, c("x", "y", "estimate", "se", "lower", "upper"))
  }
})

test_that("without censoring the bootstrap se of F is the binomial one", {
  # Uncensored, the Kaplan-Meier-weights estimate is the empirical proportion
  # p of subjects with gap1 <= x and gap2 <= y, whose bootstrap se is close
  # to sqrt(p (1 - p) / n).
  set.seed(3)
  n <- 400
  d <- data.frame(gap1 = rexp(n), event1 = 1L, gap2 = rexp(n), event2 = 1L)
  fit <- gapfit(gap1, event1, gap2, event2, data = d)
  x <- c(0.3, 0.7, 1.5)
  y <- c(0.5, 0.7, 2)
  p <- sapply(seq_along(x), function(k) mean(d$gap1 <= x[k] & d$gap2 <= y[k]))
  expect_equal(cdf(fit, x, y), p, tolerance = 1e-12)
  set.seed(4)
  r <- cdf_ci(fit, x, y, B = 2000)
  expect_equal(r$se, sqrt(p * (1 - p) / n), tolerance = 0.1)
  expect_equal(r$lower, p - qnorm(0.975) * sqrt(p * (1 - p) / n), tolerance = 0.1)
  expect_equal(r$upper, p + qnorm(0.975) * sqrt(p * (1 - p) / n), tolerance = 0.1)
})

test_that("95% intervals cover a known F(x, y) in at least 85 of 100 samples", {
  # T1, T2 independent Exp(1), one uniform censoring time from the start:
  # F(log 2, log 2) = 1/4.
  one <- function(r) {
    set.seed(1000 + r)
    n <- 200
    t1 <- rexp(n)
    t2 <- rexp(n)
    cens <- runif(n, 0, 6)
    e1 <- as.integer(t1 <= cens)
    g2 <- ifelse(e1 == 1L, pmin(t2, cens - t1), 0)
    e2 <- as.integer(e1 == 1L & t1 + t2 <= cens)
    fit <- gapfit(pmin(t1, cens), e1, g2, e2)
    ci <- cdf_ci(fit, log(2), log(2), B = 200)
    ci$lower <= 0.25 && 0.25 <= ci$upper
  }
  # The repetitions are independent and seeded one by one, so running them on
  # several processes changes nothing but the time.
  covered <- if (.Platform$OS.type == "unix") {
    unlist(parallel::mclapply(1:100, one, mc.cores = test_cores(4L)))
  } else {
    vapply(1:100, one, logical(1))
  }
  expect_length(covered, 100L)
  expect_gte(sum(covered), 85)
})

test_that("a point's interval does not depend on the other points asked; NA and empty points", {
  fit <- fit_small("ckm")
  set.seed(6)
  all <- cdf_ci(fit, c(730, NA, 180, 730, 1e4), c(365, 100, NaN, 365, 50), B = 30)
  set.seed(6)
  alone <- cdf_ci(fit, 730, 365, B = 30)
  expect_identical(all[1, c("estimate", "se", "lower", "upper")],
                   alone[1, c("estimate", "se", "lower", "upper")])
  expect_identical(all[4, -(1:2)], all[1, -(1:2)], ignore_attr = TRUE)
  expect_true(all(is.na(unlist(all[2:3, c("estimate", "se", "lower", "upper")]))))
  expect_true(all(is.na(attr(all, "replicates")[, 2:3])))
  # Recycling as in cdf().
  set.seed(6)
  rec <- cdf_ci(fit, c(180, 730), 365, B = 30)
  expect_identical(rec$y, c(365, 365))
  expect_identical(rec$estimate, cdf(fit, c(180, 730), 365))
  empty <- cdf_ci(fit, numeric(0), 365, B = 30)
  expect_identical(nrow(empty), 0L)
  expect_named(empty, c("x", "y", "estimate", "se", "lower", "upper"))
})

test_that("replicates that are not finite are left out of a point, with one warning counting them", {
  reps <- cbind(c(0.1, Inf, 0.3, NA, 0.5, 0.2), c(0.2, 0.1, 0.4, 0.3, 0.6, 0.5))
  expect_warning(s <- gaptimes:::boot_summary(reps, c(TRUE, TRUE), 0.9),
                 "^2 of 6 bootstrap replicates gave an estimate that is not finite")
  fin <- c(0.1, 0.3, 0.5, 0.2)
  expect_identical(s$se, c(sd(fin), sd(reps[, 2])))
  expect_identical(s$lower[1], quantile(fin, 0.05, names = FALSE))
  # fewer than two finite values: no interval
  expect_warning(s <- gaptimes:::boot_summary(reps[c(2, 4, 1), , drop = FALSE], c(TRUE, TRUE), 0.9),
                 "^2 of 3 bootstrap replicates")
  expect_true(is.na(s$se[1]) && is.na(s$lower[1]) && is.na(s$upper[1]))
  # a percentile interval reaches to an estimate that all replicates miss
  s <- gaptimes:::boot_summary(reps[, 2, drop = FALSE], TRUE, 0.9, estimate = 0.05)
  expect_identical(s$lower, 0.05)
})

test_that("arguments are checked", {
  fit <- fit_small("kmw")
  bad <- list(
    list(B = 1, msg = "'B' must be a whole number of replicates, at least 2, not 1"),
    list(B = 0, msg = "'B' must be a whole number"),
    list(B = 2.5, msg = "'B' must be a whole number"),
    list(B = NA, msg = "'B' must be a whole number"),
    list(B = "10", msg = "'B' must be a whole number"),
    list(B = c(10, 20), msg = "'B' must be a whole number"),
    list(level = 0, msg = "'level' must be a number strictly between 0 and 1, not 0"),
    list(level = 1, msg = "'level' must be a number strictly between 0 and 1, not 1"),
    list(level = -0.5, msg = "'level' must be a number strictly between 0 and 1"),
    list(level = 95, msg = "'level' must be a number strictly between 0 and 1"),
    list(level = NA_real_, msg = "'level' must be a number strictly between 0 and 1"),
    list(level = "0.95", msg = "'level' must be a number strictly between 0 and 1"),
    list(cl = "localhost", msg = "'cl' must be NULL or a cluster made by parallel::makeCluster()"),
    list(cl = list(1, 2), msg = "'cl' must be NULL or a cluster"),
    list(cl = 2, msg = "'cl' must be NULL or a cluster"),
    list(cores = 0, msg = "'cores' must be a whole number, at least 1"),
    list(cores = 1.5, msg = "'cores' must be a whole number"),
    list(cores = NA, msg = "'cores' must be a whole number"),
    list(progress = NA, msg = "'progress' must be TRUE or FALSE"),
    # work that would exhaust memory is refused before anything is allocated
    list(B = 1e9, msg = "'B' = 1,000,000,000 is more replicates than an interval draws (at most 1,000,000)",
         class = "limit"),
    list(B = 5e5, x = seq(0, 3000, length.out = 300),
         msg = "500,000 replicates at 300 points would hold 150,000,000 estimates (1.1 GB), more than the 100,000,000 allowed",
         class = "limit"),
    list(conf.lvl = 0.5, msg = "has no argument 'conf.lvl'", class = "unused")
  )
  for (case in bad) {
    msg <- case$msg
    cls <- paste0("gaptimes_error_", if (is.null(case$class)) "argument" else case$class)
    x <- if (is.null(case$x)) 365 else case$x
    case$msg <- case$class <- case$x <- NULL
    expect_error(do.call(cdf_ci, c(list(fit, x, 365), case)), msg, fixed = TRUE, class = cls,
                 info = paste(names(case), format(case[[1]])))
    expect_error(do.call(marginal_ci, c(list(fit, x), case)), msg, fixed = TRUE, class = cls,
                 info = paste("marginal_ci", names(case)))
  }
  expect_error(cdf_ci(list(), 1, 1, B = 10), "'fit' must be a \"gapfit\" object", fixed = TRUE)
  expect_error(cdf_ci(fit, "a", 1, B = 10), "'x' must be numeric", fixed = TRUE)
})

test_that("marginal_ci gives the band of the second-gap marginal that plot() draws", {
  marginal_ci <- gaptimes:::marginal_ci
  times <- c(30, 180, 365, 1000, NA, 3000)
  for (m in c("kmw", "ckm", "ipcw1")) {
    fit <- fit_small(m)
    set.seed(14)
    band <- marginal_ci(fit, times, B = 40)
    expect_named(band, c("time", "estimate", "se", "lower", "upper"))
    expect_identical(band$time, times)
    expect_identical(band$estimate, marginal(fit, times))
    expect_true(is.na(band$lower[5]) && is.na(band$upper[5]))
    ok <- !is.na(times)
    expect_true(all(band$lower[ok] <= band$upper[ok]))
    # The marginal is F(Inf, y); the same resamples give the same band, up to
    # the order in which the estimates sum.
    set.seed(14)
    ci <- cdf_ci(fit, Inf, times[ok], B = 40)
    expect_equal(band$lower[ok], ci$lower, tolerance = 1e-12, info = m)
    expect_equal(band$upper[ok], ci$upper, tolerance = 1e-12, info = m)
  }
  fit <- fit_small("kmw")
  set.seed(14)
  two <- marginal_ci(fit, times, B = 40, cores = 2)
  set.seed(14)
  expect_identical(two, marginal_ci(fit, times, B = 40))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  set.seed(15)
  expect_no_error(plot(fit, type = "marginal", ci = TRUE, B = 20))
  expect_error(plot(fit, type = "marginal", ci = TRUE, B = 1), "'B' must be a whole number")
})
