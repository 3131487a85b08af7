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

# The statistic of the labels `lab` from its definition: the pooled fit and
# a fit per group by gapfit() on the subsets, F over the grid of the pooled
# quantiles of the observed gap times.
brute_statistic <- function(d, lab, method, type, ngrid = 20) {
  probs <- seq_len(ngrid) / ngrid
  gx <- unique(quantile(d$gap1[d$event1 == 1], probs, type = 1, names = FALSE))
  gy <- unique(quantile(d$gap2[d$event2 == 1], probs, type = 1, names = FALSE))
  fit <- function(s) gapfit(gap1, event1, gap2, event2, data = s, method = method)
  pooled <- unname(cdf_grid(fit(d), gx, gy))
  parts <- vapply(sort(unique(lab)), function(k) {
    diff <- unname(cdf_grid(fit(d[lab == k, ]), gx, gy)) - pooled
    nk <- sum(lab == k)
    if (type == "cvm") nk * mean(diff^2) else sqrt(nk) * max(abs(diff))
  }, 0)
  if (type == "cvm") sum(parts) else max(parts)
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
                list(f = Gaps(gap1, event1, gap2, event2) ~ arm, d = tiny[1:7, ], method = "kmw",
                     type = "cvm", count = 210L))
  for (cs in cases) {
    info <- paste(cs$method, cs$type, cs$count)
    fit <- gapfit(cs$f, data = cs$d, method = cs$method)
    lab <- as.character(cs$d[[all.vars(cs$f)[5L]]])
    res <- gaptest(fit, B = "exact", statistic = cs$type)
    all_labels <- brute_assignments(lab)
    expect_length(all_labels, cs$count)
    # (assignments that leave a stratum without a first gap fit it with a warning)
    brute <- withCallingHandlers(
      vapply(all_labels, brute_statistic, 0, d = cs$d, method = cs$method, type = cs$type),
      gaptimes_warning_estimate = function(w) invokeRestart("muffleWarning"))
    obs <- brute_statistic(cs$d, lab, cs$method, cs$type)
    expect_equal(unname(res$statistic), obs, tolerance = 1e-14, info = info)
    expect_identical(res$permutations, cs$count, info = info)
    expect_equal(sort(res$replicates), sort(brute), tolerance = 1e-14, info = info)
    p <- mean(brute >= obs * (1 - sqrt(.Machine$double.eps)))
    expect_identical(res$p.value, p, info = info)
    # the observed labels are among the assignments, with the very same value
    expect_true(any(res$replicates == res$statistic), info = info)
  }
  expect_s3_class(res, "htest")
  out <- paste(capture.output(print(res)), collapse = "\n")
  expect_match(out, "Exact permutation test of equal joint distributions")
  expect_match(out, "data:  Gaps(gap1, event1, gap2, event2) ~ arm, data = cs$d", fixed = TRUE)
  expect_match(out, "strata = 3")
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
  kind <- RNGkind()
  RNGkind("L'Ecuyer-CMRG")
  set.seed(iseed)
  s <- .Random.seed
  for (b in 1:3) {
    assign(".Random.seed", s, envir = globalenv())
    perm <- sample.int(150L)
    expect_equal(one$replicates[b], brute_statistic(d, lab[perm], "kmw", "cvm"),
                 tolerance = 1e-14, info = b)
    s <- parallel::nextRNGStream(s)
  }
  RNGkind(kind[1L], kind[2L], kind[3L])
  set.seed(4)
  expect_identical(one$p.value,
                   (1 + sum(one$replicates >= one$statistic * (1 - sqrt(.Machine$double.eps)))) / 13)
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
  expect_identical(one$p.value, (1 + sum(one$replicates >= one$statistic *
                                           (1 - sqrt(.Machine$double.eps)))) / 11)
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
})
