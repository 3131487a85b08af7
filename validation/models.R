# Models with an exact truth that the studies share, besides those of
# simulate_gaps(): a Clayton copula of a gamma first gap and a log-logistic
# second gap under exponential censoring of the total time, with its times
# as they are (clayton_draw(n)) or on a grid of 1/30 (grid = TRUE). Sourced
# by validation/run.R, validation/presmooth.R and validation/proper.R.

clayton <- list(theta = 2, shape1 = 2, rate1 = 1, shape2 = 3, scale2 = 0.8, cens = 0.3)
clayton_F1 <- function(x) stats::pgamma(x, clayton$shape1, clayton$rate1)
clayton_F2 <- function(y) ifelse(y <= 0, 0, 1 / (1 + (y / clayton$scale2)^(-clayton$shape2)))
clayton_f2 <- function(y) {
  a <- clayton$shape2
  z <- y / clayton$scale2
  ifelse(y <= 0, 0, (a / clayton$scale2) * z^(a - 1) / (1 + z^a)^2)
}
clayton_C <- function(u, v) {
  th <- clayton$theta
  out <- numeric(length(u))
  ok <- u > 0 & v > 0
  out[ok] <- (u[ok]^-th + v[ok]^-th - 1)^(-1 / th)
  out
}
clayton_draw <- function(n, grid = FALSE) {
  th <- clayton$theta
  u <- stats::runif(n)
  w <- stats::runif(n)
  # V given U = u by inversion of the conditional distribution dC/du
  v <- ((w^(-th / (1 + th)) - 1) * u^-th + 1)^(-1 / th)
  t1 <- stats::qgamma(u, clayton$shape1, clayton$rate1)
  t2 <- clayton$scale2 * (v / (1 - v))^(1 / clayton$shape2)
  cc <- stats::rexp(n, clayton$cens)
  if (grid) {
    up <- function(t) ceiling(t * 30) / 30
    t1 <- up(t1)
    t2 <- up(t2)
    cc <- up(cc)
  }
  e1 <- as.integer(t1 <= cc)
  data.frame(gap1 = pmin(t1, cc), event1 = e1,
             gap2 = ifelse(e1 == 1L, pmin(t2, cc - t1), 0),
             event2 = as.integer(e1 == 1L & t1 + t2 <= cc))
}
# The truth in the form of attr(simulate_gaps(), "truth"): cdf, cdf1, cdf2,
# csurv (the censoring survival, on the grid a step function) and, for the
# times as they are, prob2(gap1, total) = P(event2 = 1 | gap1, total, event1
# = 1) = h2 / (h2 + hC), with h2 the hazard of T2 given T1 = gap1 at gap2 =
# total - gap1 and hC = clayton$cens the censoring hazard. On the grid the
# truth holds at grid points (and prob2 is NULL).
clayton_truth <- function(grid = FALSE) {
  cs <- if (grid) function(t) exp(-clayton$cens * floor(t * 30 + 1e-9) / 30)
        else function(t) exp(-clayton$cens * t)
  prob2 <- function(g1, tot) {
    th <- clayton$theta
    u <- clayton_F1(g1)
    y <- tot - g1
    v <- clayton_F2(y)
    a <- u^-th + v^-th - 1
    given <- u^(-th - 1) * a^(-1 / th - 1)            # P(V <= v | U = u)
    dens <- (1 + th) * u^(-th - 1) * v^(-th - 1) * a^(-1 / th - 2) * clayton_f2(y)
    h <- dens / pmax(1 - given, 1e-300)
    h / (h + clayton$cens)
  }
  list(cdf = function(x, y) clayton_C(clayton_F1(x), clayton_F2(y)), cdf1 = clayton_F1,
       cdf2 = clayton_F2, csurv = cs, prob2 = if (!grid) prob2)
}
