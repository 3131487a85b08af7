# The evaluation kernels against the native routines and against the
# estimators' definitions written out in R, on samples that tie, that hold
# zeros, and whose times are all equal; threads against one thread.

kernel_samples <- local({
  set.seed(7)
  n <- 80
  e1 <- rbinom(n, 1, 0.8)
  g2 <- ifelse(e1 == 1, sample(0:3, n, TRUE), 0)
  tied <- data.frame(gap1 = sample(0:4, n, TRUE), event1 = e1, gap2 = g2,
                     event2 = ifelse(e1 == 1 & g2 > 0, rbinom(n, 1, 0.6), 0))
  e1 <- rep(c(1L, 1L, 0L), 10)
  same <- data.frame(gap1 = 2, event1 = e1, gap2 = ifelse(e1 == 1, 2, 0),
                     event2 = ifelse(e1 == 1, rep(c(1L, 0L), 15), 0L))
  e1 <- rbinom(n, 1, 0.7)
  cont <- data.frame(gap1 = round(rexp(n), 2), event1 = e1,
                     gap2 = ifelse(e1 == 1, round(rexp(n, 2), 2), 0),
                     event2 = ifelse(e1 == 1, rbinom(n, 1, 0.7), 0))
  list(tied = tied, same = same, cont = cont)
})

# code evaluated with the option gaptimes.threads set to t
withr_opt <- function(t, code) {
  old <- options(gaptimes.threads = t)
  on.exit(options(old))
  force(code)
}

kernel_fit <- function(m, d) {
  suppressWarnings(gapfit(gap1, event1, gap2, event2, data = d, method = m,
                          csurv1 = if (m == "ipcw2") function(t) pmax(0.3, 1 - t / 8),
                          csurv = if (m == "ipcw2") function(t) pmax(0, 1 - t / 6),
                          prob2 = if (m == "kmpw") ifelse(d$event1 == 1, 0.2 + 0.6 * d$event2, 0)))
}

# Points on and between the data values, the signed zeros and the infinities.
kernel_points <- function(d) {
  u <- sort(unique(c(d$gap1, d$gap2)))
  if (length(u) > 8) u <- u[round(seq(1, length(u), length.out = 8))]
  v <- c(-Inf, -0, 0, 0.5, u, 3.7, Inf)
  expand.grid(x = v, y = v)
}

test_that("the kernels give the native routines' values at every point", {
  for (nm in names(kernel_samples)) for (m in c("kmw", "kmpw", "ckm", "ipcw1", "ipcw2")) {
    d <- kernel_samples[[nm]]
    fit <- kernel_fit(m, d)
    pts <- kernel_points(d)
    got <- gaptimes:::cdf_points(fit, pts$x, pts$y)
    point <- mapply(function(a, b) nat_dist(m, fit$prepared, a, b, n = fit$n), pts$x, pts$y)
    cell <- mapply(function(a, b) nat_grid(m, fit$prepared, a, b, n = fit$n), pts$x, pts$y)
    info <- paste(m, nm)
    expect_equal(got, point, tolerance = 1e-12, info = info)
    if (m %in% c("kmw", "kmpw")) {
      expect_equal(got, cell, tolerance = 1e-12, info = info)
      expect_lt(max(abs(got - cell)), 1e-12)
    } else {
      # the ckm walk multiplies the point routine's factors in its order; the
      # ipcw pass adds the grid's terms in its order
      expect_identical(got, if (m == "ckm") point else cell, info = info)
    }
  }
})

test_that("the sorted weighted kernel gives the unsorted kernel's bits, by table and by sweep", {
  # a kmw/kmpw fit keeps its positive weights sorted by gap1 (fit$cache$weighted)
  # and is read through GtPointsSorted; without the cache it is read through
  # GtPointsWeighted over the whole prepared sample: the same exact sums
  set.seed(5)
  n <- 30000
  e1 <- rbinom(n, 1, 0.8)
  big <- data.frame(gap1 = round(rexp(n), 2), event1 = e1,
                    gap2 = ifelse(e1 == 1, round(rexp(n), 2), 0),
                    event2 = ifelse(e1 == 1, rbinom(n, 1, 0.6), 0))
  for (nm in c(names(kernel_samples), "big")) for (m in c("kmw", "kmpw")) {
    d <- if (nm == "big") big else kernel_samples[[nm]]
    fit <- kernel_fit(m, d)
    ws <- fit$cache$weighted
    expect_false(is.unsorted(ws$x), info = nm)
    expect_true(all(ws$w > 0), info = nm)
    bare <- fit
    bare$cache$weighted <- NULL
    pts <- kernel_points(d)
    # many distinct values: the sweep; a small grid: the table
    sx <- c(pts$x, sample(d$gap1, 2000, TRUE) + runif(2000, -0.01, 0.01))
    sy <- c(pts$y, sample(d$gap2, 2000, TRUE) + runif(2000, -0.01, 0.01))
    for (threads in c(1L, 4L)) {
      info <- paste(m, nm, threads)
      expect_identical(gaptimes:::cdf_points(fit, pts$x, pts$y, threads = threads),
                       gaptimes:::cdf_points(bare, pts$x, pts$y, threads = 1L), info = info)
      expect_identical(gaptimes:::cdf_points(fit, sx, sy, threads = threads),
                       gaptimes:::cdf_points(bare, sx, sy, threads = 1L), info = info)
    }
  }
})

test_that("the kernels give the estimators' definitions", {
  for (nm in names(kernel_samples)) {
    d <- kernel_samples[[nm]]
    pts <- kernel_points(d)
    # kmw: the Kaplan-Meier weights of the total time (events before
    # censorings in a tie) summed over the quadrant, in R
    fit <- kernel_fit("kmw", d)
    p <- fit$prepared
    n <- fit$n
    b <- p$event2 / (n - seq_len(n) + 1)
    w <- b * c(1, cumprod(1 - b))[seq_len(n)]
    want <- mapply(function(a, c) sum(w[p$gap1 <= a & p$gap2 <= c]), pts$x, pts$y)
    expect_equal(gaptimes:::cdf_points(fit, pts$x, pts$y), want, tolerance = 1e-13, info = nm)
    # ckm: Kaplan-Meier of gap1 times Kaplan-Meier of gap2 among the observed
    # first gaps up to x, by survfit
    fit <- kernel_fit("ckm", d)
    km <- function(t, e, at) {
      if (!length(t)) return(1)
      s <- summary(survival::survfit(survival::Surv(t, e) ~ 1), times = at, extend = TRUE)$surv
      if (length(s)) s else 1
    }
    want <- mapply(function(a, c) {
      if (a < min(d$gap1) || c < 0) return(0)
      sel <- d$event1 == 1 & d$gap1 <= a
      s2 <- if (any(sel) && c >= min(d$gap2[sel])) km(d$gap2[sel], d$event2[sel], min(c, 1e300)) else 1
      (1 - km(d$gap1, d$event1, min(a, 1e300))) * (1 - s2)
    }, pts$x, pts$y)
    expect_equal(gaptimes:::cdf_points(fit, pts$x, pts$y), want, tolerance = 1e-12, info = nm)
    # ipcw1: (S1 - S2) / n with the product-limit censoring survivals
    fit <- kernel_fit("ipcw1", d)
    total <- d$gap1 + d$gap2
    G <- function(t, e, at) {
      vapply(at, function(u) prod(vapply(sort(unique(t[t <= u])), function(s)
        1 - sum(t == s & e == 0) / sum(t >= s), 0)), 0)
    }
    G1 <- G(d$gap1, d$event1, d$gap1)
    want <- mapply(function(a, c) {
      k <- d$gap1 <= a
      s1 <- sum(ifelse(k & d$gap2 > 0 & G1 > 0, 1 / G1, 0))
      W <- G(total, d$event2, d$gap1 + c)
      s2 <- sum(ifelse(k & d$gap2 > c & W > 0, 1 / W, 0))
      (s1 - s2) / nrow(d)
    }, pts$x, pts$y)
    expect_equal(gaptimes:::cdf_points(fit, pts$x, pts$y), want, tolerance = 1e-12, info = nm)
  }
})

test_that("the ckm marginal through the kernel is the native step function, bit for bit", {
  # the estimator's own marginal (raw = TRUE): read off the fit's ordered
  # second gaps by the kernel at x = Inf, without the native routine's sort
  for (nm in names(kernel_samples)) {
    fit <- kernel_fit("ckm", kernel_samples[[nm]])
    st <- nat_steps("ckm", fit$prepared, n = fit$n)
    expect_identical(marginal(fit, raw = TRUE), data.frame(time = st$times, prob = st$probs),
                     info = nm)
    y <- c(-1, 0, 0.5, 1, 2.5, 10, Inf)
    at <- c(0, st$probs)[findInterval(y, st$times) + 1L]
    expect_identical(marginal(fit, y, raw = TRUE), at, info = nm)
  }
})

test_that("the IPCW marginal through the kernel is the native marginal, bit for bit", {
  for (nm in names(kernel_samples)) for (m in c("ipcw1", "ipcw2")) {
    fit <- kernel_fit(m, kernel_samples[[nm]])
    ys <- c(-0, 0, 0.5, 1, 2, 2.5, 3, 10, Inf, -Inf)
    expect_identical(gaptimes:::marginal_ipcw(fit, ys),
                     nat_marginal_at(m, fit$prepared, ys, n = fit$n), info = paste(m, nm))
  }
})

test_that("every kernel gives the same bits on one thread and on several", {
  set.seed(11)
  n <- 30000
  e1 <- rbinom(n, 1, 0.8)
  d <- data.frame(gap1 = round(rexp(n), 3), event1 = e1,
                  gap2 = ifelse(e1 == 1, round(rexp(n), 3), 0),
                  event2 = ifelse(e1 == 1, rbinom(n, 1, 0.7), 0))
  px <- c(sample(d$gap1, 300), runif(300, 0, 3))
  py <- c(sample(d$gap2, 300), runif(300, 0, 3))
  gx <- seq(0, 3, length.out = 40)
  for (m in c("kmw", "ckm", "ipcw1")) {
    fit <- kernel_fit(m, d)
    one <- gaptimes:::cdf_points(fit, px, py, threads = 1L)
    expect_identical(gaptimes:::cdf_points(fit, px, py, threads = 4L), one, info = m)
    # ckm walks up to 128 x values at a time: each value is still the
    # native point routine's
    if (m == "ckm") {
      expect_identical(one, mapply(function(a, b) nat_dist(m, fit$prepared, a, b), px, py),
                       info = m)
    }
    g1 <- gaptimes:::grid_points(fit, gx, gx, threads = 1L, raw = TRUE)
    expect_identical(gaptimes:::grid_points(fit, gx, gx, threads = 3L, raw = TRUE), g1, info = m)
    # and the grid's cells are the points' values
    pts <- expand.grid(i = seq_along(gx), j = seq_along(gx))
    expect_identical(gaptimes:::cdf_points(fit, gx[pts$i], gx[pts$j], threads = 2L),
                     as.vector(g1), info = m)
  }
})

test_that("the ckm kernels do not depend on the order of the list inside a run of equal second gaps", {
  # the fit's list holds each run in ascending position; a list in another
  # order inside its runs (which the kernels sort) gives the same bits
  for (nm in c("tied", "same")) {
    fit <- kernel_fit("ckm", kernel_samples[[nm]])
    tm <- fit$terms
    run <- cumsum(c(TRUE, tm$key[-1L] != tm$key[-length(tm$key)]))
    o <- order(run, -seq_along(run))
    shuffled <- fit
    shuffled$terms <- list(key = tm$key[o], code = tm$code[o])
    shuffled$cache <- NULL
    expect_false(identical(shuffled$terms$code, tm$code), info = nm)
    pts <- kernel_points(kernel_samples[[nm]])
    for (threads in c(1L, 3L)) {
      expect_identical(gaptimes:::cdf_points(shuffled, pts$x, pts$y, threads = threads),
                       gaptimes:::cdf_points(fit, pts$x, pts$y, threads = 1L), info = nm)
      expect_identical(gaptimes:::ckm_proper(shuffled, threads, step = 2L),
                       gaptimes:::ckm_proper(fit, 1L), info = nm)
    }
  }
})

test_that("threads is checked, and the values do not depend on it", {
  fit <- gapfit(gap1, event1, gap2, event2, data = colon_gaps)
  x <- c(100, 365, 730, 2000)
  expect_identical(cdf(fit, x, 400, threads = 3), cdf(fit, x, 400, threads = 1))
  expect_identical(withr_opt(3L, cdf_grid(fit, x, x)), cdf_grid(fit, x, x, threads = 1))
  for (bad in list(0, 1.5, NA, "2", c(1, 2))) {
    expect_error(cdf(fit, x, 1, threads = bad), "'threads' must be a whole number")
    expect_error(marginal(fit, x, threads = bad), "'threads'")
  }
})

test_that("every evaluation function takes threads, from the option by default, with the same bits", {
  fits <- list(kmw = gapfit(gap1, event1, gap2, event2, data = colon_gaps),
               ckm = gapfit(gap1, event1, gap2, event2, data = colon_gaps, method = "ckm"),
               ipcw1 = gapfit(gap1, event1, gap2, event2, data = colon_gaps, method = "ipcw1"),
               strata = gapfit(Gaps(gap1, event1, gap2, event2) ~ rx, data = colon_gaps))
  x <- c(100, 365, 730, 2000)
  calls <- list(
    cdf = function(f, t) cdf(f, x, 400, threads = t),
    cdf_grid = function(f, t) cdf_grid(f, x, x, threads = t),
    marginal = function(f, t) marginal(f, x, threads = t),
    conditional = function(f, t) conditional(f, x[-1], 400, from = 50, threads = t),
    joint_surv = function(f, t) joint_surv(f, x, 400, threads = t),
    quantile = function(f, t) quantile(f, given = 730, threads = t),
    cdf_ci = function(f, t) cdf_ci(f, x, 400, se = "analytic", threads = t),
    marginal_ci = function(f, t) marginal_ci(f, x, se = "analytic", threads = t),
    plot_data = function(f, t) gap_plot_data(f, grid = 30L, threads = t))
  for (m in names(fits)) for (fn in names(calls)) {
    if (fn %in% c("cdf_ci", "marginal_ci") && m == "strata") next
    one <- calls[[fn]](fits[[m]], 1L)
    info <- paste(m, fn)
    expect_identical(calls[[fn]](fits[[m]], 3L), one, info = info)
    # the default is the option, which the call leaves as it was
    expect_identical(withr_opt(3L, calls[[fn]](fits[[m]], getOption("gaptimes.threads"))),
                     one, info = info)
    expect_error(calls[[fn]](fits[[m]], 0), "'threads' must be a whole number", info = info)
  }
  expect_null(withr_opt(NULL, { conditional(fits$kmw, 365, 400, threads = 4)
                                getOption("gaptimes.threads") }))
  pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_error(plot(fits$kmw, threads = 1.5), "'threads'")
  expect_error(plot(fits$strata, type = "persp", threads = NA), "'threads'")
  # the option when the package loads: GAPTIMES_THREADS, else 2, within the
  # machine's cores and OMP_THREAD_LIMIT
  load <- gaptimes:::load_threads
  expect_identical(load(c("", ""), 16L), 2L)
  expect_identical(load(c("6", ""), 16L), 6L)
  expect_identical(load(c("6", "1"), 16L), 6L)
  expect_identical(load(c("", "1"), 16L), 1L)
  expect_identical(load(c("", ""), 1L), 1L)
  expect_identical(load(c("", ""), NA), 2L)
  expect_identical(load(c("two", "0"), 16L), 2L)
  expect_identical(load(c("1.5", ""), 16L), 2L)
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

test_that("the reported values at points are the reported grid's cells, and marginals and conditionals read the same surface", {
  # whatever makes a surface proper, cdf() at points, cdf_grid(), marginal()
  # at many times and conditional() are read off one surface: points are
  # cells, the marginal is F(Inf, y), the conditional the strip ratio; on
  # one thread and on several
  for (nm in names(kernel_samples)) for (m in c("kmw", "ckm", "ipcw1", "ipcw2")) {
    d <- kernel_samples[[nm]]
    fit <- kernel_fit(m, d)
    pts <- kernel_points(d)
    info <- paste(m, nm)
    ux <- unique(pts$x)
    uy <- unique(pts$y)
    g <- cdf_grid(fit, ux, uy, threads = 1L)
    got <- cdf(fit, pts$x, pts$y, threads = 1L)
    expect_identical(got, g[cbind(match(pts$x, ux), match(pts$y, uy))], info = info)
    expect_identical(cdf(fit, pts$x, pts$y, threads = 3L), got, info = info)
    # (kmw's marginal is its native step function: its sums in another order)
    if (m == "kmw") {
      expect_equal(marginal(fit, uy, threads = 1L), cdf(fit, rep(Inf, length(uy)), uy),
                   tolerance = 1e-12, info = info)
    } else {
      expect_identical(marginal(fit, uy, threads = 1L), cdf(fit, rep(Inf, length(uy)), uy),
                       info = info)
    }
    expect_identical(marginal(fit, uy, threads = 3L), marginal(fit, uy, threads = 1L),
                     info = info)
    fr <- rev(pts$x)
    fr[!is.finite(fr) | fr > pts$x] <- 0
    ok <- is.finite(pts$x) & pts$x >= 0
    cx <- pts$x[ok]
    cy <- pts$y[ok]
    cf <- fr[ok]
    st <- gaptimes:::first_gap_steps(fit)
    want <- gaptimes:::conditional_ratio(cdf(fit, cx, cy), cdf(fit, cf, cy), st, cx, cf)
    cond <- suppressWarnings(conditional(fit, cx, cy, cf, min_gap1 = 1))
    expect_identical(cond, want, info = info)
  }
})
