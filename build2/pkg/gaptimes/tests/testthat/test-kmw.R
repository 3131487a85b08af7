# KMW (Kaplan-Meier weights of the total time) and KMPW (presmoothed
# probabilities in place of the event indicators), driven through .C.

# The samples hold the run key as `key`: event2 (integer) for KMW, prob2
# (double) for KMPW, and key_method() tells the method from it.

# --- references ---------------------------------------------------------

# The weight recurrence in R's own double arithmetic, position by position.
ref_kmw_weights <- function(delta) {
  n <- length(delta)
  w <- numeric(n)
  S <- 1
  for (i in seq_len(n)) {
    b <- as.double(delta[i]) / as.double(n - i + 1L)
    w[i] <- b * S
    S <- S * (1 - b)
  }
  w
}

# The prepared order: Shell sort on total, then every run of two or more
# equal totals by the key, descending, each run as an array of its own.
ref_kmw_prepare <- function(s) {
  o <- ref_shell_order(s$total)
  s <- lapply(s[c("gap1", "gap2", "key", "total")], `[`, o)
  n <- length(s$total)
  d <- 1L
  while (d < n) {
    e <- d
    while (e < n && isTRUE(s$total[e + 1L] == s$total[e])) e <- e + 1L
    if (e > d) {
      run <- d:e
      p <- ref_shell_order(s$key[run], decreasing = TRUE)
      for (a in c("gap1", "gap2", "key")) s[[a]][run] <- s[[a]][run][p]
    }
    d <- e + 1L
  }
  s
}

# Grid cells summed afresh over each first-gap prefix, left to right, in the
# Shell-sort order of gap1, with the counting scan carried over xs.
ref_kmw_grid <- function(p, xs, ys) {
  w <- ref_kmw_weights(p$key)
  o <- ref_shell_order(p$gap1)
  g1 <- p$gap1[o]; g2 <- p$gap2[o]; w <- w[o]
  n <- length(g1)
  out <- matrix(0, length(xs), length(ys))
  j <- 0L
  for (i in seq_along(xs)) {
    while (j < n && !isTRUE(g1[j + 1L] > xs[i])) j <- j + 1L
    for (l in seq_along(ys)) {
      s <- 0
      for (m in seq_len(j)) s <- s + (if (isTRUE(g2[m] <= ys[l])) 1 else 0) * w[m]
      out[i, l] <- s
    }
  }
  out
}

# A raw sample with many ties in total; the key is event2 or prob2.
kmw_sample <- function(n, kmpw = FALSE) {
  gap1 <- sample(c(0.5, 1, 1.5, 2, 3), n, replace = TRUE)
  gap2 <- sample(c(0, 0.5, 1, 2, 2.5), n, replace = TRUE)
  key <- if (kmpw) round(runif(n), 1) else as.integer(rbinom(n, 1, 0.6))
  list(gap1 = gap1, gap2 = gap2, key = key, total = gap1 + gap2)
}

# --- preparation --------------------------------------------------------

test_that("runs of equal totals are ordered by the run key, descending, gaps following", {
  p <- nat_sort("kmw", list(gap1 = c(9, 1, 2, 3, 8), gap2 = c(90, 10, 20, 30, 80),
                            key = c(1L, 0L, 1L, 0L, 0L), total = c(5, 2, 2, 2, 1)))
  expect_identical(p$total, c(1, 2, 2, 2, 5))
  expect_identical(p$key, c(0L, 1L, 0L, 0L, 1L))
  expect_identical(p$gap1, c(8, 2, 1, 3, 9))
  expect_identical(p$gap2, c(80, 20, 10, 30, 90))

  p <- nat_sort("kmpw", list(gap1 = c(1, 2, 3), gap2 = c(10, 20, 30), key = c(0.2, 0.9, 0.5),
                             total = c(4, 4, 4)))
  expect_identical(p$key, c(0.9, 0.5, 0.2))
  expect_identical(p$gap1, c(2, 3, 1))
  expect_identical(p$gap2, c(20, 30, 10))

  # distinct totals: only the sort on total moves anything
  p <- nat_sort("kmw", list(gap1 = c(3, 1, 2), gap2 = c(30, 10, 20), key = c(0L, 1L, 1L),
                            total = c(3, 1, 2)))
  expect_identical(p, list(gap1 = c(1, 2, 3), gap2 = c(10, 20, 30), key = c(1L, 1L, 0L),
                           total = c(1, 2, 3)))

  # runs of nine or more start with gap 4: equal keys need not keep their
  # arrival order, and the native order is exactly the Shell sort's
  for (kmpw in c(FALSE, TRUE)) {
    L <- 14L
    key <- if (kmpw) c(0.3, 0.3, 0.1, 0.8, 0.3, 0.1, 0.8, 0.8, 0.5, 0.3, 0.1, 0.5, 0.8, 0.3)
           else c(0L, 0L, 1L, 0L, 1L, 1L, 0L, 1L, 0L, 0L, 1L, 1L, 0L, 1L)
    p <- nat_sort(key_method(key), list(gap1 = seq_len(L), gap2 = -seq_len(L), key = key,
                                        total = rep(7, L)))
    perm <- ref_shell_order(key, decreasing = TRUE)
    expect_identical(p$key, key[perm])
    expect_identical(p$gap1, as.double(perm))
    expect_identical(p$gap2, -as.double(perm))
    expect_false(identical(perm, order(-key)))  # not the stable order
  }
})

test_that("the preparation matches the two-stage Shell sort on random tied samples", {
  set.seed(21)
  for (kmpw in c(FALSE, TRUE)) {
    s <- kmw_sample(150, kmpw)
    if (kmpw) s$key[c(3, 40)] <- NaN       # a NaN key neither moves nor is passed
    s$total[c(5, 77)] <- NaN               # a NaN total forms a group of its own
    expect_identical(nat_sort(key_method(s), s), ref_kmw_prepare(s))
  }
})

# --- weights ------------------------------------------------------------

test_that("the worked example: weights 1/4, 1/4, 0, 0 and half the mass unassigned", {
  # raw order with the events behind a censoring in the tie group of 2
  p <- nat_sort("kmw", list(gap1 = c(0.5, 1, 1.5, 2), gap2 = c(1.5, 1, 0.5, 1),
                            key = c(0L, 1L, 1L, 0L), total = c(2, 2, 2, 3)))
  expect_identical(p$key, c(1L, 1L, 0L, 0L))
  expect_identical(p$gap1, c(1, 1.5, 0.5, 2))
  w <- c(1 / 4, (1 / 3) * (1 - 1 / 4), 0, 0)
  expect_equal(w[2], 1 / 4)
  # each subject singled out by its own (gap1, gap2) corner; a point exactly
  # at a subject's gaps counts it (both comparisons are <=)
  expect_identical(nat_dist("kmw", p, 1, 1), w[1])
  expect_identical(nat_dist("kmw", p, 1.5, 0.5), w[2])
  expect_identical(nat_dist("kmw", p, 1.5, 0.9), w[2])
  expect_identical(nat_dist("kmw", p, 1.4, 1), w[1])
  expect_identical(nat_dist("kmw", p, 1.5, 1), w[1] + w[2])
  expect_identical(nat_dist("kmw", p, 0.5, 1.5), 0)
  expect_identical(nat_dist("kmw", p, Inf, Inf), w[1] + w[2])
  expect_equal(nat_dist("kmw", p, Inf, Inf), 1 / 2)
  for (pt in list(c(0.4, Inf), c(Inf, 0.4), c(NaN, Inf), c(Inf, NaN), c(NaN, NaN)))
    expect_identical(nat_dist("kmw", p, pt[1], pt[2]), 0)

  m <- nat_marginal("kmw", p)
  expect_identical(m$count, 3L)
  expect_identical(m$times[1:3], c(0.5, 1, 1.5))
  # 0.5: the second event; 1: the first event and a censoring; 1.5: only a
  # censoring, so the step repeats the sum
  expect_identical(m$probs[1:3], c(w[2], w[2] + w[1], w[2] + w[1]))
})

test_that("the weights add up to the Kaplan-Meier jumps of the total time", {
  skip_if_not_installed("survival")
  set.seed(22)
  for (last_event in c(TRUE, FALSE)) {
    s <- kmw_sample(300)
    s$total <- s$gap1 + s$gap2
    top <- which(s$total == max(s$total))
    s$key[top] <- if (last_event) 1L else 0L
    p <- nat_sort("kmw", s)
    # distinct second gaps in prepared order make the marginal's steps the
    # running sums of the weights, position by position
    p$gap2 <- as.double(seq_along(p$gap2))
    m <- nat_marginal("kmw", p)
    expect_identical(m$count, length(p$gap2))
    w <- diff(c(0, m$probs))
    expect_equal(w, ref_kmw_weights(p$key), tolerance = 1e-13)

    fit <- survival::survfit(survival::Surv(p$total, p$key) ~ 1)
    jump <- -diff(c(1, fit$surv))[fit$n.event > 0]
    sums <- as.vector(tapply(w, p$total, sum)[as.character(fit$time[fit$n.event > 0])])
    expect_equal(sums, jump, tolerance = 1e-12)
    expect_equal(1 - m$probs[m$count], if (last_event) 0 else min(fit$surv),
                 tolerance = 1e-12)
  }
})

# --- marginal -----------------------------------------------------------

test_that("marginal steps cover tie groups, censored-only times and the tail left over", {
  # prepared order; second gaps 2, 1, 3, 2 sort to 1, 2, 2, 3, the subject
  # at 3 is censored
  p <- list(gap1 = c(1, 1, 1, 1), gap2 = c(2, 1, 3, 2), key = c(1L, 1L, 0L, 1L))
  w <- ref_kmw_weights(p$key)
  m <- nat_marginal("kmw", p)
  expect_identical(m$count, 3L)
  expect_identical(m$times[1:3], c(1, 2, 3))
  run <- c(w[2], w[2] + w[1], w[2] + w[1] + w[4])
  expect_identical(m$probs[1:3], run[c(1, 3, 3)])
  # positions count..n-1 keep the sorted time and the running sum there
  expect_identical(m$times[4], 3)
  expect_identical(m$probs[4], run[3])

  # random ties: the steps are the running sums in sort_dd's order
  set.seed(23)
  for (kmpw in c(FALSE, TRUE)) {
    s <- kmw_sample(80, kmpw)
    km <- key_method(s)
    p <- nat_sort(km, s)
    w <- ref_kmw_weights(p$key)
    o <- ref_shell_order(p$gap2)
    run <- Reduce(`+`, w[o], accumulate = TRUE)
    last <- c(which(diff(p$gap2[o]) != 0), length(o))
    m <- nat_marginal(km, p)
    expect_identical(m$count, length(last))
    expect_identical(m$times[seq_along(last)], p$gap2[o][last])
    expect_identical(m$probs[seq_along(last)], run[last])
  }
})

# --- small and degenerate samples ---------------------------------------

test_that("n = 0 (or negative) reads and writes nothing but zero cells; n = 1 gives delta", {
  raw <- list(gap1 = c(3, 1, 2), gap2 = c(1, 1, 1), key = c(0L, 1L, 1L), total = c(4, 2, 3))
  for (n in c(0L, -3L)) {
    p <- nat_sort("kmw", raw, n = n)
    expect_identical(p, raw)
    expect_identical(nat_dist("kmw", raw, Inf, Inf, n = n), 0)
    m <- nat_marginal("kmw", raw, n = n)
    expect_identical(m, list(times = rep(NA_real_, 3), probs = rep(NA_real_, 3), count = 0L))
    expect_identical(nat_grid("kmw", raw, c(1, 2), c(1, 2, 3), n = n), matrix(0, 2, 3))
  }
  # a grid count that is not positive leaves the grid alone
  g0 <- matrix(NA_real_, 2, 3)
  for (cnt in list(c(0L, 3L), c(2L, 0L), c(-1L, 3L), c(2L, -5L)))
    expect_identical(nat_grid("kmw", raw, c(1, 2), c(1, 2, 3), nx = cnt[1], ny = cnt[2]),
                     g0)

  for (key in list(1L, 0L, 0.7)) {
    m <- key_method(key)
    one <- nat_sort(m, list(gap1 = 2, gap2 = 5, key = key, total = 7))
    expect_identical(one, list(gap1 = 2, gap2 = 5, key = key, total = 7))
    d <- as.double(key)
    expect_identical(nat_dist(m, one, 2, 5), d)
    expect_identical(nat_dist(m, one, 1.9, 5), 0)
    expect_identical(nat_dist(m, one, 2, 4.9), 0)
    expect_identical(nat_marginal(m, one), list(times = 5, probs = d, count = 1L))
    expect_identical(nat_grid(m, one, c(1, 2), c(5, 4)), matrix(c(0, d, 0, 0), 2))
  }

  # a NaN probability makes its own and every later weight NaN
  p <- list(gap1 = c(1, 1, 1), gap2 = c(1, 1, 1), key = c(0.5, NaN, 1))
  expect_identical(nat_dist("kmpw", p, 0, 0), NaN)
  expect_identical(nat_marginal("kmpw", p)$probs[1], NaN)
})

test_that("KMPW with prob2 equal to event2 reproduces KMW bit for bit", {
  set.seed(24)
  s <- kmw_sample(120)
  a <- nat_sort("kmw", s)
  b <- nat_sort("kmpw", modifyList(s, list(key = as.double(s$key))))
  expect_identical(b$key, as.double(a$key))
  expect_identical(b[c("gap1", "gap2", "total")], a[c("gap1", "gap2", "total")])
  for (pt in list(c(1, 1), c(2, 0.5), c(3, 2.5), c(Inf, Inf)))
    expect_identical(nat_dist("kmpw", b, pt[1], pt[2]), nat_dist("kmw", a, pt[1], pt[2]))
  expect_identical(nat_marginal("kmpw", b), nat_marginal("kmw", a))
  xs <- c(0.5, 1, 2, 3); ys <- c(2.5, 0, 1, 0.5, 2)
  expect_identical(nat_grid("kmpw", b, xs, ys), nat_grid("kmw", a, xs, ys))
})

# --- grid ---------------------------------------------------------------

test_that("grid cells are the first-gap prefix sums, exactly, and near the point estimates", {
  set.seed(25)
  xs <- c(0.2, 0.5, 1, 1.2, 2, 3, 5)
  # ys in any order, with repeats, a NaN and widths that leave partial blocks
  yss <- list(c(2.5, 0, 1, NaN, 0.5, 2, 2, -1, 9, 1.7, 0.5, 3, 0.1),
              c(1, 0.5, 2, 0, 2.5, 9, 1), 1)
  for (kmpw in c(FALSE, TRUE)) {
    s <- kmw_sample(90, kmpw)
    m <- key_method(s)
    p <- nat_sort(m, s)
    before <- p
    for (ys in yss) {
      g <- nat_grid(m, p, xs, ys)
      expect_identical(g, ref_kmw_grid(p, xs, ys))
      pts <- nat_dist_all(m, p, xs, ys)
      expect_equal(g, pts, tolerance = 1e-12)
    }
    expect_identical(p, before)
    # a NaN first gap never stops the scan, so the grid counts it in every
    # prefix that reaches it (the point estimate never counts it)
    p$gap1[c(4, 9)] <- NaN
    for (ys in yss) expect_identical(nat_grid(m, p, xs, ys), ref_kmw_grid(p, xs, ys))
  }
  # the worked points: xs 0.5, 1.5, 5 with ys descending
  p <- nat_sort("kmw", list(gap1 = c(0.5, 1, 1.5, 2), gap2 = c(1.5, 1, 0.5, 1),
                            key = c(0L, 1L, 1L, 0L), total = c(2, 2, 2, 3)))
  g <- nat_grid("kmw", p, c(0.5, 1.5, 5), c(3, 1, 0.5))
  pts <- nat_dist_all("kmw", p, c(0.5, 1.5, 5), c(3, 1, 0.5))
  expect_equal(g, pts, tolerance = 1e-15)
})

test_that("an xs value below an earlier one repeats the earlier, longer prefix", {
  set.seed(26)
  s <- kmw_sample(60)
  p <- nat_sort("kmw", s)
  ys <- c(0.5, 2.5, 1, 0, 2)
  g <- nat_grid("kmw", p, c(1, 3, 0.5, 2, 1.5), ys)
  expect_identical(g[3:5, ], g[c(2, 2, 2), ])
  expect_identical(g[1:2, ], nat_grid("kmw", p, c(1, 3), ys))
  # a NaN xs takes the whole sample and so does every later value
  g <- nat_grid("kmw", p, c(1, NaN, 0.5), ys)
  expect_identical(g[2:3, ], nat_grid("kmw", p, c(Inf, Inf), ys))
})
