# print and summary of fits.

methods_fit <- function(m) {
  g <- function(t) pmax(0, 1 - t / 4000)
  suppressWarnings(gapfit(gap1, event1, gap2, event2, data = colon_gaps, method = m,
                          csurv1 = if (m == "ipcw2") g, csurv = if (m == "ipcw2") g))
}

test_that("summary holds the counts and F at the quartiles of the observed gap times", {
  d <- colon_gaps
  qx <- quantile(d$gap1[d$event1 == 1], c(0.25, 0.5, 0.75))
  qy <- quantile(d$gap2[d$event2 == 1], c(0.25, 0.5, 0.75))
  for (m in c("kmw", "kmpw", "ckm", "ipcw1", "ipcw2")) {
    fit <- methods_fit(m)
    s <- summary(fit)
    expect_s3_class(s, "summary.gapfit")
    expect_identical(s$method, m)
    expect_identical(s$n, 929L)
    expect_identical(s$n_event1, 468L)
    expect_identical(s$n_event2, 414L)
    expect_identical(s$n_zero_gap2, 7L)
    expect_identical(s$x, qx)
    expect_identical(s$y, qy)
    expect_identical(dim(s$table), c(4L, 4L))
    expect_identical(unname(s$table), unname(cdf_grid(fit, c(qx, Inf), c(qy, Inf))), info = m)
    # the last row is the marginal of the second gap (the kmw and kmpw
    # marginal adds the same weights in another order)
    expect_equal(unname(s$table[4, 1:3]), marginal(fit, qy), tolerance = 1e-12, info = m)
  }
})

test_that("print and print.summary show the fit and return it invisibly", {
  fit <- methods_fit("kmw")
  out <- capture.output(res <- withVisible(print(fit)))
  expect_false(res$visible)
  expect_identical(res$value, fit)
  txt <- paste(out, collapse = "\n")
  expect_match(txt, "Method: kmw, Kaplan-Meier weights")
  expect_match(txt, "Subjects: 929; first gaps observed: 468; second gaps observed: 414")
  expect_match(txt, "F\\(x, y\\) at the quartiles")
  expect_match(txt, "50%")
  s <- summary(fit)
  out <- capture.output(res <- withVisible(print(s)))
  expect_false(res$visible)
  expect_identical(res$value, s)
  expect_match(paste(out, collapse = "\n"), "Inf")
  # the estimators' own remarks
  expect_match(paste(capture.output(print(methods_fit("kmpw"))), collapse = "\n"),
               "presmoothed by a logistic model of splines in gap1, gap2, total and ti(gap1, gap2)",
               fixed = TRUE)
  sup <- gapfit(gap1, event1, gap2, event2, data = colon_gaps, method = "kmpw",
                prob2 = rep(0.5, 929))
  expect_match(paste(capture.output(print(sup)), collapse = "\n"), "probabilities supplied")
  expect_match(paste(capture.output(print(methods_fit("ipcw1"))), collapse = "\n"),
               "Left out: 7 observed first gaps with a second gap of 0")
  # a sample without any observed gap still prints
  none <- suppressWarnings(gapfit(c(1, 2), c(0, 0), c(0, 0), c(0, 0), method = "ckm"))
  expect_output(print(none), "first gaps observed: 0")
  expect_true(all(is.na(summary(none)$table[1:3, 1:3])))
})
