# Checks of the sample: errors that name the argument and the first row at fault.

test_that("a censoring survival too small for its sample is said, and weighs no more than 1", {
  # Subject 8 has a censoring survival so small at its first gap time that
  # its inverse would overflow.
  d <- data.frame(gap1 = c(1, 2, 3, 4, 5, 6, 7, 10), event1 = 1L,
                  gap2 = c(2, 1, 3, 1, 2, 4, 1, 5), event2 = c(1L, 0L, 1L, 1L, 0L, 1L, 1L, 1L))
  g1 <- function(t) ifelse(t >= 10, 1e-300, 1)
  g <- function(t) exp(-t / 100)
  expect_warning(fit <- gapfit(gap1, event1, gap2, event2, data = d, method = "ipcw2",
                               csurv1 = g1, csurv = g),
                 "'csurv1' is 1e-300 at time 10, where subjects remain under observation")
  expect_gt(cdf(fit, 20, 0.5, raw = TRUE), 1e290)
  v <- cdf(fit, c(5, 20, 20), c(0.5, 0.5, 10))
  expect_true(all(v >= 0 & v <= 1))
  set.seed(31)
  r <- cdf_ci(fit, c(20, 5), c(0.5, 0.5), B = 20)
  expect_true(all(is.finite(attr(r, "replicates"))))
  expect_true(all(r$lower <= r$estimate & r$estimate <= r$upper))
  # a censoring survival below 1 at time 0
  expect_warning(gapfit(gap1, event1, gap2, event2, data = d, method = "ipcw2",
                        csurv1 = function(t) 0.8 * exp(-t / 50), csurv = g),
                 "'csurv1' is 0.8 at time 0, where a censoring survival function is 1")
})

small <- list(gap1 = c(1, 2, 3), event1 = c(1, 0, 1), gap2 = c(2, 0, 1), event2 = c(1, 0, 0))
g_cens <- function(t) pmax(0, 1 - t / 10)

fit_small <- function(...) {
  args <- utils::modifyList(small, list(...))
  do.call(gapfit, args)
}

test_that("each invalid input is a clear error naming the argument and the first offending subject", {
  cases <- list(
    list(list(gap2 = c(2, 0)),
         "'gap1', 'event1', 'gap2' and 'event2' must have the same length, not gap1 3, event1 3, gap2 2, event2 3; row 3"),
    list(list(gap1 = numeric(0), event1 = numeric(0), gap2 = numeric(0), event2 = numeric(0)),
         "the sample is empty"),
    list(list(gap1 = factor(c(1, 2, 3))), "'gap1' must be a numeric vector, not a factor"),
    list(list(gap2 = c("2", "0", "1")), "'gap2' must be a numeric vector, not of type character"),
    list(list(gap1 = TRUE), "'gap1' must be a numeric vector, not of type logical"),
    list(list(gap1 = as.Date("2020-01-01") + 0:2), "'gap1' must be a numeric vector, not of type double \\(class \"Date\"\\)"),
    list(list(event1 = c("1", "0", "1")), "'event1' must be a vector of 0/1 \\(or logical\\) indicators, not of type character"),
    list(list(event2 = factor(c(1, 0, 0))), "'event2' must be a vector of 0/1 \\(or logical\\) indicators, not a factor"),
    list(list(gap1 = c(1, NA, 3)), "'gap1' must hold finite times: row 2 has NA"),
    list(list(gap1 = c(1, 2, NaN)), "'gap1' must hold finite times: row 3 has NaN"),
    list(list(gap1 = c(Inf, 2, 3)), "'gap1' must hold finite times: row 1 has Inf"),
    list(list(gap2 = c(2, 0, -Inf)), "'gap2' must hold finite times: row 3 has -Inf"),
    list(list(gap2 = c(NA, 0, 1)),
         "'gap2' must hold finite times: row 1 has NA \\(a missing second gap is accepted only where event1 = 0\\)"),
    list(list(gap1 = c(1, -2, 3)), "'gap1' must not be negative: row 2 has -2"),
    list(list(gap2 = c(2, 0, -0.5)), "'gap2' must not be negative: row 3 has -0.5"),
    list(list(event1 = c(1, 0, 2)), "'event1' must be 0 or 1 \\(or FALSE/TRUE\\): row 3 has 2"),
    list(list(event1 = c(1, NA, 1)), "'event1' must be 0 or 1 \\(or FALSE/TRUE\\): row 2 has NA"),
    list(list(event2 = c(0.5, 0, 0)), "'event2' must be 0 or 1 \\(or FALSE/TRUE\\): row 1 has 0.5"),
    list(list(event2 = c(1, 0, NA)), "'event2' must be 0 or 1 \\(or FALSE/TRUE\\): row 3 has NA"),
    # status coded as Surv() also takes it, and times of a date or duration class
    list(list(event1 = c(2, 1, 2)), "'event1' must be 0 or 1 \\(or FALSE/TRUE\\): row 1 has 2 \\(coded 1/2 as for Surv\\(\\)\\? give event1 - 1\\)"),
    list(list(gap1 = as.difftime(c(1, 2, 3), units = "weeks")),
         "'gap1' must be a numeric vector, not of type double \\(class \"difftime\"\\): give the times as numbers in one unit, as as.numeric\\(gap1, units = \"weeks\"\\) does"),
    list(list(gap2 = as.POSIXct("2020-01-01", tz = "UTC") + 0:2), "'gap2' must be a numeric vector, .*a gap time is a duration"),
    list(list(gap2 = c(2, 5, 1)),
         "row 2 has a censored first gap \\(event1 = 0\\) but 'gap2' = 5: a second gap after a censored first gap is not observed"),
    list(list(event2 = c(1, 1, 0)),
         "row 2 has a censored first gap \\(event1 = 0\\) but 'event2' = 1"),
    list(list(method = "km"),
         "'method' must be one of \"kmw\", \"kmpw\", \"ckm\", \"ipcw1\", \"ipcw2\", not \"km\""),
    list(list(method = c("kmw", "ckm")), "'method' must be one of .*, not an object of class \"character\" and length 2"),
    list(list(method = "kmpw", prob2 = c(0.5, 0.5)),
         "'prob2' must have one probability per subject \\(3\\), not 2"),
    list(list(method = "kmpw", prob2 = c(0.5, NA, 0.5)), "'prob2' must not be missing: row 2 has NA"),
    list(list(method = "kmpw", prob2 = c(0.5, 0.2, 1.5)), "'prob2' must lie in \\[0, 1\\]: row 3 has 1.5"),
    list(list(method = "kmpw", prob2 = c(-0.1, 0.2, 0.5)), "'prob2' must lie in \\[0, 1\\]: row 1 has -0.1"),
    list(list(method = "kmpw", prob2 = c("a", "b", "c")), "'prob2' must be a numeric vector of probabilities"),
    list(list(method = "ipcw2", csurv = g_cens),
         "method \"ipcw2\" needs 'csurv1', the censoring survival function of the first gap time"),
    list(list(method = "ipcw2", csurv1 = g_cens),
         "method \"ipcw2\" needs 'csurv', the censoring survival function of the total time"),
    list(list(method = "ipcw2", csurv1 = 0.5, csurv = g_cens),
         "'csurv1' must be a function of time or a survfit object, not of type double"),
    list(list(method = "ipcw2", csurv1 = function(t) 1, csurv = g_cens),
         "'csurv1' must return one number per time: it gave numbers of length 1 for 3 times"),
    list(list(method = "ipcw2", csurv1 = g_cens, csurv = function(t) ifelse(t > 3.5, NA, 1)),
         "'csurv' returned NA at time 4")
  )
  # a fault of a row (and the empty sample) is a fault of the data, any
  # other of an argument
  for (cs in cases) {
    kind <- if (grepl("row [0-9]|empty", cs[[2]])) "data" else "argument"
    expect_error(do.call(fit_small, cs[[1]]), cs[[2]], class = paste0("gaptimes_error_", kind),
                 info = cs[[2]])
  }
  expect_error(gapfit(small$gap1, small$event1, small$gap2), "argument 'event2' is missing",
               class = "gaptimes_error_argument")
  expect_error(gapfit(gap1, event1, gap2, event2, data = 3), "'data' must be a data frame",
               class = "gaptimes_error_argument")
  # with data that has an id column, the row is the data's and the id is told
  d <- data.frame(id = c(101, 102, 103), gap1 = c(1, NA, 3), event1 = 1, gap2 = 1, event2 = 1)
  e <- expect_error(gapfit(gap1, event1, gap2, event2, data = d[3:1, ]),
                    "'gap1' must hold finite times: row 2 (id 102) has NA", fixed = TRUE,
                    class = "gaptimes_error_data")
  expect_identical(e$row, 2L)
  expect_identical(e$id, 102)
})

test_that("accepted forms: logical indicators, integers, and an unobserved second gap given as NA", {
  ref <- fit_small(method = "ckm")
  alt <- gapfit(gap1 = 1:3, event1 = c(TRUE, FALSE, TRUE), gap2 = c(2, NA, 1),
                event2 = c(TRUE, NA, FALSE), method = "ckm")
  expect_identical(alt$data, ref$data)
  expect_identical(alt$data$gap2, c(2, 0, 1))
  expect_identical(alt$data$event2, c(1L, 0L, 0L))
  expect_identical(alt$data$event1, c(1L, 0L, 1L))
  expect_identical(alt$prepared, ref$prepared)
  # a sample whose first gaps are all censored, second gaps given as bare NAs
  expect_warning(none <- gapfit(c(4, 5), c(0, 0), c(NA, NA), c(NA, NA), method = "ckm"),
                 "no first gap is observed", class = "gaptimes_warning_estimate")
  expect_identical(none$data$gap2, c(0, 0))
  expect_identical(cdf(none, 10, 10), 0)
  # the default method is kmw
  expect_identical(fit_small()$method, "kmw")
})

test_that("ipcw2 reads a survfit object as its right-continuous step function", {
  skip_if_not_installed("survival")
  d <- colon_gaps
  tot <- d$gap1 + d$gap2
  sf1 <- survival::survfit(survival::Surv(d$gap1, 1 - d$event1) ~ 1)
  sf <- survival::survfit(survival::Surv(tot, 1 - d$event2) ~ 1)
  fit <- suppressWarnings(gapfit(gap1, event1, gap2, event2, data = d, method = "ipcw2",
                                 csurv1 = sf1, csurv = sf))
  p <- fit$prepared
  at <- function(s, t) summary(s, times = t, extend = TRUE)$surv
  u1 <- sort(unique(p$gap1))
  expect_equal(p$csurv1, at(sf1, u1)[match(p$gap1, u1)])
  u <- sort(unique(p$total))
  expect_equal(p$csurv, at(sf, u)[match(p$total, u)])
  # before the first time the survival is 1
  expect_identical(gaptimes:::survfit_stepfun(sf, "csurv")(c(-1, 0)), c(1, 1))
  strat <- survival::survfit(survival::Surv(tot, 1 - d$event2) ~ d$sex)
  expect_error(gapfit(gap1, event1, gap2, event2, data = d, method = "ipcw2",
                      csurv1 = sf1, csurv = strat),
               "'csurv' must be a single survival curve")
})

test_that("a sample that holds little is fitted with a warning that says why", {
  d <- colon_gaps[1:60, ]
  d$one <- c(rep("a", 59), "b")
  d$none <- ifelse(d$event1 == 0 & seq_len(60) > 40, "z", "y")
  cases <- list(
    list(quote(gapfit(gap1, event1, gap2, event2, data = d[5, ])),
         "^the sample has a single subject"),
    list(quote(gapfit(gap1, event1, gap2, event2, data = d[d$event1 == 0, ])),
         "^no first gap is observed \\(event1 = 0 for all 29 subjects\\)"),
    list(quote(gapfit(Gaps(gap1, event1, gap2, event2) ~ one, data = d)),
         "^stratum \"one=b\": the sample has a single subject"),
    list(quote(gapfit(Gaps(gap1, event1, gap2, event2) ~ none, data = d)),
         "^stratum \"none=z\": no first gap is observed \\(event1 = 0 for all 13 subjects\\): .* a proportion seen at 0 in 13 subjects, \\[0, 0.247\\]")
  )
  for (k in cases) {
    expect_warning(eval(k[[1]]), k[[2]], class = "gaptimes_warning_estimate",
                   info = deparse(k[[1]]))
  }
  # the estimate it warns of: F is 0 with no spread where no first gap is
  # seen, and its interval the binomial one of 0 in 13
  fit <- suppressWarnings(gapfit(Gaps(gap1, event1, gap2, event2) ~ none, data = d))
  set.seed(1)
  ci <- cdf_ci(fit, 1000, 1000, B = 10, progress = FALSE)
  expect_equal(unlist(ci[ci$strata == "none=z", c("estimate", "se", "lower", "upper")],
                      use.names = FALSE), c(0, 0, 0, 1 - 0.025^(1 / 13)))
  # and the test says which strata it compares in name only
  both <- suppressWarnings(gapfit(Gaps(gap1, event1, gap2, event2) ~ one + none, data = d))
  set.seed(1)
  expect_warning(gaptest(both, B = 5, progress = FALSE),
                 "stratum \"one=b, none=z\" has a single subject; stratum \"one=a, none=z\" has no observed first gap",
                 fixed = TRUE, class = "gaptimes_warning_estimate")
})

test_that("the censoring survival of ipcw2 must be a survival function", {
  d <- colon_gaps
  G <- function(t) pmax(0.1, 1 - t / 5000)
  fit_with <- function(c1, c) {
    gapfit(gap1, event1, gap2, event2, data = d, method = "ipcw2", csurv1 = c1, csurv = c)
  }
  t1 <- format(min(d$gap1), digits = 15)
  t_tot <- format(min(d$gap1 + d$gap2), digits = 15)
  bad <- list(
    list(function(t) 2 * G(t), G,
         sprintf("'csurv1' must give censoring survival probabilities in \\[0, 1\\]: it gave [0-9.]+ at time %s$", t1)),
    list(G, function(t) -G(t), sprintf("'csurv' must give .* it gave -[0-9.]+ at time %s$", t_tot)),
    list(function(t) pmin(1, 0.5 + t / 1e4), G,
         "'csurv1' must not increase in time, as a survival function: it gave 0.5[0-9]* at time"),
    list(G, function(t) ifelse(t > 1000, 0.9, 0.5),
         "'csurv' must not increase in time, as a survival function: it gave 0.5 at time"),
    list(G, function(t) rep(NaN, length(t)), "'csurv' returned NaN at time"))
  for (k in seq_along(bad)) {
    expect_error(suppressWarnings(fit_with(bad[[k]][[1]], bad[[k]][[2]])), bad[[k]][[3]],
                 info = k)
  }
  # a survival of 0 drops the subjects that need its inverse, and says so
  zero_after <- function(t) ifelse(t >= 2000, 0, G(t))
  tot <- d$gap1 + d$gap2
  t0 <- min(d$gap1[d$gap1 >= 2000])
  k1 <- sum(d$gap2 > 0 & d$gap1 >= t0)
  expect_match(warnings_of(fit_with(zero_after, G)),
               sprintf("^'csurv1' is 0 from time %s on: %d subjects with an observed first gap",
                       t0, k1), all = FALSE)
  tz <- min(tot[tot >= 2000])
  k <- sum(d$gap2 > 0 & tot > tz)
  expect_match(warnings_of(fit_with(G, zero_after)),
               sprintf("^'csurv' is 0 from time %s on: %d subjects whose total time exceeds it",
                       tz, k), all = FALSE)
  # a valid function gives no censoring warning; 1e-300 is a valid survival
  expect_false(any(grepl("csurv", warnings_of(fit_with(G, G)))))
})
