# Conditional Kaplan-Meier (CKM), driven through .C as R calls it.

# --- samples ------------------------------------------------------------

# A sample in the routines' storage modes.
ckm_sample <- function(gap1, event1, gap2, event2) {
  list(gap1 = as.double(gap1), event1 = as.integer(event1), gap2 = as.double(gap2),
       event2 = as.integer(event2))
}
# Ordered worked example: two tied first gaps, a censored second gap.
worked <- ckm_sample(c(1, 1, 2, 3), c(1, 1, 1, 1), c(2, 3, 2, 5), c(1, 0, 1, 1))

# Random sample on a coarse lattice (ties in both gaps), put in order.
ckm_random <- function(n, seed) {
  set.seed(seed)
  nat_sort("ckm", ckm_sample(sample(c(0.5, 1, 1.5, 2, 3, 4), n, replace = TRUE),
                             rbinom(n, 1, 0.7),
                             sample(c(0.25, 1, 2, 2.5, 3.5), n, replace = TRUE),
                             rbinom(n, 1, 0.6)))
}

# --- worked example -----------------------------------------------------

test_that("worked example: point values, marginal steps and the 3x3 grid are exact", {
  expect_identical(nat_dist("ckm", worked, 1.5, 2.5), 0.25)
  expect_identical(nat_dist("ckm", worked, 5, 3), 0.5)

  m <- nat_steps("ckm", worked)
  expect_identical(m$count, 3L)
  expect_identical(m$times, c(2, 3, 5))
  expect_identical(m$probs, c(0.5, 0.5, 1))

  g <- nat_grid("ckm", worked, c(0.5, 1.5, 5), c(2, 2.5, 6))
  expect_identical(as.vector(g), c(0, 0.25, 0.5, 0, 0.25, 0.5, 0, 0.25, 1))
})

test_that("the preparation orders by gap1 with the other arrays aligned", {
  raw <- ckm_sample(c(3, 1, 2, 1), c(1, 1, 1, 1), c(5, 3, 2, 2), c(1, 0, 1, 1))
  p <- nat_sort("ckm", raw)
  expect_identical(p$gap1, c(1, 1, 2, 3))
  rows <- function(s) sort(paste(s$gap1, s$event1, s$gap2, s$event2))
  expect_identical(rows(p), rows(raw))
  expect_identical(nat_dist("ckm", p, 1.5, 2.5), 0.25)
  expect_identical(nat_steps("ckm", p)$probs, c(0.5, 0.5, 1))

  # A step's time is its group's last member: -0 and +0 form one group.
  z <- nat_steps("ckm", ckm_sample(c(1, 2), c(1, 1), c(0, -0), c(1, 0)))
  expect_identical(z$count, 1L)
  expect_identical(1 / z$times, -Inf)

  one <- ckm_sample(7, 1, 2, 0)
  expect_identical(nat_sort("ckm", one), one)
})

# --- product-limit details ----------------------------------------------

test_that("a first-gap tie mixing an event and a censoring is one factor", {
  # Factors at x = 2: 1 - 1/4, then 1 - 1/3 for the tie at 2 (r counts both
  # members), so surv1 = 0.5 whichever member comes first. With the
  # selected second gaps all events, surv2 = 0 at y = 5.
  for (ev in list(c(1, 1, 0, 1), c(1, 0, 1, 1))) {
    s <- ckm_sample(c(1, 2, 2, 3), ev, c(1, 2, 2, 2), c(1, 1, 1, 1))
    expect_identical(nat_dist("ckm", s, 2, 5), 0.5)
    expect_identical(nat_grid("ckm", s, 2, 5)[1, 1], 0.5)
  }
})

test_that("empty counts give 0 and write only the result", {
  empty <- ckm_sample(numeric(0), integer(0), numeric(0), integer(0))
  expect_identical(nat_dist("ckm", empty, 1, 1), 0)
  m <- nat_steps("ckm", empty, room = 3L, fill = NaN)
  expect_identical(m$count, 0L)
  expect_identical(m$raw_times, rep(NaN, 3))
  expect_identical(m$raw_probs, rep(NaN, 3))
  expect_identical(nat_grid("ckm", empty, c(0, 1), c(0, 1, 2)), matrix(0, 2, 3))

  # x below every gap1 (nothing counted), counted first gaps all censored,
  # y below every selected gap2 (surv1 < 1 there).
  s <- ckm_sample(c(1, 2, 3, 4), c(0, 0, 1, 1), c(5, 6, 7, 8), c(1, 1, 1, 1))
  expect_identical(nat_dist("ckm", s, 0.5, 10), 0)
  expect_identical(nat_dist("ckm", s, 2.5, 10), 0)
  expect_identical(nat_dist("ckm", s, 4, 6.5), 0)
  expect_identical(nat_dist("ckm", s, 4, 7), 0.5)
  expect_identical(nat_grid("ckm", s, c(0.5, 2.5, 4), c(6.5, 10)),
                   nat_dist_all("ckm", s, c(0.5, 2.5, 4), c(6.5, 10)))

  none <- ckm_sample(c(1, 2), c(0, 0), c(1, 1), c(1, 1))
  m <- nat_steps("ckm", none, fill = NaN)
  expect_identical(m$count, 0L)
  expect_identical(m$raw_times, c(NaN, NaN))
})

test_that("NaN as x or y counts every subject", {
  s <- ckm_random(30, 11)
  expect_identical(nat_dist("ckm", s, NaN, 2), nat_dist("ckm", s, Inf, 2))
  expect_identical(nat_dist("ckm", s, 2, NaN), nat_dist("ckm", s, 2, Inf))
})

# --- agreement between the routines -------------------------------------

test_that("every grid cell equals the point estimate on random tied samples", {
  for (cfg in list(c(1, 1), c(7, 2), c(40, 3), c(150, 4))) {
    s <- ckm_random(cfg[1], cfg[2])
    # Points on, between, below and above the lattices; repeats give an x
    # (and y) that counts nothing new.
    xs <- sort(c(0, 0.5, 0.75, 1, 1, 1.5, 2.2, 3, 4, 9))
    ys <- sort(c(-1, 0.25, 0.5, 1, 2, 2, 2.5, 3, 3.5, 4))
    expect_identical(nat_grid("ckm", s, xs, ys), nat_dist_all("ckm", s, xs, ys))
  }
})

test_that("marginal steps equal the point estimate above the largest gap1", {
  for (cfg in list(c(9, 5), c(60, 6), c(200, 7))) {
    s <- ckm_random(cfg[1], cfg[2])
    m <- nat_steps("ckm", s)
    sel <- s$gap2[s$event1 != 0]
    expect_identical(m$times, sort(unique(sel)))
    top <- max(s$gap1)
    expect_identical(m$probs, vapply(m$times, function(t) nat_dist("ckm", s, top, t), 0))
    expect_identical(m$probs, vapply(m$times, function(t) nat_dist("ckm", s, top + 1, t), 0))
  }
})

test_that("unsorted xs and ys give the estimate at their running maxima", {
  s <- ckm_random(50, 8)
  xs <- c(2, 1, 3, 0.5, 4)
  ys <- c(2.5, 0.25, 3.5, 1)
  g <- nat_grid("ckm", s, xs, ys)
  expect_identical(g, nat_grid("ckm", s, cummax(xs), cummax(ys)))
  expect_identical(g, nat_dist_all("ckm", s, cummax(xs), cummax(ys)))
})

test_that("grid counts <= 0 leave the grid unwritten", {
  g <- nat_grid("ckm", worked, c(1, 2), c(1, 2), nx = 0L, fill = NaN)
  expect_true(all(is.nan(g)))
  g <- nat_grid("ckm", worked, c(1, 2), c(1, 2), ny = -1L, fill = NaN)
  expect_true(all(is.nan(g)))
})

# --- independent cross-check --------------------------------------------

test_that("estimates match survfit: KM of gap1 times KM of gap2 among the selected", {
  skip_if_not_installed("survival")
  km_at <- function(time, status, t) {
    if (length(time) == 0L) return(rep(1, length(t)))
    f <- survival::survfit(survival::Surv(time, status) ~ 1)
    c(1, f$surv)[findInterval(t, f$time) + 1L]
  }
  set.seed(21)
  n <- 120
  raw <- ckm_sample(round(rexp(n, 0.5), 1), rbinom(n, 1, 0.75),
                    round(rexp(n, 0.7), 1), rbinom(n, 1, 0.65))
  s <- nat_sort("ckm", raw)
  xs <- c(0.3, 1, 2.5, 4, 20)
  ys <- c(0.2, 0.8, 1.5, 3, 20)
  ref <- outer(seq_along(xs), seq_along(ys), Vectorize(function(i, j) {
    x <- xs[i]
    sel <- raw$gap1 <= x & raw$event1 == 1
    (1 - km_at(raw$gap1, raw$event1, x)) * (1 - km_at(raw$gap2[sel], raw$event2[sel], ys[j]))
  }))
  expect_equal(nat_grid("ckm", s, xs, ys), ref, tolerance = 1e-12)
  expect_equal(nat_dist_all("ckm", s, xs, ys), ref, tolerance = 1e-12)

  m <- nat_steps("ckm", s)
  ref_m <- (1 - km_at(raw$gap1, raw$event1, Inf)) *
    (1 - km_at(raw$gap2[raw$event1 == 1], raw$event2[raw$event1 == 1], m$times))
  expect_equal(m$probs, ref_m, tolerance = 1e-12)
})

# --- indicators outside 0/1 ---------------------------------------------

test_that("first-gap indicators 2 and -1 select by nonzero without overrunning", {
  # Four nonzero indicators summing to 1: the selection holds all four
  # subjects. surv1 at x = 4 is 0.5 * (4/3) * 1.5 * 0 = 0; surv2 at y = 2.5
  # is (1 - 1/4) * (1 - 0/3) = 0.75.
  s <- ckm_sample(1:4, c(2, -1, -1, 1), 1:4, c(1, 0, 1, 0))
  expect_identical(nat_dist("ckm", s, 4, 2.5), 0.25)
  # With surv1 = 0 the estimate is 1 - surv2, which depends only on which
  # subjects are selected: the same as with all indicators 1.
  ones <- s
  ones$event1 <- rep(1L, 4)
  ys <- c(0.5, 1, 2.5, 3, 4, 5)
  expect_identical(vapply(ys, function(y) nat_dist("ckm", s, 4, y), 0),
                   vapply(ys, function(y) nat_dist("ckm", ones, 4, y), 0))
  xs <- c(0.5, 1, 2, 3, 4)
  expect_identical(nat_grid("ckm", s, xs, ys), nat_dist_all("ckm", s, xs, ys))
  m <- nat_steps("ckm", s)
  expect_identical(m$times, c(1, 2, 3, 4))
  expect_identical(m$probs, vapply(m$times, function(t) nat_dist("ckm", s, 4, t), 0))

  # A larger sample, many more nonzero indicators than their sum.
  set.seed(3)
  big <- nat_sort("ckm", ckm_sample(runif(300), sample(c(2L, -1L, -1L, 0L), 300, TRUE),
                                    runif(300), rbinom(300, 1, 0.5)))
  expect_false(is.na(nat_dist("ckm", big, 2, 0.5)))
  expect_identical(nat_grid("ckm", big, c(0.3, 2), c(0.5, 2)),
                   nat_dist_all("ckm", big, c(0.3, 2), c(0.5, 2)))
})
