# The resampling engine: reproducibility across processes, clusters and
# futures, what a replicate refits, the caller's generator, and warnings
# and failures of the replicates.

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

test_that("a refit from its source's base is the fit of the resample, object for object", {
  # boot_refit() takes the resample's totals and canonical order from the
  # source where it can: the whole fit must be the one new_gapfit() makes of
  # the resampled rows, in days (totals that time_fix() leaves alone) and in
  # months (totals equal only up to rounding), and from a source whose
  # arrays were replaced after it was made (as gaptest() draws samples)
  slow <- function(src, i) {
    gaptimes:::new_gapfit(src$gap1[i], src$event1[i], src$gap2[i], src$event2[i], src$method,
                          prob2 = if (!is.null(src$prob2)) src$prob2[i],
                          csurv1 = if (!is.null(src$csurv1)) src$csurv1[i],
                          csurv = if (!is.null(src$csurv)) src$csurv[i], warn = FALSE,
                          presmooth = src$presmooth,
                          presmooth_data = if (!is.null(src$presmooth_data))
                            src$presmooth_data[i, , drop = FALSE])
  }
  set.seed(5)
  p2 <- runif(nrow(small))
  months <- small
  months[c("gap1", "gap2")] <- small[c("gap1", "gap2")] / 30.4375
  cases <- list(kmw = list(method = "kmw"), kmpw = list(method = "kmpw", prob2 = p2),
                kmpw_presmoothed = list(method = "kmpw"), ckm = list(method = "ckm"),
                ipcw1 = list(method = "ipcw1"),
                ipcw2 = list(method = "ipcw2", csurv1 = csurv_lin, csurv = csurv_lin))
  for (nm in names(cases)) for (unit in c("days", "months")) {
    d <- if (unit == "days") small else months
    fit <- do.call(fit_small, c(cases[[nm]], list(d = d)))
    src <- gaptimes:::boot_source(fit)
    expect_identical(src$base$exact, unit == "days", info = paste(nm, unit))
    drawn <- src
    drawn[c("gap1", "gap2")] <- list(rev(src$gap1), rev(src$gap2))
    drawn$event1 <- rev(src$event1)
    drawn$event2 <- rev(src$event2)
    for (b in 1:3) {
      i <- sample.int(nrow(d), nrow(d), replace = TRUE)
      info <- paste(nm, unit, "resample", b)
      expect_identical(suppressWarnings(gaptimes:::boot_refit(src, i)),
                       suppressWarnings(slow(src, i)), info = info)
      expect_identical(suppressWarnings(gaptimes:::boot_refit(drawn, i)),
                       suppressWarnings(slow(drawn, i)), info = info)
    }
  }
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
  # the replicate kernels (kmw, ipcw1: no refit) on the workers and forked
  for (m in c("kmw", "ipcw1")) {
    fit_k <- fit_small(m)
    set.seed(8)
    local_k <- cdf_ci(fit_k, x, y, type = c("conditional", "cdf"), B = 25)
    set.seed(8)
    expect_identical(cdf_ci(fit_k, x, y, type = c("conditional", "cdf"), B = 25, cl = cl),
                     local_k, info = m)
    if (.Platform$OS.type != "windows") {
      set.seed(8)
      expect_identical(cdf_ci(fit_k, x, y, type = c("conditional", "cdf"), B = 25, cores = 2),
                       local_k,
                       info = m)
    }
  }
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
  # stopCluster() stops at the first node it cannot reach: each node is
  # stopped on its own, and the connection of a dead one closed
  stop_all <- function(cl) {
    for (node in cl) {
      try(parallel::stopCluster(structure(list(node), class = class(cl))), silent = TRUE)
      try(close(node$con), silent = TRUE)
    }
  }
  # killed during the replicates: the first worker ends in its first chunk
  cl <- start(2L)
  on.exit(stop_all(cl), add = TRUE)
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
  on.exit(stop_all(cl2), add = TRUE)
  tools::pskill(unlist(parallel::clusterCall(cl2, Sys.getpid)), 9L)
  Sys.sleep(0.2)
  expect_error(marginal_ci(fit, 365, B = 10, cl = cl2), "cannot be used again",
               class = "gaptimes_error_cluster")
})

test_that("cores is one positive whole number, capped to what can be used", {
  fit <- tied_fit(tied, "kmw")
  # the replicates cap the workers, and R CMD check allows two
  B <- test_cores(3L)
  set.seed(5)
  one <- cdf_ci(fit, c(2, 3), c(1, 2), B = B)
  avail <- parallel::detectCores()
  for (cores in c(2, 1e5, 1e6)) {
    set.seed(5)
    if (!is.na(avail) && cores > avail) {
      expect_message(r <- cdf_ci(fit, c(2, 3), c(1, 2), B = B, cores = cores),
                     sprintf("'cores' = %.0f is more than the %d cores of this machine", cores,
                             avail))
    } else {
      r <- cdf_ci(fit, c(2, 3), c(1, 2), B = B, cores = cores)
    }
    expect_identical(r, one, info = cores)
  }
  expect_identical(gaptimes:::cap_cores(2, 40), 2L)
  expect_identical(gaptimes:::cap_cores(5, 3), min(3L, avail))
  for (bad in list(0, 1.5, -2, NA, Inf, NaN, "2", c(1, 2), TRUE)) {
    expect_error(cdf_ci(fit, 2, 1, B = 3, cores = bad), "'cores' must be a whole number, at least 1",
                 info = format(bad))
  }
})

test_that("cdf_ci refits only from a sample that gapfit() would accept", {
  fit <- tied_fit(tied, "kmw")
  cases <- list(
    list(function(f) { f$data$gap1[3] <- -1; f }, "'gap1' must not be negative: row 3"),
    list(function(f) { f$data$event1[2] <- 2; f }, "'event1' must be 0 or 1"),
    list(function(f) { f$data <- f$data[-1, ]; f }, "fit\\$data holds 59 subjects but the fit was made of n = 60"),
    list(function(f) { f$data <- NULL; f }, "'fit' holds no sample to resample"))
  for (k in seq_along(cases)) {
    set.seed(1)
    expect_error(cdf_ci(cases[[k]][[1]](fit), 2, 1, B = 3), cases[[k]][[2]], info = k)
  }
  ip2 <- tied_fit(tied, "ipcw2")
  ip2$data$gap1[1] <- 3.5
  expect_error(cdf_ci(ip2, 2, 1, B = 3), "fit\\$data does not match the prepared sample")
})

test_that("a replicate from the counts of its resample is the fit of the resample, bit for bit", {
  # the replicate kernels (kmw, kmpw with its probabilities, ipcw1) walk the
  # source with the counts of the drawn subjects: every statistic at every
  # kind of point must be its value on a fit of the resampled rows (the fit
  # gapfit() makes of them, in the order drawn; test-statistics.R ties those
  # values to the public estimates), on real ties
  # (small), runs of tied totals and zero second gaps (tied), all times equal
  x <- c(730, 180, Inf, 0, 400, 1500, -Inf, -1, 3)
  y <- c(365, 90, 200, Inf, -1, 365, 100, 0, 2)
  from <- c(0, 0, 365, 0, 100, 730, -Inf, 2, 1)
  kinds <- names(gaptimes:::gap_statistics)
  rows <- gaptimes:::statistic_rows(rep(kinds, each = length(x)), rep(x, length(kinds)),
                                   rep(y, length(kinds)), rep(from, length(kinds)))
  same <- data.frame(gap1 = rep(2, 12), event1 = rep(1:0, 6), gap2 = rep(c(1, 0), 6),
                     event2 = rep(c(1, 0, 0, 0), 3))
  data <- list(small = small, tied = tied, same = same)
  fit_rows <- function(d, m, p2) {
    suppressWarnings(gapfit(d$gap1, d$event1, d$gap2, d$event2, method = m, prob2 = p2))
  }
  set.seed(8)
  kernel_runs <- 0L
  for (dn in names(data)) for (m in c("kmw", "kmpw", "ipcw1")) {
    d <- data[[dn]]
    p2 <- if (m == "kmpw") round(runif(nrow(d)), 1)
    fit <- fit_rows(d, m, p2)
    src <- gaptimes:::boot_source(fit)
    plan <- gaptimes:::replicate_plan(src, rows)
    expect_false(is.null(plan), info = paste(dn, m))
    o <- gaptimes:::canonical_order(m, c(as.list(d), list(total = d$gap1 + d$gap2,
                                                           prob2 = p2)))
    for (b in 1:4) {
      i <- sample.int(nrow(d), nrow(d), replace = TRUE)
      v <- gaptimes:::replicate_values(src, tabulate(i, nrow(d)), plan)
      ref <- gaptimes:::statistic_values(fit_rows(d[o[i], ], m, p2[o[i]]), rows)
      if (!is.null(v)) {
        kernel_runs <- kernel_runs + 1L
        expect_identical(v, ref, info = paste(dn, m, "resample", b))
      }
      # and a draw gives the same values with the kernel as by a refit
      draw <- function(fast) {
        set.seed(b)
        gaptimes:::gap_draws$bootstrap(src, list(rows = rows, fast = fast), nrow(d))
      }
      expect_identical(draw(plan), draw(NULL), info = paste(dn, m, "draw", b))
    }
  }
  expect_gt(kernel_runs, 30L)
  # the methods and sources a replicate refits: ckm, kmpw presmoothed,
  # ipcw2, totals that time_fix() merges (months)
  months <- small
  months[c("gap1", "gap2")] <- small[c("gap1", "gap2")] / 30.4375
  for (f in list(fit_small("ckm"), fit_small("kmpw"), fit_small("kmw", d = months),
                 fit_small("ipcw2", csurv1 = csurv_lin, csurv = csurv_lin))) {
    expect_null(gaptimes:::replicate_plan(gaptimes:::boot_source(f), rows), info = f$method)
  }
})
