# Bootstrap intervals: reproducibility across processes, what a replicate
# refits, the interval arithmetic, coverage, degenerate replicates, the
# caller's generator, argument errors and the marginal band.

# The subjects drawn by replicates 1..B after set.seed(seed), derived as the
# documentation of cdf_ci() states: one draw from the session's generator
# seeds L'Ecuyer-CMRG, whose successive streams go to replicates 1..B, each
# drawing sample.int(n, n, replace = TRUE). Leaves the session's generator as
# it found it.
resamples <- function(n, B, seed) {
  genv <- globalenv()
  saved <- get0(".Random.seed", envir = genv, inherits = FALSE)
  kind <- RNGkind()
  on.exit({
    RNGkind(kind[1L], kind[2L], kind[3L])
    if (is.null(saved)) rm(".Random.seed", envir = genv)
    else assign(".Random.seed", saved, envir = genv)
  })
  set.seed(seed)
  iseed <- sample.int(.Machine$integer.max, 1L)
  RNGkind("L'Ecuyer-CMRG")
  set.seed(iseed)
  s <- .Random.seed
  out <- vector("list", B)
  for (b in seq_len(B)) {
    assign(".Random.seed", s, envir = genv)
    out[[b]] <- sample.int(n, n, replace = TRUE)
    s <- parallel::nextRNGStream(s)
  }
  out
}

# The first 150 patients of colon_gaps: real ties, both kinds of censoring.
small <- colon_gaps[1:150, c("gap1", "event1", "gap2", "event2")]

# Censoring survival functions for ipcw2, as a user would define them at top
# level (so that they travel to cluster workers without the test's frames).
csurv_lin <- function(t) pmax(0.05, 1 - t / 4000)
environment(csurv_lin) <- globalenv()

fit_small <- function(method, d = small, ...) {
  suppressWarnings(gapfit(gap1, event1, gap2, event2, data = d, method = method, ...))
}

test_that("a replicate is the fit of its resample, for every method and its settings", {
  set.seed(11)
  p2 <- runif(nrow(small))
  sf <- survival::survfit(survival::Surv(small$gap1 + small$gap2, 1 - small$event2) ~ 1)
  cases <- list(
    kmw = list(method = "kmw"),
    kmpw_presmoothed = list(method = "kmpw"),
    kmpw_supplied = list(method = "kmpw", prob2 = p2),
    ckm = list(method = "ckm"),
    ipcw1 = list(method = "ipcw1"),
    ipcw2_functions = list(method = "ipcw2", csurv1 = csurv_lin, csurv = csurv_lin),
    ipcw2_survfit = list(method = "ipcw2", csurv1 = sf, csurv = sf)
  )
  # Unsorted, repeated, infinite points.
  x <- c(730, 180, 730, Inf, 0, 1500)
  y <- c(365, 90, 365, 200, Inf, -1)
  B <- 4L
  idx <- resamples(nrow(small), B, seed = 99)
  for (nm in names(cases)) {
    a <- cases[[nm]]
    fit <- do.call(fit_small, a)
    set.seed(99)
    # on resamples of 150 the presmoothing regression may separate and warn
    r <- suppressWarnings(cdf_ci(fit, x, y, B = B))
    reps <- attr(r, "replicates")
    expect_identical(dim(reps), c(B, length(x)), info = nm)
    expect_identical(r$estimate, cdf(fit, x, y), info = nm)
    # the resamples index the subjects in the fit's canonical order
    s <- c(as.list(small), list(total = small$gap1 + small$gap2, prob2 = a$prob2))
    o <- gaptimes:::canonical_order(a$method, s)
    for (b in c(1L, B)) {
      i <- o[idx[[b]]]
      d <- small[i, ]
      args <- a
      if (!is.null(args$prob2)) args$prob2 <- args$prob2[i]
      refit <- do.call(fit_small, c(args, list(d = d)))
      expect_identical(reps[b, ], cdf(refit, x, y), info = paste(nm, "replicate", b))
    }
  }
})

test_that("each statistic's replicate value is its public estimate, for every method", {
  # a replicate evaluates every row on one refit from one grid of F; on the
  # fit itself that must give the public functions' values, bit for bit
  x <- c(730, 180, Inf, 0, 400, 1500, 2000)
  y <- c(365, 90, 200, Inf, -1, 365, 100)
  from <- c(0, 0, 365, 0, 100, 730, 2500)
  kinds <- names(gaptimes:::gap_statistics)
  rows <- gaptimes:::statistic_rows(rep(kinds, each = length(x)), rep(x, length(kinds)),
                                   rep(y, length(kinds)), rep(from, length(kinds)))
  for (m in c("kmw", "kmpw", "ckm", "ipcw1", "ipcw2")) {
    fit <- fit_small(m, csurv1 = if (m == "ipcw2") csurv_lin, csurv = if (m == "ipcw2") csurv_lin)
    est <- gaptimes:::statistic_estimates(fit, rows)
    expect_identical(gaptimes:::statistic_values(fit, rows), est, info = m)
    # and the estimates are the public functions'
    expect_identical(est[rows$kind == "joint_surv"], joint_surv(fit, x, y), info = m)
    expect_identical(est[rows$kind == "conditional"], conditional(fit, x, y, from), info = m)
    expect_identical(est[rows$kind == "marginal1"], marginal(fit, x, gap = 1), info = m)
  }
})

test_that("every interval front end returns the same columns of limits and the same attributes", {
  fit <- fit_small("kmw")
  # (the stratum event1 = 0 has no first gap, and its fit says so)
  sfit <- suppressWarnings(gapfit(Gaps(gap1, event1, gap2, event2) ~ event1, data = small))
  set.seed(2)
  cases <- list(
    cdf = quote(cdf_ci(fit, c(365, 730), 365, B = 5)),
    several = quote(cdf_ci(fit, 730, 365, B = 5, type = c("cdf", "conditional"))),
    analytic = quote(cdf_ci(fit, 730, 365, se = "analytic", type = "joint_surv")),
    marginal2 = quote(marginal_ci(fit, c(100, 365), B = 5)),
    marginal1 = quote(marginal_ci(fit, c(100, 365), gap = 1, B = 5)),
    marginal_analytic = quote(marginal_ci(fit, 365, se = "analytic")),
    strata = quote(marginal_ci(sfit, 365, B = 5))
  )
  for (nm in names(cases)) {
    r <- eval(cases[[nm]])
    expect_true(all(c("estimate", "se", "lower", "upper") %in% names(r)), info = nm)
    analytic <- grepl("analytic", nm)
    # analytic errors have no replicates (and B is NA)
    expect_setequal(setdiff(names(attributes(r)), c("names", "row.names", "class")),
                    c("B", "level", "se", if (!analytic) "replicates"))
    expect_identical(attr(r, "se"), if (analytic) "analytic" else "bootstrap", info = nm)
    expect_identical(is.na(attr(r, "B")), analytic, info = nm)
  }
})

test_that("standard errors and limits are the sd and percentiles of the replicates", {
  fit <- fit_small("kmw")
  x <- c(365, 730, 2000)
  y <- c(180, 365, 1000)
  for (level in c(0.95, 0.8)) {
    set.seed(5)
    r <- cdf_ci(fit, x, y, B = 60, level = level)
    reps <- attr(r, "replicates")
    expect_identical(r$se, apply(reps, 2, sd))
    q <- apply(reps, 2, quantile, probs = c((1 - level) / 2, (1 + level) / 2), names = FALSE)
    expect_identical(r$lower, q[1, ])
    expect_identical(r$upper, q[2, ])
    expect_identical(attr(r, "level"), level)
    expect_identical(attr(r, "B"), 60L)
    expect_named(r, c("x", "y", "estimate", "se", "lower", "upper"))
  }
})

test_that("without censoring the bootstrap se of F is the binomial one", {
  # Uncensored, the Kaplan-Meier-weights estimate is the empirical proportion
  # p of subjects with gap1 <= x and gap2 <= y, whose bootstrap se is close
  # to sqrt(p (1 - p) / n).
  set.seed(3)
  n <- 400
  d <- data.frame(gap1 = rexp(n), event1 = 1L, gap2 = rexp(n), event2 = 1L)
  fit <- gapfit(gap1, event1, gap2, event2, data = d)
  x <- c(0.3, 0.7, 1.5)
  y <- c(0.5, 0.7, 2)
  p <- sapply(seq_along(x), function(k) mean(d$gap1 <= x[k] & d$gap2 <= y[k]))
  expect_equal(cdf(fit, x, y), p, tolerance = 1e-12)
  set.seed(4)
  r <- cdf_ci(fit, x, y, B = 2000)
  expect_equal(r$se, sqrt(p * (1 - p) / n), tolerance = 0.1)
  expect_equal(r$lower, p - qnorm(0.975) * sqrt(p * (1 - p) / n), tolerance = 0.1)
  expect_equal(r$upper, p + qnorm(0.975) * sqrt(p * (1 - p) / n), tolerance = 0.1)
})

test_that("95% intervals cover a known F(x, y) in at least 85 of 100 samples", {
  # T1, T2 independent Exp(1), one uniform censoring time from the start:
  # F(log 2, log 2) = 1/4.
  one <- function(r) {
    set.seed(1000 + r)
    n <- 200
    t1 <- rexp(n)
    t2 <- rexp(n)
    cens <- runif(n, 0, 6)
    e1 <- as.integer(t1 <= cens)
    g2 <- ifelse(e1 == 1L, pmin(t2, cens - t1), 0)
    e2 <- as.integer(e1 == 1L & t1 + t2 <= cens)
    fit <- gapfit(pmin(t1, cens), e1, g2, e2)
    ci <- cdf_ci(fit, log(2), log(2), B = 200)
    ci$lower <= 0.25 && 0.25 <= ci$upper
  }
  # The repetitions are independent and seeded one by one, so running them on
  # several processes changes nothing but the time.
  covered <- if (.Platform$OS.type == "unix") {
    unlist(parallel::mclapply(1:100, one, mc.cores = test_cores(4L)))
  } else {
    vapply(1:100, one, logical(1))
  }
  expect_length(covered, 100L)
  expect_gte(sum(covered), 85)
})

test_that("the same seed gives the same intervals on one core, forked cores and progress rounds", {
  skip_on_os("windows")
  # the whole trial: on small resamples the presmoothing regression of the
  # recurrences can separate, and its warnings would break the silence below;
  # a logistic presmoothing formula, refitted in every replicate like the
  # default model but quicker to fit
  fit <- fit_small("kmpw", d = colon_gaps, presmooth = ~ gap1 + total)
  x <- c(180, 730, 730, 1500)
  y <- c(90, 365, 1000, 2000)
  set.seed(2)
  one <- cdf_ci(fit, x, y, B = 37)
  set.seed(2)
  two <- cdf_ci(fit, x, y, B = 37, cores = 2)
  set.seed(2)
  three <- cdf_ci(fit, x, y, B = 37, cores = test_cores(3L))
  set.seed(2)
  bar <- capture.output(rounds <- cdf_ci(fit, x, y, B = 37, cores = 2, progress = TRUE))
  expect_identical(two, one)
  expect_identical(three, one)
  expect_identical(rounds, one)
  expect_match(paste(bar, collapse = ""), "100%", fixed = TRUE)
  # The bar is drawn only on request.
  set.seed(2)
  expect_silent(quiet <- cdf_ci(fit, x, y, B = 37))
  expect_identical(quiet, one)
})

test_that("a PSOCK cluster gives the same intervals, and a worker without gaptimes is named", {
  cl <- tryCatch(parallel::makeCluster(2L, type = "PSOCK", setup_timeout = 20),
                 error = function(e) NULL)
  skip_if(is.null(cl), "a local PSOCK cluster could not be started")
  on.exit(parallel::stopCluster(cl), add = TRUE)
  fit <- fit_small("ipcw2", csurv1 = csurv_lin, csurv = csurv_lin)
  x <- c(180, 730, 1500)
  y <- c(90, 365, 2000)
  # Fresh workers see only the default libraries, where gaptimes is absent
  # unless it is installed system-wide.
  found <- unlist(parallel::clusterCall(cl, function() nzchar(system.file(package = "gaptimes"))))
  if (!any(found)) {
    set.seed(8)
    expect_error(cdf_ci(fit, x, y, B = 10, cl = cl),
                 "gaptimes could not be loaded on cluster workers 1, 2")
  }
  parallel::clusterCall(cl, function(p) invisible(.libPaths(p)), .libPaths())
  set.seed(8)
  local <- cdf_ci(fit, x, y, B = 25)
  set.seed(8)
  remote <- cdf_ci(fit, x, y, B = 25, cl = cl)
  expect_identical(remote, local)
  set.seed(8)
  capture.output(remote_rounds <- cdf_ci(fit, x, y, B = 25, cl = cl, progress = TRUE))
  expect_identical(remote_rounds, local)
  # A censoring function that refers to a global variable of this session,
  # which the workers lack: the replicates carry each subject's values and
  # never call it there.
  assign("CMAX_GAPTIMES_TEST", 4000, envir = globalenv())
  on.exit(rm("CMAX_GAPTIMES_TEST", envir = globalenv()), add = TRUE)
  g_global <- function(t) pmax(0.05, 1 - t / CMAX_GAPTIMES_TEST)
  environment(g_global) <- globalenv()
  fit_g <- fit_small("ipcw2", csurv1 = g_global, csurv = g_global)
  set.seed(8)
  remote_g <- cdf_ci(fit_g, x, y, B = 25, cl = cl)
  expect_identical(remote_g, local)
})

test_that("the caller's generator is left as one draw leaves it", {
  fit <- fit_small("kmw")
  for (kind in c("Mersenne-Twister", "L'Ecuyer-CMRG", "Knuth-TAOCP-2002")) {
    old <- RNGkind(kind)
    set.seed(21)
    invisible(sample.int(.Machine$integer.max, 1L))
    expected <- runif(3)
    set.seed(21)
    r1 <- cdf_ci(fit, 365, 365, B = 5)
    expect_identical(RNGkind()[1L], kind)
    expect_identical(runif(3), expected, info = kind)
    if (.Platform$OS.type == "unix") {
      set.seed(21)
      r2 <- cdf_ci(fit, 365, 365, B = 12, cores = 2)
      expect_identical(runif(3), expected, info = kind)
      # The first replicates do not depend on B.
      expect_identical(attr(r2, "replicates")[1:5, , drop = FALSE], attr(r1, "replicates"))
    }
    RNGkind(old[1L])
  }
  # Two calls in a row draw different resamples.
  set.seed(1)
  a <- cdf_ci(fit, 365, 365, B = 20)
  b <- cdf_ci(fit, 365, 365, B = 20)
  expect_false(identical(attr(a, "replicates"), attr(b, "replicates")))
})

test_that("a point's interval does not depend on the other points asked; NA and empty points", {
  fit <- fit_small("ckm")
  set.seed(6)
  all <- cdf_ci(fit, c(730, NA, 180, 730, 1e4), c(365, 100, NaN, 365, 50), B = 30)
  set.seed(6)
  alone <- cdf_ci(fit, 730, 365, B = 30)
  expect_identical(all[1, c("estimate", "se", "lower", "upper")],
                   alone[1, c("estimate", "se", "lower", "upper")])
  expect_identical(all[4, -(1:2)], all[1, -(1:2)], ignore_attr = TRUE)
  expect_true(all(is.na(unlist(all[2:3, c("estimate", "se", "lower", "upper")]))))
  expect_true(all(is.na(attr(all, "replicates")[, 2:3])))
  # Recycling as in cdf().
  set.seed(6)
  rec <- cdf_ci(fit, c(180, 730), 365, B = 30)
  expect_identical(rec$y, c(365, 365))
  expect_identical(rec$estimate, cdf(fit, c(180, 730), 365))
  empty <- cdf_ci(fit, numeric(0), 365, B = 30)
  expect_identical(nrow(empty), 0L)
  expect_named(empty, c("x", "y", "estimate", "se", "lower", "upper"))
})

test_that("replicates that are not finite are left out of a point, with one warning counting them", {
  reps <- cbind(c(0.1, Inf, 0.3, NA, 0.5, 0.2), c(0.2, 0.1, 0.4, 0.3, 0.6, 0.5))
  expect_warning(s <- gaptimes:::boot_summary(reps, c(TRUE, TRUE), 0.9),
                 "^2 of 6 bootstrap replicates gave an estimate that is not finite")
  fin <- c(0.1, 0.3, 0.5, 0.2)
  expect_identical(s$se, c(sd(fin), sd(reps[, 2])))
  expect_identical(s$lower[1], quantile(fin, 0.05, names = FALSE))
  # fewer than two finite values: no interval
  expect_warning(s <- gaptimes:::boot_summary(reps[c(2, 4, 1), , drop = FALSE], c(TRUE, TRUE), 0.9),
                 "^2 of 3 bootstrap replicates")
  expect_true(is.na(s$se[1]) && is.na(s$lower[1]) && is.na(s$upper[1]))
  # a percentile interval reaches to an estimate that all replicates miss
  s <- gaptimes:::boot_summary(reps[, 2, drop = FALSE], TRUE, 0.9, estimate = 0.05)
  expect_identical(s$lower, 0.05)
})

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

test_that("warnings of the refits come once: the ipcw zero-gap warning not at all", {
  d <- rbind(small, data.frame(gap1 = 400, event1 = 1L, gap2 = 0, event2 = 0L))
  expect_no_warning(fit <- gapfit(gap1, event1, gap2, event2, data = d, method = "ipcw1"))
  set.seed(12)
  expect_no_warning(cdf_ci(fit, 730, 365, B = 20))
  expect_no_warning(marginal_ci <- gaptimes:::marginal_ci(fit, c(100, 365), B = 20))
  # Perfect separation of event2 by the total time: a logistic presmoothing
  # regression warns on the sample and on every resample.
  s <- data.frame(gap1 = 1:40, event1 = 1L, gap2 = rep(1, 40), event2 = rep(1:0, each = 20))
  w <- NULL
  withCallingHandlers(fit2 <- gapfit(gap1, event1, gap2, event2, data = s, method = "kmpw",
                                     presmooth = ~ total),
                      warning = function(c) invokeRestart("muffleWarning"))
  set.seed(13)
  withCallingHandlers(cdf_ci(fit2, 10, 1, B = 15),
                      warning = function(c) {
                        w <<- c(w, conditionMessage(c))
                        invokeRestart("muffleWarning")
                      })
  expect_length(w, 1L)
  expect_match(w, "^refitting gave warnings in [0-9]+ of 15 bootstrap replicates; the first: ")
})

test_that("arguments are checked", {
  fit <- fit_small("kmw")
  bad <- list(
    list(B = 1, msg = "'B' must be a whole number of replicates, at least 2, not 1"),
    list(B = 0, msg = "'B' must be a whole number"),
    list(B = 2.5, msg = "'B' must be a whole number"),
    list(B = NA, msg = "'B' must be a whole number"),
    list(B = "10", msg = "'B' must be a whole number"),
    list(B = c(10, 20), msg = "'B' must be a whole number"),
    list(level = 0, msg = "'level' must be a number strictly between 0 and 1, not 0"),
    list(level = 1, msg = "'level' must be a number strictly between 0 and 1, not 1"),
    list(level = -0.5, msg = "'level' must be a number strictly between 0 and 1"),
    list(level = 95, msg = "'level' must be a number strictly between 0 and 1"),
    list(level = NA_real_, msg = "'level' must be a number strictly between 0 and 1"),
    list(level = "0.95", msg = "'level' must be a number strictly between 0 and 1"),
    list(cl = "localhost", msg = "'cl' must be NULL or a cluster made by parallel::makeCluster()"),
    list(cl = list(1, 2), msg = "'cl' must be NULL or a cluster"),
    list(cl = 2, msg = "'cl' must be NULL or a cluster"),
    list(cores = 0, msg = "'cores' must be a whole number, at least 1"),
    list(cores = 1.5, msg = "'cores' must be a whole number"),
    list(cores = NA, msg = "'cores' must be a whole number"),
    list(progress = NA, msg = "'progress' must be TRUE or FALSE"),
    # work that would exhaust memory is refused before anything is allocated
    list(B = 1e9, msg = "'B' = 1,000,000,000 is more replicates than an interval draws (at most 1,000,000)",
         class = "limit"),
    list(B = 5e5, x = seq(0, 3000, length.out = 300),
         msg = "500,000 replicates at 300 points would hold 150,000,000 estimates (1.1 GB), more than the 100,000,000 allowed",
         class = "limit"),
    list(conf.lvl = 0.5, msg = "has no argument 'conf.lvl'", class = "unused")
  )
  for (case in bad) {
    msg <- case$msg
    cls <- paste0("gaptimes_error_", if (is.null(case$class)) "argument" else case$class)
    x <- if (is.null(case$x)) 365 else case$x
    case$msg <- case$class <- case$x <- NULL
    expect_error(do.call(cdf_ci, c(list(fit, x, 365), case)), msg, fixed = TRUE, class = cls,
                 info = paste(names(case), format(case[[1]])))
    expect_error(do.call(marginal_ci, c(list(fit, x), case)), msg, fixed = TRUE, class = cls,
                 info = paste("marginal_ci", names(case)))
  }
  expect_error(cdf_ci(list(), 1, 1, B = 10), "'fit' must be a \"gapfit\" object", fixed = TRUE)
  expect_error(cdf_ci(fit, "a", 1, B = 10), "'x' must be numeric", fixed = TRUE)
})

test_that("marginal_ci gives the band of the second-gap marginal that plot() draws", {
  marginal_ci <- gaptimes:::marginal_ci
  times <- c(30, 180, 365, 1000, NA, 3000)
  for (m in c("kmw", "ckm", "ipcw1")) {
    fit <- fit_small(m)
    set.seed(14)
    band <- marginal_ci(fit, times, B = 40)
    expect_named(band, c("time", "estimate", "se", "lower", "upper"))
    expect_identical(band$time, times)
    expect_identical(band$estimate, marginal(fit, times))
    expect_true(is.na(band$lower[5]) && is.na(band$upper[5]))
    ok <- !is.na(times)
    expect_true(all(band$lower[ok] <= band$upper[ok]))
    # The marginal is F(Inf, y); the same resamples give the same band, up to
    # the order in which the estimates sum.
    set.seed(14)
    ci <- cdf_ci(fit, Inf, times[ok], B = 40)
    expect_equal(band$lower[ok], ci$lower, tolerance = 1e-12, info = m)
    expect_equal(band$upper[ok], ci$upper, tolerance = 1e-12, info = m)
  }
  fit <- fit_small("kmw")
  set.seed(14)
  two <- marginal_ci(fit, times, B = 40, cores = 2)
  set.seed(14)
  expect_identical(two, marginal_ci(fit, times, B = 40))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  set.seed(15)
  expect_no_error(plot(fit, type = "marginal", ci = TRUE, B = 20))
  expect_error(plot(fit, type = "marginal", ci = TRUE, B = 1), "'B' must be a whole number")
})

test_that("cl = \"future\" runs the replicates on the future plan with the streams of one core", {
  skip_if_not_installed("future.apply")
  fit <- gapfit(gap1, event1, gap2, event2, data = colon_gaps)
  set.seed(7)
  one <- cdf_ci(fit, c(365, 730), 365, B = 30)
  oplan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(oplan), add = TRUE)
  after_one <- runif(1)
  set.seed(7)
  fut <- cdf_ci(fit, c(365, 730), 365, B = 30, cl = "future")
  expect_identical(fut, one)
  # the caller's generator moves as with one core
  expect_identical(runif(1), after_one)
  expect_error(cdf_ci(fit, 365, 365, B = 2, cl = "futures"),
               "(or \"future\"), not \"futures\"", fixed = TRUE)
})

test_that("a cluster worker that ends is an error naming it and telling to make a new cluster", {
  skip_on_os("windows")
  fit <- fit_small("kmw")
  start <- function(k) {
    cl <- tryCatch(parallel::makeCluster(k, type = "PSOCK", setup_timeout = 20),
                   error = function(e) NULL)
    skip_if(is.null(cl), "a local PSOCK cluster could not be started")
    parallel::clusterCall(cl, function(p) invisible(.libPaths(p)), .libPaths())
    cl
  }
  # killed during the replicates: the first worker ends in its first chunk
  cl <- start(2L)
  on.exit(try(parallel::stopCluster(cl), silent = TRUE), add = TRUE)
  pid <- unlist(parallel::clusterCall(cl, Sys.getpid))[1]
  die <- local({
    keep <- gaptimes:::boot_chunk
    function(seeds, src, what) {
      if (Sys.getpid() == pid) tools::pskill(pid, 9L)
      keep(seeds, src, what)
    }
  })
  e <- with_binding("boot_chunk", die,
                    expect_error(cdf_ci(fit, 365, 365, B = 10, cl = cl),
                                 class = "gaptimes_error_cluster"))
  expect_match(conditionMessage(e), sprintf("the cluster 'cl' (2 workers) failed: worker 1 (process %s) ended",
                                            pid), fixed = TRUE)
  expect_match(conditionMessage(e), "cannot be used again: make a new one with parallel::makeCluster()",
               fixed = TRUE)
  expect_identical(e$workers, 1L)
  # killed before the call: the first contact fails, with the same advice
  cl2 <- start(1L)
  on.exit(try(parallel::stopCluster(cl2), silent = TRUE), add = TRUE)
  tools::pskill(unlist(parallel::clusterCall(cl2, Sys.getpid)), 9L)
  Sys.sleep(0.2)
  expect_error(marginal_ci(fit, 365, B = 10, cl = cl2), "cannot be used again",
               class = "gaptimes_error_cluster")
})
