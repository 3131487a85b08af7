# Holes closed in the R layer: values below zero, row order, cores, edited
# fits, the censoring survival of ipcw2, prob2 in data, presmoothing
# failures, the IPCW marginal and the cost of a native call.

# 60 subjects whose times lie on a 4 x 4 grid: long runs of tied totals (nine
# or more, where the Shell sort does not keep the order of equal keys), both
# kinds of censoring, and observed first gaps with a zero second gap.
tied <- local({
  set.seed(42)
  n <- 60
  event1 <- rbinom(n, 1, 0.85)
  gap2 <- ifelse(event1 == 1, sample(0:3, n, TRUE), 0)
  data.frame(gap1 = sample(1:4, n, TRUE), event1 = event1, gap2 = gap2,
             event2 = ifelse(event1 == 1 & gap2 > 0, rbinom(n, 1, 0.6), 0))
})
g_lin <- function(t) pmax(0.2, 1 - t / 10)


# The messages of the warnings that evaluating expr gives.
warnings_of <- function(expr) {
  w <- character(0)
  withCallingHandlers(expr, warning = function(c) {
    w <<- c(w, conditionMessage(c))
    invokeRestart("muffleWarning")
  })
  w
}

tied_fit <- function(d, method, prob2 = NULL) {
  suppressWarnings(gapfit(gap1, event1, gap2, event2, data = d, method = method,
                          prob2 = prob2, csurv1 = if (method == "ipcw2") g_lin,
                          csurv = if (method == "ipcw2") g_lin))
}

test_that("every estimate is a function of the sample, not of the order of its rows", {
  expect_gte(max(table(tied$gap1 + tied$gap2)), 9L)
  xs <- c(-1, 0, 1, 1.5, 2, 3, 4, Inf)
  ys <- c(-Inf, 0, 0.5, 1, 2, 3, 5)
  px <- c(2, 3, 4, 1, Inf)
  py <- c(1, 2, 0, 3, 1)
  set.seed(9)
  p2 <- round(runif(nrow(tied)), 1)
  cases <- list(kmw = list("kmw"), kmpw = list("kmpw"), kmpw_supplied = list("kmpw", p2),
                ckm = list("ckm"), ipcw1 = list("ipcw1"), ipcw2 = list("ipcw2"))
  what <- function(fit) {
    set.seed(1)
    ci <- suppressWarnings(cdf_ci(fit, px, py, B = 4))
    list(grid = cdf_grid(fit, xs, ys), points = cdf(fit, px, py), marginal = marginal(fit),
         marginal_at = marginal(fit, ys), table = summary(fit)$table,
         prepared = fit$prepared, replicates = attr(ci, "replicates"), se = ci$se)
  }
  for (nm in names(cases)) {
    a <- cases[[nm]]
    p <- if (length(a) > 1L) a[[2]]
    fit <- tied_fit(tied, a[[1]], p)
    ref <- what(fit)
    for (k in 1:3) {
      set.seed(100 + k)
      perm <- sample(nrow(tied))
      pf <- tied_fit(tied[perm, ], a[[1]], if (!is.null(p)) p[perm])
      expect_identical(what(pf), ref, info = paste(nm, k))
      # the fit keeps the caller's rows, and prob2 stays aligned with them
      expect_identical(pf$data$gap1, as.double(tied$gap1[perm]), info = nm)
      expect_identical(pf$prob2, fit$prob2[perm], info = nm)
    }
  }
})

test_that("a presmoothing covariate is part of the order: subjects tied on every time are not equal", {
  set.seed(11)
  d <- simulate_gaps(200)
  d$gap1 <- round(d$gap1, 1)
  d$gap2 <- ifelse(d$event1 == 1, round(d$gap2, 1), 0)
  d$age <- round(runif(200, 40, 80))
  d$grp <- sample(c("b", "a"), 200, TRUE)
  expect_gte(sum(duplicated(d[1:4]) | duplicated(d[1:4], fromLast = TRUE)), 30L)
  what <- function(d) {
    fit <- gapfit(gap1, event1, gap2, event2, data = d, method = "kmpw",
                  presmooth = ~ s(total) + age + grp)
    set.seed(1)
    ci <- cdf_ci(fit, c(0.5, 1), 1, B = 4, progress = FALSE)
    list(fit = fit, grid = cdf_grid(fit, 1:4 / 2, 1:4 / 2), reps = attr(ci, "replicates"))
  }
  ref <- what(d)
  for (k in 1:2) {
    set.seed(20 + k)
    perm <- sample(nrow(d))
    got <- what(d[perm, ])
    expect_identical(got$fit$prepared, ref$fit$prepared, info = k)
    expect_identical(got$fit$prob2, ref$fit$prob2[perm], info = k)
    expect_identical(got$grid, ref$grid, info = k)
    expect_identical(got$reps, ref$reps, info = k)
  }
})

test_that("the preparation finds the sample in the order it sorts by", {
  for (m in c("kmw", "kmpw", "ckm", "ipcw1", "ipcw2")) {
    s <- gaptimes:::as_sample(tied$gap1, tied$event1, tied$gap2, tied$event2)
    if (m == "kmpw") s$prob2 <- round(seq(0, 1, length.out = nrow(tied)), 1)[nrow(tied):1]
    o <- gaptimes:::canonical_order(m, s)
    sc <- lapply(s, `[`, o)
    p <- gaptimes:::native_prepare(m, sc)
    key <- gaptimes:::gap_native[[m]]$sort_in[1L]
    # kmw and kmpw sort by the total, the others by gap1; companions unmoved
    if (m %in% c("kmw", "kmpw")) key <- "total"
    for (f in setdiff(names(p), if (m %in% c("ipcw1", "ipcw2")) c("total", "event2"))) {
      expect_identical(p[[f]], sc[[f]], info = paste(m, f))
    }
    expect_false(is.unsorted(sc[[key]]), info = m)
  }
})

test_that("F and the marginals are 0 below zero for every method", {
  d <- colon_gaps
  g <- function(t) pmax(0.1, 1 - t / 5000)
  for (m in c("kmw", "kmpw", "ckm", "ipcw1", "ipcw2")) {
    fit <- suppressWarnings(gapfit(gap1, event1, gap2, event2, data = d, method = m,
                                   csurv1 = if (m == "ipcw2") g, csurv = if (m == "ipcw2") g))
    expect_identical(marginal(fit, c(-1, -Inf, -1e-300)), c(0, 0, 0), info = m)
    expect_identical(cdf(fit, c(730, -Inf, -1, 730, Inf), c(-Inf, 365, 365, -1, -0.5)),
                     numeric(5), info = m)
    g0 <- cdf_grid(fit, c(-1, 730, Inf), c(-Inf, -1, 365))
    expect_identical(unname(g0[1, ]), numeric(3), info = m)
    expect_identical(unname(g0[, 1:2]), matrix(0, 3, 2), info = m)
    expect_identical(unname(g0[2:3, 3]), cdf(fit, c(730, Inf), 365), info = m)
    # the bootstrap reads the same values
    set.seed(3)
    r <- suppressWarnings(cdf_ci(fit, c(-1, 730), c(365, -Inf), B = 3))
    expect_identical(attr(r, "replicates"), matrix(0, 3, 2), info = m)
  }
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

test_that("an edited fit is refused before any native call", {
  skip_if_not_installed("callr")
  # in a child process, so that a crash shows as a failure here
  res <- callr::r(function(lib) {
    library(gaptimes, lib.loc = lib)
    d <- colon_gaps
    fits <- lapply(c(kmw = "kmw", ckm = "ckm", ipcw1 = "ipcw1"), function(m) {
      suppressWarnings(gapfit(gap1, event1, gap2, event2, data = d, method = m))
    })
    edit <- list(
      n_large = list("kmw", function(f) { f$n <- 1000L * f$n; f }),
      n_double = list("kmw", function(f) { f$n <- as.double(f$n); f }),
      n_na = list("ckm", function(f) { f$n <- NA_integer_; f }),
      n_zero = list("ckm", function(f) { f$n <- 0L; f }),
      n_two = list("kmw", function(f) { f$n <- c(f$n, f$n); f }),
      short_gap1 = list("ckm", function(f) { f$prepared$gap1 <- f$prepared$gap1[-1]; f }),
      integer_gap1 = list("kmw", function(f) { f$prepared$gap1 <- as.integer(f$prepared$gap1); f }),
      double_event1 = list("ckm", function(f) { f$prepared$event1 <- as.double(f$prepared$event1); f }),
      no_total = list("ipcw1", function(f) { f$prepared$total <- NULL; f }),
      no_prepared = list("kmw", function(f) { f$prepared <- NULL; f }),
      method = list("kmw", function(f) { f$method <- "km"; f }),
      method_na = list("kmw", function(f) { f$method <- NA_character_; f }),
      other_method = list("kmw", function(f) { f$method <- "ipcw1"; f })
    )
    ops <- list(cdf = function(f) cdf(f, 365, 365), grid = function(f) cdf_grid(f, 365, 1:3),
                marginal = function(f) marginal(f), marginal_at = function(f) marginal(f, 365),
                print = function(f) utils::capture.output(print(f)),
                ci = function(f) cdf_ci(f, 365, 365, B = 2))
    out <- list()
    for (e in names(edit)) {
      f <- edit[[e]][[2]](fits[[edit[[e]][[1]]]])
      for (o in names(ops)) {
        out[[paste(e, o)]] <- tryCatch({ ops[[o]](f); "no error" },
                                       error = function(c) conditionMessage(c))
      }
    }
    out
  }, args = list(lib = dirname(system.file(package = "gaptimes"))))
  want <- c(n_large = "its prepared 'gap1' has length 929, not n = 929000",
            n_double = "its n must be one positive integer, not 929",
            n_na = "its n must be one positive integer, not NA",
            n_zero = "its n must be one positive integer, not 0",
            n_two = "its n must be one positive integer, not of type integer",
            short_gap1 = "its prepared 'gap1' has length 928, not n = 929",
            integer_gap1 = "its prepared 'gap1' must be of type double, not integer",
            double_event1 = "its prepared 'event1' must be of type integer, not double",
            no_total = "its prepared sample lacks 'total'",
            no_prepared = "it holds no prepared sample",
            method = "its method must be one of \"kmw\"",
            method_na = "its method must be one of \"kmw\"",
            other_method = "its prepared sample lacks 'event1'")
  for (nm in names(res)) {
    e <- sub(" .*", "", nm)
    expect_match(res[[nm]], "^'fit' is not a valid \"gapfit\" object: ", info = nm)
    expect_match(res[[nm]], want[[e]], fixed = TRUE, info = nm)
  }
  expect_length(res, length(want) * 6L)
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

test_that("the censoring survival of ipcw2 must be a survival function", {
  d <- colon_gaps
  G <- function(t) pmax(0.1, 1 - t / 5000)
  fit_with <- function(c1, c) {
    gapfit(gap1, event1, gap2, event2, data = d, method = "ipcw2", csurv1 = c1, csurv = c)
  }
  t1 <- format(min(d$gap1), digits = 15)
  t_tot <- format(min(d$gap1 + d$gap2), digits = 15)
  bad <- list(
    list(function(t) 2 * G(t), G,
         sprintf("'csurv1' must give censoring survival probabilities in \\[0, 1\\]: it gave [0-9.]+ at time %s$", t1)),
    list(G, function(t) -G(t), sprintf("'csurv' must give .* it gave -[0-9.]+ at time %s$", t_tot)),
    list(function(t) pmin(1, 0.5 + t / 1e4), G,
         "'csurv1' must not increase in time, as a survival function: it gave 0.5[0-9]* at time"),
    list(G, function(t) ifelse(t > 1000, 0.9, 0.5),
         "'csurv' must not increase in time, as a survival function: it gave 0.5 at time"),
    list(G, function(t) rep(NaN, length(t)), "'csurv' returned NaN at time"))
  for (k in seq_along(bad)) {
    expect_error(suppressWarnings(fit_with(bad[[k]][[1]], bad[[k]][[2]])), bad[[k]][[3]],
                 info = k)
  }
  # a survival of 0 drops the subjects that need its inverse, and says so
  zero_after <- function(t) ifelse(t >= 2000, 0, G(t))
  tot <- d$gap1 + d$gap2
  t0 <- min(d$gap1[d$gap1 >= 2000])
  k1 <- sum(d$gap2 > 0 & d$gap1 >= t0)
  expect_match(warnings_of(fit_with(zero_after, G)),
               sprintf("^'csurv1' is 0 from time %s on: %d subjects with an observed first gap",
                       t0, k1), all = FALSE)
  tz <- min(tot[tot >= 2000])
  k <- sum(d$gap2 > 0 & tot > tz)
  expect_match(warnings_of(fit_with(G, zero_after)),
               sprintf("^'csurv' is 0 from time %s on: %d subjects whose total time exceeds it",
                       tz, k), all = FALSE)
  # a valid function gives no censoring warning; 1e-300 is a valid survival
  expect_false(any(grepl("csurv", warnings_of(fit_with(G, G)))))
})

test_that("prob2 is looked up in data like the sample arguments", {
  d <- tied
  d$p <- round(seq(0.1, 0.9, length.out = nrow(d)), 2)
  fit <- gapfit(gap1, event1, gap2, event2, data = d, method = "kmpw", prob2 = p)
  expect_identical(fit$prob2, d$p)
  q <- rev(d$p)
  fit2 <- gapfit(gap1, event1, gap2, event2, data = d, method = "kmpw", prob2 = q)
  expect_identical(fit2$prob2, q)
})

test_that("presmoothing failures are told in the package's terms", {
  base <- data.frame(gap1 = c(1, 2, 3, 4, 5, 6), event1 = c(1, 1, 1, 1, 0, 1),
                     gap2 = c(2, 1, 3, 1, 0, 2), event2 = c(1, 0, 1, 0, 0, 1))
  expect_error(gapfit(gap1, event1, gap2, event2, method = "kmpw",
                      data = transform(base, gap1 = c(1, 2, 1e308, 4, 5, 6),
                                       gap2 = c(2, 1, 1e308, 1, 0, 2))),
               "^presmoothing for method \"kmpw\".*total time gap1 \\+ gap2, which is Inf for row 3 \\(the sum overflows\\): rescale")
  # kmpw fits wherever kmw does: with no observed second gap, or no censored
  # one, the probabilities are the indicators and the estimate kmw's, said once
  cases <- list(
    none_observed = list(transform(base, event2 = 0L),
      "none of the 5 subjects with an observed first gap has an observed second gap"),
    none_censored = list(transform(base, event2 = as.integer(event1 == 1)),
      "all 5 subjects with an observed first gap have an observed second gap .* method \"kmw\""))
  for (nm in names(cases)) {
    d <- cases[[nm]][[1]]
    expect_message(f <- gapfit(gap1, event1, gap2, event2, data = d, method = "kmpw"),
                   paste0("^presmoothing for method \"kmpw\".*", cases[[nm]][[2]]))
    expect_identical(cdf_grid(f, 0:7, 0:4), cdf_grid(gapfit(gap1, event1, gap2, event2, data = d),
                                                     0:7, 0:4), info = nm)
  }
  # a separating sample: a warning in the package's words, not glm's
  s <- data.frame(gap1 = 1:40, event1 = 1L, gap2 = rep(1, 40), event2 = rep(1:0, each = 20))
  w <- warnings_of(gapfit(gap1, event1, gap2, event2, data = s, method = "kmpw",
                          presmooth = ~ total))
  expect_gt(length(w), 0L)
  expect_true(all(grepl("^presmoothing for method \"kmpw\": the presmoothing regression", w)))
  expect_false(any(grepl("glm", w)))
  # a resample without an observed second gap gets the regression's limit
  expect_warning(p <- gaptimes:::presmooth_sample(
    gaptimes:::as_sample(base$gap1, base$event1, base$gap2, 0L * base$event2), NULL, NULL,
    strict = FALSE),
    "none of the 5 subjects")
  expect_identical(p, numeric(6))
})

test_that("the IPCW marginal is a step function at the second gap times; the raw curve moves between them", {
  fit <- suppressWarnings(gapfit(gap1, event1, gap2, event2, data = colon_gaps,
                                 method = "ipcw1"))
  m <- marginal(fit)
  g2 <- sort(unique(colon_gaps$gap2[colon_gaps$event1 == 1]))
  mid <- (g2[-1] + g2[-length(g2)]) / 2
  # the estimator's own curve falls between second gap times as its weights grow
  expect_true(any(marginal(fit, mid, raw = TRUE) != marginal(fit, g2[-length(g2)], raw = TRUE)))
  # the reported one keeps its value from one second gap time to the next
  expect_identical(marginal(fit, mid), marginal(fit, g2[-length(g2)]))
  expect_true(all(m$time %in% g2))
  expect_false(is.unsorted(m$prob))
  expect_identical(marginal(fit, max(g2) + c(0, 1, 100, Inf)), rep(m$prob[nrow(m)], 4))
  expect_identical(gaptimes:::marginal_curve(fit)$type, "s")
})

test_that("no kernel call exceeds its modelled time", {
  n <- 1e6
  for (m in c("kmw", "kmpw", "ckm", "ipcw1", "ipcw2")) {
    # a fit of n subjects as the planner sees it: only n and the method
    fake <- list(method = m, n = as.integer(n), terms = list())
    major_x <- gaptimes:::method_info(m)$major == "x"
    for (threads in c(1L, 4L)) {
      calls <- list()
      record <- function(fit, terms, ux, uy, qx, qy, threads) {
        calls[[length(calls) + 1L]] <<- list(major = length(unique(if (major_x) qx else qy)),
                                             points = length(qx))
        numeric(length(qx))
      }
      set.seed(1)
      with_binding("kernel_call", record, {
        gaptimes:::grid_sorted(fake, as.double(1:300), as.double(1:300), threads = threads)
        gaptimes:::cdf_points(fake, sample(1:3000, 1000, TRUE), sample(1:3000, 1000, TRUE),
                              threads = threads)
        gaptimes:::marginal_ipcw(fake, as.double(1:500), threads = threads)
      })
      major <- vapply(calls, `[[`, 0L, "major")
      points <- vapply(calls, `[[`, 0L, "points")
      expect_identical(sum(points), 300L * 300L + 1000L + 500L, info = m)
      kind <- gaptimes:::method_info(m)$kernel
      if (kind == "weighted") {
        # one pass over the sample a call, whatever the points
        expect_length(calls, 3L)
      } else {
        secs <- major * n * gaptimes:::kernel_cost[[kind]] / threads
        expect_true(all(secs <= gaptimes:::grid_budget | major == 1L), info = m)
        expect_gt(length(calls), 3L)
      }
    }
  }
})
