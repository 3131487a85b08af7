# broom's verbs: each tidy column against the function that computes it.

test_that("tidy() of a fit holds the values of marginal(), conditional() and cdf()", {
  fit <- gapfit(gap1, event1, gap2, event2, data = colon_gaps)
  t <- tidy(fit)
  expect_named(t, c("gap", "time", "n.risk", "estimate"))
  g1 <- t[t$gap == 1, ]
  g2 <- t[t$gap == 2, ]
  expect_identical(g1$time, c(0, marginal(fit, gap = 1)$time))
  expect_identical(g1$estimate, marginal(fit, g1$time, gap = 1))
  expect_identical(g2$estimate, marginal(fit, g2$time))
  expect_identical(g1$n.risk, vapply(g1$time, function(u) sum(colon_gaps$gap1 >= u), 0L))
  expect_identical(as.data.frame(fit), t)
  times <- c(100, 365, 1000)
  cases <- list(
    list(args = list(type = "marginal", gap = 1, times = times),
         want = marginal_ci(fit, times, gap = 1, se = "analytic")),
    list(args = list(type = "marginal", gap = 2, times = times, conf.type = "log-log"),
         want = marginal_ci(fit, times, se = "analytic", conf.type = "log-log")),
    list(args = list(type = "conditional", times = times, given = 1000, from = 100,
                     conf.level = 0.9),
         want = cdf_ci(fit, 1000, times, from = 100, type = "conditional", se = "analytic",
                       conf.int = 0.9)),
    list(args = list(type = "cdf", times = list(x = c(200, 800), y = c(50, 400))),
         want = cdf_ci(fit, rep(c(200, 800), 2), rep(c(50, 400), each = 2), se = "analytic")))
  for (cs in cases) {
    r <- do.call(tidy, c(list(fit), cs$args, conf.int = TRUE))
    w <- tidy(cs$want)
    info <- cs$args$type
    for (col in c("estimate", "std.error", "conf.low", "conf.high")) {
      expect_identical(r[[col]], w[[col]], info = paste(info, col))
    }
    expect_true(all(r$conf.low <= r$estimate & r$estimate <= r$conf.high), info = info)
  }
  q <- gaptimes:::quartile_table(fit)
  expect_identical(tidy(fit, type = "cdf")$estimate, as.vector(unname(q$table[1:3, 1:3])))
  expect_error(tidy(fit, type = "cdf", times = 1), "a list with components x and y")
  expect_error(tidy(fit, gap = 3), "'gap' must hold 1, 2 or both")
})

test_that("glance(), augment() and the tidy intervals and tests", {
  fit <- gapfit(gap1, event1, gap2, event2, data = colon_gaps, method = "ckm")
  g <- glance(fit)
  expect_identical(nrow(g), 1L)
  expect_identical(g$nobs, 929L)
  expect_identical(g$n.event1, sum(colon_gaps$event1))
  expect_identical(g$median1, unname(quantile(fit, 0.5, gap = 1)))
  expect_identical(g$median2.given1, unname(quantile(fit, 0.5, given = Inf)))
  nd <- data.frame(x = c(365, 730, NA), y = c(365, 100, 5), id = 1:3)
  a <- augment(fit, newdata = nd)
  expect_identical(a$id, 1:3)
  expect_identical(a$.fitted, cdf(fit, nd$x, nd$y))
  expect_identical(a$.fitted1, marginal(fit, nd$x, gap = 1))
  expect_identical(a$.fitted2, marginal(fit, nd$y))
  own <- augment(fit)
  expect_identical(own$.fitted, cdf(fit, colon_gaps$gap1, colon_gaps$gap2))
  expect_error(augment(fit, newdata = data.frame(a = 1)), "columns x and y")
  ci <- cdf_ci(fit, c(365, 730), 365, se = "analytic")
  tci <- tidy(ci)
  expect_named(tci, c("x", "y", "estimate", "std.error", "conf.low", "conf.high"))
  expect_identical(tci$conf.low, ci$lower)
  expect_s3_class(tci, "data.frame")
  expect_null(attr(tci, "replicates"))
  # stratified: one block per stratum after a strata column
  fs <- gapfit(Gaps(gap1, event1, gap2, event2) ~ sex, data = colon_gaps)
  ts <- tidy(fs, times = c(365, 730), conf.int = TRUE)
  expect_identical(levels(ts$strata), c("sex=female", "sex=male"))
  part <- ts[ts$strata == "sex=male", -1L]
  rownames(part) <- NULL
  expect_identical(part, tidy(fs[["male"]], times = c(365, 730), conf.int = TRUE))
  gs <- glance(fs)
  expect_identical(gs$nobs, c(445L, 484L))
  expect_identical(sum(gs$nobs), nobs(fs))
  tm <- tidy(marginal_ci(fs, 365, se = "analytic"))
  expect_identical(as.character(tm$strata), names(fs))
  expect_true(all(c("std.error", "conf.low", "conf.high") %in% names(tm)))
  set.seed(2)
  test <- gaptest(fs, B = 9)
  tt <- tidy(test)
  expect_identical(tt$p.value, test$p.value)
  expect_identical(tt$statistic, unname(test$statistic))
  expect_identical(glance(test), tt)
})

test_that("the verbs reject arguments they do not use", {
  fit <- gapfit(gap1, event1, gap2, event2, data = colon_gaps[1:100, ])
  expect_error(tidy(fit, conf_int = TRUE), class = "gaptimes_error_argument")
  expect_error(glance(fit, 1), class = "gaptimes_error_argument")
  expect_error(summary(fit, times = 100, conf.lvl = 0.9), class = "gaptimes_error_argument")
})
