# gaptest(): the exact test against a brute-force enumeration written from
# its definition, the Monte Carlo p-value and its streams, processes and
# argument errors.

# Eight subjects with ties, censored first and second gaps.
tiny <- data.frame(gap1 = c(5, 3, 8, 2, 6, 4, 7, 3),
                   event1 = c(1, 1, 0, 1, 1, 1, 0, 1),
                   gap2 = c(2, 4, 0, 1, 3, 5, 0, 2),
                   event2 = c(1, 0, 0, 1, 1, 0, 0, 1),
                   grp = factor(c("a", "b", "a", "b", "a", "b", "a", "b")),
                   arm = factor(c("u", "v", "w", "u", "v", "w", "u", "v")))

# The test's pieces from their definition: the grid of the pooled quantiles
# of the observed gap times, the pooled fit's F over it and its Kaplan-Meier
# estimate of P(T1 <= x) (survfit()), and the cells' weights: one over n
# times the squared analytic standard error of the pooled F (cdf_ci()),
# raised to a thousandth of the largest, 0 where it is 0; the first-gap part
# scaled by the mean of n times the squared errors of marginal_ci().
brute_setup <- function(d, method, ngrid = 20) {
  probs <- seq_len(ngrid) / ngrid
  gx <- unique(quantile(d$gap1[d$event1 == 1], probs, type = 1, names = FALSE))
  gy <- unique(quantile(d$gap2[d$event2 == 1], probs, type = 1, names = FALSE))
  fit <- gapfit(gap1, event1, gap2, event2, data = d, method = method)
  vfit <- if (method == "kmpw") gapfit(gap1, event1, gap2, event2, data = d) else fit
  cx <- rep(gx, length(gy))
  cy <- rep(gy, each = length(gx))
  n <- nrow(d)
  v <- n * cdf_ci(vfit, cx, cy, se = "analytic")$se^2
  ok <- is.finite(v) & v > 0
  w <- numeric(length(v))
  w[ok] <- 1 / pmax(v[ok], max(v[ok]) / 1000)
  v1 <- n * marginal_ci(vfit, gx, gap = 1, se = "analytic")$se^2
  list(d = d, method = method, gx = gx, gy = gy, pooled = as.vector(cdf_grid(fit, gx, gy)),
       pooled1 = km_first(d, gx), w = w, var1 = mean(v1[is.finite(v1) & v1 > 0]))
}

km_first <- function(s, x) {
  sf <- survival::survfit(survival::Surv(gap1, event1) ~ 1, data = s)
  1 - summary(sf, times = x, extend = TRUE)$surv
}

# The two partial statistics of the labels `lab`: a fit per group by
# gapfit() on the subsets, against the pooled estimates.
brute_statistic <- function(bs, lab, type) {
  parts <- vapply(sort(unique(lab)), function(k) {
    s <- bs$d[lab == k, ]
    d <- as.vector(cdf_grid(gapfit(gap1, event1, gap2, event2, data = s, method = bs$method),
                            bs$gx, bs$gy)) - bs$pooled
    d1 <- km_first(s, bs$gx) - bs$pooled1
    nk <- sum(lab == k)
    if (type == "cvm") nk * c(mean(d1^2) / bs$var1, sum(bs$w * d^2) / sum(bs$w > 0))
    else sqrt(nk) * c(max(abs(d1)) / sqrt(bs$var1), max(sqrt(bs$w) * abs(d)))
  }, c(0, 0))
  if (type == "cvm") rowSums(parts) else apply(parts, 1, max)
}

# Tippett's combination over the rows of `all` (a row a replicate, a column
# a part), the observed parts `obs` among them: each part's p-value is the
# share of the rows at least as large; the statistic is the observed
# smaller one, the p-value the share of rows whose smaller one is not
# larger.
brute_tippett <- function(all, obs) {
  tol <- 1 - sqrt(.Machine$double.eps)
  pj <- function(j, v) mean(all[, j] >= v * tol)
  stat <- min(pj(1, obs[1]), pj(2, obs[2]))
  m <- vapply(seq_len(nrow(all)), function(b) min(pj(1, all[b, 1]), pj(2, all[b, 2])), 0)
  c(statistic = stat, p.value = mean(m <= stat + 1e-9))
}

# Every assignment of the labels of `lab` that keeps the group sizes: all
# ways to choose the subjects of the first group, then of the second among
# the rest, and so on.
brute_assignments <- function(lab) {
  levs <- sort(unique(lab))
  go <- function(free, levs) {
    if (length(levs) == 1L) return(list(stats::setNames(rep(levs, length(free)), free)))
    out <- list()
    for (p in combn(length(free), sum(lab == levs[1L]), simplify = FALSE)) {
      for (rest in go(free[-p], levs[-1L])) {
        out[[length(out) + 1L]] <- c(stats::setNames(rep(levs[1L], length(p)), free[p]), rest)
      }
    }
    out
  }
  lapply(go(seq_along(lab), levs), function(a) unname(a[order(as.integer(names(a)))]))
}

test_that("the exact test is the brute-force enumeration of every assignment of the labels", {
  cases <- list(list(f = Gaps(gap1, event1, gap2, event2) ~ grp, d = tiny, method = "kmw",
                     type = "cvm", count = 70L),
                list(f = Gaps(gap1, event1, gap2, event2) ~ grp, d = tiny, method = "ckm",
                     type = "sup", count = 70L),
                list(f = Gaps(gap1, event1, gap2, event2) ~ grp, d = tiny, method = "ipcw1",
                     type = "cvm", count = 70L),
                list(f = Gaps(gap1, event1, gap2, event2) ~ arm, d = tiny[1:7, ], method = "kmw",
                     type = "cvm", count = 210L))
  for (cs in cases) {
    info <- paste(cs$method, cs$type, cs$count)
    fit <- gapfit(cs$f, data = cs$d, method = cs$method)
    lab <- as.character(cs$d[[all.vars(cs$f)[5L]]])
    res <- gaptest(fit, B = "exact", statistic = cs$type)
    all_labels <- brute_assignments(lab)
    expect_length(all_labels, cs$count)
    bs <- brute_setup(cs$d, cs$method)
    # (assignments that leave a stratum without a first gap fit it with a warning)
    brute <- withCallingHandlers(
      t(vapply(all_labels, brute_statistic, c(0, 0), bs = bs, type = cs$type)),
      gaptimes_warning_estimate = function(w) invokeRestart("muffleWarning"))
    obs <- brute_statistic(bs, lab, cs$type)
    expect_equal(res$partial$statistic, obs, tolerance = 1e-12, info = info)
    expect_identical(res$permutations, cs$count, info = info)
    for (j in 1:2) {
      expect_equal(sort(res$replicates[, j]), sort(brute[, j]), tolerance = 1e-12, info = info)
    }
    # replicate b is assignment b, formed from its index alone, of the
    # subjects listed stratum after stratum, each in its fit's canonical order
    levs <- sort(unique(lab))
    sizes <- as.integer(table(factor(lab, levs)))
    rows <- unlist(lapply(levs, function(k) {
      i <- which(lab == k)
      s <- cs$d[i, ]
      i[gaptimes:::canonical_order(cs$method, c(as.list(s), list(total = s$gap1 + s$gap2)))]
    }))
    at <- lapply(seq_len(cs$count), function(b) {
      out <- character(length(lab))
      out[rows] <- levs[gaptimes:::assignment_at(b, sizes)]
      out
    })
    expect_setequal(vapply(at, paste, "", collapse = ""),
                    vapply(all_labels, paste, "", collapse = ""))
    expect_false(anyDuplicated(at) > 0L)
    for (b in c(1L, cs$count %/% 2L, cs$count)) {
      expect_equal(unname(res$replicates[b, ]), brute_statistic(bs, at[[b]], cs$type),
                   tolerance = 1e-12, info = info)
    }
    tp <- brute_tippett(brute, obs)
    expect_identical(unname(res$statistic), unname(tp[["statistic"]]), info = info)
    expect_identical(res$p.value, unname(tp[["p.value"]]), info = info)
    # the observed labels are among the assignments, with the very same values
    expect_true(any(res$replicates[, 1] == res$partial$statistic[1] &
                      res$replicates[, 2] == res$partial$statistic[2]), info = info)
  }
  expect_s3_class(res, "htest")
  out <- paste(capture.output(print(res)), collapse = "\n")
  expect_match(out, "Exact permutation test of equal joint distributions")
  expect_match(out, "data:  Gaps(gap1, event1, gap2, event2) ~ arm, data = cs$d", fixed = TRUE)
  expect_match(out, "strata = 3")
  # the same on forked processes, with a progress bar, drawing no random number
  set.seed(1)
  before <- .Random.seed
  expect_identical(gaptest(fit, B = "exact", cores = test_cores(2L)), res)
  capture.output(bar <- gaptest(fit, B = "exact", progress = TRUE))
  expect_identical(bar, res)
  expect_identical(.Random.seed, before)
  expect_error(gaptest(fit, B = "exact", max_exact = 100),
               "would enumerate 210 assignments of the labels, more than 'max_exact' (100)",
               fixed = TRUE)
})

test_that("permutation b draws its labels from stream b, the same on one core and several", {
  fit <- gapfit(Gaps(gap1, event1, gap2, event2) ~ rx, data = colon_gaps[1:150, ])
  set.seed(4)
  one <- gaptest(fit, B = 12)
  after <- runif(1)
  # what the documentation promises: one draw seeds the streams
  set.seed(4)
  iseed <- sample.int(.Machine$integer.max, 1L)
  expect_identical(runif(1), after)
  # the subjects listed stratum after stratum, each in the canonical order of
  # its fit (see ?gapfit)
  d <- colon_gaps[1:150, ]
  d <- do.call(rbind, lapply(split(d, d$rx), function(s) {
    s[gaptimes:::canonical_order("kmw", c(as.list(s), list(total = s$gap1 + s$gap2))), ]
  }))
  lab <- as.character(d$rx)
  bs <- brute_setup(d, "kmw")
  kind <- RNGkind()
  RNGkind("L'Ecuyer-CMRG")
  set.seed(iseed)
  s <- .Random.seed
  for (b in 1:3) {
    assign(".Random.seed", s, envir = globalenv())
    perm <- sample.int(150L)
    expect_equal(unname(one$replicates[b, ]), brute_statistic(bs, lab[perm], "cvm"),
                 tolerance = 1e-12, info = b)
    s <- parallel::nextRNGStream(s)
  }
  RNGkind(kind[1L], kind[2L], kind[3L])
  set.seed(4)
  tp <- brute_tippett(rbind(one$partial$statistic, one$replicates), one$partial$statistic)
  expect_identical(one$p.value, unname(tp[["p.value"]]))
  set.seed(4)
  several <- gaptest(fit, B = 12, cores = test_cores(3L))
  expect_identical(several, one)
  set.seed(4)
  capture.output(rounds <- gaptest(fit, B = 12, cores = test_cores(2L), progress = TRUE))
  expect_identical(rounds, one)
})

test_that("gaptest() names its faults", {
  fit <- gapfit(Gaps(gap1, event1, gap2, event2) ~ grp, data = tiny)
  plain <- gapfit(gap1, event1, gap2, event2, data = tiny)
  # each case: the arguments, the message and the kind of error (NA: R's own)
  cases <- list(
    list(list(plain), "'fit' must be a stratified fit", "fit"),
    list(list(fit["a"]), "'fit' has a single stratum", "estimate"),
    list(list(fit, B = 0), "'B' must be a whole number of permutations, at least 1, or \"exact\", not 0", "argument"),
    list(list(fit, B = "all"), "'B' must be a whole number of permutations", "argument"),
    list(list(fit, statistic = "ks"), "'statistic' must be one of \"cvm\", \"sup\"", "argument"),
    list(list(fit, ngrid = 0), "'ngrid' must be a whole number, at least 1", "argument"),
    list(list(fit, cores = 0), "'cores' must be", "argument"),
    list(list(fit, cl = 1), "'cl' must be NULL or a cluster", "argument"),
    list(list(fit, B = 1e9), "'B' = 1,000,000,000 is more permutations than a test draws", "limit"),
    list(list(fit, ngrid = 1e5), "'ngrid' = 100,000 would evaluate each stratum on 1e+10 points", "limit"),
    list(list(fit, B = "exact", max_exact = Inf), "'max_exact' must be a whole number of assignments from 1 to 1,000,000, not Inf", "argument"),
    list(list(fit, B = "exact", max_exact = NA), "'max_exact' must be a whole number", "argument"),
    list(list(fit, B = "exact", max_exact = "a"), "'max_exact' must be a whole number", "argument"),
    list(list(fit, B = "exact", max_exact = 1e7), "'max_exact' = 10,000,000 is more assignments than a test enumerates", "limit"),
    list(list(fit, B = 10, levl = 1), "gaptest() has no argument 'levl'", "unused")
  )
  for (cs in cases) {
    if (is.na(cs[[3L]])) {
      expect_error(do.call(gaptest, cs[[1L]]), cs[[2L]], fixed = TRUE)
    } else {
      expect_error(do.call(gaptest, cs[[1L]]), cs[[2L]], fixed = TRUE,
                   class = paste0("gaptimes_error_", cs[[3L]]), info = cs[[2L]])
    }
  }
  none <- tiny
  none$event2 <- 0
  expect_error(gaptest(gapfit(Gaps(gap1, event1, gap2, event2) ~ grp, data = none)),
               "no observed second gap")
})

test_that("the bootstrap under H0 draws from the pooled F and each stratum's censoring", {
  d <- colon_gaps
  total <- d$gap1 + d$gap2
  # the Kaplan-Meier masses that it draws from, against survfit()
  for (st in list(d$event2, 1L - d$event2)) {
    km <- gaptimes:::km_masses(total, st)
    sf <- survival::survfit(survival::Surv(total, st) ~ 1)
    at <- sf$n.event > 0
    expect_equal(km$time, sf$time[at])
    expect_equal(km$mass, -diff(c(1, sf$surv))[at], tolerance = 1e-13)
    expect_equal(km$leftover, min(sf$surv), tolerance = 1e-13)
    expect_equal(sum(km$share), sum(km$mass), tolerance = 1e-13)
  }
  fit <- gapfit(Gaps(gap1, event1, gap2, event2) ~ rx, data = d[1:200, ])
  set.seed(9)
  one <- gaptest(fit, B = 10, null = "bootstrap")
  expect_match(one$method, "Bootstrap test under H0")
  tp <- brute_tippett(rbind(one$partial$statistic, one$replicates), one$partial$statistic)
  expect_identical(one$p.value, unname(tp[["p.value"]]))
  set.seed(9)
  expect_identical(gaptest(fit, B = 10, null = "bootstrap", cores = test_cores(2L)), one)
  # a drawn sample is a valid sample with the strata sizes of the fit, and a
  # stratum censored early stays censored early
  pooled <- gaptimes:::pooled_fit(fit)
  fits <- gaptimes:::strata_fits(fit)
  src <- gaptimes:::strata_source(fits)
  what <- gaptimes:::permutation_setup(pooled, src, "cvm", 20)
  what <- gaptimes:::null_bootstrap_setup(fits, src, what)
  s <- gaptimes:::null_bootstrap_sample(what)
  expect_silent(Gaps(s$gap1, s$event1, s$gap2, s$event2))
  expect_identical(tabulate(s$lab), as.integer(table(d$rx[1:200])))
  cut <- d[1:200, ]
  early <- cut$rx == "Obs" & cut$gap1 + cut$gap2 > 500
  cut$gap2[early] <- pmax(0, 500 - cut$gap1[early])
  cut$event2[early] <- 0L
  cut$gap1[early & cut$gap1 > 500] <- 500
  cut$event1[early & cut$gap1 >= 500] <- 0L
  cut$gap2[cut$event1 == 0L] <- 0
  fit_cut <- gapfit(Gaps(gap1, event1, gap2, event2) ~ rx, data = cut)
  pooled <- gaptimes:::pooled_fit(fit_cut)
  fits <- gaptimes:::strata_fits(fit_cut)
  src <- gaptimes:::strata_source(fits)
  what <- gaptimes:::null_bootstrap_setup(fits, src,
                                          gaptimes:::permutation_setup(pooled, src, "cvm", 20))
  s <- gaptimes:::null_bootstrap_sample(what)
  obs <- s$lab == which(names(fit_cut) == "Obs")
  expect_true(all(s$gap1[obs] + s$gap2[obs] <= 500))
  # what it cannot do
  sup <- gapfit(Gaps(gap1, event1, gap2, event2) ~ rx, data = d[1:200, ], method = "kmpw",
                prob2 = rep(0.5, 200))
  expect_error(gaptest(sup, B = 5, null = "bootstrap"), "supplied probabilities 'prob2'")
  # the permutations draw from the strata's sources end to end, supplied
  # probabilities with their subjects
  fits <- gaptimes:::strata_fits(sup)
  src <- gaptimes:::strata_source(fits)
  expect_identical(attr(src, "per_subject"), c("gap1", "event1", "gap2", "event2", "prob2"))
  for (nm in attr(src, "per_subject")) {
    expect_identical(src[[nm]], unlist(lapply(fits, function(f) gaptimes:::boot_source(f)[[nm]]),
                                       use.names = FALSE))
  }
  expect_identical(attr(src, "strata"), rep(1:3, vapply(fits, `[[`, 1L, "n")))
  expect_identical(src$method, "kmpw")
  expect_error(gaptest(fit, B = "exact", null = "bootstrap"), "enumerates permutations")
})

test_that("a PSOCK cluster gives the same permutations and resamples", {
  cl <- tryCatch(parallel::makeCluster(2L, type = "PSOCK", setup_timeout = 20),
                 error = function(e) NULL)
  skip_if(is.null(cl), "a local PSOCK cluster could not be started")
  on.exit(parallel::stopCluster(cl), add = TRUE)
  parallel::clusterCall(cl, function(p) invisible(.libPaths(p)), .libPaths())
  fit <- gapfit(Gaps(gap1, event1, gap2, event2) ~ rx, data = colon_gaps[1:150, ])
  for (null in c("permutation", "bootstrap")) {
    set.seed(3)
    local <- gaptest(fit, B = 8, null = null)
    set.seed(3)
    expect_identical(gaptest(fit, B = 8, null = null, cl = cl), local, info = null)
  }
  small <- gapfit(Gaps(gap1, event1, gap2, event2) ~ grp, data = tiny)
  expect_identical(gaptest(small, B = "exact", cl = cl), gaptest(small, B = "exact"))
})

test_that("the strata's KMW estimates from the labels are those of refitting every stratum", {
  set.seed(11)
  d <- simulate_gaps(90)
  d$gap1 <- round(d$gap1, 1)
  d$gap2 <- round(d$gap2, 1)
  d$grp <- factor(sample(c("a", "b", "c"), 90, TRUE))
  # totals such as 0.1 + 0.2 and 0.3, equal to within rounding, are one time
  expect_false(identical(gaptimes:::time_fix(d$gap1 + d$gap2), d$gap1 + d$gap2))
  fits <- list(kmw = gapfit(Gaps(gap1, event1, gap2, event2) ~ grp, data = d))
  for (m in names(fits)) {
    fit <- fits[[m]]
    pooled <- gaptimes:::pooled_fit(fit)
    src <- gaptimes:::strata_source(gaptimes:::strata_fits(fit))
    what <- gaptimes:::permutation_setup(pooled, src, "cvm", 8)
    expect_false(is.null(what$groups), info = m)
    slow <- what
    slow$groups <- NULL
    for (b in 1:3) {
      lab <- what$labels[sample.int(90)]
      fast <- gaptimes:::labelled_estimates(src, what, lab)
      refit <- gaptimes:::labelled_estimates(src, slow, lab)
      expect_equal(fast$joint, refit$joint, tolerance = 1e-12, info = m)
      expect_identical(fast$first, refit$first, info = m)
      expect_equal(gaptimes:::labelled_statistic(src, what, lab),
                   gaptimes:::labelled_statistic(src, slow, lab), tolerance = 1e-12, info = m)
    }
    # one group of everyone is the pooled fit
    one <- gaptimes:::groups_estimates(what$groups, rep(1L, 90), list(k = 1L, sizes = 90L))
    expect_equal(as.vector(one$joint), what$pooled, tolerance = 1e-12, info = m)
    expect_identical(as.vector(one$first), what$pooled1, info = m)
  }
  # totals joined over the pooled sample that a small stratum's refit would
  # keep apart: its weights are not the pooled order's, and the strata are refitted
  e <- data.frame(gap1 = c(1, 1 + 1e-6, 2, 3, 900, 950), event1 = 1L,
                  gap2 = c(0, 0, 1, 1, 50, 10), event2 = c(1L, 1L, 1L, 0L, 1L, 1L),
                  grp = factor(c("a", "a", "a", "b", "b", "b")))
  src <- gaptimes:::strata_source(gaptimes:::strata_fits(
    gapfit(Gaps(gap1, event1, gap2, event2) ~ grp, data = e)))
  expect_null(gaptimes:::groups_setup(src, c(1, 2), c(1, 2), c(3L, 3L)))
  # methods whose strata are refitted
  for (m in c("ckm", "kmpw")) expect_null(gaptimes:::groups_setup(list(method = m), 1, 1, 3L))
})

test_that("the strata's ipcw1 estimates from the labels are those of refitting every stratum, bit for bit", {
  # whole days (time_fix() changes nothing: the pooled source coded once) and
  # tenths (totals such as 0.1 + 0.2 and 0.3 joined: each stratum's times
  # fixed as its refit fixes them)
  set.seed(12)
  d <- simulate_gaps(80)
  d$grp <- factor(sample(c("a", "b"), 80, TRUE))
  days <- d
  days[c("gap1", "gap2")] <- round(d[c("gap1", "gap2")] * 365)
  tenths <- d
  tenths[c("gap1", "gap2")] <- round(d[c("gap1", "gap2")], 1)
  for (unit in c("days", "tenths")) {
    e <- if (unit == "days") days else tenths
    fit <- gapfit(Gaps(gap1, event1, gap2, event2) ~ grp, data = e, method = "ipcw1")
    src <- gaptimes:::strata_source(gaptimes:::strata_fits(fit))
    what <- gaptimes:::permutation_setup(gaptimes:::pooled_fit(fit), src, "cvm", 8)
    expect_identical(is.null(what$masses$pooled), unit == "tenths")
    slow <- what
    slow$masses <- NULL
    for (b in 1:4) {
      lab <- what$labels[sample.int(80)]
      expect_identical(gaptimes:::labelled_estimates(src, what, lab),
                       gaptimes:::labelled_estimates(src, slow, lab), info = paste(unit, b))
    }
  }
})

test_that("cgd: the test sees the first gap's difference that the log-rank test sees", {
  skip_if_not_installed("survival")
  # the first two infection gaps of survival::cgd (counting-process rows)
  g <- survival::cgd
  e1 <- g[g$enum == 1, ]
  e2 <- g[g$enum == 2, ][match(e1$id, g$id[g$enum == 2]), ]
  two <- e1$status == 1 & !is.na(e2$id)
  cg <- data.frame(gap1 = e1$tstop, event1 = e1$status,
                   gap2 = ifelse(two, e2$tstop - e2$tstart, 0),
                   event2 = ifelse(two, e2$status, 0L), treat = e1$treat)
  lr <- survival::survdiff(survival::Surv(gap1, event1) ~ treat, data = cg)
  expect_lt(pchisq(lr$chisq, 1, lower.tail = FALSE), 1e-3)
  fit <- gapfit(Gaps(gap1, event1, gap2, event2) ~ treat, data = cg)
  set.seed(20)
  perm <- gaptest(fit, B = 999)
  expect_lt(perm$p.value, 0.02)
  expect_lt(perm$partial$p.value[1L], 0.01)
  set.seed(20)
  expect_lt(gaptest(fit, B = 199, null = "bootstrap")$p.value, 0.05)
})
