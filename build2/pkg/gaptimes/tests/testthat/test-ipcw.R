# IPCW1 (censoring survival estimated by product-limit) and IPCW2 (censoring
# survival supplied by the caller), driven through .C as R calls them.

# --- references ---------------------------------------------------------

# Product-limit censoring survival by position of an ascending key: one
# factor 1 - d/r per tie group, d the group's censorings, r at risk.
pl_censoring <- function(t, e) {
  n <- length(t)
  out <- numeric(n)
  S <- 1
  s <- 1L
  while (s <= n) {
    g <- s
    while (g < n && t[g + 1L] == t[g]) g <- g + 1L
    d <- sum(1L - e[s:g])
    S <- S * (1 - d / (n - s + 1L))
    out[s:g] <- S
    s <- g + 1L
  }
  out
}

# IPCW2's inputs built from a prepared IPCW1 sample and its censoring estimates.
as_ipcw2 <- function(p) {
  list(gap1 = p$gap1, gap2 = p$gap2, total = p$total,
       csurv1 = pl_censoring(p$gap1, p$event1), csurv = pl_censoring(p$total, p$event2))
}

# Raw sample with tied gap times: a censored first gap leaves gap2 = 0 and
# the total censored at gap1.
random_sample <- function(n) {
  gap1 <- sample(c(0.5, 1, 1.5, 2, 3), n, replace = TRUE)
  event1 <- rbinom(n, 1, 0.7)
  gap2 <- ifelse(event1 == 1, sample(c(0, 0.5, 1, 2, 2.5), n, replace = TRUE), 0)
  event2 <- ifelse(event1 == 1, rbinom(n, 1, 0.6), 0L)
  list(gap1 = gap1, event1 = as.integer(event1), gap2 = gap2, event2 = as.integer(event2),
       total = gap1 + gap2)
}

# The worked example: four subjects, ties in gap1 and in total.
example_raw <- list(gap1 = c(1, 2, 2, 3), event1 = c(1L, 0L, 1L, 1L), gap2 = c(2, 0, 1, 0.5),
                    event2 = c(1L, 0L, 0L, 1L), total = c(3, 2, 3, 3.5))
example_ipcw2 <- list(gap1 = c(1, 2, 2, 3), gap2 = c(2, 0, 1, 0.5), total = c(2, 3, 3, 3.5),
                      csurv1 = c(1, rep(1 - 1 / 3, 3)), csurv = c(0.75, 0.5, 0.5, 0.5))

# --- preparation --------------------------------------------------------

test_that("the ipcw1 preparation orders gap1 with its companions and total with event2", {
  p <- nat_sort("ipcw1", example_raw)
  expect_identical(p$gap1, c(1, 2, 2, 3))
  expect_identical(p$event1, c(1L, 0L, 1L, 1L))
  expect_identical(p$gap2, c(2, 0, 1, 0.5))
  expect_identical(p$total, c(2, 3, 3, 3.5))
  expect_identical(sort(p$event2[2:3]), c(0L, 1L))
  expect_identical(p$event2[c(1, 4)], c(0L, 1L))

  # event2 follows total, not gap1
  p <- nat_sort("ipcw1", list(gap1 = c(1, 2), event1 = c(1L, 1L), gap2 = c(3, 0.5),
                              event2 = c(1L, 0L), total = c(4, 2.5)))
  expect_identical(p$gap1, c(1, 2))
  expect_identical(p$gap2, c(3, 0.5))
  expect_identical(p$total, c(2.5, 4))
  expect_identical(p$event2, c(0L, 1L))

  # gap1 moves by the library's Shell sort steps; (total, event2) pairs survive
  set.seed(11)
  s <- random_sample(60)
  p <- nat_sort("ipcw1", s)
  perm <- ref_shell_order(s$gap1)
  expect_identical(p$gap1, s$gap1[perm])
  expect_identical(p$event1, s$event1[perm])
  expect_identical(p$gap2, s$gap2[perm])
  o <- order(s$total, s$event2)
  expect_identical(p$total, s$total[o])
  expect_identical(p$event2[order(p$total, p$event2)], s$event2[o])
})

test_that("the ipcw2 preparation orders gap1 with gap2 and total alone", {
  p <- nat_sort("ipcw2", list(gap1 = c(2, 1), gap2 = c(0.5, 3), total = c(4, 2.5)))
  expect_identical(p[1:3], list(gap1 = c(1, 2), gap2 = c(3, 0.5), total = c(2.5, 4)))

  set.seed(12)
  s <- random_sample(50)
  p <- nat_sort("ipcw2", s)
  perm <- ref_shell_order(s$gap1)
  expect_identical(p$gap1, s$gap1[perm])
  expect_identical(p$gap2, s$gap2[perm])
  expect_identical(p$total, sort(s$total))
})

# --- worked example -----------------------------------------------------

test_that("IPCW1 reproduces the worked example exactly", {
  p <- nat_sort("ipcw1", example_raw)
  expect_identical(pl_censoring(p$gap1, p$event1), example_ipcw2$csurv1)
  expect_identical(pl_censoring(p$total, p$event2), example_ipcw2$csurv)

  expect_identical(nat_dist("ipcw1", p, 2, 1), 0.29166666666666663)
  # x on a tied gap1 counts the whole group
  expect_identical(nat_dist("ipcw1", p, 2.5, 1), 0.29166666666666663)
  expect_identical(nat_dist("ipcw1", p, 3, 0), -0.08333333333333343)
  for (y in c(0, 1, 3)) expect_identical(nat_dist("ipcw1", p, 0.5, y), 0)

  expect_identical(nat_marginal_at("ipcw1", p, c(1, 3)), c(0.6666666666666667, 1.0))
  expect_identical(nat_marginal_at("ipcw1", p, c(3, 1)), c(1.0, 0.6666666666666667))

  g <- nat_grid("ipcw1", p, c(0.5, 2, 3, 4), c(1, 3, 0))
  expect_identical(g[1, ], c(0, 0, 0))
  expect_identical(g[2, 1], 0.2916666666666667)
  expect_identical(g[3, 1:2], nat_marginal_at("ipcw1", p, c(1, 3)))
  expect_identical(g[4, ], g[3, ])
  expect_identical(as.vector(nat_grid("ipcw1", p, 2, 1)), 0.2916666666666667)
})

test_that("IPCW2 with the example's censoring survival gives the same numbers", {
  p <- example_ipcw2
  expect_identical(nat_dist("ipcw2", p, 2, 1), 0.29166666666666663)
  expect_identical(as.vector(nat_grid("ipcw2", p, 2, 1)), 0.2916666666666667)
  expect_identical(nat_marginal_at("ipcw2", p, c(1, 3)), c(0.6666666666666667, 1.0))
  expect_identical(nat_dist("ipcw2", p, 0.5, 1), 0)

  # supplied values enter unchanged: the double nearest 2/3 is one ulp
  # below 1 - 1/3 and moves the last bit
  p$csurv1 <- c(1, 2 / 3, 2 / 3, 2 / 3)
  expect_false(identical(2 / 3, 1 - 1 / 3))
  expect_identical(nat_dist("ipcw2", p, 2, 1), 0.2916666666666667)
})

# --- weights that are not positive --------------------------------------

test_that("a weight of 0 drops only its own term", {
  # F(2, 0.5) on the example: position 0 adds 1 and subtracts 1/W(1.5) = 1;
  # position 2 adds 1/csurv1 and subtracts 1/W(2.5) = 1/0.75.
  p <- example_ipcw2
  expect_identical(nat_dist("ipcw2", p, 2, 0.5), (1 - 1 + 1 / (1 - 1 / 3) - 1 / 0.75) / 4)

  q <- p
  q$csurv1[3] <- 0                     # first term of position 2 only
  expect_identical(nat_dist("ipcw2", q, 2, 0.5), (1 - 1 - 1 / 0.75) / 4)
  expect_identical(as.vector(nat_grid("ipcw2", q, 2, 0.5)), ((1 + 0) - (1 + 1 / 0.75)) / 4)
  for (bad in c(-1, NaN)) {
    q$csurv1[3] <- bad
    expect_identical(nat_dist("ipcw2", q, 2, 0.5), (1 - 1 - 1 / 0.75) / 4)
  }

  q <- p
  q$csurv[1] <- 0                      # W(2.5) = 0: second term of position 2 only
  expect_identical(nat_dist("ipcw2", q, 2, 0.5), (1 - 1 + 1 / (1 - 1 / 3)) / 4)
  expect_identical(as.vector(nat_grid("ipcw2", q, 2, 0.5)), ((1 + 1 / (1 - 1 / 3)) - 1) / 4)

  # inside a tie group of gap1 each position takes its own csurv1; inside a
  # tie group of total the lookup reads the group's last position
  q <- p
  q$csurv1 <- c(1, 0.9, 0.8, 0.7)
  expect_identical(nat_dist("ipcw2", q, 2, 1), (1 - 1 / 0.75 + 1 / 0.8) / 4)
  q <- p
  q$total <- c(2, 2.5, 2.5, 3.5)
  q$csurv <- c(0.75, 0.6, 0.5, 0.4)
  expect_identical(nat_dist("ipcw2", q, 2, 0.5), (1 - 1 + 1 / (1 - 1 / 3) - 1 / 0.5) / 4)
  q$csurv[2] <- 0
  expect_identical(nat_dist("ipcw2", q, 2, 0.5), (1 - 1 + 1 / (1 - 1 / 3) - 1 / 0.5) / 4)

  # IPCW1: a last gap1 group wholly censored gives csurv1_est = 0 there; the
  # subject still counts in S2 since S1 is decided by gap2, not event1
  r <- nat_sort("ipcw1", list(gap1 = c(1, 2), event1 = c(1L, 0L), gap2 = c(1, 1),
                              event2 = c(1L, 1L), total = c(2, 3)))
  expect_identical(nat_dist("ipcw1", r, 2, 0.5), -0.5)
  expect_identical(nat_marginal_at("ipcw1", r, 0.5), -0.5)
  expect_identical(as.vector(nat_grid("ipcw1", r, 2, 0.5)), -0.5)
})

# --- IPCW2 on IPCW1's estimates, and the estimates themselves -----------

test_that("IPCW2 fed IPCW1's censoring estimates reproduces IPCW1 bit for bit", {
  set.seed(2024)
  for (n in c(1, 2, 9, 37, 150)) {
    p <- nat_sort("ipcw1", random_sample(n))
    q <- as_ipcw2(p)
    xs <- sort(c(0.25, unique(p$gap1), 1.75, 5))
    ys <- c(2, 0, 0.5, -1, 1.25, 3, 1, 0.75)
    for (x in xs) for (y in ys)
      expect_identical(nat_dist("ipcw2", q, x, y), nat_dist("ipcw1", p, x, y))
    expect_identical(nat_marginal_at("ipcw2", q, ys), nat_marginal_at("ipcw1", p, ys))
    g <- nat_grid("ipcw1", p, xs, ys)
    expect_identical(nat_grid("ipcw2", q, xs, ys), g)
    # a column at or above the largest gap1 is the marginal, bit for bit
    expect_identical(g[length(xs), ], nat_marginal_at("ipcw1", p, ys))
  }
})

test_that("censoring survival and estimates agree with survival::survfit", {
  skip_if_not_installed("survival")
  set.seed(7)
  s <- random_sample(120)
  p <- nat_sort("ipcw1", s)

  censoring <- function(t, e) {
    fit <- survival::survfit(survival::Surv(t, 1 - e) ~ 1)
    stats::stepfun(fit$time, c(1, fit$surv))
  }
  W1 <- censoring(s$gap1, s$event1)
  W <- censoring(s$total, s$event2)
  expect_equal(pl_censoring(p$gap1, p$event1), W1(p$gap1), tolerance = 1e-13)
  expect_equal(pl_censoring(p$total, p$event2), W(p$total), tolerance = 1e-13)

  # F from the raw (unsorted) sample with survfit's censoring survival
  ref <- function(x, y) {
    w1 <- W1(s$gap1)
    w <- W(s$gap1 + y)
    in_x <- s$gap1 <= x
    (sum(1 / w1[in_x & s$gap2 > 0 & w1 > 0]) - sum(1 / w[in_x & s$gap2 > y & w > 0])) / length(s$gap1)
  }
  xs <- c(0.25, 1, 1.25, 2, 3, 4)
  ys <- c(0, 0.5, 1, 2.25)
  expected <- outer(xs, ys, Vectorize(ref))
  got <- nat_grid("ipcw1", p, xs, ys)
  expect_equal(got, expected, tolerance = 1e-12)
  expect_equal(outer(xs, ys, Vectorize(function(x, y) nat_dist("ipcw1", p, x, y))), expected,
               tolerance = 1e-12)
  expect_equal(nat_marginal_at("ipcw1", p, ys), expected[length(xs), ], tolerance = 1e-12)
})

# --- counts of zero -----------------------------------------------------

test_that("n = 0 gives NaN and reads no sample element", {
  # one-element arrays with a count of 0 (or below): nothing may be used
  p <- nat_sort("ipcw1", list(gap1 = 1, event1 = 1L, gap2 = 1, event2 = 1L, total = 2))
  q <- as_ipcw2(p)
  for (n in c(0L, -2L)) {
    expect_true(is.nan(nat_dist("ipcw1", p, 2, 0.5, n = n)))
    expect_true(is.nan(nat_dist("ipcw2", q, 2, 0.5, n = n)))
    expect_true(all(is.nan(nat_marginal_at("ipcw1", p, c(0.5, 1), n = n))))
    expect_true(all(is.nan(nat_marginal_at("ipcw2", q, c(0.5, 1), n = n))))
    expect_true(all(is.nan(nat_grid("ipcw1", p, c(0, 2), c(0.5, 1), n = n))))
    expect_true(all(is.nan(nat_grid("ipcw2", q, c(0, 2), c(0.5, 1), n = n))))
  }
  # the preparation routines touch nothing
  s <- list(gap1 = c(2, 1), event1 = c(0L, 1L), gap2 = c(3, 4), event2 = c(1L, 0L),
            total = c(9, 8))
  expect_identical(nat_sort("ipcw1", s, n = 0L), s)
  s <- list(gap1 = c(2, 1), gap2 = c(3, 4), total = c(9, 8))
  expect_identical(nat_sort("ipcw2", s, n = -1L), s)
})

test_that("nx or ny of 0 writes nothing", {
  p <- nat_sort("ipcw1", example_raw)
  q <- example_ipcw2
  sentinel <- c(7, 7, 7, 7)
  for (ny in c(0L, -1L)) {
    expect_identical(nat_marginal_at("ipcw1", p, c(1, 2), ny = ny, out = sentinel[1:2]),
                     sentinel[1:2])
    expect_identical(nat_marginal_at("ipcw2", q, c(1, 2), ny = ny, out = sentinel[1:2]),
                     sentinel[1:2])
    expect_identical(as.vector(nat_grid("ipcw1", p, c(1, 2), c(1, 2), ny = ny, out = sentinel)),
                     sentinel)
    expect_identical(as.vector(nat_grid("ipcw2", q, c(1, 2), c(1, 2), ny = ny, out = sentinel)),
                     sentinel)
  }
  expect_identical(as.vector(nat_grid("ipcw1", p, c(1, 2), c(1, 2), nx = 0L, out = sentinel)),
                   sentinel)
  expect_identical(as.vector(nat_grid("ipcw2", q, c(1, 2), c(1, 2), nx = 0L, out = sentinel)),
                   sentinel)
  # a short count uses only its own prefix
  expect_identical(nat_marginal_at("ipcw1", p, c(1, 3), ny = 1L, out = c(0, 7)),
                   c(0.6666666666666667, 7))
})
