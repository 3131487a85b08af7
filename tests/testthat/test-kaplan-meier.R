# The one Kaplan-Meier estimator of the R layer against survival::survfit().

test_that("km_table() is survfit()'s product-limit estimate, ties and censoring included", {
  skip_if_not_installed("survival")
  lung <- survival::lung
  cases <- list(
    colon_gap1 = list(colon_gaps$gap1, colon_gaps$event1),
    colon_total = list(colon_gaps$gap1 + colon_gaps$gap2, colon_gaps$event2),
    lung = list(lung$time, as.integer(lung$status == 2)),
    # an event and censorings tied at one time; the last time censored
    ties = list(c(3, 1, 3, 2, 3, 5, 5), c(1, 1, 0, 0, 1, 0, 0)),
    all_censored = list(c(2, 1, 4), c(0, 0, 0)),
    one = list(7, 1)
  )
  for (nm in names(cases)) {
    t <- cases[[nm]][[1L]]
    e <- cases[[nm]][[2L]]
    km <- gaptimes:::km_table(t, e)
    sf <- survival::survfit(survival::Surv(t, e) ~ 1)
    expect_equal(km$time, sf$time, tolerance = 0, info = nm)
    expect_identical(as.numeric(km$n.risk), as.numeric(sf$n.risk), info = nm)
    expect_identical(as.numeric(km$n.event), as.numeric(sf$n.event), info = nm)
    expect_identical(as.numeric(km$n.censor), as.numeric(sf$n.censor), info = nm)
    expect_equal(km$surv, sf$surv, tolerance = 1e-14, info = nm)
    expect_identical(km$before, c(1, km$surv[-length(km$surv)]), info = nm)
    # the subjects' groups, in the sorted order
    expect_identical(km$time[km$group], t[km$order], info = nm)
    expect_identical(km$first[km$group[km$first]], km$first, info = nm)
  }
  # weighted (Beran's estimate with kernel weights): survfit's case weights
  set.seed(4)
  w <- runif(nrow(colon_gaps))
  t <- colon_gaps$gap1 + colon_gaps$gap2
  e <- colon_gaps$event2
  km <- gaptimes:::km_table(t, e, weights = w)
  sf <- survival::survfit(survival::Surv(t, e) ~ 1, weights = w)
  expect_equal(km$time, sf$time, tolerance = 0)
  expect_equal(km$n.risk, sf$n.risk, tolerance = 1e-12)
  expect_equal(km$n.event, sf$n.event, tolerance = 1e-12)
  expect_equal(km$surv, sf$surv, tolerance = 1e-12)
  empty <- gaptimes:::km_table(numeric(0), integer(0))
  expect_identical(lengths(empty[c("time", "surv", "before", "group")]),
                   c(time = 0L, surv = 0L, before = 0L, group = 0L))
})

test_that("every Kaplan-Meier estimate of the package is km_table()'s", {
  d <- colon_gaps
  km <- gaptimes:::km_table(d$gap1, d$event1)
  ev <- km$n.event > 0
  fit <- gapfit(gap1, event1, gap2, event2, data = d, method = "ckm")
  # the first-gap marginal
  expect_identical(marginal(fit, gap = 1), data.frame(time = km$time[ev], prob = 1 - km$surv[ev]))
  # the masses gaptest() draws from: the jumps of the estimate
  total <- d$gap1 + d$gap2
  kt <- gaptimes:::km_table(total, d$event2)
  m <- gaptimes:::km_masses(total, d$event2)
  jumps <- -diff(c(1, kt$surv))[kt$n.event > 0]
  expect_equal(m$mass, jumps, tolerance = 1e-12)
  expect_equal(sum(m$mass) + m$leftover, 1, tolerance = 1e-14)
  # the censoring survival of the analytic errors: the estimate of the
  # censoring times, events at a tie at risk
  o <- order(total)
  cs <- gaptimes:::censoring_pl(total[o], d$event2[o])
  kc <- gaptimes:::km_table(total, 1L - d$event2)
  expect_identical(cs$G, kc$surv)
})

test_that("the first-gap marginal is survfit's Kaplan-Meier estimate, for every method", {
  sf <- survival::survfit(survival::Surv(gap1, event1) ~ 1, data = colon_gaps)
  jumps <- sf$n.event > 0
  at <- c(-1, 0, 7.5, 8, 100, 365.25, 1000, 2500, 5000, Inf, NA)
  ref <- c(1 - stats::stepfun(sf$time, c(1, sf$surv))(at[-length(at)]), NA)
  for (m in cond_methods) {
    fit <- cond_fit(m)
    st <- marginal(fit, gap = 1)
    expect_named(st, c("time", "prob"))
    expect_identical(st$time, sf$time[jumps], info = m)
    expect_equal(st$prob, 1 - sf$surv[jumps], tolerance = 1e-13, info = m)
    expect_equal(marginal(fit, at, gap = 1), ref, tolerance = 1e-13, info = m)
  }
  # ties of events and censorings at one time, and a censored largest time
  d <- data.frame(gap1 = c(2, 2, 2, 3, 5, 5, 7), event1 = c(1L, 0L, 1L, 1L, 0L, 1L, 0L))
  d$gap2 <- ifelse(d$event1 == 1L, 1, 0)
  d$event2 <- d$event1
  fit <- gapfit(gap1, event1, gap2, event2, data = d)
  expect_equal(marginal(fit, gap = 1)$prob, 1 - c(5 / 7, 5 / 7 * 3 / 4, 5 / 7 * 3 / 4 * 2 / 3))
  expect_identical(marginal(fit, c(1.9, 2, 6.9, 7, 70), gap = 1)[c(1, 5)],
                   c(0, marginal(fit, 7, gap = 1)))
  expect_error(marginal(fit, 1, gap = 3), "'gap' must be 1 (the first gap time) or 2", fixed = TRUE)
  expect_error(marginal(fit, "a", gap = 1), "'times' must be numeric")
  # gap = 2 is what marginal() always gave
  expect_identical(marginal(fit, c(0.5, 1), gap = 2), marginal(fit, c(0.5, 1)))
  expect_identical(marginal(fit, gap = 2), marginal(fit))
})

test_that("tie groups of ascending keys are those of unique() and match()", {
  by_definition <- function(z) {
    u <- unique(z)
    g <- match(z, u)
    last <- c(which(diff(g) != 0L), length(z))
    list(g = g, time = u, first = c(1L, last[-length(last)] + 1L), last = last)
  }
  set.seed(6)
  cases <- list(one = 3, all_equal = rep(2, 5), distinct = sort(runif(20)),
                tied = sort(round(rexp(200) * 10)), infinite = c(0, 1, 1, Inf, Inf),
                missing = c(1, 2, 2, NA), zeros = c(0, 0, 1))
  for (nm in names(cases)) {
    expect_identical(gaptimes:::tie_groups(cases[[nm]]), by_definition(cases[[nm]]), info = nm)
  }
})
