# The classed conditions and the check of `...`.

test_that("errors and warnings carry the package class, their kind and their fields", {
  abort <- gaptimes:::gap_abort
  warn <- gaptimes:::gap_warn
  e <- tryCatch(abort("'B' is bad", "limit", arg = "B"), error = identity)
  expect_s3_class(e, c("gaptimes_error_limit", "gaptimes_error", "error", "condition"),
                  exact = TRUE)
  expect_identical(conditionMessage(e), "'B' is bad")
  expect_identical(e$arg, "B")
  expect_null(conditionCall(e))
  # an unused argument is also a bad argument
  e <- tryCatch(abort("x", "unused"), error = identity)
  expect_s3_class(e, c("gaptimes_error_unused", "gaptimes_error_argument"))
  w <- tryCatch(warn("few", "estimate", row = 3L), warning = identity)
  expect_s3_class(w, c("gaptimes_warning_estimate", "gaptimes_warning", "warning"),
                  exact = FALSE)
  expect_identical(w$row, 3L)
  # a kind that does not exist is a fault of the package, not of the caller
  expect_error(abort("x", "nonsense"), "internal")
  expect_error(warn("x", "limit"), "internal")
  # a foreign error re-signalled keeps its message and its origin
  e <- tryCatch(gaptimes:::gap_rethrow(simpleError("boom"), "refit: "), error = identity)
  expect_s3_class(e, "gaptimes_error_estimate")
  expect_identical(conditionMessage(e), "refit: boom")
  expect_identical(conditionMessage(e$parent), "boom")
})

test_that("an argument that reaches `...` unused is an error that names it", {
  f <- gaptimes:::check_dots
  expect_null(f("marginal_ci.gapfit"))
  cases <- list(
    list(quote(f("marginal_ci.gapfit", conf.level = 0.5)), "no argument 'conf.level': did you mean 'level'"),
    list(quote(f("marginal_ci.gapfit", levl = 0.5)), "'levl': did you mean 'level'"),
    list(quote(f("marginal_ci.gapfit", core = 4)), "'core': did you mean 'cores'"),
    list(quote(f("marginal_ci.gapfit", zzz = 4)), "^marginal_ci\\(\\) has no argument 'zzz'$"),
    list(quote(f("marginal_ci.gapfit", 1, 2)), "was given 2 unnamed arguments"),
    list(quote(f("marginal_ci.gapfit", row.names = NULL, optional = 1, allow = "row.names")),
         "'optional'")
  )
  for (k in cases) {
    expect_error(eval(k[[1]]), k[[2]], class = "gaptimes_error_unused", info = deparse(k[[1]]))
  }
  expect_null(f("marginal_ci.gapfit", row.names = NULL, allow = "row.names"))
  # the values in `...` are not evaluated to find their names
  expect_error(f("marginal_ci.gapfit", bad = stop("evaluated")), "no argument 'bad'")
})

test_that("every function with `...` rejects a misspelt argument, naming it", {
  fit <- gapfit(gap1, event1, gap2, event2, data = colon_gaps[1:120, ])
  sfit <- gapfit(Gaps(gap1, event1, gap2, event2) ~ sex, data = colon_gaps[1:120, ])
  g <- with(colon_gaps[1:5, ], Gaps(gap1, event1, gap2, event2))
  cases <- list(
    list(quote(marginal_ci(fit, 100, conf.level = 0.5)), "'conf.level': did you mean 'level'"),
    list(quote(marginal_ci(fit, 100, levl = 0.5)), "'levl'"),
    list(quote(marginal_ci(sfit, 100, ncores = 4)), "'ncores': did you mean 'cores'"),
    list(quote(quantile(fit, prbs = 0.5)), "'prbs': did you mean 'probs'"),
    list(quote(quantile(sfit, gaps = 1)), "'gaps'"),
    list(quote(summary(fit, tims = 1)), "'tims'"),
    list(quote(summary(sfit, tims = 1)), "'tims'"),
    list(quote(print(fit, digts = 3)), "'digts': did you mean 'digits'"),
    list(quote(print(sfit, digts = 3)), "'digts'"),
    list(quote(print(summary(fit), digts = 3)), "'digts'"),
    list(quote(print(summary(sfit), digts = 3)), "'digts'"),
    list(quote(nobs(fit, 1)), "unnamed"),
    list(quote(nobs(sfit, x = 1)), "'x'"),
    list(quote(format(g, width = 3)), "'width'"),
    list(quote(as.data.frame(g, stringsAsFactors = TRUE)), "'stringsAsFactors'")
  )
  for (k in cases) {
    expect_error(eval(k[[1]]), k[[2]], class = "gaptimes_error_unused", info = deparse(k[[1]]))
  }
  # a prefix of a formal is R's partial matching, not a typo
  expect_identical(quantile(fit, prob = 0.5, gap = 1), quantile(fit, probs = 0.5, gap = 1))
  # what data.frame() hands to every as.data.frame() method passes
  expect_identical(nrow(as.data.frame(g, row.names = NULL, optional = TRUE)), 5L)
})

test_that("hostile calls of each exported function are classed errors that name the argument", {
  fit <- gapfit(gap1, event1, gap2, event2, data = colon_gaps[1:120, ])
  sfit <- gapfit(Gaps(gap1, event1, gap2, event2) ~ sex, data = colon_gaps[1:120, ])
  # a table per function: the call, the kind of error and a piece of its message
  tables <- list(
    cdf = list(
      list(quote(cdf(fit, "a", 1)), "argument", "'x' must be numeric, not of type character"),
      list(quote(cdf(fit, 1, 1, x2 = 3)), "unused", "cdf() has no argument 'x2': did you mean 'x'?"),
      list(quote(cdf(sfit, 1, 1, tims = 1)), "unused", "cdf() has no argument 'tims'"),
      list(quote(cdf(list(), 1, 1)), "fit", "'fit' must be a \"gapfit\" object")),
    cdf_grid = list(
      list(quote(cdf_grid(fit, list(1), 1)), "argument", "'x' must be numeric, not of type list"),
      list(quote(cdf_grid(fit, 1, 1, long = NA)), "argument", "'long' must be TRUE or FALSE, not NA")),
    marginal = list(
      list(quote(marginal(fit, "a")), "argument", "'times' must be numeric"),
      list(quote(marginal(fit, 1, gap = 3)), "argument", "'gap' must be 1 (the first gap time) or 2 (the second), not 3")),
    conditional = list(
      list(quote(conditional(fit, 1, 1, from = "a")), "argument", "'from' must be numeric"),
      list(quote(conditional(sfit, list(), 1)), "argument", "'x' must be numeric, not of type list")),
    joint_surv = list(
      list(quote(joint_surv(fit, "a", 1)), "argument", "'x' must be numeric"),
      list(quote(joint_surv(fit, 1, 1, from = 2)), "unused", "joint_surv() has no argument 'from'")),
    quantile = list(
      list(quote(quantile(fit, probs = 2)), "argument", "'probs' must be numeric probabilities in [0, 1]"),
      list(quote(quantile(fit, given = 1:2)), "argument", "'given' must be one number"),
      list(quote(quantile(fit, gap = 1, given = 3)), "argument", "it needs gap = 2"),
      list(quote(quantile(fit, conf.lvl = 0.9)), "unused", "quantile() has no argument 'conf.lvl'")),
    Gaps = list(
      list(quote(Gaps(1:3, c(1, 0, 1), c(1, 0, 1))), "argument", "argument 'event2' is missing"),
      list(quote(Gaps(c(1, -1), c(1, 1), c(1, 1), c(1, 1))), "data", "'gap1' must not be negative: row 2 has -1"),
      list(quote(Gaps(1, 1, 1, 1, 2)), "argument", "Gaps() takes the gap times in pairs")),
    gap_plot_data = list(
      list(quote(gap_plot_data(fit, type = "persp")), "argument", "'type' must be one of \"contour\", \"marginal\", \"conditional\", not \"persp\""),
      list(quote(gap_plot_data(fit, gap = 3)), "argument", "'gap' must be 1"),
      list(quote(gap_plot_data(fit, ci = NA)), "argument", "'ci' must be TRUE or FALSE")),
    plot = list(
      list(quote(plot(fit, type = "surface")), "argument", "'type' must be one of"),
      list(quote(plot(fit, scale = -1)), "argument", "'scale' must be one positive number, not -1"),
      list(quote(plot(fit, unit = 3)), "argument", "'unit' must be NULL or one character string"),
      list(quote(plot(fit, type = "data", ci = TRUE)), "argument", "for type = \"marginal\" or \"conditional\" only")),
    summary = list(
      list(quote(summary(fit, times = "a")), "argument", "'times' must be numeric"),
      list(quote(summary(fit, tims = 1)), "unused", "summary() has no argument 'tims'")),
    cdf_ci = list(
      list(quote(cdf_ci(fit, 1, 1, conf.int = 2)), "argument", "'conf.int' must be a number strictly between 0 and 1, not 2"),
      list(quote(cdf_ci(fit, 1, 1, type = "hazard")), "argument", "'type' must hold one or more of"),
      list(quote(cdf_ci(fit, 1, 1, se = "jackknife")), "argument", "'se' must be one of \"bootstrap\", \"analytic\"")),
    marginal_ci = list(
      list(quote(marginal_ci(fit, 1, gap = 0)), "argument", "'gap' must be 1"),
      list(quote(marginal_ci(fit, 1, levl = 0.5)), "unused", "'levl'")),
    gaptest = list(
      list(quote(gaptest(fit)), "fit", "'fit' must be a stratified fit")),
    nobs = list(
      list(quote(nobs(fit, 2)), "unused", "nobs() was given 1 unnamed argument that it does not use")),
    as_gaps = list(
      list(quote(as_gaps(data.frame(id = 1, start = 0, stop = 1, event = 1))), "argument", "argument 'id' is missing")),
    presmooth_prob2 = list(
      list(quote(presmooth_prob2(1:3, c(1, 1, 1), 1:3, c(1, 0, 1), presmooth = ~ nothing)), "argument",
           "'presmooth' uses 'nothing', which is neither a column of 'data'"))
  )
  grDevices::png(tempfile(fileext = ".png"))
  on.exit(grDevices::dev.off(), add = TRUE)
  for (fn in names(tables)) {
    for (k in tables[[fn]]) {
      expect_error(eval(k[[1]]), k[[3]], fixed = TRUE, class = paste0("gaptimes_error_", k[[2]]),
                   info = paste(fn, deparse(k[[1]])))
    }
  }
  # recycling that does not fit is taken, with a classed warning
  expect_warning(cdf(fit, 1:3, 1:2), "the longer of 'x' and 'y' is not a multiple",
                 class = "gaptimes_warning_argument")
})

test_that("the wording of the messages that name an argument, a row and a bound", {
  d <- data.frame(id = c(101, 102, 103), gap1 = c(1, 2, 3), event1 = c(1, 2, 1), gap2 = 1,
                  event2 = 1)
  fit <- gapfit(gap1, event1, gap2, event2, data = colon_gaps[1:50, ])
  # the whole wording, where a user reads the row, the argument or the bound
  msg <- function(expr) tryCatch({ expr; NA_character_ }, error = conditionMessage)
  expect_identical(msg(gapfit(gap1, event1, gap2, event2, data = d[3:1, ])),
                   "'event1' must be 0 or 1 (or FALSE/TRUE): row 2 (id 102) has 2 (coded 1/2 as for Surv()? give event1 - 1)")
  expect_identical(msg(marginal_ci(fit, 365, conf.level = 0.9)),
                   "marginal_ci() has no argument 'conf.level': did you mean 'level'?")
  expect_identical(msg(cdf_ci(fit, 1, 1, B = 5e7)),
                   "'B' = 50,000,000 is more replicates than an interval draws (at most 1,000,000)")
  expect_identical(msg(simulate_gaps(100, dep = -1e6)),
                   "the parameters of model \"weibull_exp\" (dep = -1e+06) are out of range: they give second gap times that are not finite numbers (NAs produced); choose parameters of a moderate size")
})

test_that("every exported function and method rejects an argument it does not use, naming it", {
  d <- colon_gaps[1:60, ]
  fit <- gapfit(gap1, event1, gap2, event2, data = d)
  sfit <- gapfit(Gaps(gap1, event1, gap2, event2) ~ sex, data = d)
  d3 <- data.frame(gap1 = c(2, 1, 3, 2, 4, 1, 2, 5), event1 = c(1, 1, 1, 1, 0, 1, 1, 1),
                   gap2 = c(1, 2, 1, 3, 0, 2, 1, 1), event2 = c(1, 1, 0, 1, 0, 1, 1, 1),
                   gap3 = c(1, 1, 0, 2, 0, 1, 2, 1), event3 = c(1, 0, 0, 1, 0, 1, 1, 0),
                   grp = rep(c("a", "b"), 4))
  kfit <- gapfit(d3[1:6])
  ksfit <- gapfit(Gaps(gap1, event1, gap2, event2, gap3, event3) ~ grp, data = d3)
  cfit <- suppressWarnings(gapfit(gap1, event1, gap2, event2, data = d, covariate = age))
  g <- with(d[1:5, ], Gaps(gap1, event1, gap2, event2))
  rows <- data.frame(id = c(1, 1, 2), start = c(0, 2, 0), stop = c(2, 5, 3), event = c(1, 1, 0))
  set.seed(1)
  test <- gaptest(sfit, B = 5, progress = FALSE)
  ci <- cdf_ci(fit, 300, 300, B = 5, progress = FALSE)
  P <- cbind(100, 100, 100)
  # the function or method each call reaches, and the call, with an argument
  # `zzz` that no function has
  calls <- list(
    Gaps = quote(Gaps(1, 1, 1, 1, zzz = 1)),
    as_gaps = quote(as_gaps(rows, id, start, stop, event, zzz = 1)),
    gapfit.default = quote(gapfit(gap1, event1, gap2, event2, data = d, zzz = 1)),
    gapfit.formula = quote(gapfit(Gaps(gap1, event1, gap2, event2) ~ 1, data = d, zzz = 1)),
    gapfit.data.frame = quote(gapfit(d[c("gap1", "event1", "gap2", "event2")], zzz = 1)),
    gaptest = quote(gaptest(sfit, B = 5, zzz = 1)),
    presmooth_prob2 = quote(presmooth_prob2(d$gap1, d$event1, d$gap2, d$event2, zzz = 1)),
    simulate_gaps = quote(simulate_gaps(10, zzz = 1)),
    cdf.gapfit = quote(cdf(fit, 1, 1, zzz = 1)),
    cdf.gapfit_strata = quote(cdf(sfit, 1, 1, zzz = 1)),
    cdf.gapfit_k = quote(cdf(kfit, P, zzz = 1)),
    cdf.gapfit_k_strata = quote(cdf(ksfit, P, zzz = 1)),
    cdf.gapfit_cov = quote(cdf(cfit, 1, 1, at = 60, zzz = 1)),
    cdf_grid.gapfit = quote(cdf_grid(fit, 1, 1, zzz = 1)),
    cdf_grid.gapfit_strata = quote(cdf_grid(sfit, 1, 1, zzz = 1)),
    cdf_grid.gapfit_k = quote(cdf_grid(kfit, 1:2, zzz = 1)),
    cdf_grid.gapfit_k_strata = quote(cdf_grid(ksfit, 1:2, zzz = 1)),
    cdf_grid.gapfit_cov = quote(cdf_grid(cfit, 1, 1, at = 60, zzz = 1)),
    marginal.gapfit = quote(marginal(fit, 1, zzz = 1)),
    marginal.gapfit_strata = quote(marginal(sfit, 1, zzz = 1)),
    marginal.gapfit_k = quote(marginal(kfit, 1, zzz = 1)),
    marginal.gapfit_k_strata = quote(marginal(ksfit, 1, zzz = 1)),
    marginal.gapfit_cov = quote(marginal(cfit, 1, at = 60, zzz = 1)),
    conditional.gapfit = quote(conditional(fit, 1, 1, zzz = 1)),
    conditional.gapfit_strata = quote(conditional(sfit, 1, 1, zzz = 1)),
    conditional.gapfit_k = quote(conditional(kfit, c(3, 3), 1, zzz = 1)),
    conditional.gapfit_k_strata = quote(conditional(ksfit, c(3, 3), 1, zzz = 1)),
    conditional.gapfit_cov = quote(conditional(cfit, 1, 1, at = 60, zzz = 1)),
    joint_surv.gapfit = quote(joint_surv(fit, 1, 1, zzz = 1)),
    joint_surv.gapfit_strata = quote(joint_surv(sfit, 1, 1, zzz = 1)),
    joint_surv.gapfit_cov = quote(joint_surv(cfit, 1, 1, at = 60, zzz = 1)),
    cdf_ci.gapfit = quote(cdf_ci(fit, 1, 1, zzz = 1)),
    cdf_ci.gapfit_strata = quote(cdf_ci(sfit, 1, 1, zzz = 1)),
    cdf_ci.gapfit_k = quote(cdf_ci(kfit, P, zzz = 1)),
    cdf_ci.gapfit_k_strata = quote(cdf_ci(ksfit, P, zzz = 1)),
    cdf_ci.gapfit_cov = quote(cdf_ci(cfit, 1, 1, at = 60, zzz = 1)),
    marginal_ci.gapfit = quote(marginal_ci(fit, 1, zzz = 1)),
    marginal_ci.gapfit_strata = quote(marginal_ci(sfit, 1, zzz = 1)),
    marginal_ci.gapfit_k = quote(marginal_ci(kfit, 1, zzz = 1)),
    marginal_ci.gapfit_k_strata = quote(marginal_ci(ksfit, 1, zzz = 1)),
    quantile.gapfit = quote(quantile(fit, zzz = 1)),
    quantile.gapfit_strata = quote(quantile(sfit, zzz = 1)),
    quantile.gapfit_cov = quote(quantile(cfit, at = 60, zzz = 1)),
    gap_plot_data.gapfit = quote(gap_plot_data(fit, zzz = 1)),
    gap_plot_data.gapfit_strata = quote(gap_plot_data(sfit, zzz = 1)),
    fortify.gapfit = quote(ggplot2::fortify(fit, zzz = 1)),
    fortify.gapfit_strata = quote(ggplot2::fortify(sfit, zzz = 1)),
    fortify.gapfit_k = quote(ggplot2::fortify(kfit, zzz = 1)),
    autoplot.gapfit = quote(ggplot2::autoplot(fit, zzz = 1)),
    autoplot.gapfit_strata = quote(ggplot2::autoplot(sfit, zzz = 1)),
    autoplot.gapfit_k = quote(ggplot2::autoplot(kfit, zzz = 1)),
    autoplot.gapfit_cov = quote(ggplot2::autoplot(cfit, x = 1, y = 1, zzz = 1)),
    plot.gapfit = quote(plot(fit, zzz = 1)),
    plot.gapfit_strata = quote(plot(sfit, zzz = 1)),
    plot.gapfit_k = quote(plot(kfit, zzz = 1)),
    plot.gapfit_cov = quote(plot(cfit, 1, given = 1, zzz = 1)),
    print.gapfit = quote(print(fit, zzz = 1)),
    print.gapfit_strata = quote(print(sfit, zzz = 1)),
    print.gapfit_k = quote(print(kfit, zzz = 1)),
    print.gapfit_k_strata = quote(print(ksfit, zzz = 1)),
    print.gapfit_cov = quote(print(cfit, zzz = 1)),
    print.Gaps = quote(print(g, zzz = 1)),
    print.summary.gapfit = quote(print(summary(fit), zzz = 1)),
    print.summary.gapfit_strata = quote(print(summary(sfit), zzz = 1)),
    print.summary.gapfit_times = quote(print(summary(fit, times = 100), zzz = 1)),
    summary.gapfit = quote(summary(fit, zzz = 1)),
    summary.gapfit_strata = quote(summary(sfit, zzz = 1)),
    summary.gapfit_k = quote(summary(kfit, zzz = 1)),
    summary.gapfit_cov = quote(summary(cfit, zzz = 1)),
    nobs.gapfit = quote(nobs(fit, zzz = 1)),
    nobs.gapfit_strata = quote(nobs(sfit, zzz = 1)),
    nobs.gapfit_k = quote(nobs(kfit, zzz = 1)),
    nobs.gapfit_cov = quote(nobs(cfit, zzz = 1)),
    tidy.gapfit = quote(tidy(fit, zzz = 1)),
    tidy.gapfit_strata = quote(tidy(sfit, zzz = 1)),
    tidy.gapfit_k = quote(tidy(kfit, zzz = 1)),
    tidy.gapfit_ci = quote(tidy(ci, zzz = 1)),
    tidy.gaptest = quote(tidy(test, zzz = 1)),
    glance.gapfit = quote(glance(fit, zzz = 1)),
    glance.gapfit_strata = quote(glance(sfit, zzz = 1)),
    glance.gapfit_k = quote(glance(kfit, zzz = 1)),
    glance.gaptest = quote(glance(test, zzz = 1)),
    augment.gapfit = quote(augment(fit, zzz = 1)),
    augment.gapfit_strata = quote(augment(sfit, zzz = 1)),
    as.data.frame.gapfit = quote(as.data.frame(fit, zzz = 1)),
    as.data.frame.gapfit_strata = quote(as.data.frame(sfit, zzz = 1)),
    as.data.frame.Gaps = quote(as.data.frame(g, zzz = 1)),
    format.Gaps = quote(format(g, zzz = 1)),
    "[.Gaps" = quote(g[1, 2, zzz = 1]),
    "[.gapfit_strata" = quote(sfit[1, zzz = 1]),
    "[[.gapfit_strata" = quote(sfit[[1, zzz = 1]])
  )
  # the table holds every exported function and every method the package
  # registers ($ takes no further argument, and the default methods only
  # say that the object is not a fit)
  ns <- asNamespace("gaptimes")
  generics <- c("tidy", "glance", "augment")
  plain <- setdiff(getNamespaceExports(ns), generics)
  plain <- plain[!vapply(plain, function(f) isTRUE(grepl("UseMethod", deparse1(body(ns[[f]])))),
                         NA)]
  methods <- getNamespaceInfo(ns, "S3methods")[, 3L]
  methods <- setdiff(methods, c("$.gapfit_strata",
                                setdiff(grep("[.]default$", methods, value = TRUE), "gapfit.default")))
  expect_setequal(names(calls), c(plain, methods))
  grDevices::png(tempfile(fileext = ".png"))
  on.exit(grDevices::dev.off(), add = TRUE)
  for (fn in names(calls)) {
    generic <- sub("[.](gapfit(_strata|_k|_k_strata|_cov|_ci|_times)?|gaptest|Gaps|default|formula|data[.]frame)$",
                   "", sub("^print[.]summary[.].*", "print", fn))
    msg <- if (fn == "simulate_gaps") "has no parameter 'zzz'" else
      sprintf("%s() has no argument 'zzz'", generic)
    e <- tryCatch(suppressWarnings(eval(calls[[fn]])), error = identity)
    expect_true(inherits(e, "gaptimes_error_argument") && grepl(msg, conditionMessage(e), fixed = TRUE),
                label = sprintf("%s: %s", fn, if (inherits(e, "error")) conditionMessage(e) else "no error"))
  }
  # a misspelt argument of a plot is named with the one it misspells; the
  # arguments of the graphics functions pass
  expect_error(plot(fit, type = "marginal", risk.tabel = TRUE), "did you mean 'risk.table'",
               class = "gaptimes_error_unused")
  expect_identical(plot(fit, type = "contour", main = "F", col = "red", nlevels = 5), fit)
  expect_identical(plot(sfit, type = "data", max_subjects = 10, lwd = 2), sfit)
  # a worker is named by the function the user called
  expect_error(summary(fit, times = 100, tims = 1), "^summary\\(\\) has no argument 'tims'",
               class = "gaptimes_error_unused")
})
