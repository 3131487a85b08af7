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
