# The table of statistics that every resampling evaluates.

test_that("each statistic's replicate value is its public estimate, for every method", {
  # a replicate evaluates every row on one refit from one grid of F; on the
  # fit itself that must give the public functions' values, bit for bit
  x <- c(730, 180, Inf, 0, 400, 1500, 2000)
  y <- c(365, 90, 200, Inf, -1, 365, 100)
  from <- c(0, 0, 365, 0, 100, 730, 2500)
  kinds <- names(gaptimes:::gap_statistics)
  rows <- gaptimes:::statistic_rows(rep(kinds, each = length(x)), rep(x, length(kinds)),
                                   rep(y, length(kinds)), rep(from, length(kinds)))
  for (m in c("kmw", "kmpw", "ckm", "ipcw1", "ipcw2")) {
    fit <- fit_small(m, csurv1 = if (m == "ipcw2") csurv_lin, csurv = if (m == "ipcw2") csurv_lin)
    est <- gaptimes:::statistic_estimates(fit, rows)
    expect_identical(gaptimes:::statistic_values(fit, rows), est, info = m)
    # and the estimates are the public functions'
    expect_identical(est[rows$kind == "joint_surv"], joint_surv(fit, x, y), info = m)
    expect_identical(est[rows$kind == "conditional"], conditional(fit, x, y, from), info = m)
    expect_identical(est[rows$kind == "marginal1"], marginal(fit, x, gap = 1), info = m)
  }
})
