# survfit's conventions: interval types, quantiles with limits, summaries at
# given times and strata names, against survival::survfit() on the first gap
# (the Kaplan-Meier estimate of gap1 with event1) of colon_gaps and of the
# kidney catheter data.

kidney_gaps <- function() {
  k <- survival::kidney[order(survival::kidney$id), ]
  a <- k[!duplicated(k$id), ]
  b <- k[duplicated(k$id), ]
  data.frame(gap1 = a$time, event1 = a$status,
             gap2 = ifelse(a$status == 1, b$time, 0), event2 = ifelse(a$status == 1, b$status, 0),
             sex = factor(a$sex, labels = c("male", "female")))
}

samples <- list(colon = colon_gaps, kidney = kidney_gaps())

test_that("first-gap intervals, summaries at times and quantiles are survfit's", {
  skip_if_not_installed("survival")
  probs <- c(0.1, 0.25, 0.5, 0.75, 0.9)
  for (nm in names(samples)) {
    d <- samples[[nm]]
    fit <- gapfit(gap1, event1, gap2, event2, data = d)
    times <- unname(stats::quantile(d$gap1, c(0.1, 0.4, 0.7, 0.95)))
    for (ct in c("logit", "log", "log-log", "plain")) {
      sf <- survival::survfit(survival::Surv(gap1, event1) ~ 1, data = d, conf.type = ct)
      ss <- summary(sf, times = times)
      info <- paste(nm, ct)
      m <- marginal_ci(fit, times, gap = 1, se = "analytic", conf.type = ct)
      expect_equal(m$estimate, 1 - ss$surv, tolerance = 1e-12, info = info)
      expect_equal(m$se, ss$std.err, tolerance = 1e-12, info = info)
      expect_equal(m$lower, 1 - ss$upper, tolerance = 1e-12, info = info)
      expect_equal(m$upper, 1 - ss$lower, tolerance = 1e-12, info = info)
      tab <- summary(fit, times = times, conf.type = ct)$table
      g1 <- tab[tab$quantity == "marginal1", ]
      expect_identical(g1$n.risk, as.integer(ss$n.risk), info = info)
      expect_equal(g1[c("estimate", "std.error", "conf.low", "conf.high")],
                   m[c("estimate", "se", "lower", "upper")], ignore_attr = TRUE, info = info)
      q <- quantile(fit, probs, gap = 1, conf.int = TRUE, conf.type = ct)
      qs <- quantile(sf, probs)
      for (part in c("quantile", "lower", "upper")) {
        expect_equal(unname(q[[part]]), unname(qs[[part]]), info = paste(info, part))
      }
    }
  }
})

test_that("a curve at exactly p over a stretch has the midpoint for its quantile", {
  cases <- list(
    # four events: the median of 1:4 is 2.5
    list(t = 1:4, e = c(1, 1, 1, 1), probs = c(0, 0.25, 0.5, 1), want = c(0, 1.5, 2.5, 4)),
    # at 0.5 from 2 until the last follow-up time, 4
    list(t = 1:4, e = c(1, 1, 0, 0), probs = c(0.25, 0.5, 0.75), want = c(1.5, 3, NA)),
    # an event and a censoring at 0: at 0.25 from 0 to the next event, 2
    list(t = c(0, 0, 2, 4), e = c(1, 0, 1, 1), probs = c(0.25, 0.5), want = c(1, 2))
  )
  for (cs in cases) {
    n <- length(cs$t)
    fit <- gapfit(cs$t, cs$e, ifelse(cs$e == 1, 1, 0), rep(0L, n))
    expect_identical(unname(quantile(fit, cs$probs, gap = 1)), cs$want)
    if (requireNamespace("survival", quietly = TRUE)) {
      sf <- survival::survfit(survival::Surv(cs$t, cs$e) ~ 1)
      expect_equal(unname(stats::quantile(sf, cs$probs, conf.int = FALSE)), cs$want)
    }
  }
  # kidney males: the first-gap Kaplan-Meier estimate sits at 0.5 from 15 to 17
  fit <- gapfit(Gaps(gap1, event1, gap2, event2) ~ sex, data = kidney_gaps())
  q <- quantile(fit, gap = 1)
  expect_identical(dimnames(q), list(c("sex=male", "sex=female"), c("25%", "50%", "75%")))
  expect_identical(q["sex=male", "50%"], 16)
  qc <- quantile(fit, gap = 1, conf.int = 0.9)
  expect_named(qc, c("quantile", "lower", "upper"))
  expect_identical(qc$quantile, q)
  expect_true(all(qc$lower <= q & q <= qc$upper, na.rm = TRUE))
})

test_that("limits of the other quantiles invert the band, and summaries at times hold the estimates", {
  fit <- gapfit(gap1, event1, gap2, event2, data = colon_gaps)
  probs <- c(0.1, 0.25, 0.4)
  q <- quantile(fit, probs, conf.int = TRUE, conf.type = "log")
  cand <- sort(unique(c(colon_gaps$gap2)))
  band <- marginal_ci(fit, cand, se = "analytic", conf.type = "log")
  first <- function(v, p) cand[which(v >= p - sqrt(.Machine$double.eps))[1L]]
  # no estimate of this band sits exactly at these p
  expect_identical(unname(q$lower), vapply(probs, first, 0, v = band$upper))
  expect_identical(unname(q$upper), vapply(probs, first, 0, v = band$lower))
  expect_identical(q$quantile, quantile(fit, probs))
  expect_true(all(q$lower <= q$quantile & q$quantile <= q$upper))
  times <- c(0, 200, 730, 3000)
  s <- summary(fit, times = times, given = 730, conf.int = 0.9)
  tab <- s$table
  expect_s3_class(s, "summary.gapfit_times")
  expect_identical(tab$estimate, c(marginal(fit, times, gap = 1), marginal(fit, times),
                                   conditional(fit, 730, times)))
  ci <- cdf_ci(fit, 730, times, type = "conditional", se = "analytic", conf.int = 0.9)
  expect_identical(tab$conf.low[tab$quantity == "conditional"], ci$lower)
  expect_true(all(tab$conf.low <= tab$estimate & tab$estimate <= tab$conf.high))
  at_risk <- with(colon_gaps, sum(event1 == 1 & gap1 <= 730 & gap2 >= 200))
  expect_identical(tab$n.risk[tab$quantity == "conditional" & tab$time == 200], at_risk)
  out <- capture.output(print(s))
  expect_true(any(grepl("Second gap time given T1 <= 730", out, fixed = TRUE)))
  expect_true(any(grepl("lower 90% CI", out, fixed = TRUE)))
  # kmpw has no analytic errors: its second-gap rows come from a bootstrap
  fp <- gapfit(gap1, event1, gap2, event2, data = colon_gaps[1:200, ], method = "kmpw",
               prob2 = ifelse(event1 == 1, 0.8, 0))
  set.seed(3)
  sp <- summary(fp, times = c(100, 400), B = 20)$table
  expect_identical(sp$se, rep(c("analytic", "bootstrap", "bootstrap"), each = 2))
  # stratified: the strata's tables after a strata column
  fs <- gapfit(Gaps(gap1, event1, gap2, event2) ~ rx, data = colon_gaps)
  st <- summary(fs, times = c(365, 730))$table
  expect_identical(levels(st$strata), names(fs))
  one <- summary(fs[["Lev"]], times = c(365, 730))$table
  part <- st[st$strata == "rx=Lev", -1L]
  rownames(part) <- NULL
  expect_identical(part, one)
  expect_error(summary(fit, times = NA), "'times' must hold one or more numbers")
  expect_error(summary(fit, times = 1, conf.type = "arcsin"), "'conf.type' must be one of")
  expect_error(marginal_ci(fit, 1, conf.int = 1.2), "'conf.int' must be a number")
})

test_that("every interval type stays in [0, 1] and holds its estimate", {
  fit <- gapfit(gap1, event1, gap2, event2, data = colon_gaps)
  x <- c(0, 100, 730, 3000, Inf)
  y <- c(0, 50, 365, 2000, Inf)
  for (ct in c("logit", "log", "log-log", "plain")) {
    r <- cdf_ci(fit, x, y, type = c("cdf", "conditional", "joint_surv"), se = "analytic",
                conf.type = ct)
    ok <- !is.na(r$estimate)
    expect_true(all(r$lower[ok] >= 0 & r$upper[ok] <= 1), info = ct)
    expect_true(all(r$lower[ok] <= r$estimate[ok] & r$estimate[ok] <= r$upper[ok]), info = ct)
  }
  # the former name of the level still works
  a <- marginal_ci(fit, 365, se = "analytic", level = 0.8)
  b <- marginal_ci(fit, 365, se = "analytic", conf.int = 0.8)
  expect_identical(a, b)
})

test_that("marginal() and marginal_ci() name their times alike", {
  fit <- gapfit(gap1, event1, gap2, event2, data = colon_gaps[1:300, ])
  t <- c(100, 400, NA)
  expect_identical(marginal(fit, times = t), marginal(fit, y = t))
  expect_identical(marginal(fit, times = t, gap = 1),
                   marginal_ci(fit, times = t, gap = 1, se = "analytic")$estimate)
  fs <- gapfit(Gaps(gap1, event1, gap2, event2) ~ sex, data = colon_gaps[1:300, ])
  expect_identical(marginal(fs, times = t), marginal(fs, y = t))
})
