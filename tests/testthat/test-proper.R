# Every probability a probability: bounds, monotonicity and the identities
# between the pieces, over methods and windows, on tied samples, real data
# and two units of time.

pr_methods <- c("kmw", "kmpw", "ckm", "ipcw1", "ipcw2")

pr_fit <- function(m, d) {
  g <- function(t) exp(-t / 3)
  suppressWarnings(gapfit(gap1, event1, gap2, event2, data = d, method = m,
                          csurv1 = if (m == "ipcw2") g, csurv = if (m == "ipcw2") g))
}

# small samples with ties: times on a grid of 1/10 (zero second gaps among
# them), 1/30, and a tiny sample
pr_samples <- local({
  set.seed(11)
  a <- exp_pairs(120, digits = 1)
  set.seed(12)
  b <- exp_pairs(200, digits = 2)
  b$gap1 <- ceiling(b$gap1 * 30) / 30
  b$gap2 <- ifelse(b$event1 == 1L, ceiling(b$gap2 * 30) / 30, 0)
  set.seed(13)
  c <- exp_pairs(25, digits = 1)
  list(tenths = a, thirtieths = b, tiny = c)
})

test_that("surfaces, marginals and joint survival are proper, for every method and tied sample", {
  for (nm in names(pr_samples)) for (m in pr_methods) {
    d <- pr_samples[[nm]]
    fit <- pr_fit(m, d)
    lab <- paste(nm, m)
    xs <- c(sort(unique(d$gap1)), Inf)
    ys <- c(0, sort(unique(d$gap2)), Inf)
    G <- unname(cdf_grid(fit, xs, ys))
    expect_true(all(G >= 0 & G <= 1), label = lab)
    # non-negative rectangle masses: non-decreasing in each argument
    expect_gte(min(diff(G)), -1e-12, label = lab)
    expect_gte(min(diff(t(G))), -1e-12, label = lab)
    expect_gte(min(diff(t(diff(G)))), -1e-12, label = lab)
    # the marginal of the second gap is F(Inf, y); that of the first the
    # Kaplan-Meier estimate, which F(x, Inf) never exceeds by more than rounding
    expect_equal(marginal(fit, ys), G[length(xs), ], tolerance = 1e-12, label = lab)
    F1 <- marginal(fit, xs, gap = 1)
    px <- rep(xs, length(ys))
    py <- rep(ys, each = length(xs))
    S <- joint_surv(fit, px, py)
    expect_true(all(S >= 0 & S <= 1), label = lab)
    # the identity holds wherever the surface leaves mass beyond x to the
    # Kaplan-Meier estimate (always, on these samples, but at ipcw's last x)
    fits <- (G[length(xs), length(ys)] - G[, length(ys)]) <= 1 - F1 + 1e-12
    ident <- 1 - F1[match(px, xs)] - marginal(fit, py) + as.vector(G)
    expect_equal(S[fits[match(px, xs)]], ident[fits[match(px, xs)]], tolerance = 1e-12,
                 label = lab)
    # joint survival does not increase in y
    Sm <- matrix(S, length(xs))
    expect_lte(max(diff(t(Sm))), 1e-12, label = lab)
    # quantiles of the second gap are read off a proper curve
    q <- quantile(fit, probs = c(0.1, 0.3))
    expect_false(is.unsorted(q, na.rm = TRUE))
  }
})

test_that("conditional() is a distribution function in y for every window, or NA", {
  for (nm in names(pr_samples)) for (m in pr_methods) {
    d <- pr_samples[[nm]]
    fit <- pr_fit(m, d)
    lab <- paste(nm, m)
    u <- sort(unique(d$gap1[d$event1 == 1L]))
    ys <- c(0, sort(unique(d$gap2)), Inf)
    # every window from one distinct first gap to another, thin or wide
    w <- expand.grid(i = seq_along(u), j = seq_along(u))
    w <- w[w$i < w$j, ]
    w <- w[seq(1, nrow(w), length.out = min(nrow(w), 150)), ]
    from <- rep(u[w$i], each = length(ys))
    x <- rep(u[w$j], each = length(ys))
    y <- rep(ys, nrow(w))
    cc <- conditional(fit, x, y, from, min_gap1 = 1)
    expect_false(anyNA(cc), label = lab)
    expect_true(all(cc >= 0 & cc <= 1), label = lab)
    cm <- matrix(cc, length(ys))
    expect_gte(min(diff(cm)), -1e-12, label = lab)
    # below the documented minimum of observed first gaps: NA, said once
    k <- vapply(seq_len(nrow(w)), function(r) sum(d$event1 == 1L & d$gap1 > u[w$i[r]] &
                                                      d$gap1 <= u[w$j[r]]), 0)
    if (any(k < 5)) {
      expect_warning(c5 <- conditional(fit, u[w$j], 1, u[w$i]),
                     "set to NA: the window \\(from, x\\] holds fewer than min_gap1 = 5")
      expect_identical(is.na(c5), k < 5, label = lab)
    }
  }
  fit <- pr_fit("kmw", pr_samples$tenths)
  expect_error(conditional(fit, 1, 1, min_gap1 = 0), "'min_gap1' must be a whole number")
  expect_error(conditional(fit, 1, 1, raw = NA), "'raw'")
})

test_that("intervals lie in [0, 1] and hold their estimates", {
  d <- pr_samples$tenths
  x <- c(0.2, 0.5, 1, 2, 0.5)
  y <- c(0.1, 0.5, 1, 3, 0)
  from <- c(0, 0, 0.5, 0.5, 0)
  for (m in c("kmw", "ckm", "ipcw1")) {
    fit <- pr_fit(m, d)
    for (se in c("analytic", "bootstrap")) {
      set.seed(2)
      r <- suppressWarnings(cdf_ci(fit, x, y, type = c("cdf", "conditional", "joint_surv"),
                                   from = from, se = se, B = 40))
      ok <- !is.na(r$estimate)
      lab <- paste(m, se)
      expect_true(all(r$lower[ok] >= 0 & r$upper[ok] <= 1), label = lab)
      expect_true(all(r$lower[ok] <= r$estimate[ok] & r$estimate[ok] <= r$upper[ok]),
                  label = lab)
    }
  }
})

test_that("time_fix() makes runs of times within rounding one time, as by its definition", {
  # the definition: the distinct finite values, runs of neighbours within the
  # tolerance of the largest, each value replaced by its run's smallest
  by_definition <- function(v) {
    ok <- is.finite(v)
    u <- sort(unique(v[ok]))
    if (length(u) < 2L) return(v)
    start <- c(TRUE, diff(u) > gaptimes:::time_tolerance * max(abs(u)))
    v[ok] <- u[start][cumsum(start)][match(v[ok], u)]
    v
  }
  set.seed(8)
  cases <- list(
    thirtieths = c(1 / 30 + 5 / 30, 2 / 30 + 4 / 30, 0, Inf, -Inf, NA, NaN, 3, 3 + 1e-12),
    chain = cumsum(rep(1e-9, 50)) + 1, negative = c(-1, -1 - 1e-12, 2, 2),
    all_equal = c(5, 5, 5), one = c(NA, 1), none = numeric(0),
    tied_days = round(rexp(500) * 365) / 30.4375 + c(0, 1e-13),
    continuous = rexp(2000))
  for (nm in names(cases)) {
    v <- cases[[nm]]
    expect_identical(gaptimes:::time_fix(v), by_definition(v), info = nm)
    expect_identical(gaptimes:::time_fix(gaptimes:::time_fix(v)), gaptimes:::time_fix(v), info = nm)
  }
})

test_that("the native transport is proper_transport(), bit for bit", {
  set.seed(4)
  for (k in 1:60) {
    nx <- sample(1:25, 1)
    ny <- sample(1:25, 1)
    # raw surfaces that fall, overshoot 1 and tie (rounded), and proper ones
    raw <- matrix(round(runif(nx * ny, -0.3, 1.4), sample(1:3, 1)), nx, ny)
    if (k %% 3 == 0) {
      # cumulative sums of non-negative masses in both directions
      raw <- (1 * outer(1:nx, 1:nx, ">=")) %*% matrix(runif(nx * ny), nx, ny) %*%
        (1 * outer(1:ny, 1:ny, "<=")) / (nx * ny)
    }
    if (k %% 4 == 0) raw[sample(length(raw), min(3, length(raw)))] <- c(-0, 0, 1)[seq_len(min(3, length(raw)))]
    expect_identical(gaptimes:::transport_kernel(raw), gaptimes:::proper_transport(raw),
                     info = paste("surface", k))
  }
  fit <- gapfit(gap1, event1, gap2, event2, data = colon_gaps, method = "ckm")
  ax <- gaptimes:::proper_axes(fit)
  raw <- gaptimes:::grid_sorted(fit, ax$x, ax$y)
  expect_identical(gaptimes:::transport_kernel(raw), gaptimes:::proper_transport(raw))
  expect_identical(gaptimes:::transport_kernel(matrix(0, 0, 3)), matrix(0, 0, 3))
  nan <- matrix(c(0.1, NaN, 0.3, 0.4), 2)
  expect_identical(gaptimes:::transport_kernel(nan), gaptimes:::proper_transport(nan))
})

test_that("the ckm proper grid in one native pass is the transport of the point routine's values, bit for bit", {
  # literal: the axes sorted from the data, every cell by the native point
  # routine, the R loop of the transport
  literal <- function(fit) {
    d <- fit$data
    obs <- d$event1 == 1L
    xs <- gaptimes:::thin_values(sort(unique(d$gap1[obs])))
    ys <- gaptimes:::thin_values(sort(unique(d$gap2[obs & d$event2 == 1L])))
    raw <- matrix(0, length(xs), length(ys))
    if (length(raw)) raw <- nat_dist_all("ckm", fit$prepared, xs, ys, n = fit$n)
    list(x = xs, y = ys, F = gaptimes:::proper_transport(raw))
  }
  set.seed(12)
  n <- 120
  e1 <- rbinom(n, 1, 0.8)
  g2 <- ifelse(e1 == 1, round(rexp(n), 1), 0)
  samples <- list(
    tied = data.frame(gap1 = sample(c(-0, 0:5), n, TRUE), event1 = e1, gap2 = g2,
                      event2 = ifelse(e1 == 1, rbinom(n, 1, 0.6), 0)),
    same = data.frame(gap1 = 2, event1 = rep(c(1, 1, 0), 10), gap2 = rep(c(2, 2, 0), 10),
                      event2 = rep(c(1, 0, 0, 1, 1, 0), 5)),
    cont = data.frame(gap1 = rexp(n), event1 = e1, gap2 = ifelse(e1 == 1, rexp(n), 0),
                      event2 = ifelse(e1 == 1, rbinom(n, 1, 0.7), 0)),
    no_second = data.frame(gap1 = 1:6, event1 = 1, gap2 = 1, event2 = 0),
    no_first = data.frame(gap1 = 1:6, event1 = 0, gap2 = 0, event2 = 0))
  samples$thin <- samples$cont
  for (nm in names(samples)) {
    fit <- suppressWarnings(gapfit(gap1, event1, gap2, event2, data = samples[[nm]],
                                   method = "ckm"))
    go <- function() {
      want <- literal(fit)
      nx <- length(want$x)
      for (step in unique(c(1L, 3L, max(nx, 1L)))) for (threads in c(1L, 3L)) {
        expect_identical(gaptimes:::ckm_proper(fit, threads, step = step), want,
                         info = paste(nm, step, threads))
      }
      # the former construction: the kernel at points, then the native transport
      ax <- gaptimes:::proper_axes(fit)
      if (length(ax$x) && length(ax$y)) {
        expect_identical(gaptimes:::transport_kernel(gaptimes:::grid_sorted(fit, ax$x, ax$y)),
                         want$F, info = nm)
      }
    }
    # (thinned to 17 values an axis, evenly in rank)
    if (nm == "thin") with_binding("proper_grid_max", 17L, go()) else go()
  }
  # rows in another order: the same grid
  d <- samples$tied
  fit <- gapfit(gap1, event1, gap2, event2, data = d, method = "ckm")
  refit <- gapfit(gap1, event1, gap2, event2, data = d[rev(seq_len(n)), ], method = "ckm")
  expect_identical(gaptimes:::ckm_proper(refit), gaptimes:::ckm_proper(fit))
  # the fit keeps it, and a fit without it reports the same values
  expect_identical(fit$cache$ckm, gaptimes:::ckm_proper(fit))
  bare <- fit
  bare$cache <- NULL
  v <- c(-Inf, -0, 0, 0.5, 1, 2.25, 5, Inf)
  expect_identical(cdf_grid(bare, v, v), cdf_grid(fit, v, v))
  expect_identical(marginal(bare, v), marginal(fit, v))
  expect_identical(joint_surv(bare, v, rev(v)), joint_surv(fit, v, rev(v)))
})

test_that("the same data in days and in months give the same estimates", {
  set.seed(21)
  d <- exp_pairs(300, digits = 2)
  days <- data.frame(gap1 = ceiling(d$gap1 * 300), event1 = d$event1,
                     gap2 = ceiling(d$gap2 * 300), event2 = d$event2)
  months <- days
  months$gap1 <- days$gap1 / 30
  months$gap2 <- days$gap2 / 30
  # totals equal in days differ by rounding in months
  tot <- months$gap1 + months$gap2
  expect_true(any(duplicated(days$gap1 + days$gap2) != duplicated(tot)))
  xd <- c(60, 120, 300, 600)
  yd <- c(30, 90, 300, 120)
  for (m in pr_methods) {
    fd <- pr_fit(m, days)
    fm <- if (m == "ipcw2") {
      g <- function(t) exp(-t * 30 / 3)
      suppressWarnings(gapfit(gap1, event1, gap2, event2, data = months, method = m,
                              csurv1 = g, csurv = g))
    } else pr_fit(m, months)
    if (m == "ipcw2") {
      g <- function(t) exp(-t / 3)
      fd <- suppressWarnings(gapfit(gap1, event1, gap2, event2, data = days, method = m,
                                    csurv1 = g, csurv = g))
    }
    # (kmpw's default presmoothing is fitted on mid-ranks, the same in
    # either unit)
    if (m == "kmpw") expect_identical(fm$prob2, fd$prob2)
    expect_equal(cdf(fm, xd / 30, yd / 30), cdf(fd, xd, yd), tolerance = 1e-12, info = m)
    expect_equal(conditional(fm, xd / 30, yd / 30), conditional(fd, xd, yd),
                 tolerance = 1e-12, info = m)
    expect_equal(marginal(fm, yd / 30), marginal(fd, yd), tolerance = 1e-12, info = m)
  }
  expect_identical(gaptimes:::time_fix(c(1 / 30 + 5 / 30, 2 / 30 + 4 / 30, 0.5)),
                   rep(c(1 / 30 + 5 / 30, 0.5), c(2, 1)))
})

test_that("without censoring every method gives the empirical distribution, zero and tied gaps included", {
  set.seed(4)
  n <- 60
  d <- data.frame(gap1 = sample(1:6, n, TRUE) / 3, event1 = 1L,
                  gap2 = sample(0:4, n, TRUE) / 3, event2 = 1L)
  x <- c(1 / 3, 1, 4 / 3, 2, 3)
  y <- c(0, 1 / 3, 1, 2 / 3, 2)
  emp <- vapply(seq_along(x), function(k) mean(d$gap1 <= x[k] + 1e-9 & d$gap2 <= y[k] + 1e-9), 0)
  for (m in c("kmw", "ckm", "ipcw1")) {
    fit <- pr_fit(m, d)
    expect_equal(cdf(fit, x, y), emp, tolerance = 1e-12, info = m)
    expect_equal(marginal(fit, y), vapply(y, function(v) mean(d$gap2 <= v + 1e-9), 0),
                 tolerance = 1e-12, info = m)
  }
  # the compiled ipcw1 sums leave out the subjects with a second gap of 0
  raw <- cdf(pr_fit("ipcw1", d), 3, 2, raw = TRUE)
  expect_equal(raw, mean(d$gap2 > 0), tolerance = 1e-12)
})

# The censoring survival just before t, by brute force: the product over the
# distinct times s < t of 1 - c(s) / r(s), c(s) the censorings at s and r(s)
# the times beyond s and the censorings at s (events come first at a tie).
pr_censoring_before <- function(time, status, t) {
  vapply(t, function(v) {
    s <- sort(unique(time[status == 0L & time < v]))
    prod(vapply(s, function(u) {
      cs <- sum(time == u & status == 0L)
      1 - cs / (sum(time > u) + cs)
    }, 0))
  }, 0)
}

test_that("the IPCW estimates are the sums of their masses, computed by brute force on tied data", {
  for (nm in c("tenths", "thirtieths")) {
    d <- pr_samples[[nm]]
    n <- nrow(d)
    total <- d$gap1 + d$gap2
    # tied totals differ by rounding: one time, as the fit makes them
    total <- gaptimes:::time_fix(total)
    done <- d$event1 == 1L & d$event2 == 1L
    g <- function(t) exp(-t / 3)
    w1 <- ifelse(done, pr_censoring_before(total, d$event2, d$gap1 - 1e-9) /
                   (n * pr_censoring_before(d$gap1, d$event1, d$gap1) *
                      pr_censoring_before(total, d$event2, total)), 0)
    # ipcw2 reads the caller's csurv at the last total time not above gap1,
    # and at the last total time below the subject's own
    at_total <- function(t) vapply(t, function(v) if (any(total <= v)) g(max(total[total <= v])) else 1, 0)
    below <- function(t) vapply(t, function(v) if (any(total < v)) g(max(total[total < v])) else 1, 0)
    w2 <- ifelse(done, at_total(d$gap1) / (n * g(d$gap1) * below(total)), 0)
    xs <- c(0, sort(unique(d$gap1)), Inf)
    ys <- c(0, sort(unique(d$gap2)), Inf)
    px <- rep(xs, length(ys))
    py <- rep(ys, each = length(xs))
    for (m in c("ipcw1", "ipcw2")) {
      w <- if (m == "ipcw1") w1 else w2
      want <- vapply(seq_along(px), function(k) sum(w[d$gap1 <= px[k] & d$gap2 <= py[k]]), 0)
      fit <- pr_fit(m, d)
      expect_equal(cdf(fit, px, py), want, tolerance = 1e-12, info = paste(nm, m))
      expect_equal(marginal(fit, ys), want[px == Inf], tolerance = 1e-12, info = paste(nm, m))
      st <- marginal(fit)
      expect_identical(st$time, sort(unique(d$gap2[w > 0])), info = paste(nm, m))
    }
  }
})

test_that("IPCW masses that add up to more than 1 are taken in the order of the total time up to 1", {
  # a censoring survival far below the sample's own: inverse weights too large
  d <- pr_samples$tenths
  g <- function(t) exp(-2 * t)
  fit <- suppressWarnings(gapfit(gap1, event1, gap2, event2, data = d, method = "ipcw2",
                                 csurv1 = g, csurv = g))
  total <- gaptimes:::time_fix(d$gap1 + d$gap2)
  done <- d$event1 == 1L & d$event2 == 1L
  at_total <- function(t) vapply(t, function(v) if (any(total <= v)) g(max(total[total <= v])) else 1, 0)
  below <- function(t) vapply(t, function(v) if (any(total < v)) g(max(total[total < v])) else 1, 0)
  w <- ifelse(done, at_total(d$gap1) / (nrow(d) * g(d$gap1) * below(total)), 0)
  expect_gt(sum(w), 1)
  expect_identical(cdf(fit, Inf, Inf), 1)
  # the estimate is the sum of the masses wherever the totals up to x + y
  # carry less than 1
  o <- order(total)
  reach <- total[o][which(cumsum(w[o]) > 1)[1L]]
  x <- c(0.2, 0.5, 0.3)
  y <- c(0.2, 0.1, 0.4)
  expect_true(all(x + y < reach))
  want <- vapply(seq_along(x), function(k) sum(w[d$gap1 <= x[k] & d$gap2 <= y[k]]), 0)
  expect_equal(cdf(fit, x, y), want, tolerance = 1e-12)
})

test_that("the masses a fit holds are those of their definition, on ties, zeros, infinities and degenerate samples", {
  g <- function(t) exp(-t / 3)
  steep <- function(t) exp(-2 * t)
  d <- pr_samples$tenths
  n <- nrow(d)
  signed <- d
  # negative zeros: observed zero second gaps and a first gap of zero
  signed$gap2[signed$event1 == 1L & signed$gap2 == 0] <- -0
  signed$gap1[1:3] <- -0
  equal <- data.frame(gap1 = rep(1, 12), event1 = rep(c(1L, 1L, 0L), 4),
                      gap2 = rep(c(1, 1, 0), 4), event2 = rep(c(1L, 0L, 0L), 4))
  none <- d
  none$event2 <- 0L
  cases <- list(
    tenths = list(d, g), thirtieths = list(pr_samples$thirtieths, g),
    tiny = list(pr_samples$tiny, g), signed = list(signed, g), equal = list(equal, g),
    no_second = list(none, g), one = list(d[5, ], g),
    # masses above 1: taken in the order of the total time up to 1
    over = list(d, steep))
  for (nm in names(cases)) for (m in c("ipcw1", "ipcw2")) {
    cs <- cases[[nm]][[2L]]
    fit <- suppressWarnings(gapfit(gap1, event1, gap2, event2, data = cases[[nm]][[1L]],
                                   method = m, csurv1 = if (m == "ipcw2") cs,
                                   csurv = if (m == "ipcw2") cs))
    lab <- paste(nm, m)
    want <- ref_ipcw_masses(fit)$w
    # the fit holds its positive masses, in the canonical order
    expect_identical(fit$cache$ipcw$w, want[gaptimes:::canonical_order(m, fit$data)][fit$cache$ipcw$pos],
                     label = lab)
    expect_identical(gaptimes:::ipcw_masses(fit)$w, want, label = lab)
    # from the fit's own orders (canonical, and of the totals in it) as from
    # none
    o <- gaptimes:::canonical_order(m, fit$data)
    ot <- order(gaptimes:::time_fix(fit$data$gap1 + fit$data$gap2)[o], method = "radix")
    expect_identical(gaptimes:::ipcw_mass_table(fit, o, ot), fit$cache$ipcw, label = lab)
    expect_identical(gaptimes:::ipcw_mass_table(fit, NULL, ot), fit$cache$ipcw, label = lab)
    # a fit without its cache forms the same masses
    bare <- fit
    bare$cache <- NULL
    expect_identical(gaptimes:::ipcw_masses(bare)$w, want, label = lab)
    expect_identical(cdf(bare, c(-Inf, 0, 0.5, Inf), c(Inf, 0, 0.5, Inf)),
                     cdf(fit, c(-Inf, 0, 0.5, Inf), c(Inf, 0, 0.5, Inf)), label = lab)
  }
  # infinite censored second gaps, in a sample no check has seen
  inf <- d
  inf$gap2[inf$event1 == 1L & inf$event2 == 0L][1:2] <- Inf
  for (m in c("ipcw1", "ipcw2")) {
    fit <- gaptimes:::new_gapfit(inf$gap1, inf$event1, inf$gap2, inf$event2, m,
                                 csurv1 = if (m == "ipcw2") g, csurv = if (m == "ipcw2") g,
                                 warn = FALSE)
    expect_identical(gaptimes:::ipcw_masses(fit)$w, ref_ipcw_masses(fit)$w, label = m)
  }
})

test_that("the masses do not depend on the order of the rows, and strata hold their subsets' masses", {
  d <- rbind(pr_samples$tenths, pr_samples$thirtieths)
  d$grp <- rep(c("a", "b"), c(nrow(pr_samples$tenths), nrow(pr_samples$thirtieths)))
  g <- function(t) exp(-2 * t)
  set.seed(3)
  perm <- sample(nrow(d))
  for (m in c("ipcw1", "ipcw2")) {
    f <- function(dd) suppressWarnings(gapfit(gap1, event1, gap2, event2, data = dd, method = m,
                                              csurv1 = if (m == "ipcw2") g,
                                              csurv = if (m == "ipcw2") g))
    masses <- function(fit) gaptimes:::ipcw_masses(fit)$w
    w <- masses(f(d))
    expect_identical(masses(f(d[perm, ])), w[perm], label = m)
    st <- suppressWarnings(gapfit(Gaps(gap1, event1, gap2, event2) ~ grp, data = d, method = m,
                                  csurv1 = if (m == "ipcw2") g, csurv = if (m == "ipcw2") g))
    for (k in c("a", "b")) {
      expect_identical(masses(st[[paste0("grp=", k)]]), masses(f(d[d$grp == k, ])),
                       label = paste(m, k))
    }
  }
})

test_that("ipcw1 with no observed second gap gives 0, as kmw does", {
  d <- pr_samples$tenths
  d$event2 <- 0L
  for (m in c("kmw", "ipcw1")) {
    fit <- suppressWarnings(gapfit(gap1, event1, gap2, event2, data = d, method = m))
    expect_identical(cdf(fit, c(0.5, 2, Inf), c(0.2, 5, Inf)), c(0, 0, 0), info = m)
    expect_identical(marginal(fit, c(0, 0.2, 10)), c(0, 0, 0), info = m)
    expect_true(all(joint_surv(fit, c(0.5, 2), c(0.2, 5)) >= 0))
  }
})

# The first two infection times of each patient of survival::kidney, in the
# order of the data.
kidney_gaps <- function() {
  k <- survival::kidney
  first <- k[!duplicated(k$id), ]
  second <- k[duplicated(k$id), ]
  second <- second[match(first$id, second$id), ]
  data.frame(gap1 = first$time, event1 = first$status,
             gap2 = ifelse(first$status == 1, second$time, 0),
             event2 = ifelse(first$status == 1, second$status, 0L), sex = first$sex)
}

# The first two gaps of survival::cgd (counting-process rows), one arm.
cgd_gaps <- function(arm) {
  g <- survival::cgd
  g <- g[g$treat == arm, ]
  e1 <- g[g$enum == 1, ]
  e2 <- g[g$enum == 2, ]
  e2 <- e2[match(e1$id, e2$id), ]
  has2 <- !is.na(e2$id)
  data.frame(gap1 = e1$tstop, event1 = e1$status,
             gap2 = ifelse(e1$status == 1 & has2, e2$tstop - e2$tstart, 0),
             event2 = ifelse(e1$status == 1 & has2, e2$status, 0L))
}

test_that("kidney and cgd: the conditional distribution stays a probability", {
  skip_if_not_installed("survival")
  k <- kidney_gaps()
  fit <- gapfit(gap1, event1, gap2, event2, data = k)
  # the estimator's own ratio passes 1 there
  expect_gt(conditional(fit, 7, 333, raw = TRUE, min_gap1 = 1), 1.2)
  expect_lte(conditional(fit, 7, 333, min_gap1 = 1), 1)
  # three first gaps were observed by day 7: too few to condition on
  expect_warning(v <- conditional(fit, 7, 333), "fewer than min_gap1 = 5 observed first gaps")
  expect_identical(v, NA_real_)
  cg <- cgd_gaps("rIFN-g")
  fits <- list(kidney = fit, cgd = gapfit(gap1, event1, gap2, event2, data = cg))
  for (nm in names(fits)) {
    f <- fits[[nm]]
    d <- f$data
    xs <- sort(unique(d$gap1[d$event1 == 1]))
    ys <- c(sort(unique(d$gap2[d$event1 == 1])), Inf)
    cc <- suppressWarnings(conditional(f, rep(xs, each = length(ys)), rep(ys, length(xs))))
    cm <- matrix(cc, length(ys))
    expect_true(all(cc >= 0 & cc <= 1, na.rm = TRUE), label = nm)
    expect_gte(min(diff(cm), na.rm = TRUE), -1e-12, label = nm)
    r <- cdf_ci(f, xs[10], ys[2], type = "conditional", se = "analytic")
    expect_true(r$lower <= r$estimate && r$estimate <= r$upper && r$upper <= 1, label = nm)
  }
})

test_that("kmpw fits the small strata of kidney, and a bootstrap of one", {
  skip_if_not_installed("survival")
  k <- kidney_gaps()
  for (s in 1:2) {
    d <- k[k$sex == s, ]
    fit <- suppressMessages(gapfit(gap1, event1, gap2, event2, data = d, method = "kmpw"))
    v <- cdf(fit, c(30, 100, 300), c(30, 100, 300))
    expect_true(all(v >= 0 & v <= 1 & is.finite(v)), label = s)
  }
  set.seed(3)
  r <- suppressWarnings(suppressMessages(cdf_ci(fit, 100, 100, B = 20)))
  expect_true(all(is.finite(attr(r, "replicates"))))
  expect_true(r$lower <= r$estimate && r$estimate <= r$upper)
})

test_that("an interval keeps its width where the estimate is 0 or 1", {
  # every second gap observed within 1 of its first: the conditional is 1
  # from y = 1 on, and F is 0 below the first gap times
  set.seed(8)
  d <- data.frame(gap1 = round(runif(60, 1, 3), 1), event1 = 1L,
                  gap2 = round(runif(60, 0.1, 1), 1), event2 = 1L)
  fit <- gapfit(gap1, event1, gap2, event2, data = d)
  r <- cdf_ci(fit, c(2, 2, 0.5), c(1, 2, 1), type = "conditional", se = "analytic")
  expect_equal(r$estimate[1:2], c(1, 1))
  m <- sum(d$gap1 <= 2)
  expect_equal(r$lower[1:2], rep(0.025^(1 / m), 2))
  expect_equal(r$upper[1:2], c(1, 1))
  r0 <- cdf_ci(fit, 0.5, 1, se = "analytic")
  expect_identical(r0$estimate, 0)
  expect_equal(r0$upper, 1 - 0.025^(1 / 60))
  # the bootstrap's percentile interval, whose replicates all sit at the
  # estimate there, gets the same limits
  set.seed(1)
  b <- cdf_ci(fit, c(2, 2), c(1, 2), type = "conditional", B = 20, progress = FALSE)
  expect_true(all(abs(attr(b, "replicates") - 1) < 1e-12))
  expect_equal(b$lower, rep(0.025^(1 / m), 2))
  expect_equal(b$upper, c(1, 1))
  b0 <- cdf_ci(fit, 0.5, 1, B = 20, progress = FALSE)
  expect_equal(c(b0$lower, b0$upper), c(0, 1 - 0.025^(1 / 60)))
  # an interval that is wider already is kept
  b1 <- cdf_ci(fit, 2.5, 0.6, B = 20, progress = FALSE)
  expect_true(b1$lower < b1$estimate && b1$estimate < b1$upper)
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

test_that("kmw and kmpw never report a probability above 1, where the weights' exact sum passes it in the last bit", {
  # eight subjects whose Kaplan-Meier weights sum to 1 + 2e-16
  d <- data.frame(gap1 = c(0.4, 0.3, 1, 1.9, 0.6, 1.2, 1.3, 0), event1 = 1L,
                  gap2 = c(1, 7.6, 3.2, 0, 1.3, 0.4, 1.6, 0.6),
                  event2 = c(1L, 1L, 1L, 1L, 1L, 0L, 1L, 1L))
  fit <- gapfit(gap1, event1, gap2, event2, data = d)
  expect_gt(cdf(fit, Inf, 10, raw = TRUE), 1)
  for (m in c("kmw", "kmpw")) {
    fit <- suppressMessages(gapfit(gap1, event1, gap2, event2, data = d, method = m))
    v <- c(cdf(fit, c(2, Inf), 10), cdf_grid(fit, c(2, Inf), c(5, 10)),
           marginal(fit, c(5, 10)), marginal(fit)$prob,
           conditional(fit, 2, 10, min_gap1 = 1), 1 - joint_surv(fit, 0, 0))
    expect_true(all(v >= 0 & v <= 1), label = m)
  }
})
