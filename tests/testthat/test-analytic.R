# Analytic standard errors: influence values against the jackknife, the bootstrap and the truth.

iv_fit <- function(m, d = colon_gaps) {
  g <- function(t) pmax(0.05, 1 - t / 4000)
  suppressWarnings(gapfit(gap1, event1, gap2, event2, data = d, method = m,
                          csurv1 = if (m == "ipcw2") g, csurv = if (m == "ipcw2") g))
}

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
  # The influence values linearise the reported estimates of kmw (its
  # surface is proper as it stands) and ipcw1 (sums of non-negative masses
  # whose weights are product-limit estimates), and the raw estimates of ckm.
  for (m in c("kmw", "ckm", "ipcw1")) {
    raw <- m == "ckm"
    f <- function(fit) {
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

test_that("the product-limit terms of the IPCW masses give the Kaplan-Meier weights' influence", {
  # masses 1 / (n G(total-)) on the observed totals are the Kaplan-Meier
  # weights of the total time: the plug-in part plus the censoring terms over
  # [0, total) must be km_influence()'s values
  set.seed(6)
  d <- exp_pairs(120, digits = 1)
  total <- gaptimes:::time_fix(d$gap1 + d$gap2)
  phi <- outer(d$gap1, c(0.5, 1, 2), "<=") & outer(d$gap2, c(0.3, 1, 0.5), "<=")
  cs <- gaptimes:::ipcw_censoring_steps(sort(total), d$event2[order(total)])
  w <- d$event2 / (120 * gaptimes:::ipcw_censoring_at(cs, total, left = TRUE))
  mine <- 120 * phi * w + gaptimes:::pl_range_influence(total, d$event2, rep(-Inf, 120), total,
                                                         phi * w)
  expect_equal(mine, ref_influence$km_influence(total, d$event2, phi), tolerance = 1e-12)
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

test_that("the influence kernel gives the values and errors of their definitions in R", {
  # the definitions: tests/testthat/helper-influence.R (the R layer's former
  # computation, column by column)
  set.seed(11)
  tied <- exp_pairs(120, digits = 1)
  equal <- data.frame(gap1 = rep(1, 12), event1 = rep(c(1L, 1L, 0L), 4),
                      gap2 = rep(c(0.5, 0.5, 0), 4), event2 = rep(c(1L, 0L, 0L), 4))
  zero <- tied
  zero$gap2[seq(1, 120, by = 7)] <- 0
  samples <- list(tied = tied, equal = equal, zero = zero)
  x <- c(0, -0, 0.5, 1, 1.5, Inf, -Inf, 1)
  y <- c(0.3, 0, -0, 0.5, Inf, 1, 0.5, -Inf)
  from <- c(0, 0, 0, 0.5, 0.2, 1, 0, 0.3)
  kinds <- c("cdf", "conditional", "joint_surv", "marginal1", "marginal2")
  K <- rep(kinds, each = length(x))
  X <- rep(x, length(kinds))
  Y <- rep(y, length(kinds))
  Fr <- rep(from, length(kinds))
  for (nm in names(samples)) for (m in c("kmw", "ckm", "ipcw1", "ipcw2")) {
    fit <- iv_fit(m, samples[[nm]])
    est <- gaptimes:::statistic_estimates(fit, gaptimes:::statistic_rows(K, X, Y, Fr))
    lab <- paste(nm, m)
    for (raw in c(FALSE, TRUE)) {
      got <- gaptimes:::quantity_influence(fit, K, X, Y, Fr, est, raw = raw)
      want <- ref_influence$quantity_influence(fit, K, X, Y, Fr, est, raw = raw)
      expect_identical(is.na(got), is.na(want), label = lab)
      expect_lt(max(abs(got - want), 0, na.rm = TRUE), 1e-12, label = lab)
    }
    se <- gaptimes:::analytic_se(fit, K, X, Y, Fr, est, threads = 1L)
    want <- ref_influence$analytic_se(fit, K, X, Y, Fr, est)
    expect_identical(is.na(se), is.na(want), label = lab)
    expect_lt(max(abs(se - want), 0, na.rm = TRUE), 1e-12, label = lab)
    expect_identical(gaptimes:::analytic_se(fit, K, X, Y, Fr, est, threads = 3L), se,
                     label = lab)
  }
  # (above, the IPCW methods' reported estimates: sums of masses, codes 4
  # and 5, against ipcw_mass_influence()); the kernel's values of the IPCW
  # difference form (codes 2 and 3)
  for (nm in names(samples)) for (m in c("ipcw1", "ipcw2")) {
    fit <- iv_fit(m, samples[[nm]])
    entries <- gaptimes:::gap_influence
    entries[[m]] <- if (m == "ipcw1") 2L else 3L
    cdf_rows <- K == "cdf"
    got <- with_binding("gap_influence", entries, gaptimes:::quantity_influence(
      fit, K[cdf_rows], X[cdf_rows], Y[cdf_rows], Fr[cdf_rows], rep(0, sum(cdf_rows))))
    want <- ref_influence$gap_influence[[paste0(m, "_raw")]](fit, X[cdf_rows], Y[cdf_rows])
    expect_lt(max(abs(got - want)), 1e-12, label = paste(nm, m, "difference form"))
  }
})

test_that("a method whose influence values of F are an R function is evaluated in R", {
  set.seed(12)
  d <- exp_pairs(90, digits = 1)
  K <- c("cdf", "conditional", "joint_surv", "marginal2", "cdf")
  X <- c(0.5, 1, 1.5, 1, 2)
  Y <- c(0.3, 0.5, 1, 0.5, 0.2)
  Fr <- c(0, 0.4, 0, 0, 0)
  for (m in c("kmw", "ipcw1")) {
    fit <- iv_fit(m, d)
    est <- gaptimes:::statistic_estimates(fit, gaptimes:::statistic_rows(K, X, Y, Fr))
    native <- gaptimes:::analytic_se(fit, K, X, Y, Fr, est)
    entries <- gaptimes:::gap_influence
    entries[[m]] <- ref_influence$gap_influence[[m]]
    in_r <- with_binding("gap_influence", entries, list(
      se = gaptimes:::analytic_se(fit, K, X, Y, Fr, est),
      values = gaptimes:::quantity_influence(fit, K, X, Y, Fr, est)))
    expect_lt(max(abs(in_r$se - native)), 1e-12, label = m)
    expect_lt(max(abs(in_r$values - gaptimes:::quantity_influence(fit, K, X, Y, Fr, est))),
              1e-12, label = m)
  }
})
