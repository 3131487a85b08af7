# Fits of three or more gaps: the native kernels against brute-force sums in
# R, agreement with the two-gap estimators at k = 2, the exact truth of the
# k-gap model, the conditional and marginal estimates, and the bootstrap.

# A small sample of three gaps with tied totals, tied gaps and censoring at
# every stage.
tied3 <- data.frame(
  gap1   = c(2, 1, 3, 2, 4, 1, 2, 5, 3, 1, 2, 2),
  event1 = c(1, 1, 1, 1, 0, 1, 1, 1, 1, 1, 0, 1),
  gap2   = c(1, 2, 1, 3, 0, 2, 1, 1, 2, 3, 0, 1),
  event2 = c(1, 1, 0, 1, 0, 1, 1, 1, 1, 0, 0, 1),
  gap3   = c(1, 1, 0, 2, 0, 1, 2, 1, 1, 0, 0, 3),
  event3 = c(1, 0, 0, 1, 0, 1, 1, 0, 1, 0, 0, 1))

# Kaplan-Meier weights of the third total time by hand: positions in the
# order of the total, events first in a tie, one factor per position.
brute_kmw <- function(d) {
  G <- as.matrix(d[c("gap1", "gap2", "gap3")])
  e <- d$event3
  tot <- G[, 1] + G[, 2] + G[, 3]
  n <- nrow(G)
  o <- order(tot, -e)
  w <- numeric(n)
  S <- 1
  for (i in seq_len(n)) {
    b <- e[o[i]] / (n - i + 1)
    w[o[i]] <- b * S
    S <- S * (1 - b)
  }
  function(x) sum(w[G[, 1] <= x[1] & G[, 2] <= x[2] & G[, 3] <= x[3]])
}

# IPCW by hand, with the censoring survivals from survival::survfit().
brute_ipcw <- function(d) {
  n <- nrow(d)
  G <- as.matrix(d[c("gap1", "gap2", "gap3")])
  E <- as.matrix(d[c("event1", "event2", "event3")])
  cs <- function(t, e) {
    sf <- survival::survfit(survival::Surv(t, 1 - e) ~ 1)
    stats::stepfun(sf$time, c(1, sf$surv))
  }
  g1 <- cs(G[, 1], E[, 1])
  g2 <- cs(G[, 1] + G[, 2], E[, 2])
  g3 <- cs(G[, 1] + G[, 2] + G[, 3], E[, 3])
  function(x) {
    s1 <- sum(ifelse(E[, 1] == 1 & G[, 1] <= x[1], 1 / g1(G[, 1]), 0))
    a <- E[, 1] == 1 & G[, 1] <= x[1] & G[, 2] > x[2]
    s2 <- sum(1 / g2(G[a, 1] + x[2]))
    b <- E[, 1] == 1 & E[, 2] == 1 & G[, 1] <= x[1] & G[, 2] <= x[2] & G[, 3] > x[3]
    s3 <- sum(1 / g3(G[b, 1] + G[b, 2] + x[3]))
    (s1 - s2 - s3) / n
  }
}

# The masses of the reported ipcw1 by hand, with the censoring survivals of
# the j-th total times from survival::survfit() (events moved just before
# their time, so that they come before censorings at a tie), read by their
# left limits: a subject with every gap observed weighs
# 1 / (n G1(t1-)) * prod_j G_j(t_{j-1}-) / G_j(t_j-).
brute_masses <- function(d, k = 3) {
  n <- nrow(d)
  G <- as.matrix(d[paste0("gap", seq_len(k))])
  E <- as.matrix(d[paste0("event", seq_len(k))])
  tot <- t(apply(G, 1, cumsum))
  left <- function(t, e) {
    sf <- survival::survfit(survival::Surv(t - 1e-7 * e, 1 - e) ~ 1)
    stats::stepfun(sf$time, c(1, sf$surv), right = TRUE)
  }
  cs <- lapply(seq_len(k), function(j) left(tot[, j], E[, j]))
  done <- rowSums(E) == k
  w <- ifelse(done, 1 / (n * cs[[1]](tot[, 1])), 0)
  for (j in seq_len(k)[-1]) w <- w * ifelse(done, cs[[j]](tot[, j - 1]) / cs[[j]](tot[, j]), 0)
  function(x) sum(w[colSums(t(G) <= x) == k])
}

# The conditional Kaplan-Meier product by hand, with survival::survfit().
brute_ckm <- function(d) {
  km <- function(t, e, x) {
    if (!length(t)) return(0)
    sf <- survival::survfit(survival::Surv(t, e) ~ 1)
    1 - stats::stepfun(sf$time, c(1, sf$surv))(x)
  }
  function(x) {
    est <- km(d$gap1, d$event1, x[1])
    sel <- d$event1 == 1 & d$gap1 <= x[1]
    if (!(est > 0) || !any(sel)) return(0)
    est <- est * km(d$gap2[sel], d$event2[sel], x[2])
    sel <- sel & d$event2 == 1 & d$gap2 <= x[2]
    if (!(est > 0) || !any(sel)) return(0)
    est * km(d$gap3[sel], d$event3[sel], x[3])
  }
}

points3 <- as.matrix(expand.grid(c(0, 1, 2, 3.5, Inf), c(0.5, 1, 2, Inf), c(0, 1, 2, Inf)))

test_that("kmw, ipcw1 and ckm of three gaps are the brute-force sums on a sample with ties", {
  skip_if_not_installed("survival")
  for (m in c("kmw", "ipcw1", "ckm")) {
    fit <- gapfit(tied3, method = m)
    expect_s3_class(fit, "gapfit_k")
    ref <- switch(m, kmw = brute_kmw(tied3), ipcw1 = brute_masses(tied3), ckm = brute_ckm(tied3))
    expect_equal(cdf(fit, points3), pmin(1, pmax(0, apply(points3, 1, ref))), tolerance = 1e-12,
                 info = m)
    if (m == "ipcw1") {
      # the estimator's own difference form, which leaves [0, 1] here
      own <- apply(points3, 1, brute_ipcw(tied3))
      expect_true(any(own < 0))
      expect_equal(cdf(fit, points3, raw = TRUE), own, tolerance = 1e-12)
    }
    # the same sample in another row order gives identical estimates
    set.seed(7)
    shuffled <- gapfit(tied3[sample(nrow(tied3)), ], method = m)
    expect_identical(cdf(shuffled, points3), cdf(fit, points3), info = m)
  }
  # points as vectors, recycled
  fit <- gapfit(tied3)
  expect_identical(cdf(fit, c(1, 2), 2, Inf), cdf(fit, cbind(c(1, 2), 2, Inf)))
  expect_identical(cdf(fit, c(NA, -1, 2), 2, 2)[1:2], c(NA, 0))
})

test_that("at two gaps the k-gap routines agree with the two-gap estimators", {
  set.seed(11)
  d <- simulate_gaps(400)
  d <- d[!(d$event1 == 1 & d$gap2 == 0), ]
  xs <- c(0.2, 0.5, 1, 1.5)
  ys <- c(0.1, 0.3, 0.8)
  for (m in c("kmw", "ipcw1", "ckm")) {
    two <- gapfit(gap1, event1, gap2, event2, data = d, method = m)
    k2 <- gaptimes:::gapfit_k(d[c("gap1", "gap2")], d[c("event1", "event2")], method = m)
    P <- as.matrix(expand.grid(xs, ys))
    # the estimators' own sums, as raw = TRUE gives them
    expect_equal(cdf(k2, P, raw = TRUE), cdf(two, P[, 1], P[, 2], raw = TRUE), tolerance = 1e-12,
                 info = m)
  }
  # the reported ipcw1 is the two-gap one, masses and all, also on gridded
  # times in days and in months, with observed second gaps of 0
  d <- simulate_gaps(400)
  d$gap1 <- round(d$gap1 * 30)
  d$gap2 <- ifelse(d$event1 == 1, round(d$gap2 * 30), 0)
  expect_gt(sum(d$event1 == 1 & d$event2 == 1 & d$gap2 == 0), 0)
  P <- as.matrix(expand.grid(c(0, 3, 15, 30, 45, Inf), c(0, 3, 9, 24, Inf)))
  est <- list()
  for (unit in c(1, 30)) {
    du <- d
    du[c("gap1", "gap2")] <- d[c("gap1", "gap2")] / unit
    two <- gapfit(gap1, event1, gap2, event2, data = du, method = "ipcw1")
    k2 <- gaptimes:::gapfit_k(du[c("gap1", "gap2")], du[c("event1", "event2")], method = "ipcw1")
    est[[length(est) + 1L]] <- cdf(k2, P / unit)
    expect_equal(est[[length(est)]], cdf(two, P[, 1] / unit, P[, 2] / unit), tolerance = 1e-12)
    expect_equal(marginal(k2, P[, 2] / unit), marginal(two, P[, 2] / unit), tolerance = 1e-12)
    # the conditional divides by the first gap's Kaplan-Meier probability,
    # as the two-gap one (windows that exclude their lower end: from = 0
    # includes a first gap of 0 in a fit of k gaps, not in one of two)
    yy <- c(0, 3, 9, 24, Inf) / unit
    for (win in list(c(5, 30), c(15, 45))) {
      expect_equal(conditional(k2, x = win[2] / unit, y = yy, from = win[1] / unit),
                   conditional(two, x = win[2] / unit, y = yy, from = win[1] / unit),
                   tolerance = 1e-12)
    }
  }
  expect_equal(est[[1]], est[[2]], tolerance = 1e-14)
})

test_that("the reported k-gap ipcw1 is a distribution function in every gap", {
  # box masses of a grid: differences along every axis in turn
  box_masses <- function(a) {
    for (ax in seq_along(dim(a))) {
      a <- apply(a, seq_along(dim(a))[-ax], function(z) diff(c(0, z)))
      a <- aperm(a, order(c(ax, seq_along(dim(a))[-ax])))
    }
    a
  }
  set.seed(13)
  for (k in 3:4) {
    d <- simulate_gaps(150, model = "gamma_frailty", k = k)
    g <- paste0("gap", seq_len(k))
    d[g] <- lapply(d[g], function(v) round(v * 4) / 4)
    fit <- gapfit(d, method = "ipcw1")
    vals <- lapply(g, function(v) c(sort(unique(d[[v]])), Inf))
    a <- array(cdf_grid(fit, vals)$estimate, lengths(vals))
    expect_true(all(a >= 0 & a <= 1), info = k)
    expect_gte(min(box_masses(a)), -1e-14)
    # the estimator's own form is not one
    r <- array(cdf_grid(fit, vals, raw = TRUE)$estimate, lengths(vals))
    expect_lt(min(box_masses(r)), -1e-3)
  }
  # masses above 1 are taken in the order of the last total, then the gaps:
  # rows 1 to 3 share the total 3, rows 1 and 3 the first gap
  w <- c(0.5, 0.3, 0.4, 0.2)
  G <- cbind(c(1, 2, 1, 3), c(1, 0, 2, 1), c(1, 1, 0, 2))
  expect_equal(gaptimes:::kgap_mass_at_most_one(w, G), c(0.5, 0.1, 0.4, 0))
  expect_identical(gaptimes:::kgap_mass_at_most_one(w / 2, G), w / 2)
})

test_that("three gaps in days and in months give the same estimates", {
  set.seed(8)
  d <- simulate_gaps(300, model = "gamma_frailty")
  g <- paste0("gap", 1:3)
  d[g] <- lapply(d[g], function(v) round(v * 30))
  P <- as.matrix(expand.grid(c(5, 20, Inf), c(10, 30), c(0, 15, Inf)))
  for (m in c("kmw", "ipcw1", "ckm")) {
    months <- d
    months[g] <- d[g] / 30
    a <- gapfit(d, method = m)
    b <- gapfit(months, method = m)
    expect_equal(cdf(b, P / 30), cdf(a, P), tolerance = 1e-14, info = m)
    expect_equal(marginal(b, c(10, 30) / 30, gap = 3), marginal(a, c(10, 30), gap = 3),
                 tolerance = 1e-14, info = m)
  }
})

test_that("each method of three gaps is within a few standard errors of the exact truth", {
  set.seed(5)
  d <- simulate_gaps(20000, model = "gamma_frailty")
  truth <- attr(d, "truth")
  P <- rbind(c(0.5, 0.5, 0.5), c(1, 1, 1), c(0.3, 1, 2))
  tv <- truth$cdf(P)
  # a binomial error on the subjects whose third gap is seen, as a bound
  se <- sqrt(tv * (1 - tv) / sum(d$event3))
  for (m in c("kmw", "kmpw", "ipcw1")) {
    est <- cdf(gapfit(d, method = m), P)
    expect_true(all(abs(est - tv) < 4 * se), info = paste(m, paste(round(est - tv, 4), collapse = " ")))
  }
  fit <- gapfit(d)
  mt <- truth$marginal(c(0.5, 1), 3)
  expect_true(all(abs(marginal(fit, c(0.5, 1), gap = 3) - mt) < 4 * sqrt(mt * (1 - mt) / sum(d$event3))))
  ct <- truth$cond(c(0.25, 0.5, 1), c(1, 1))
  ce <- conditional(fit, x = c(1, 1), y = c(0.25, 0.5, 1))
  expect_true(all(abs(ce - ct) < 0.03))
  expect_false(is.unsorted(ce))
})

test_that("conditional() of the last gap: the window's mass over its probability from the earlier gaps", {
  fit <- gapfit(tied3)
  d <- tied3
  w_of <- brute_kmw(d)
  # the window's probability from the Kaplan-Meier weights of the second
  # total time, by hand
  tot2 <- d$gap1 + d$gap2
  o <- order(tot2, -d$event2)
  w2 <- numeric(nrow(d))
  S <- 1
  for (i in seq_len(nrow(d))) {
    b <- d$event2[o[i]] / (nrow(d) - i + 1)
    w2[o[i]] <- b * S
    S <- S * (1 - b)
  }
  # P(T3 <= z | 1 < T1 <= 3, T2 <= 2) by inclusion-exclusion of brute sums
  box <- function(z) sapply(z, function(v) w_of(c(3, 2, v)) - w_of(c(1, 2, v)))
  den <- sum(w2[d$gap1 > 1 & d$gap1 <= 3 & d$gap2 <= 2])
  z <- c(0, 1, 2, 3, Inf)
  est <- conditional(fit, x = c(3, 2), y = z, from = c(1, 0))
  expect_equal(est, pmin(1, box(z) / den), tolerance = 1e-12)
  # the ratio of the two boxes of the joint is raw = TRUE
  expect_equal(conditional(fit, x = c(3, 2), y = z, from = c(1, 0), raw = TRUE),
               box(z) / box(Inf), tolerance = 1e-12)
  # ipcw1 divides by its own masses of two gaps
  ip <- gapfit(tied3, method = "ipcw1")
  ip2 <- gapfit(gap1, event1, gap2, event2, data = tied3, method = "ipcw1")
  m3 <- brute_masses(tied3)
  num <- sapply(z, function(v) m3(c(3, 2, v)) - m3(c(1, 2, v)))
  expect_equal(conditional(ip, x = c(3, 2), y = z, from = c(1, 0)),
               pmin(1, num / (cdf(ip2, 3, 2) - cdf(ip2, 1, 2))), tolerance = 1e-12)
  expect_identical(conditional(fit, x = c(0.5, 2), y = 1), NA_real_)
  expect_error(conditional(fit, x = 3, y = 1), "one end for each of the 2 earlier gaps")
})

test_that("the marginal of each gap uses every subject whose gap is seen", {
  skip_if_not_installed("survival")
  fit <- gapfit(tied3)
  sf <- survival::survfit(survival::Surv(gap1, event1) ~ 1, data = tied3)
  t <- c(0.5, 1, 2, 3, 6)
  expect_equal(marginal(fit, t, gap = 1), 1 - stats::stepfun(sf$time, c(1, sf$surv))(t),
               tolerance = 1e-12)
  # gap 2 by the Kaplan-Meier weights of the second total time (kmw and
  # ckm) or by the masses of the first two gaps (ipcw1); the last gap's
  # marginal is the reported joint with the other gaps unbounded
  two <- gapfit(gap1, event1, gap2, event2, data = tied3)
  expect_equal(marginal(fit, t, gap = 2), cdf(two, Inf, t), tolerance = 1e-12)
  expect_equal(marginal(fit, t, gap = 3), cdf(fit, Inf, Inf, t))
  expect_identical(marginal(gapfit(tied3, method = "ckm"), t, gap = 3), marginal(fit, t, gap = 3))
  ip <- gapfit(tied3, method = "ipcw1")
  ip2 <- gapfit(gap1, event1, gap2, event2, data = tied3, method = "ipcw1")
  expect_equal(marginal(ip, t, gap = 2), cdf(ip2, Inf, t), tolerance = 1e-12)
  expect_identical(marginal(ip, t, gap = 3), cdf(ip, Inf, Inf, t))
  expect_error(marginal(fit, 1, gap = 4), "'gap' must be one gap of the fit")
})

test_that("bootstrap intervals of k gaps are the same on one core and on several", {
  set.seed(2)
  d <- simulate_gaps(300, model = "gamma_frailty")
  fit <- gapfit(d)
  P <- cbind(c(0.5, 1), c(0.5, 1), c(0.5, 1))
  set.seed(9)
  one <- cdf_ci(fit, P, B = 20, progress = FALSE)
  expect_s3_class(one, "gapfit_ci")
  expect_identical(attr(one, "B"), 20L)
  expect_true(all(one$lower <= one$estimate & one$estimate <= one$upper))
  expect_true(all(one$lower >= 0 & one$upper <= 1))
  expect_identical(one$estimate, cdf(fit, P))
  skip_on_os("windows")
  set.seed(9)
  two <- cdf_ci(fit, P, B = 20, cores = 2, progress = FALSE)
  expect_identical(two, one)
  set.seed(9)
  cc <- cdf_ci(fit, c(1, 1), c(0.5, 1), type = "conditional", B = 20, progress = FALSE)
  expect_identical(cc$estimate, conditional(fit, c(1, 1), c(0.5, 1)))
})

test_that("three gaps from counting-process rows, by formula and by data frame", {
  skip_if_not_installed("survival")
  cgd <- survival::cgd
  d <- as_gaps(cgd, id, tstart, tstop, status, gaps = 1:3)
  f1 <- gapfit(d)
  f2 <- gapfit(Gaps(gap1, event1, gap2, event2, gap3, event3) ~ 1, data = d)
  f3 <- gapfit(Gaps(tstart, tstop, status, id = id, gaps = 1:3) ~ 1, data = cgd)
  P <- cbind(c(100, 200, 300), c(100, 200, 300), c(100, 200, 300))
  expect_identical(cdf(f2, P), cdf(f1, P))
  expect_identical(cdf(f3, P), cdf(f1, P))
  expect_identical(f1$gaps, 1:3)
  expect_identical(gapfit(as_gaps(cgd, id, tstart, tstop, status, gaps = 2:4))$gaps, 2:4)
  fs <- gapfit(Gaps(tstart, tstop, status, id = id, gaps = 1:3) ~ treat, data = cgd)
  expect_s3_class(fs, "gapfit_k_strata")
  for (s in names(fs)) {
    sub <- gapfit(as_gaps(cgd[paste0("treat=", cgd$treat) == s, ], id, tstart, tstop, status,
                          gaps = 1:3))
    expect_identical(cdf(fs, P)[, s], cdf(sub, P), info = s)
  }
  expect_output(print(fs), "Stratum treat=placebo")
  set.seed(3)
  ci <- cdf_ci(fs, c(200, 200, 200), B = 10, progress = FALSE)
  expect_identical(levels(ci$strata), names(fs))
  expect_identical(ci$estimate, unname(cdf(fs, 200, 200, 200)))
  tm <- tidy(f1)
  expect_identical(tm$estimate[tm$gap == 3], marginal(f1, tm$time[tm$gap == 3], gap = 3))
  expect_identical(glance(f1)$n.event3, sum(d$event3))
  out <- cdf_grid(f1, list(c(100, 200), 150, c(50, 300)))
  expect_identical(names(out), c("gap1", "gap2", "gap3", "estimate"))
  expect_identical(out$estimate, cdf(f1, out$gap1, out$gap2, out$gap3))
  grDevices::pdf(NULL)
  s <- plot(f1, gaps = c(2, 3), window = list(gap1 = c(0, 200)))
  grDevices::dev.off()
  expect_true(all(s$z >= 0 & s$z <= 1, na.rm = TRUE))
  expect_false(any(apply(s$z, 1, is.unsorted)))
  skip_if_not_installed("ggplot2")
  p <- ggplot2::autoplot(f1, gaps = c(1, 3), scale = 30, unit = "months")
  expect_s3_class(p, "ggplot")
  expect_identical(p$labels$x, "gap 1 (months)")
  fd <- ggplot2::fortify(f1, gaps = c(1, 3))
  expect_equal(fd$estimate, cdf(f1, fd$u, Inf, fd$v))
})

test_that("malformed calls on k gaps are refused", {
  fit <- gapfit(tied3)
  expect_error(cdf(fit, 1, 2), "evaluated at 3 coordinates")
  expect_error(cdf(fit, cbind(1, 2)), "one column per gap, 3, not 2")
  expect_error(gapfit(tied3, method = "ipcw2"), "for three or more gaps")
  expect_error(gapfit(tied3, prob2 = rep(0.5, 12)), "takes only 'method'")
  bad <- tied3
  bad$gap3[5] <- 2
  expect_error(gapfit(bad), "subject 5 has a censored earlier gap but 'gap3' = 2")
})

test_that("the k-gap kernels are the literal sums on random blocks with ties", {
  set.seed(21)
  for (rep in 1:5) {
    n <- sample(1:40, 1)
    k <- sample(3:5, 1)
    G <- matrix(sample(0:4, n * k, replace = TRUE) / 2, n, k)
    G <- G[order(G[, 1]), , drop = FALSE]
    delta <- runif(n) * (runif(n) < 0.7)
    w <- .C("GtKgapWeights", delta, n, weight = double(n), PACKAGE = "gaptimes")$weight
    S <- 1
    wr <- numeric(n)
    for (i in seq_len(n)) {
      b <- delta[i] / (n - i + 1)
      wr[i] <- b * S
      S <- S * (1 - b)
    }
    expect_identical(w, wr)
    m <- sample(0:7, 1)
    P <- matrix(sample(c(-1, 0:4, Inf), m * k, replace = TRUE) / 2, m, k)
    out <- .C("GtKgapPoints", as.double(G), w, n, k, as.double(P), m, out = double(m), NAOK = TRUE,
              PACKAGE = "gaptimes")$out
    ref <- vapply(seq_len(m), function(p) {
      s <- 0
      for (i in seq_len(n)) if (all(G[i, ] <= P[p, ])) s <- s + w[i]
      s
    }, 0)
    expect_identical(out, ref)
  }
})

test_that("five gaps: kmw is the brute-force weighted sum", {
  set.seed(4)
  d <- simulate_gaps(60, model = "gamma_frailty", k = 5, cens_rate = 0.1)
  d[grep("^gap", names(d))] <- lapply(d[grep("^gap", names(d))], function(v) round(v, 1))
  G <- as.matrix(d[paste0("gap", 1:5)])
  e <- d$event5
  # totals equal in tenths are one time (0.1 + 0.2 is 0.3)
  tot <- round(G[, 1] + G[, 2] + G[, 3] + G[, 4] + G[, 5], 9)
  n <- nrow(G)
  o <- order(tot, -e)
  w <- numeric(n)
  S <- 1
  for (i in seq_len(n)) {
    b <- e[o[i]] / (n - i + 1)
    w[o[i]] <- b * S
    S <- S * (1 - b)
  }
  P <- rbind(rep(0.5, 5), rep(1, 5), c(0.2, 1, 0.5, 2, Inf), rep(Inf, 5))
  ref <- apply(P, 1, function(x) sum(w[colSums(t(G) <= x) == 5]))
  expect_equal(cdf(gapfit(d), P), pmin(1, ref), tolerance = 1e-12)
})
