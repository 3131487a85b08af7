# colon_gaps is the colon cancer trial of survival::colon recast as gap times;
# these tests rebuild its key facts from the two-record source on their own.

test_that("colon_gaps has one complete row per patient of survival::colon", {
  d <- colon_gaps
  expect_s3_class(d, "data.frame")
  expect_named(d, c("id", "gap1", "event1", "gap2", "event2", "rx", "sex", "age"))
  expect_identical(nrow(d), 929L)
  expect_false(anyNA(d))
  expect_false(anyDuplicated(d$id) > 0L)
  expect_type(d$gap1, "double")
  expect_type(d$gap2, "double")
  expect_type(d$event1, "integer")
  expect_type(d$event2, "integer")
  expect_true(all(d$event1 %in% 0:1) && all(d$event2 %in% 0:1))
  expect_true(all(d$gap1 > 0) && all(d$gap2 >= 0))
  # nothing is observed after a censored first gap
  cens <- d$event1 == 0L
  expect_true(all(d$gap2[cens] == 0) && all(d$event2[cens] == 0L))
  expect_identical(levels(d$rx), c("Obs", "Lev", "Lev+5FU"))
  expect_identical(levels(d$sex), c("female", "male"))
})

test_that("colon_gaps matches the recurrence and death records of survival::colon", {
  skip_if_not_installed("survival")
  colon <- survival::colon
  rec <- colon[colon$etype == 1, ]
  dth <- colon[colon$etype == 2, ]
  d <- colon_gaps
  r <- rec[match(d$id, rec$id), ]
  k <- dth[match(d$id, dth$id), ]
  # first gap: the recurrence record, censored at death or last contact
  expect_identical(d$gap1, as.numeric(r$time))
  expect_identical(d$event1, as.integer(r$status))
  # the total time is the death record's time; event2 its status after a recurrence
  expect_identical(d$gap1 + d$gap2, as.numeric(k$time))
  expect_identical(d$event2, as.integer(r$status == 1 & k$status == 1))
  expect_identical(as.integer(d$sex == "male"), as.integer(r$sex))
  expect_identical(d$age, as.integer(r$age))
  expect_identical(as.character(d$rx), as.character(r$rx))
  # the counts the documentation gives
  expect_identical(sum(d$event1), 468L)
  expect_identical(sum(d$event2), 414L)
  expect_identical(sum(d$event1 == 0L & k$status == 1), 38L)
  expect_identical(sum(d$event1 == 1L & d$gap2 == 0 & d$event2 == 1L), 5L)
  expect_identical(sum(d$event1 == 1L & d$gap2 == 0 & d$event2 == 0L), 2L)
})

test_that("colon_gaps fits by every estimator, the zero second gaps counted by IPCW", {
  d <- colon_gaps
  for (m in c("kmw", "kmpw", "ckm", "ipcw1")) {
    expect_silent(fit <- gapfit(gap1, event1, gap2, event2, data = d, method = m))
    expect_identical(fit$n, 929L)
  }
  # the 7 observed first gaps with a second gap of 0 are P(T2 = 0)
  expect_equal(cdf(fit, Inf, 0), cdf(gapfit(gap1, event1, gap2, event2, data = d), Inf, 0),
               tolerance = 0.2)
  expect_gt(cdf(fit, Inf, 0), 0)
})
