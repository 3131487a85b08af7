# gapfit(): validation of the sample, evaluation in data, preparation for each
# estimator, presmoothing and the censoring survival of ipcw2.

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

test_that("with data, the four sample arguments are evaluated in it, as with() does", {
  d <- data.frame(a = c(10, 20, 30, 40), s = c(1, 1, 0, 1), b = c(5, 15, 0, 2), e = c(1, 0, 0, 1))
  scale <- 10
  f1 <- gapfit(a / scale, s, b / scale, e, data = d, method = "ckm")
  f2 <- gapfit(d$a / 10, d$s, d$b / 10, d$e, method = "ckm")
  expect_identical(f1$data, f2$data)
  expect_identical(f1$prepared, f2$prepared)
  expect_identical(f1$call$data, quote(d))
  expect_error(gapfit(a, s, nope, e, data = d), "object 'nope' not found")
  # a list works as data too
  f3 <- gapfit(a / scale, s, b / scale, e, data = as.list(d), method = "ckm")
  expect_identical(f3$prepared, f1$prepared)
})

test_that("the fit keeps the sample in the caller's order and its prepared arrays hold the same subjects", {
  set.seed(11)
  n <- 60
  d <- data.frame(gap1 = round(rexp(n) * 10), event1 = rbinom(n, 1, 0.7))
  d$gap2 <- ifelse(d$event1 == 1, round(rexp(n) * 10), 0)
  d$event2 <- ifelse(d$event1 == 1, rbinom(n, 1, 0.6), 0)
  key <- function(...) sort(do.call(paste, c(list(...), sep = "|")))
  total <- d$gap1 + d$gap2
  for (m in c("kmw", "kmpw", "ckm", "ipcw1", "ipcw2")) {
    fit <- suppressWarnings(gapfit(gap1, event1, gap2, event2, data = d, method = m,
                                   csurv1 = g_cens, csurv = g_cens))
    expect_s3_class(fit, "gapfit")
    expect_identical(fit$method, m)
    expect_identical(fit$n, as.integer(n))
    expect_identical(fit$data, data.frame(gap1 = d$gap1, event1 = as.integer(d$event1),
                                          gap2 = d$gap2, event2 = as.integer(d$event2)))
    p <- fit$prepared
    expect_named(p, switch(m,
      kmw = c("gap1", "gap2", "event2"), kmpw = c("gap1", "gap2", "prob2"),
      ckm = c("gap1", "event1", "gap2", "event2"),
      ipcw1 = c("gap1", "event1", "gap2", "event2", "total"),
      ipcw2 = c("gap1", "csurv1", "gap2", "total", "csurv")))
    if (m == "ckm") {
      expect_false(is.unsorted(p$gap1))
      expect_identical(key(p$gap1, p$event1, p$gap2, p$event2),
                      key(d$gap1, d$event1, d$gap2, d$event2))
    } else if (m == "kmw") {
      expect_false(is.unsorted(p$gap1 + p$gap2))
      expect_identical(key(p$gap1, p$gap2, p$event2), key(d$gap1, d$gap2, d$event2))
    } else if (m == "ipcw1") {
      expect_false(is.unsorted(p$gap1))
      expect_identical(p$total, sort(total))
      expect_identical(key(p$gap1, p$event1, p$gap2), key(d$gap1, d$event1, d$gap2))
      expect_identical(key(p$total, p$event2), key(total, d$event2))
    } else if (m == "ipcw2") {
      expect_identical(p$total, sort(total))
      expect_identical(p$csurv1, g_cens(p$gap1))
      expect_identical(p$csurv, g_cens(p$total))
      expect_identical(fit$csurv1, g_cens)
    }
    # the fit's arrays are what the preparation routine makes of the sample
    # in its canonical order: by total time, events first, then by gap1 and
    # gap2 (kmw), or by gap1, censorings first, then by gap2 (ckm)
    o <- switch(m, kmw = order(total, -d$event2, d$gap1, d$gap2, d$event1),
                ckm = order(d$gap1, d$event1, d$gap2, d$event2), NULL)
    if (!is.null(o)) {
      c <- d[o, ]
      raw <- nat_sort(m, c(as.list(c), list(total = total[o])), n = n)
      raw <- raw[gaptimes:::gap_native[[m]]$prepared]
      # ... which the preparation finds in order and leaves as it is
      as_raw <- Map(function(a, v) { storage.mode(v) <- typeof(a); v }, raw, c[names(raw)])
      expect_identical(raw, as_raw)
      expect_identical(p, raw, info = m)
    }
    # kmpw (with the probabilities the fit computed) and ipcw1: the preparation
    # of the sample in the method's canonical order
    if (m %in% c("kmpw", "ipcw1")) {
      s <- c(as.list(d), list(total = total, prob2 = fit$prob2))
      o <- gaptimes:::canonical_order(m, s)
      raw <- nat_sort(m, lapply(s, function(v) v[o]), n = n)
      raw <- raw[gaptimes:::gap_native[[m]]$prepared]
      if (m == "ipcw1") {
        # sorted by radix in R: event2 may stand in another order inside a
        # tie of total times, which changes no estimate of the routines
        expect_identical(p[c("gap1", "event1", "gap2", "total")],
                         raw[c("gap1", "event1", "gap2", "total")])
        expect_identical(tapply(p$event2, p$total, sum), tapply(raw$event2, raw$total, sum))
        xs <- sort(unique(c(0, d$gap1, Inf)))
        ys <- sort(unique(c(0, 0.5, d$gap2, Inf)))
        expect_identical(nat_grid(m, p, xs, ys), nat_grid(m, raw, xs, ys))
        expect_identical(nat_marginal_at(m, p, ys), nat_marginal_at(m, raw, ys))
        expect_identical(nat_dist_all(m, p, xs[1:5], ys[1:5]), nat_dist_all(m, raw, xs[1:5], ys[1:5]))
      } else {
        expect_identical(p, raw, info = m)
      }
    }
  }
})

test_that("a supplied prob2 travels with its subjects through the preparation", {
  set.seed(5)
  n <- 80
  # many ties in the total time, so that the runs are reordered by prob2
  gap1 <- sample(1:5, n, TRUE)
  gap2 <- sample(0:4, n, TRUE)
  event1 <- rep(1L, n)
  event2 <- rbinom(n, 1, 0.5)
  prob2 <- round(runif(n), 3)
  fit <- gapfit(gap1, event1, gap2, event2, method = "kmpw", prob2 = prob2)
  p <- fit$prepared
  expect_true(fit$prob2_supplied)
  expect_identical(fit$data$prob2, prob2)
  expect_identical(fit$prob2, prob2)
  expect_identical(sort(paste(p$gap1, p$gap2, p$prob2)), sort(paste(gap1, gap2, prob2)))
  tot <- p$gap1 + p$gap2
  expect_false(is.unsorted(tot))
  # inside each tie group of the total, prob2 descends
  expect_true(all(tapply(p$prob2, tot, function(v) !is.unsorted(rev(v)))))
})

test_that("kmpw without prob2 presmooths by the default model over the observed first gaps", {
  d <- colon_gaps
  fit <- gapfit(gap1, event1, gap2, event2, data = d, method = "kmpw")
  # fitted among the observed first gaps; a censored first gap censors the
  # total time, so its probability is 0 and it carries no weight
  obs <- d$event1 == 1
  # (computed on the subjects in their canonical order, see ?gapfit)
  o <- gaptimes:::canonical_order("kmpw", c(as.list(d[c("gap1", "event1", "gap2", "event2")]),
                                            list(total = d$gap1 + d$gap2)))
  ref <- numeric(nrow(d))
  ref[o] <- presmooth_prob2(d$gap1[o], d$event1[o], d$gap2[o], d$event2[o])
  expect_false(fit$prob2_supplied)
  expect_null(fit$data$prob2)
  expect_null(fit$presmooth)
  expect_identical(fit$prob2, ref)
  expect_identical(fit$prob2[!obs], numeric(sum(!obs)))
  # the same probabilities supplied give the same estimates, bit for bit
  sup <- gapfit(gap1, event1, gap2, event2, data = d, method = "kmpw", prob2 = fit$prob2)
  x <- c(100, 365, 1000, Inf)
  y <- c(50, 365, 2000, Inf)
  expect_identical(cdf_grid(sup, x, y), cdf_grid(fit, x, y))
  expect_identical(marginal(sup), marginal(fit))
})

test_that("ipcw: observed first gaps with a zero second gap enter the estimate as their first gap says", {
  d <- colon_gaps
  k <- sum(d$event1 == 1 & d$gap2 == 0)
  expect_gt(k, 1)
  expect_no_warning(fit <- gapfit(gap1, event1, gap2, event2, data = d, method = "ipcw1"))
  expect_identical(fit$n_zero_gap2, k)
  # without censoring: P(T2 = 0) = 1/2, every method alike; the compiled sums
  # leave the zero second gap out
  one <- list(gap1 = c(1, 2), event1 = c(1, 1), gap2 = c(0, 1), event2 = c(1, 1))
  for (m in c("kmw", "ckm", "ipcw1")) {
    f <- do.call(gapfit, c(one, method = m))
    expect_identical(cdf(f, c(Inf, 1, Inf), c(0, 0, 1)), c(0.5, 0.5, 1), info = m)
  }
  expect_identical(cdf(f, Inf, 0, raw = TRUE), 0)
  g_days <- function(t) pmax(0.1, 1 - t / 5000)
  f2 <- gapfit(gap1, event1, gap2, event2, data = d, method = "ipcw2", csurv1 = g_days,
               csurv = g_days)
  expect_gt(cdf(f2, Inf, 0), 0)
})

test_that("arguments of another method are not silently dropped", {
  expect_warning(fit_small(method = "ckm", prob2 = c(0.1, 0.2, 0.3)),
                 "'prob2' is used only by method \"kmpw\"")
  expect_warning(fit_small(method = "kmw", csurv1 = g_cens),
                 "used only by method \"ipcw2\"")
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

test_that("the first argument chooses the method, evaluated once among the data's columns", {
  d <- colon_gaps[1:200, ]
  ref <- gapfit(d$gap1, d$event1, d$gap2, d$event2)
  uncall <- function(f) { f$call <- NULL; f }
  g <- d[c("gap1", "event1", "gap2", "event2")]
  vec <- d$gap1
  cases <- list(
    columns = quote(gapfit(gap1, event1, gap2, event2, data = d)),
    vector_by_name = quote(gapfit(vec, event1, gap2, event2, data = d)),
    data_by_position = quote(gapfit(gap1, event1, gap2, event2, d)),
    named_first = quote(gapfit(gap1 = gap1, event1 = event1, gap2 = gap2, event2 = event2,
                               data = d)),
    frame = quote(gapfit(g)),
    formula = quote(gapfit(Gaps(gap1, event1, gap2, event2) ~ 1, data = d))
  )
  for (nm in names(cases)) {
    fit <- eval(cases[[nm]])
    expect_identical(uncall(fit), uncall(ref), info = nm)
    # the recorded call is the call, and makes the fit again
    expect_identical(eval(fit$call), fit, info = nm)
  }
  # the first argument's expression is evaluated in the data once
  n <- 0
  first <- function() { n <<- n + 1; d$gap1 }
  gapfit(first(), d$event1, d$gap2, d$event2)
  expect_identical(n, 1)
  expect_error(gapfit(gap1, event1, gap2, event2, data = 3), "'data' must be a data frame",
               class = "gaptimes_error_argument")
  expect_error(gapfit(g, method = "ckm", event1 = 1), "'event1' is not used",
               class = "gaptimes_error_argument")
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
         "^stratum \"none=z\": no first gap is observed \\(event1 = 0 for all 13 subjects\\): .* intervals \\[0, 0\\]")
  )
  for (k in cases) {
    expect_warning(eval(k[[1]]), k[[2]], class = "gaptimes_warning_estimate",
                   info = deparse(k[[1]]))
  }
  # the estimate it warns of: F is 0 with no spread where no first gap is seen
  fit <- suppressWarnings(gapfit(Gaps(gap1, event1, gap2, event2) ~ none, data = d))
  set.seed(1)
  ci <- cdf_ci(fit, 1000, 1000, B = 10, progress = FALSE)
  expect_identical(unlist(ci[ci$strata == "none=z", c("estimate", "se", "lower", "upper")],
                          use.names = FALSE), c(0, 0, 0, 0))
  # and the test says which strata it compares in name only
  both <- suppressWarnings(gapfit(Gaps(gap1, event1, gap2, event2) ~ one + none, data = d))
  set.seed(1)
  expect_warning(gaptest(both, B = 5, progress = FALSE),
                 "stratum \"one=b, none=z\" has a single subject; stratum \"one=a, none=z\" has no observed first gap",
                 fixed = TRUE, class = "gaptimes_warning_estimate")
})
