# Stratified fits: Gaps(), the formula interface of gapfit(), evaluation by
# stratum and the plots of a stratified fit.

# A fit without its call, which is the only component that tells how it was
# asked for.
uncalled <- function(fit) {
  fit$call <- NULL
  fit
}

g_lin <- function(t) pmax(0.05, 1 - t / 4000)

test_that("each stratum is bit for bit the fit of its subset, for every method and setting", {
  set.seed(3)
  d <- colon_gaps
  d$p2 <- runif(nrow(d))
  cases <- list(
    kmw = list(method = "kmw"),
    kmpw = list(method = "kmpw"),
    kmpw_supplied = list(method = "kmpw", prob2 = quote(p2)),
    ckm = list(method = "ckm"),
    ipcw1 = list(method = "ipcw1"),
    ipcw2 = list(method = "ipcw2", csurv1 = g_lin, csurv = g_lin)
  )
  for (nm in names(cases)) {
    a <- cases[[nm]]
    fit <- suppressWarnings(do.call(gapfit, c(list(Gaps(gap1, event1, gap2, event2) ~ rx,
                                                   data = quote(d)), a)))
    expect_s3_class(fit, "gapfit_strata")
    expect_identical(names(fit), paste0("rx=", levels(d$rx)), info = nm)
    for (s in levels(d$rx)) {
      sub <- subset(d, rx == s)
      b <- a
      if (!is.null(b$prob2)) b$prob2 <- sub$p2
      one <- suppressWarnings(do.call(gapfit, c(list(quote(gap1), quote(event1), quote(gap2),
                                                     quote(event2), data = sub), b)))
      expect_identical(uncalled(fit[[s]]), uncalled(one), info = paste(nm, s))
    }
  }
})

test_that("strata are the combinations of the variables that occur; missing values are dropped", {
  d <- colon_gaps
  d$rx[c(2, 5)] <- NA
  d$sex[7] <- NA
  d$old <- d$age > 60
  expect_message(fit <- gapfit(Gaps(gap1, event1, gap2, event2) ~ rx + old, data = d),
                 "2 subjects with a missing stratum variable dropped")
  keep <- !is.na(d$rx)
  combos <- unique(d[keep, c("rx", "old")])
  combos <- combos[order(combos$rx, combos$old), ]
  # named as survfit names its strata
  expect_identical(names(fit), sprintf("rx=%s, old=%s", combos$rx, combos$old))
  expect_identical(attr(fit, "strata_vars"), c("rx", "old"))
  s <- "rx=Lev+5FU, old=TRUE"
  one <- gapfit(gap1, event1, gap2, event2,
                data = d[keep & d$rx == "Lev+5FU" & d$old, ])
  expect_identical(uncalled(fit[[s]]), uncalled(one))
  # the values alone still pick a stratum
  expect_identical(fit[["Lev+5FU, TRUE"]], fit[[s]])
  expect_output(print(fit), "2 subjects with a missing stratum variable dropped")
  # the sex NA is not in this formula
  expect_message(gapfit(Gaps(gap1, event1, gap2, event2) ~ sex, data = d), "1 subject with")
  d$rx[] <- NA
  expect_error(suppressMessages(gapfit(Gaps(gap1, event1, gap2, event2) ~ rx, data = d)),
               "every subject has a missing stratum variable")
})

test_that("~ 1 is one group, and the formula can be given by name or with the data by position", {
  plain <- gapfit(gap1, event1, gap2, event2, data = colon_gaps, method = "ckm")
  one <- gapfit(Gaps(gap1, event1, gap2, event2) ~ 1, data = colon_gaps, method = "ckm")
  expect_s3_class(one, "gapfit")
  expect_identical(uncalled(one), uncalled(plain))
  expect_identical(deparse(one$call),
                   deparse(quote(gapfit(Gaps(gap1, event1, gap2, event2) ~ 1,
                                        data = colon_gaps, method = "ckm"))))
  # the recorded call makes the fit again
  expect_identical(eval(one$call), one)
  f <- Gaps(gap1, event1, gap2, event2) ~ rx
  by_name <- gapfit(f, data = colon_gaps)
  by_position <- gapfit(Gaps(gap1, event1, gap2, event2) ~ rx, colon_gaps)
  expect_identical(lapply(by_name, uncalled), lapply(by_position, uncalled))
  # variables from the formula's environment, without data
  g1 <- colon_gaps$gap1; e1 <- colon_gaps$event1; g2 <- colon_gaps$gap2
  e2 <- colon_gaps$event2; arm <- colon_gaps$rx
  env_fit <- gapfit(Gaps(g1, e1, g2, e2) ~ arm)
  expect_identical(unname(lapply(env_fit, uncalled)), unname(lapply(by_name, uncalled)))
  expect_identical(names(env_fit), sub("rx=", "arm=", names(by_name), fixed = TRUE))
  # a column named like the first formal is a column, not a formula
  expect_s3_class(gapfit(gap1, event1, gap2, event2, data = colon_gaps), "gapfit")
})

test_that("a formula fit names its faults", {
  d <- colon_gaps
  cases <- list(
    list(quote(gapfit(gap1 ~ rx, data = d)), "the response of the formula must be Gaps"),
    list(quote(gapfit(~ rx, data = d)), "the formula must have a response"),
    list(quote(gapfit(Gaps(gap1, event1, gap2, event2) ~ rx, data = d, gap2 = 1)),
         "'gap2' is not used"),
    list(quote(gapfit(Gaps(gap1, event1, gap2, event2) ~ rx, data = 3)),
         "'data' must be a data frame"),
    list(quote(gapfit(Gaps(gap1, event1, gap2, event2) ~ rx, data = d, method = "kmpw",
                      prob2 = c(2, rep(0.5, 928)))),
         "stratum \"rx=Lev+5FU\": 'prob2' must lie in [0, 1]: row 1 (id 1) has 2"),
    # the row of the caller's data, not of the stratum, and its id
    list(quote(gapfit(Gaps(gap1, event1, gap2, event2) ~ rx, data = d[929:1, ],
                      method = "kmpw", prob2 = c(rep(0.5, 927), 2, 0.5))),
         sprintf("stratum \"rx=%s\": 'prob2' must lie in [0, 1]: row 928 (id 2) has 2", d$rx[2])),
    list(quote(gapfit(Gaps(gap1, event1, gap2, event2) ~ rx, data = d, method = "ipcw2")),
         "stratum \"rx=Obs\": method \"ipcw2\" needs 'csurv1'")
  )
  for (cs in cases) expect_error(eval(cs[[1L]]), cs[[2L]], fixed = TRUE, info = deparse(cs[[1L]]))
  # the warnings of a stratum's fit name the stratum
  w <- character(0)
  g <- function(t) 0.9 * exp(-t / 5000)
  withCallingHandlers(gapfit(Gaps(gap1, event1, gap2, event2) ~ rx, data = d, method = "ipcw2",
                             csurv1 = g, csurv = g),
                      warning = function(x) {
                        w <<- c(w, conditionMessage(x))
                        invokeRestart("muffleWarning")
                      })
  expect_identical(unique(sub(":.*", "", w)), sprintf("stratum \"rx=%s\"", levels(d$rx)))
  expect_match(w[2L], "'csurv' is 0.9 at time 0, where a censoring survival function is 1",
               fixed = TRUE)
})

test_that("evaluation functions give one result per stratum, bound by their kind", {
  fit <- gapfit(Gaps(gap1, event1, gap2, event2) ~ rx, data = colon_gaps)
  fits <- lapply(levels(colon_gaps$rx), function(s) fit[[s]])
  names(fits) <- names(fit)
  x <- c(365, NA, 730)
  y <- c(365, 180, Inf)
  # vectors: a column per stratum and a row per point, labelled both ways;
  # numbers: a named vector
  by_point <- function(m, labels) `rownames<-`(m, labels)
  expect_identical(cdf(fit, x, y), by_point(sapply(fits, cdf, x, y),
                                            c("x=365, y=365", "x=NA, y=180", "x=730, y=Inf")))
  expect_identical(cdf(fit, 730, 365), sapply(fits, cdf, 730, 365))
  expect_identical(marginal(fit, y), by_point(sapply(fits, marginal, y), c("365", "180", "Inf")))
  expect_identical(rownames(conditional(fit, c(365, 730), 100)),
                   c("x=365, y=100, from=0", "x=730, y=100, from=0"))
  # matrices: a named list
  expect_identical(cdf_grid(fit, x, y), lapply(fits, cdf_grid, x, y))
  # data frames: bound by rows after a strata column
  m <- marginal(fit)
  expect_identical(levels(m$strata), names(fits))
  for (s in names(fits)) {
    part <- m[m$strata == s, c("time", "prob")]
    rownames(part) <- NULL
    expect_identical(part, marginal(fits[[s]]))
  }
  # bootstrap intervals: the strata in turn, each from its draw of the seed
  set.seed(5)
  ci <- cdf_ci(fit, c(365, 730), 365, B = 20)
  set.seed(5)
  each <- lapply(fits, cdf_ci, c(365, 730), 365, B = 20)
  expect_identical(ci$strata, factor(rep(names(fits), each = 2L), levels = names(fits)))
  expect_identical(ci$estimate, unlist(lapply(each, `[[`, "estimate"), use.names = FALSE))
  expect_identical(ci$lower, unlist(lapply(each, `[[`, "lower"), use.names = FALSE))
  expect_identical(attr(ci, "B"), 20L)
  expect_identical(attr(ci, "replicates"), lapply(each, attr, "replicates"))
  set.seed(6)
  band <- gaptimes:::marginal_ci(fit, c(100, 365), B = 10)
  set.seed(6)
  each <- lapply(fits, gaptimes:::marginal_ci, c(100, 365), B = 10)
  expect_identical(band$upper, unlist(lapply(each, `[[`, "upper"), use.names = FALSE))
  # a function that takes one fit says how to get one
  expect_error(gaptimes:::check_fit(fit), "fit[[\"name\"]]", fixed = TRUE)
})

test_that("every generic's stratified method is its fit method stratum by stratum", {
  fit <- gapfit(Gaps(gap1, event1, gap2, event2) ~ rx, data = colon_gaps, method = "ckm")
  fits <- lapply(stats::setNames(names(fit), names(fit)), function(s) fit[[s]])
  bind <- gaptimes:::strata_bind
  # each case: the generic and its arguments after the fit (defaults and
  # missing arguments included)
  cases <- list(
    list(marginal, list(gap = 1)),
    list(marginal, list(c(100, NA, 800), gap = 1)),
    list(conditional, list(c(365, 730), 365)),
    list(conditional, list(c(730, 1095), 365, from = c(365, 730))),
    list(joint_surv, list(c(365, 730), c(180, 365))),
    list(gap_plot_data, list(type = "marginal", gap = 1)),
    list(gap_plot_data, list(type = "contour", grid = 5))
  )
  # (the points label the rows of a stratified matrix; its cells are the strata's)
  rows_off <- function(m) if (is.matrix(m)) `rownames<-`(m, NULL) else m
  for (cs in cases) {
    info <- deparse(cs[[2L]])
    expect_identical(rows_off(do.call(cs[[1L]], c(list(fit), cs[[2L]]))),
                     bind(lapply(fits, function(f) do.call(cs[[1L]], c(list(f), cs[[2L]])))),
                     info = info)
  }
  # quantiles: a row per stratum, as survfit gives them
  for (args in list(list(), list(probs = 0.3, given = 730))) {
    expect_identical(do.call(quantile, c(list(fit), args)),
                     do.call(rbind, lapply(fits, function(f) do.call(quantile, c(list(f), args)))))
  }
  # arguments are checked once, before any stratum is evaluated, and a
  # misspelt one is an error on both methods
  expect_error(conditional(fit, "a", 1), "'x' must be numeric")
  for (f in list(fit, fits[[1L]])) {
    expect_error(cdf(f, 1, 1, z = 2), class = "gaptimes_error_unused")
    expect_error(marginal(f, 1, gapp = 1), "did you mean 'gap'", class = "gaptimes_error_unused")
  }
  expect_error(joint_surv(list(), 1, 1), "must be a \"gapfit\" object")
})

test_that("strata are selected by [[, $ and [, and print and summary show each", {
  fit <- gapfit(Gaps(gap1, event1, gap2, event2) ~ rx, data = colon_gaps, method = "kmpw")
  # a stratum by its name, as survfit names it, or by its value alone
  expect_identical(fit$Obs, fit[["rx=Obs"]])
  expect_identical(fit$`rx=Obs`, fit[["Obs"]])
  expect_identical(fit[[2]], fit[["rx=Lev"]])
  expect_null(fit$none)
  two <- fit[c("Lev+5FU", "rx=Obs")]
  expect_s3_class(two, "gapfit_strata")
  expect_identical(names(two), c("rx=Lev+5FU", "rx=Obs"))
  expect_identical(two[["Obs"]], fit[["Obs"]])
  expect_identical(levels(attr(two, "strata")), c("rx=Lev+5FU", "rx=Obs"))
  expect_identical(length(attr(two, "strata")), 619L)
  # the pooled fit of a selection is the fit of its subjects
  expect_identical(uncalled(gaptimes:::pooled_fit(two)),
                   uncalled(gapfit(gap1, event1, gap2, event2, method = "kmpw",
                                   data = colon_gaps[colon_gaps$rx != "Lev", ])))
  expect_error(fit["none"], "must name, number or select strata")
  out <- paste(capture.output(res <- withVisible(print(fit))), collapse = "\n")
  expect_false(res$visible)
  expect_match(out, "Strata: rx")
  expect_match(out, "rx=Lev+5FU      304                 119                  108", fixed = TRUE)
  expect_match(out, "rx=Lev+5FU: F(x, y) at the quartiles", fixed = TRUE)
  s <- summary(fit)
  expect_s3_class(s, "summary.gapfit_strata")
  expect_identical(s$strata[["rx=Lev"]], summary(fit$Lev))
  expect_identical(s$counts$subjects, c(315L, 310L, 304L))
  expect_match(paste(capture.output(print(s)), collapse = "\n"), "Inf")
})
