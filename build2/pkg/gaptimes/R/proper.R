# Proper estimates: every probability the package reports is a probability.
#
# The raw estimators do not all give distribution functions. The Kaplan-Meier
# weighted ones (kmw, kmpw) are sums of non-negative masses and are proper
# as they stand. The conditional Kaplan-Meier surface P1(x) G_x(y) can have
# negative rectangle masses (the second-gap estimate G_x is refitted for each
# x), and the IPCW surfaces are differences of two inverse-weighted sums,
# which may be negative, fall in y between the second gap times and exceed 1.
# For those two families the reported surface is the raw surface on the grid
# of the sample's distinct times made proper by a transport of mass in x
# (proper_transport()): it is the raw surface wherever that has non-negative
# rectangle masses, and elsewhere a nearby surface that has them.
#
# Everything else is read off that one surface and the Kaplan-Meier estimate
# of the first gap, so that the pieces agree: the marginal of the second gap
# is F(Inf, y), the conditional distribution a ratio of strip masses, the
# joint survival 1 - P(T1 <= x) - P(T2 <= y) + F(x, y).

# Times equal to within rounding are one time --------------------------------

# The tolerance, relative to the largest time, under which two times are the
# same (the rounding of a sum of a few doubles is far below it, a distinct
# time of any real clock far above it).
time_tolerance <- sqrt(.Machine$double.eps)

# v with every run of values that lie within the tolerance of their
# neighbours replaced by the run's smallest value: so that totals that are
# equal in one unit of time stay equal in another (1/30 + 5/30 and
# 2/30 + 4/30 differ by rounding). Idempotent, and a subset of fixed values
# is left as it is, since distinct fixed values lie further apart.
time_fix <- function(v) {
  # one radix order (NA, NaN and the infinities are skipped), then one pass
  # over the sorted values (GtTimeFix, native)
  if (length(v) < 2L) return(v)
  r <- gap_c("GtTimeFix", v, order(v, method = "radix"), length(v), time_tolerance,
             out = v, changed = 0L)
  if (r$changed) r$out else v
}

# Censoring survival as IPCW needs it ------------------------------------------

# The product-limit estimate of the censoring survival of the times `time`
# with indicators `status` (1 event, 0 censoring), events before censorings
# at a tied time: the risk set of censoring at s holds the subjects whose
# time exceeds s and those censored at s. Returns the distinct censoring
# times and the estimate from each on (right-continuous).
ipcw_censoring_steps <- function(time, status) {
  if (length(time) == 0L) return(list(time = numeric(0), surv = numeric(0)))
  km <- km_table(time, 1L - status, others_first = TRUE)
  keep <- km$n.event > 0L
  list(time = km$time[keep], surv = km$surv[keep])
}

# The censoring survival at t: right-continuous, P(C > t) (left = FALSE), or
# its left limit P(C >= t) (left = TRUE).
ipcw_censoring_at <- function(cs, t, left = FALSE) {
  k <- findInterval(t, cs$time, left.open = left)
  c(1, cs$surv)[k + 1L]
}

# The proper surface of the ckm and ipcw methods ----------------------------------

# Largest number of distinct values per axis of the grid that carries a
# proper surface; beyond it the values are thinned evenly in rank (the
# surface is then read at the nearest kept value below a point).
proper_grid_max <- 2000L

thin_values <- function(u, kmax = proper_grid_max) {
  if (length(u) <= kmax) return(u)
  u[unique(round(seq(1, length(u), length.out = kmax)))]
}

# Makes the surface Fr (nx x ny over ascending x and y values, F = 0 below
# the first of either) a distribution function: non-negative rectangle
# masses, values in [0, 1]. The columns of x are taken in turn; a column's
# increment in y, plus what earlier columns carried over, is split into the
# largest non-decreasing, non-negative part below it, which the column emits,
# and the rest, which is carried to the next column: mass that a raw surface
# puts too early is held back, and a negative mass is paid from the next
# positive masses at the same y. A surface that is proper already passes
# unchanged; in every cell the result differs from the raw surface by what
# is carried at that column. The total mass is kept at most 1.
proper_transport <- function(Fr) {
  nx <- nrow(Fr)
  ny <- ncol(Fr)
  out <- matrix(0, nx, ny)
  if (nx == 0L || ny == 0L) return(out)
  tr <- t(Fr)
  back <- numeric(ny)
  prev_raw <- numeric(ny)
  cum <- numeric(ny)
  for (a in seq_len(nx)) {
    col <- tr[, a]
    r <- col - prev_raw + back
    prev_raw <- col
    v <- pmax(rev(cummin(rev(r))), 0)
    room <- max(0, 1 - cum[ny])
    v <- pmin(v, room)
    cum <- cum + v
    out[a, ] <- cum
    back <- r - v
  }
  out
}

# The censoring survival arrays that ipcw1's estimate takes, in the order of
# its prepared sample: at each first gap time the left limit of the
# product-limit censoring survival of the first gaps (a first gap observed
# at t needs the censoring beyond or at t), and at each total time its
# right-continuous value from the total times (a second gap longer than y
# needs the censoring beyond gap1 + y); events come before censorings at a
# tied time.
ipcw1_censoring <- function(p) {
  c1 <- ipcw_censoring_steps(p$gap1, p$event1)
  ct <- ipcw_censoring_steps(p$total, p$event2)
  list(csurv1 = ipcw_censoring_at(c1, p$gap1, left = TRUE), csurv = ipcw_censoring_at(ct, p$total))
}

# The axes of the proper grid of a fit: the distinct observed first gap
# times (where F can move in x) and the second gap times of the subjects
# with an observed first gap (where it can move in y; for ckm the observed
# ones, for the ipcw methods every one and 0).
proper_axes <- function(fit) {
  p <- fit$prepared
  d <- fit$data
  obs <- d$event1 == 1L
  xs <- thin_values(sort(unique(d$gap1[obs])))
  ys <- if (fit$method == "ckm") d$gap2[obs & d$event2 == 1L] else c(0, d$gap2[obs])
  list(x = xs, y = thin_values(sort(unique(ys))))
}

# The raw surface over the proper grid (nx x ny). For ipcw1 it is the IPCW
# estimate with the censoring survival of ipcw1_censoring() and, for both
# IPCW methods, with the subjects whose first gap is observed and whose
# second gap is 0 counted in P(T1 <= x) (the compiled sums recognise an
# observed first gap by a positive second gap and would leave them out).
proper_raw_grid <- function(fit, xs, ys) {
  m <- fit$method
  n <- fit$n
  if (m == "ckm") return(grid_sorted(fit, xs, ys))
  p <- fit$prepared
  if (m == "ipcw1") {
    if (!any(p$event2 == 1L)) return(matrix(0, length(xs), length(ys)))
    cs <- ipcw1_censoring(p)
    q <- list(gap1 = p$gap1, csurv1 = cs$csurv1, gap2 = p$gap2, total = p$total,
              csurv = cs$csurv)
  } else {
    q <- p[c("gap1", "csurv1", "gap2", "total", "csurv")]
    if (!any(fit$data$event2 == 1L)) return(matrix(0, length(xs), length(ys)))
    # no single subject weighs more than the whole sample
    for (nm in c("csurv1", "csurv")) {
      low <- q[[nm]] > 0 & q[[nm]] < 1 / n
      q[[nm]][low] <- 1 / n
    }
  }
  # gap1 + y is compared with the total times: a sum equal to a total time
  # within rounding reaches it (as time_fix() makes equal times one)
  g <- grid_sorted(list(method = "ipcw2", prepared = q, n = n), xs, ys + ipcw_reach(q$total))
  # the first gap's term of each subject with an observed first gap and a
  # second gap of 0 (the censoring survival is one value per first gap time)
  d <- fit$data
  zg <- d$gap1[d$event1 == 1L & d$gap2 == 0]
  if (length(zg)) {
    g1 <- q$csurv1[match(zg, q$gap1)]
    keep <- g1 > 0
    w <- 1 / (n * g1[keep])
    zg <- zg[keep]
    g <- g + vapply(xs, function(x) sum(w[zg <= x]), 0)
  }
  g
}

# What y is raised by where gap1 + y is compared with total times, so that a
# sum equal to a total time up to rounding reaches it: half the tolerance of
# time_fix().
ipcw_reach <- function(total) {
  m <- suppressWarnings(max(abs(total[is.finite(total)])))
  if (is.finite(m)) 0.5 * time_tolerance * m else 0
}

# The proper surface of a ckm or ipcw fit: list(x, y, F) with F over the
# grid x by y.
proper_grid <- function(fit) {
  ax <- proper_axes(fit)
  if (!length(ax$x) || !length(ax$y)) {
    return(list(x = ax$x, y = ax$y, F = matrix(0, length(ax$x), length(ax$y))))
  }
  raw <- proper_raw_grid(fit, ax$x, ax$y)
  list(x = ax$x, y = ax$y, F = proper_transport(raw))
}

# Reads the proper grid at the pairs (a, b), free of NA: the value at the
# largest grid point not above each, 0 below the grid and for negative
# times.
read_proper_grid <- function(pg, a, b) {
  i <- findInterval(a, pg$x)
  j <- findInterval(b, pg$y)
  out <- numeric(length(a))
  ok <- i > 0L & j > 0L & a >= 0 & b >= 0
  out[ok] <- pg$F[cbind(i[ok], j[ok])]
  out
}

# Whether the reported surface of a method is its raw surface.
raw_is_proper <- function(method) method %in% c("kmw", "kmpw")

# F at pairs (a, b) free of NA, as the package reports it (raw = FALSE) or
# as the estimator gives it.
joint_values <- function(fit, a, b, raw = FALSE, pg = NULL, threads = default_threads()) {
  if (!length(a)) return(numeric(0))
  if (raw || raw_is_proper(fit$method)) {
    out <- numeric(length(a))
    neg <- a < 0 | b < 0
    out[!neg] <- cdf_points(fit, a[!neg], b[!neg], threads = threads)
    return(out)
  }
  if (is.null(pg)) pg <- proper_grid(fit)
  read_proper_grid(pg, a, b)
}

# A function (a, b) -> F that computes the proper grid of the fit once (for
# kmw and kmpw F at the pairs themselves, O((n + m) log n): a grid over the
# pairs' distinct values would cost O(m^2) cells).
proper_joint <- function(fit) {
  if (raw_is_proper(fit$method)) return(function(a, b) joint_values(fit, a, b))
  pg <- proper_grid(fit)
  function(a, b) joint_values(fit, a, b, pg = pg)
}

# The conditional distribution of the second gap from strip masses:
# num = F(x, y) - F(from, y), the strip's mass up to y; tot its mass up to
# Inf; den the Kaplan-Meier probability of the strip. The strip's
# probability is the larger of den and tot, so that the ratio is a
# distribution function in y: where the surface holds more mass in the strip
# than the Kaplan-Meier estimate gives it (which sampling error makes
# common for narrow strips), the strip's conditional distribution is the
# surface's own. NA where no first gap was observed in the strip.
strip_ratio <- function(num, tot, den) {
  est <- num / pmax(den, tot)
  est[!(den > 0)] <- NA_real_
  pmin(1, pmax(0, est))
}

# P(T1 > x, T2 > y) from the tail strip (x, Inf): its Kaplan-Meier
# probability tail = 1 - P1(x), the surface's mass in it up to y, num, and
# up to Inf, tot. Equal to 1 - P1(x) - F2(y) + F(x, y) wherever the surface
# holds no more mass beyond x than the Kaplan-Meier estimate leaves there.
tail_survival <- function(tail, num, tot) {
  frac <- ifelse(tail > 0, num / pmax(tail, tot), 0)
  pmax(0, tail * (1 - pmin(1, frac)))
}

# The number of observed first gaps in (from, x] at each pair.
first_gaps_in <- function(fit, x, from) {
  obs <- sort(fit$data$gap1[fit$data$event1 == 1L])
  findInterval(x, obs) - pmin(findInterval(from, obs), findInterval(x, obs))
}

# The marginal of the second gap of a ckm or ipcw fit, F(Inf, y) of its
# proper surface: at y, or as its steps.
marginal_proper <- function(fit, y) {
  pg <- proper_grid(fit)
  last <- if (length(pg$x)) pg$F[length(pg$x), ] else numeric(length(pg$y))
  if (is.null(y)) {
    keep <- diff(c(0, last)) != 0
    return(data.frame(time = pg$y[keep], prob = last[keep]))
  }
  out <- rep(NA_real_, length(y))
  ok <- !is.na(y)
  out[ok] <- read_proper_grid(pg, rep(Inf, sum(ok)), y[ok])
  out
}
