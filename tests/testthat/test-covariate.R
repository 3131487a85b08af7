# Estimates given a covariate: kernel-weighted Kaplan-Meier (Beran) weights.

ns <- asNamespace("gaptimes")

# A small sample with ties in both gaps, in the total time, and in the
# covariate.
tied <- data.frame(
  gap1 = c(1, 2, 2, 3, 1, 4, 2, 5, 3, 3, 2, 1, 2, 4),
  event1 = c(1, 1, 1, 0, 1, 1, 1, 0, 1, 1, 1, 1, 1, 0),
  gap2 = c(2, 1, 1, 0, 3, 1, 2, 0, 1, 2, 1, 1, 2, 0),
  event2 = c(1, 0, 1, 0, 1, 1, 1, 0, 0, 1, 1, 0, 1, 0),
  z = c(0.1, 0.5, 0.5, 0.9, 0.3, 0.2, 0.7, 0.4, 0.5, 0.8, 0.6, 0.3, 0.2, 0.5))

# The kernel weights written out: Gaussian kernel, local-linear weights cut
# at 0 (or Nadaraya-Watson), normalised.
kernel_ref <- function(z, at, h, local) {
  k <- dnorm((z - at) / h)
  if (local == "linear") {
    d <- z - at
    k <- pmax(0, k * (sum(k * d^2) - d * sum(k * d)))
  }
  k / sum(k)
}

# F(x, y | z) by kmw from survival's weighted Kaplan-Meier estimate of the
# total time: each jump shared among the tied events in proportion to their
# kernel weights.
kmw_ref <- function(d, B, x, y) {
  tot <- d$gap1 + d$gap2
  sf <- survival::survfit(survival::Surv(tot, d$event2) ~ 1, weights = B)
  jump <- (c(1, head(sf$surv, -1)) - sf$surv)[match(tot, sf$time)]
  ev <- d$event2 == 1
  share <- ifelse(ev, B / ave(B * ev, tot, FUN = sum), 0)
  sum((jump * share)[ev & d$gap1 <= x & d$gap2 <= y])
}

# F(x, y | z) by ipcw1: the masses B_i G1(gap1-) ... of its reported
# estimate, with the censoring survivals weighted Kaplan-Meier estimates from
# survfit (events before censorings at a tie: the events moved just before
# their time) read just before a time.
surv_at <- function(sf, t) summary(sf, times = pmin(t, max(sf$time)), extend = TRUE)$surv
before_at <- function(sf, t) vapply(t, function(v) if (v - 2e-7 < min(sf$time)) 1 else surv_at(sf, v - 2e-7), 0)
ipcw1_ref <- function(d, B, x, y) {
  tot <- d$gap1 + d$gap2
  g1 <- survival::survfit(survival::Surv(d$gap1 - 1e-7 * d$event1, 1 - d$event1) ~ 1, weights = B)
  g <- survival::survfit(survival::Surv(tot - 1e-7 * d$event2, 1 - d$event2) ~ 1, weights = B)
  done <- d$event1 == 1 & d$event2 == 1 & B > 0
  w <- numeric(nrow(d))
  w[done] <- B[done] * before_at(g, d$gap1[done]) /
    (before_at(g1, d$gap1[done]) * before_at(g, tot[done]))
  # (masses beyond a total of 1, in the order of the total time, dropped)
  o <- order(tot, d$gap1)
  w[o] <- pmax(0, pmin(w[o], 1 - c(0, cumsum(w[o]))[seq_along(o)]))
  sum(w[d$gap1 <= x & d$gap2 <= y])
}
# ckm: P(T1 <= x | z) times the weighted Kaplan-Meier estimate of the second
# gap among the subjects whose first gap is observed by x, on the grid of the
# observed times made a distribution function by the transport of mass.
ckm_raw_ref <- function(d, B, x, y) {
  sel <- d$event1 == 1 & d$gap1 <= x & B > 0
  if (!any(sel)) return(0)
  s2 <- survival::survfit(survival::Surv(d$gap2[sel], d$event2[sel]) ~ 1, weights = B[sel])
  first_ref(d, B, x) * (1 - if (y < min(d$gap2[sel])) 1 else surv_at(s2, y))
}
ckm_ref <- function(d, B, x, y) {
  obs <- d$event1 == 1 & B > 0
  ax <- sort(unique(d$gap1[obs]))
  ay <- sort(unique(d$gap2[obs & d$event2 == 1]))
  raw <- outer(ax, ay, Vectorize(function(a, b) ckm_raw_ref(d, B, a, b)))
  pg <- gaptimes:::proper_transport(raw)
  i <- findInterval(x, ax)
  j <- findInterval(y, ay)
  if (i == 0 || j == 0) 0 else pg[i, j]
}
first_ref <- function(d, B, t) {
  1 - surv_at(survival::survfit(survival::Surv(d$gap1, d$event1) ~ 1, weights = B), t)
}

test_that("kmw, ipcw1 and ckm given a covariate agree with weighted Kaplan-Meier estimates from survival on a tied sample", {
  skip_if_not_installed("survival")
  pts <- expand.grid(x = c(0, 1, 2, 3.5, Inf), y = c(0, 1, 2.5, Inf))
  cases <- expand.grid(method = c("kmw", "ipcw1", "ckm"), local = c("linear", "constant"),
                       at = c(0.1, 0.45, 0.9), stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    f <- gapfit(gap1, event1, gap2, event2, data = tied, covariate = z, bandwidth = 0.25,
                local = cs$local, method = cs$method)
    B <- kernel_ref(tied$z, cs$at, 0.25, cs$local)
    ref <- switch(cs$method, kmw = kmw_ref, ipcw1 = ipcw1_ref, ckm = ckm_ref)
    expect_equal(cdf(f, pts$x, pts$y, at = cs$at),
                 mapply(function(x, y) ref(tied, B, x, y), pts$x, pts$y),
                 tolerance = 1e-12, info = paste(cs, collapse = " "))
    expect_equal(marginal(f, c(0.5, 1, 2, 3, 6), gap = 1, at = cs$at),
                 first_ref(tied, B, c(0.5, 1, 2, 3, 6)), tolerance = 1e-12,
                 info = paste(cs, collapse = " "))
  }
})

test_that("the compiled Beran weights follow the recurrence written out in R", {
  set.seed(3)
  n <- 60
  z <- round(runif(n), 1)                      # ties in the covariate
  delta <- rbinom(n, 1, 0.6)
  ref <- function(z, delta, at, h, local, drop) {
    k <- exp(-0.5 * ((z - at) / h)^2)
    if (drop > 0) k[drop] <- 0
    if (local == "linear") {
      d <- z - at
      s0 <- sum(k); s1 <- sum(k * d); s2 <- sum(k * d^2)
      if (s0 * s2 - s1^2 > 1e-8 * s0 * s2) k <- pmax(0, k * (s2 - d * s1))
    }
    B <- k / sum(k)
    R <- rev(cumsum(rev(B)))
    b <- ifelse(B > 0, delta * B / R, 0)
    list(B = B, w = b * cumprod(c(1, 1 - b))[seq_len(n)])
  }
  prob <- runif(n)                             # kmpw's probabilities
  cases <- expand.grid(at = c(0, 0.35, 1), h = c(0.02, 0.2, 50),
                       local = c("linear", "constant"), drop = c(0, 7),
                       events = c("indicators", "probabilities"), stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    dl <- if (cs$events == "indicators") delta else prob
    got <- ns$beran_weights(z, dl, cs$at, cs$h, cs$local,
                            drop = if (cs$drop > 0) cs$drop)
    want <- ref(z, dl, cs$at, cs$h, cs$local, cs$drop)
    expect_equal(got$B, want$B, tolerance = 1e-13, info = paste(cs, collapse = " "))
    expect_equal(got$w, want$w, tolerance = 1e-13, info = paste(cs, collapse = " "))
  }
  # no subject within reach of the kernel
  expect_null(ns$beran_weights(c(0, 0.001), c(1, 1), 1, 1e-4, "constant"))
})

test_that("a bandwidth far beyond the covariate's range gives the unconditional estimates", {
  d <- colon_gaps
  x <- c(100, 365, 730, 1500, Inf)
  y <- c(30, 365, 200, 1000, Inf)
  for (method in c("kmw", "ipcw1", "ckm")) {
    f0 <- suppressWarnings(gapfit(gap1, event1, gap2, event2, data = d, method = method))
    # Nadaraya-Watson weights are then 1/n at every age; local-linear ones at
    # the mean age
    for (local in c("constant", "linear")) {
      at <- if (local == "constant") c(20, 60, 85) else mean(d$age)
      f <- suppressWarnings(gapfit(gap1, event1, gap2, event2, data = d, covariate = age,
                                   bandwidth = 1e7, local = local, method = method))
      for (a in at) {
        info <- paste(method, local, a)
        expect_equal(cdf(f, x, y, at = a), cdf(f0, x, y), tolerance = 1e-10,
                     info = info)
        expect_equal(marginal(f, y, at = a), marginal(f0, y),
                     tolerance = 1e-10, info = info)
        expect_equal(marginal(f, x, gap = 1, at = a), marginal(f0, x, gap = 1),
                     tolerance = 1e-10, info = info)
        expect_equal(conditional(f, x, y, at = a),
                     conditional(f0, x, y), tolerance = 1e-10, info = info)
        expect_equal(joint_surv(f, x, y, at = a),
                     joint_surv(f0, x, y), tolerance = 1e-10, info = info)
      }
    }
  }
})

test_that("a binary covariate with a small bandwidth gives the stratified fits", {
  d <- colon_gaps
  d$male <- as.integer(d$sex == "male")
  x <- c(200, 500, 1200, Inf)
  y <- c(100, 400, 900, Inf)
  for (method in c("kmw", "ipcw1", "ckm")) {
    for (local in c("linear", "constant")) {
      f <- suppressWarnings(gapfit(gap1, event1, gap2, event2, data = d, covariate = male,
                                   bandwidth = 0.01, local = local, method = method))
      for (g in 0:1) {
        fs <- suppressWarnings(gapfit(gap1, event1, gap2, event2, data = d[d$male == g, ],
                                      method = method))
        info <- paste(method, local, g)
        expect_equal(cdf(f, x, y, at = g), cdf(fs, x, y),
                     tolerance = 1e-12, info = info)
        expect_equal(quantile(f, gap = 1, at = g), quantile(fs, gap = 1), info = info)
        expect_equal(conditional(f, x, y, at = g), conditional(fs, x, y),
                     tolerance = 1e-12, info = info)
      }
    }
  }
})

test_that("kmpw given a covariate: supplied probabilities give the unconditional and the stratified fits, the default presmooths given the covariate", {
  d <- colon_gaps
  d$male <- as.integer(d$sex == "male")
  set.seed(4)
  d$p <- ifelse(d$event1 == 1, runif(nrow(d), 0.2, 0.9), 0)
  x <- c(200, 500, 1200, Inf)
  y <- c(100, 400, 900, Inf)
  f0 <- gapfit(gap1, event1, gap2, event2, data = d, method = "kmpw", prob2 = p)
  f <- gapfit(gap1, event1, gap2, event2, data = d, method = "kmpw", prob2 = p,
              covariate = age, bandwidth = 1e7, local = "constant")
  expect_equal(cdf(f, x, y, at = 50), cdf(f0, x, y), tolerance = 1e-10)
  fb <- gapfit(gap1, event1, gap2, event2, data = d, method = "kmpw", prob2 = p,
               covariate = male, bandwidth = 0.01)
  for (g in 0:1) {
    fs <- gapfit(gap1, event1, gap2, event2, data = d[d$male == g, ], method = "kmpw",
                 prob2 = p)
    expect_equal(cdf(fb, x, y, at = g), cdf(fs, x, y), tolerance = 1e-12)
  }
  # the default: probabilities of a regression on the gaps and the covariate,
  # 0 where the first gap is censored; near kmw's estimate on a large sample
  set.seed(7)
  s <- simulate_gaps(4000, covariate = c(0.7, 0.7))
  fp <- gapfit(gap1, event1, gap2, event2, data = s, method = "kmpw", covariate = z,
               bandwidth = 0.1)
  expect_true(all(fp$prob2 >= 0 & fp$prob2 <= 1) && all(fp$prob2[s$event1 == 0] == 0))
  fw <- gapfit(gap1, event1, gap2, event2, data = s, covariate = z, bandwidth = 0.1)
  tr <- attr(s, "truth")
  expect_lt(max(abs(cdf(fp, 0.8, 0.3, at = c(0.3, 0.5, 0.7)) - tr$cdf(0.8, 0.3, c(0.3, 0.5, 0.7)))),
            0.04)
  expect_lt(max(abs(cdf(fp, 0.8, 0.3, at = c(0.3, 0.5, 0.7)) -
                    cdf(fw, 0.8, 0.3, at = c(0.3, 0.5, 0.7)))), 0.03)
  expect_error(gapfit(gap1, event1, gap2, event2, data = s, method = "kmpw", covariate = z,
                      presmooth = ~ gap1), "'presmooth'", class = "gaptimes_error_argument")
})

test_that("a fit given a covariate does not depend on the order of the rows", {
  d <- tied
  o <- c(14:8, 1:7)
  for (method in c("kmw", "ipcw1", "ckm")) {
    f1 <- gapfit(gap1, event1, gap2, event2, data = d, covariate = z, method = method)
    f2 <- gapfit(gap1, event1, gap2, event2, data = d[o, ], covariate = z, method = method)
    expect_identical(f1$bandwidth, f2$bandwidth)
    expect_identical(cdf(f1, c(1, 2, 3), c(1, 2, 1), at = c(0.2, 0.5, 0.8)),
                     cdf(f2, c(1, 2, 3), c(1, 2, 1), at = c(0.2, 0.5, 0.8)))
  }
})

test_that("at is vectorised, recycled with x and y, and NA outside the covariate's range", {
  f <- gapfit(gap1, event1, gap2, event2, data = tied, covariate = z, bandwidth = 0.2)
  at <- c(0.1, 0.5, 0.9)
  expect_identical(cdf(f, 2, 1, at = at),
                   vapply(at, function(a) cdf(f, 2, 1, at = a), 0))
  expect_identical(cdf(f, c(1, 2, 3), 1, at = 0.5)[2], cdf(f, 2, 1, at = 0.5))
  expect_identical(cdf(f, 2, 1, at = c(0, 1, NA, 0.5)),
                   c(NA, NA, NA, cdf(f, 2, 1, at = 0.5)))
  expect_identical(cdf(f, c(-1, NA), 1, at = 0.5), c(0, NA))
  v <- cdf(f, rep(c(1, 2, 3, 5), 4), rep(c(0, 1, 2, 3), each = 4), at = 0.3)
  expect_true(all(v >= 0 & v <= 1))
  expect_true(all(diff(matrix(v, 4)) >= 0) && all(diff(t(matrix(v, 4))) >= 0))
  expect_error(cdf(f, 1, 1), class = "gaptimes_error_argument")
})

test_that("gapfit() says what is wrong with a covariate or a bandwidth", {
  d <- tied
  bad <- list(
    list(covariate = letters[seq_len(nrow(d))], class = "gaptimes_error_argument", "numeric"),
    list(covariate = 1:3, class = "gaptimes_error_argument", "one value per row"),
    list(covariate = replace(d$z, 4, NA), class = "gaptimes_error_data", "row 4"),
    list(covariate = rep(1, nrow(d)), class = "gaptimes_error_data", "one value only"))
  for (b in bad) {
    expect_error(gapfit(d$gap1, d$event1, d$gap2, d$event2, covariate = b$covariate),
                 b[[3L]], class = b$class)
  }
  for (h in list(0, -1, Inf, c(1, 2), "a")) {
    expect_error(gapfit(d$gap1, d$event1, d$gap2, d$event2, covariate = d$z, bandwidth = h),
                 "'bandwidth'", class = "gaptimes_error_argument")
  }
  expect_error(gapfit(gap1, event1, gap2, event2, data = d, covariate = z, method = "ipcw2"),
               "kmw", class = "gaptimes_error_argument")
  expect_error(gapfit(gap1, event1, gap2, event2, data = d, covariate = z, local = "cubic"),
               "'local'", class = "gaptimes_error_argument")
  # ipcw1 leaves out an observed first gap with a zero second gap, as without a covariate
  d$gap2[2] <- 0
  expect_warning(gapfit(gap1, event1, gap2, event2, data = d, covariate = z,
                        method = "ipcw1", bandwidth = 0.2), "1 subject")
})

test_that("the bandwidth is chosen by cross-validation of the Brier score of the total time", {
  set.seed(11)
  d <- simulate_gaps(300, covariate = c(1, 1))
  f <- gapfit(gap1, event1, gap2, event2, data = d, covariate = z)
  cv <- f$bandwidth_cv
  expect_identical(f$bandwidth, cv$bandwidth[which.min(cv$criterion)])
  expect_true(all(is.finite(cv$criterion)))
  # the compiled criterion against the leave-one-out Brier score written out
  s <- f$sample
  h <- cv$bandwidth[4]
  tk <- unique(quantile(s$total[s$event2 == 1], seq(0.1, 0.9, 0.1), names = FALSE, type = 1))
  G <- survival::survfit(survival::Surv(s$total, 1 - s$event2) ~ 1)
  Gt <- surv_at(G, tk)
  # the criterion rounds the covariate to 4,001 bins over its range
  w <- diff(range(s$z)) / 4000
  zb <- min(s$z) + round((s$z - min(s$z)) / w) * w
  brier <- vapply(seq_len(nrow(d)), function(i) {
    B <- kernel_ref(zb[-i], zb[i], h, "linear")
    sf <- survival::survfit(survival::Surv(s$total[-i], s$event2[-i]) ~ 1, weights = B)
    Ft <- 1 - surv_at(sf, tk)
    Gi <- if (s$total[i] <= min(s$total)) 1 else surv_at(G, max(s$total[s$total < s$total[i]]))
    w <- ifelse(s$total[i] <= tk, s$event2[i] / Gi, 1 / Gt)
    sum(w * ((s$total[i] <= tk) - Ft)^2)
  }, 0)
  expect_equal(cv$criterion[4], mean(brier) / length(tk), tolerance = 1e-10)
  expect_output(print(f), "cross-validation")
  expect_output(print(gapfit(gap1, event1, gap2, event2, data = d, covariate = z,
                             bandwidth = 0.1)), "0.1 \\(given\\)")
})

test_that("simulate_gaps() with a covariate draws from the truth it attaches", {
  set.seed(5)
  d <- simulate_gaps(40000, covariate = c(0.8, -0.6), cens_max = 1e6)
  tr <- attr(d, "truth")
  band <- d[abs(d$z - 0.5) < 0.02, ]
  pts <- data.frame(x = c(0.5, 1, 1.5, 1), y = c(0.2, 0.2, 0.5, Inf))
  emp <- mapply(function(x, y) mean(band$gap1 <= x & band$gap2 <= y & band$event2 == 1),
                pts$x, pts$y)
  truth <- tr$cdf(pts$x, pts$y, 0.5)
  expect_true(all(abs(emp - truth) < 4 * sqrt(truth * (1 - truth) / nrow(band)) + 0.01))
  expect_equal(tr$cdf(pts$x, pts$y, 0), attr(simulate_gaps(1, cens_max = 1e6), "truth")$cdf(pts$x, pts$y))
  expect_error(simulate_gaps(10, covariate = 1), "two finite numbers")
})

test_that("on a large simulated sample the estimate at the centre of the covariate is within a few standard errors of the truth", {
  set.seed(2026)
  d <- simulate_gaps(20000, model = "lognormal_gamma", covariate = c(0.6, 0.6))
  tr <- attr(d, "truth")
  f <- gapfit(gap1, event1, gap2, event2, data = d, covariate = z, bandwidth = 0.06)
  x <- c(0.7, 1, 1.6)
  y <- c(0.3, 0.6, 0.9)
  set.seed(1)
  ci <- cdf_ci(f, x, y, at = 0.5, B = 40)
  expect_true(all(abs(ci$estimate - tr$cdf(x, y, 0.5)) < 4 * ci$se))
})

test_that("the intervals given a covariate are the same on one core, several and a cluster, and contain their estimate", {
  f <- gapfit(gap1, event1, gap2, event2, data = tied, covariate = z, bandwidth = 0.3)
  x <- c(1, 2, 3)
  y <- c(1, 2, 1)
  at <- c(0.2, 0.5, 0.8)
  types <- c("cdf", "conditional", "joint_surv")
  # on this small sample some replicates have no first gap to condition on
  run <- function(...) {
    set.seed(3)
    suppressWarnings(cdf_ci(f, x, y, at = at, B = 25, progress = FALSE, type = types, ...))
  }
  one <- run()
  expect_identical(run(cores = test_cores(2L)), one)
  ok <- !is.na(one$estimate)
  expect_true(all(one$lower[ok] <= one$estimate[ok] & one$estimate[ok] <= one$upper[ok]))
  expect_true(all(one$lower[ok] >= 0 & one$upper[ok] <= 1))
  expect_identical(attr(one, "bandwidth"), 0.3)
  cl <- tryCatch(parallel::makeCluster(1L, type = "PSOCK", setup_timeout = 20),
                 error = function(e) NULL)
  skip_if(is.null(cl), "a local PSOCK cluster could not be started")
  on.exit(parallel::stopCluster(cl), add = TRUE)
  parallel::clusterCall(cl, function(p) .libPaths(p), .libPaths())
  expect_identical(run(cl = cl), one)
})
