# subset, na.action and case weights in gapfit(): each fit is that of the
# rows it names (repeated as often as their weight).

uncall <- function(f) {
  f$call <- NULL
  f$na.action <- NULL
  f$weights <- NULL
  f
}

test_that("subset, weights and na.action give the fit of the rows they choose", {
  d <- colon_gaps[1:240, ]
  w <- rep(c(1L, 0L, 2L, 3L), length.out = nrow(d))
  rep_rows <- rep(seq_len(nrow(d)), w)
  dn <- d
  dn$gap1[5] <- NA
  dn$gap2[which(d$event1 == 1)[3]] <- NA
  complete <- setdiff(seq_len(nrow(d)), c(5, which(d$event1 == 1)[3]))
  g <- function(t) pmax(0, 1 - t / 4000)
  methods <- list(kmw = list(), ckm = list(), ipcw1 = list(),
                  ipcw2 = list(csurv1 = g, csurv = g),
                  kmpw = list(prob2 = quote(ifelse(event1 == 1, 0.8, 0))))
  for (m in names(methods)) {
    extra <- c(list(method = m), methods[[m]])
    fit <- function(...) suppressWarnings(do.call(gapfit, c(list(quote(gap1), quote(event1),
                                                                quote(gap2), quote(event2)),
                                                           list(...), extra)))
    cases <- list(
      subset = list(fit(data = d, subset = quote(rx == "Obs")), fit(data = d[d$rx == "Obs", ])),
      rows = list(fit(data = d, subset = 10:60), fit(data = d[10:60, ])),
      weights = list(fit(data = d, weights = w), fit(data = d[rep_rows, ])),
      omit = list(suppressMessages(fit(data = dn, na.action = na.omit)), fit(data = dn[complete, ])))
    for (nm in names(cases)) {
      expect_identical(uncall(cases[[nm]][[1L]]), uncall(cases[[nm]][[2L]]), info = paste(m, nm))
    }
  }
  f <- gapfit(gap1, event1, gap2, event2, data = d, weights = w)
  expect_identical(nobs(f), sum(w))
  expect_identical(f$weights, w)
  expect_message(fo <- gapfit(gap1, event1, gap2, event2, data = dn, na.action = "na.exclude"),
                 "2 rows with a missing value dropped")
  expect_identical(as.vector(fo$na.action), sort(c(5L, which(d$event1 == 1)[3])))
  expect_s3_class(fo$na.action, "exclude")
  # a stratified fit takes them too: each stratum gets its own rows
  fs <- gapfit(Gaps(gap1, event1, gap2, event2) ~ sex, data = d, weights = w)
  one <- gapfit(gap1, event1, gap2, event2, data = d[rep_rows, ][d$sex[rep_rows] == "male", ])
  expect_identical(cdf(fs[["male"]], c(200, 700), 300), cdf(one, c(200, 700), 300))
})

test_that("bad subsets, weights and missing values are errors naming the argument", {
  d <- colon_gaps[1:50, ]
  dn <- d
  dn$event1[4] <- NA
  cases <- list(
    list(quote(gapfit(gap1, event1, gap2, event2, data = d, weights = rep(0.5, 50))),
         "'weights' must be whole numbers"),
    list(quote(gapfit(gap1, event1, gap2, event2, data = d, weights = rep(-1, 50))),
         "'weights' must be 50 finite, non-negative"),
    list(quote(gapfit(gap1, event1, gap2, event2, data = d, weights = rep(0, 50))),
         "no rows are left"),
    list(quote(gapfit(gap1, event1, gap2, event2, data = d, subset = c(TRUE, FALSE))),
         "one value per row"),
    list(quote(gapfit(gap1, event1, gap2, event2, data = d, subset = 51)),
         "row numbers between 1 and 50"),
    list(quote(gapfit(gap1, event1, gap2, event2, data = dn, na.action = na.fail)),
         "row 4 has a missing value"),
    list(quote(gapfit(gap1, event1, gap2, event2, data = dn, na.action = mean)),
         "'na.action' must be NULL, na.fail, na.omit or na.exclude"))
  for (cs in cases) {
    expect_error(eval(cs[[1L]]), cs[[2L]], fixed = TRUE, class = "gaptimes_error",
                 info = deparse(cs[[1L]]))
  }
  # without na.action a missing value is the error it always was
  expect_error(gapfit(gap1, event1, gap2, event2, data = dn), "event1")
})
