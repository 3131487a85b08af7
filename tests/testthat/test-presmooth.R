# Presmoothing for kmpw: the default model, formulas of the caller's, and
# their refits in the bootstrap.

test_that("the default presmoothing is not the total-time-only model, and is consistent", {
  set.seed(7)
  d <- simulate_gaps(20000, "lognormal_gamma")
  tr <- attr(d, "truth")
  obs <- d$event1 == 1
  tot <- d$gap1 + d$gap2
  truth <- tr$prob2(d$gap1[obs], tot[obs])
  p <- presmooth_prob2(d$gap1, d$event1, d$gap2, d$event2)
  expect_identical(p[!obs], numeric(sum(!obs)))
  only_total <- stats::glm.fit(cbind(1, tot[obs]), d$event2[obs],
                               family = stats::binomial())$fitted.values
  expect_lt(mean(abs(p[obs] - truth)), 0.025)
  expect_gt(mean(abs(only_total - truth)), 0.05)
  # the total-only model is miscalibrated along the first gap; the default is not
  band <- cut(d$gap1[obs], quantile(d$gap1[obs], 0:4 / 4), include.lowest = TRUE)
  resid_default <- tapply(d$event2[obs] - p[obs], band, mean)
  resid_total <- tapply(d$event2[obs] - only_total, band, mean)
  expect_lt(max(abs(resid_default)), 0.01)
  expect_gt(max(abs(resid_total)), 0.03)
  # F on a moderate sample of the other model, at 3 x 3 points, within about
  # two standard errors (0.007 at n = 4000) of the truth
  set.seed(8)
  d <- simulate_gaps(4000)
  tr <- attr(d, "truth")
  fit <- gapfit(gap1, event1, gap2, event2, data = d, method = "kmpw")
  x <- rep(c(0.3, 0.6, 0.9), 3)
  y <- rep(c(0.1, 0.2, 0.4), each = 3)
  expect_lt(max(abs(cdf(fit, x, y) - tr$cdf(x, y))), 0.015)
})

test_that("the default presmoothing follows a dependence that is not additive on the logit scale", {
  # a Clayton copula of a gamma first gap and a log-logistic second gap under
  # exponential censoring: the true P(event2 = 1 | gap1, total) is
  # h2(gap2 | gap1) / (h2(gap2 | gap1) + 0.3), whose logit is far from
  # additive in gap1, gap2 and total
  th <- 2
  set.seed(2)
  n <- 20000
  u <- runif(n)
  v <- ((runif(n)^(-th / (1 + th)) - 1) * u^-th + 1)^(-1 / th)
  t1 <- qgamma(u, 2, 1)
  t2 <- 0.8 * (v / (1 - v))^(1 / 3)
  cc <- rexp(n, 0.3)
  e1 <- as.integer(t1 <= cc)
  g2 <- ifelse(e1 == 1L, pmin(t2, cc - t1), 0)
  e2 <- as.integer(e1 == 1L & t1 + t2 <= cc)
  g1 <- pmin(t1, cc)
  obs <- e1 == 1L
  uu <- pgamma(g1[obs], 2, 1)
  y <- g2[obs]
  vv <- 1 / (1 + (y / 0.8)^-3)
  a <- uu^-th + vv^-th - 1
  dens2 <- (3 / 0.8) * (y / 0.8)^2 / (1 + (y / 0.8)^3)^2
  h <- (1 + th) * uu^(-th - 1) * vv^(-th - 1) * a^(-1 / th - 2) * dens2 /
    (1 - uu^(-th - 1) * a^(-1 / th - 1))
  truth <- h / (h + 0.3)
  p <- presmooth_prob2(g1, e1, g2, e2)[obs]
  additive <- presmooth_prob2(g1, e1, g2, e2, presmooth = ~ s(gap1, bs = "cr") +
                                s(gap2, bs = "cr") + s(total, bs = "cr"))[obs]
  expect_lt(mean(abs(p - truth)), 0.017)
  expect_lt(mean(abs(p - truth)), 0.8 * mean(abs(additive - truth)))
})

test_that("the default model's bases follow the number of observed first gaps", {
  # the interaction enters where one coefficient per four subjects allows it,
  # and its basis grows with the sample
  expect_identical(gaptimes:::presmooth_bases(200),
                   c(main = 10L, interaction = 5L))
  ki <- vapply(c(1000, 3000, 10000, 30000, 1e6),
               function(m) gaptimes:::presmooth_bases(m)[["interaction"]], 1L)
  expect_identical(ki, c(5L, 6L, 8L, 10L, 10L))
  set.seed(5)
  terms_at <- function(m) {
    d <- data.frame(gap1 = rexp(m), gap2 = rexp(m), event2 = rbinom(m, 1, 0.5))
    d$total <- d$gap1 + d$gap2
    paste(gaptimes:::presmooth_terms(d), collapse = " + ")
  }
  cases <- list(
    list(40, "s(gap1, bs = \"cr\", k = 3) + s(gap2, bs = \"cr\", k = 3) + s(total, bs = \"cr\", k = 3)"),
    list(100, "s(gap1, bs = \"cr\", k = 8) + s(gap2, bs = \"cr\", k = 8) + s(total, bs = \"cr\", k = 8)"),
    list(150, "s(total, bs = \"cr\", k = 10) + ti(gap1, gap2, bs = \"cr\", k = c(4, 4))"),
    list(400, "ti(gap1, gap2, bs = \"cr\", k = c(5, 5))"),
    list(4000, "ti(gap1, gap2, bs = \"cr\", k = c(7, 7))")
  )
  for (k in cases) expect_true(endsWith(terms_at(k[[1]]), k[[2]]), info = k[[1]])
  # no interaction when a gap enters linearly
  d <- data.frame(gap1 = rep(1:3, 100), gap2 = rexp(300), event2 = rbinom(300, 1, 0.5))
  d$total <- d$gap1 + d$gap2
  expect_false(any(grepl("ti(", gaptimes:::presmooth_terms(d), fixed = TRUE)))
})

test_that("degenerate samples fall back to a smaller model without failing", {
  cases <- list(
    few = data.frame(gap1 = c(1, 2, 3, 4, 5), event1 = 1L, gap2 = c(2, 1, 3, 1, 2),
                     event2 = c(1L, 0L, 1L, 1L, 0L)),
    all_observed = data.frame(gap1 = 1:30, event1 = 1L, gap2 = (30:1) / 3, event2 = 1L),
    constant_gap2 = data.frame(gap1 = 1:40, event1 = 1L, gap2 = 1,
                               event2 = rep(c(1L, 0L), 20)),
    few_values = data.frame(gap1 = rep(1:3, 20), event1 = 1L, gap2 = rep(c(1, 2), 30),
                            event2 = rep(c(1L, 0L, 0L, 1L, 1L), 12)),
    no_first_gap = data.frame(gap1 = 1:5, event1 = 0L, gap2 = 0, event2 = 0L)
  )
  for (nm in names(cases)) {
    d <- cases[[nm]]
    p <- suppressWarnings(presmooth_prob2(d$gap1, d$event1, d$gap2, d$event2))
    expect_length(p, nrow(d))
    expect_true(all(is.finite(p) & p >= 0 & p <= 1), info = nm)
  }
  d <- cases$all_observed
  expect_identical(presmooth_prob2(d$gap1, d$event1, d$gap2, d$event2), rep(1, 30))
})

test_that("a presmoothing formula is fitted on the observed first gaps with the caller's columns", {
  set.seed(9)
  d <- simulate_gaps(600)
  d$age <- round(runif(600, 40, 80))
  obs <- d$event1 == 1
  fit <- gapfit(gap1, event1, gap2, event2, data = d, method = "kmpw",
                presmooth = ~ gap1 + total + age)
  o <- d[obs, ]
  o$total <- o$gap1 + o$gap2
  ref <- unname(fitted(glm(event2 ~ gap1 + total + age, family = binomial, data = o)))
  expect_equal(fit$prob2[obs], ref, tolerance = 1e-10)
  expect_identical(fit$prob2[!obs], numeric(sum(!obs)))
  expect_identical(fit$presmooth, ~ gap1 + total + age)
  expect_identical(fit$presmooth_data, data.frame(age = d$age))
  expect_match(paste(capture.output(print(fit)), collapse = " "),
               "presmoothed by event2 ~ gap1 + total + age", fixed = TRUE)
  # a smooth term goes to mgcv, with event2 as the response
  g <- gapfit(gap1, event1, gap2, event2, data = d, method = "kmpw",
              presmooth = event2 ~ s(gap1, k = 5) + total)
  gm <- mgcv::bam(event2 ~ s(gap1, k = 5) + total, family = binomial, data = o,
                  method = "fREML")
  expect_equal(g$prob2[obs], unname(fitted(gm)), tolerance = 1e-8)
  # a variable from the calling environment travels with its subjects too
  w <- d$age / 10
  f2 <- gapfit(gap1, event1, gap2, event2, data = d[1:4], method = "kmpw",
               presmooth = ~ total + w)
  expect_identical(f2$presmooth_data, data.frame(w = w))
})

test_that("a bootstrap replicate refits the presmoothing formula on its resampled rows", {
  set.seed(10)
  d <- simulate_gaps(300)
  d$z <- rnorm(300)
  fit <- gapfit(gap1, event1, gap2, event2, data = d, method = "kmpw",
                presmooth = ~ gap1 + total + z)
  x <- c(0.3, 0.8)
  y <- c(0.2, 0.5)
  set.seed(3)
  r <- suppressWarnings(cdf_ci(fit, x, y, B = 3))
  # replicate 1 draws from stream 1 of the seed cdf_ci derives
  set.seed(3)
  iseed <- sample.int(.Machine$integer.max, 1L)
  RNGkind("L'Ecuyer-CMRG")
  set.seed(iseed)
  idx <- sample.int(300, 300, replace = TRUE)
  RNGkind("default")
  # the resample indexes the subjects in their canonical order (see ?gapfit)
  o <- gaptimes:::canonical_order("kmpw", c(as.list(d[c("gap1", "event1", "gap2", "event2")]),
                                            list(total = d$gap1 + d$gap2)))
  idx <- o[idx]
  refit <- gapfit(gap1, event1, gap2, event2, data = d[idx, ], method = "kmpw",
                  presmooth = ~ gap1 + total + z)
  expect_identical(attr(r, "replicates")[1L, ], cdf(refit, x, y))
  # the default model is refitted as well
  dflt <- gapfit(gap1, event1, gap2, event2, data = d, method = "kmpw")
  set.seed(3)
  r0 <- cdf_ci(dflt, x, y, B = 3)
  ref0 <- gapfit(gap1, event1, gap2, event2, data = d[idx, ], method = "kmpw")
  expect_identical(attr(r0, "replicates")[1L, ], cdf(ref0, x, y))
})

test_that("presmoothing arguments are checked", {
  d <- simulate_gaps(50)
  expect_error(gapfit(gap1, event1, gap2, event2, data = d, method = "kmpw",
                      presmooth = "total"), "'presmooth' must be NULL or a formula")
  expect_error(gapfit(gap1, event1, gap2, event2, data = d, method = "kmpw",
                      presmooth = event1 ~ total), "the response of 'presmooth' must be event2")
  expect_error(gapfit(gap1, event1, gap2, event2, data = d, method = "kmpw",
                      presmooth = ~ total + nowhere_to_be_found),
               "'presmooth' uses 'nowhere_to_be_found', which is neither")
  expect_error(gapfit(gap1, event1, gap2, event2, data = d, method = "kmpw",
                      presmooth = ~ total, prob2 = rep(0.5, 50)),
               "give either 'prob2' or 'presmooth', not both")
  short <- 1:3
  expect_error(gapfit(gap1, event1, gap2, event2, data = d, method = "kmpw",
                      presmooth = ~ total + short), "'short', which has 3 values for 50 subjects")
  expect_warning(gapfit(gap1, event1, gap2, event2, data = d, presmooth = ~ total),
                 "'presmooth' is used only by method \"kmpw\"")
})

test_that("a presmoothing covariate is needed, known, for each observed first gap", {
  set.seed(3)
  d <- simulate_gaps(200)
  d$age <- round(runif(200, 40, 80))
  d$grp <- factor(sample(c("a", "b"), 200, TRUE))
  obs <- which(d$event1 == 1)[5]
  cens <- which(d$event1 == 0)[1]
  fit_with <- function(d, f = ~ s(total) + age) {
    gapfit(gap1, event1, gap2, event2, data = d, method = "kmpw", presmooth = f)
  }
  edit <- function(col, i, v) { d[[col]][i] <- v; d }
  # a missing or infinite covariate of an observed first gap: an error naming
  # the row, for the spline path (mgcv drops the row) and the glm path alike
  cases <- list(
    list(edit("age", obs, NA), ~ s(total) + age, sprintf("'age', which is NA in row %d", obs)),
    list(edit("age", obs, NA), ~ total + age, sprintf("'age', which is NA in row %d", obs)),
    list(edit("age", obs, Inf), ~ total + age, sprintf("'age', which is Inf in row %d", obs)),
    list(edit("grp", obs, NA), ~ s(total) + grp, sprintf("'grp', which is NA in row %d", obs))
  )
  for (k in cases) {
    e <- expect_error(fit_with(k[[1]], k[[2]]), k[[3]], fixed = TRUE,
                      class = "gaptimes_error_data")
    expect_identical(e$row, obs)
  }
  # one of a censored first gap is not used: any value gives the same fit
  a <- fit_with(edit("age", cens, NA))
  b <- fit_with(edit("age", cens, 1000))
  expect_identical(a$prob2, b$prob2)
  expect_identical(a$prepared, b$prepared)
  # a model that drops rows anyway gives no probabilities, rather than
  # others' recycled into their place
  expect_error(gaptimes:::presmooth_fitted(list(fitted.values = 1:3), data.frame(x = 1:4)),
               "left out 1 of the 4 subjects", class = "gaptimes_error_data")
})

test_that("presmooth_prob2() checks its sample as gapfit() does", {
  set.seed(4)
  d <- simulate_gaps(40)
  g1 <- d$gap1; e1 <- d$event1; g2 <- d$gap2; e2 <- d$event2
  neg <- replace(g1, 3, -1)
  two <- replace(e1, 2, 2)
  cases <- list(
    list(quote(presmooth_prob2(g1[1:10], e1, g2, e2)), "must have the same length", "data"),
    list(quote(presmooth_prob2(neg, e1, g2, e2)), "'gap1' must not be negative: row 3", "data"),
    list(quote(presmooth_prob2(replace(g1, 4, NA), e1, g2, e2)), "'gap1' must hold finite times: row 4", "data"),
    list(quote(presmooth_prob2(as.character(g1), e1, g2, e2)), "'gap1' must be a numeric vector", "argument"),
    list(quote(presmooth_prob2(g1, two, g2, e2)), "'event1' must be 0 or 1 (or FALSE/TRUE): row 2", "data"),
    list(quote(presmooth_prob2(g1, e1, g2, e2, presmooth = ~ total + z, data = data.frame(z = 1:3))),
         "'data' must have one row per subject (40), not 3", "argument"),
    list(quote(presmooth_prob2(g1, e1, g2, e2, presmooth = "total")), "must be NULL or a formula",
         "argument")
  )
  for (k in cases) {
    expect_error(eval(k[[1]]), k[[2]], fixed = TRUE, class = paste0("gaptimes_error_", k[[3]]),
                 info = deparse(k[[1]]))
  }
  # what it returns is what gapfit() stores (25 observed first gaps: fewer
  # than the 28 coefficients of three 10-knot splines, so the splines get fewer)
  fit <- gapfit(gap1, event1, gap2, event2, data = d, method = "kmpw")
  expect_identical(presmooth_prob2(g1, e1, g2, e2), fit$prob2)
})

test_that("a presmoothing covariate is part of the order: subjects tied on every time are not equal", {
  set.seed(11)
  d <- simulate_gaps(200)
  d$gap1 <- round(d$gap1, 1)
  d$gap2 <- ifelse(d$event1 == 1, round(d$gap2, 1), 0)
  d$age <- round(runif(200, 40, 80))
  d$grp <- sample(c("b", "a"), 200, TRUE)
  expect_gte(sum(duplicated(d[1:4]) | duplicated(d[1:4], fromLast = TRUE)), 30L)
  what <- function(d) {
    fit <- gapfit(gap1, event1, gap2, event2, data = d, method = "kmpw",
                  presmooth = ~ s(total) + age + grp)
    set.seed(1)
    ci <- cdf_ci(fit, c(0.5, 1), 1, B = 4, progress = FALSE)
    list(fit = fit, grid = cdf_grid(fit, 1:4 / 2, 1:4 / 2), reps = attr(ci, "replicates"))
  }
  ref <- what(d)
  for (k in 1:2) {
    set.seed(20 + k)
    perm <- sample(nrow(d))
    got <- what(d[perm, ])
    expect_identical(got$fit$prepared, ref$fit$prepared, info = k)
    expect_identical(got$fit$prob2, ref$fit$prob2[perm], info = k)
    expect_identical(got$grid, ref$grid, info = k)
    expect_identical(got$reps, ref$reps, info = k)
  }
})

test_that("presmoothing failures are told in the package's terms", {
  base <- data.frame(gap1 = c(1, 2, 3, 4, 5, 6), event1 = c(1, 1, 1, 1, 0, 1),
                     gap2 = c(2, 1, 3, 1, 0, 2), event2 = c(1, 0, 1, 0, 0, 1))
  expect_error(gapfit(gap1, event1, gap2, event2, method = "kmpw",
                      data = transform(base, gap1 = c(1, 2, 1e308, 4, 5, 6),
                                       gap2 = c(2, 1, 1e308, 1, 0, 2))),
               "^presmoothing for method \"kmpw\".*total time gap1 \\+ gap2, which is Inf for row 3 \\(the sum overflows\\): rescale")
  # kmpw fits wherever kmw does: with no observed second gap, or no censored
  # one, the probabilities are the indicators and the estimate kmw's, said once
  cases <- list(
    none_observed = list(transform(base, event2 = 0L),
      "none of the 5 subjects with an observed first gap has an observed second gap"),
    none_censored = list(transform(base, event2 = as.integer(event1 == 1)),
      "all 5 subjects with an observed first gap have an observed second gap .* method \"kmw\""))
  for (nm in names(cases)) {
    d <- cases[[nm]][[1]]
    expect_message(f <- gapfit(gap1, event1, gap2, event2, data = d, method = "kmpw"),
                   paste0("^presmoothing for method \"kmpw\".*", cases[[nm]][[2]]))
    expect_identical(cdf_grid(f, 0:7, 0:4), cdf_grid(gapfit(gap1, event1, gap2, event2, data = d),
                                                     0:7, 0:4), info = nm)
  }
  # a separating sample: a warning in the package's words, not glm's
  s <- data.frame(gap1 = 1:40, event1 = 1L, gap2 = rep(1, 40), event2 = rep(1:0, each = 20))
  w <- warnings_of(gapfit(gap1, event1, gap2, event2, data = s, method = "kmpw",
                          presmooth = ~ total))
  expect_gt(length(w), 0L)
  expect_true(all(grepl("^presmoothing for method \"kmpw\": the presmoothing regression", w)))
  expect_false(any(grepl("glm", w)))
  # a resample without an observed second gap gets the regression's limit
  expect_warning(p <- gaptimes:::presmooth_sample(
    gaptimes:::as_sample(base$gap1, base$event1, base$gap2, 0L * base$event2), NULL, NULL,
    strict = FALSE),
    "none of the 5 subjects")
  expect_identical(p, numeric(6))
})
