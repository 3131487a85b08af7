# Proper estimates: every probability the package reports is a probability.
#
# The raw estimators do not all give distribution functions. The Kaplan-Meier
# weighted ones (kmw, kmpw) are sums of non-negative masses and are proper
# as they stand. The IPCW estimators' difference form (S1 - S2) / n may be
# negative, fall in y between the second gap times and exceed 1; written as
# masses instead (ipcw_masses()), each subject whose two gaps were observed
# weighted by the inverse probability of that observation, they are sums of
# non-negative masses too. The conditional Kaplan-Meier surface P1(x) G_x(y)
# can have negative rectangle masses (the second-gap estimate G_x is refitted
# for each x): the reported ckm surface is the raw surface on the grid of the
# sample's distinct times made proper by a transport of mass in x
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
# times and the estimate from each on (right-continuous). With `weights`
# (the kernel weights of a fit given a covariate) it is the Beran estimate.
ipcw_censoring_steps <- function(time, status, weights = NULL) {
  if (length(time) == 0L) return(list(time = numeric(0), surv = numeric(0)))
  km <- km_table(time, 1L - status, weights = weights, others_first = TRUE)
  keep <- km$n.event > 0L
  list(time = km$time[keep], surv = km$surv[keep])
}

# The censoring survival at t: right-continuous, P(C > t) (left = FALSE), or
# its left limit P(C >= t) (left = TRUE).
ipcw_censoring_at <- function(cs, t, left = FALSE) {
  k <- findInterval(t, cs$time, left.open = left)
  c(1, cs$surv)[k + 1L]
}

# The IPCW estimates as masses -------------------------------------------------

# The estimators' own form is a difference of two inverse-weighted counts,
# (S1 - S2) / n: S1 counts the observed first gaps up to x, each weighted by
# 1 / G1(gap1), and S2 those of them whose second gap exceeds y, weighted by
# 1 / G(gap1 + y). Its expectation is F, but not its shape: a censored second
# gap leaves S2 at its censoring time and so puts mass 1 / (n G1) there,
# which the growing weights of the subjects still followed take back later
# in y, so that the surface falls between events and can leave [0, 1].
#
# The reported surface is the same inverse weighting of the same events
# written as masses (the weighted empirical form of the IPCW estimator): each
# subject k whose two gaps were observed gets
#   w_k = 1 / (n G1(gap1_k-)) * G(gap1_k-) / G(total_k-),
# the first gap's inverse weight (the estimators' own: summed over the first
# gaps up to x it is S1 / n) times the inverse conditional probability that
# the second gap, begun at gap1_k, was followed to its end; F(x, y) is the sum
# of w_k over gap1_k <= x, gap2_k <= y. Every mass is non-negative, a
# subject's expected mass is the first gap's weight times P(T2 <= y | T1),
# and under censoring that ends before all second gaps are seen (a bounded
# follow-up) the mass that cannot be observed is left out instead of being
# carried by huge weights. Left limits: a subject is observed at t when it
# is not censored before t (events come before censorings at a tied time).
#
# ipcw1 estimates G1 and G by product-limit from the first gaps and from the
# total times; ipcw2 takes the caller's csurv1 (at the first gap) and csurv
# (at gap1 as the compiled sums read it, the value at the last total time not
# above gap1; at the total time its left limit, the value at the last total
# time below it), each raised to 1/n where it is
# positive but smaller (no subject weighs more than the whole sample); the
# masses are kept to a total of at most 1 (mass_at_most_one()). A subject
# whose weight would divide by 0 gets no mass.
#
# The masses depend on the fit alone: they are formed once, when the fit is
# made (its cache: ipcw_fit_cache(), ipcw_mass_table()), and read here.
# Returns the subjects' gap times and masses in the order of fit$data.
ipcw_masses <- function(fit) {
  mt <- ipcw_mass_table_of(fit)
  w <- numeric(fit$n)
  if (length(mt$w)) w[canonical_order(fit$method, fit$data)[mt$pos]] <- mt$w
  list(gap1 = fit$data$gap1, gap2 = fit$data$gap2, w = w)
}

# The positive masses of an IPCW fit as the fit holds them, formed when it
# does not.
ipcw_mass_table_of <- function(fit) {
  mt <- cached(fit, "ipcw")
  if (is.null(mt$pos)) mt <- ipcw_mass_table(fit)
  mt
}

# The positive masses of an IPCW fit, subjects in the fit's canonical order
# (first gaps ascending): x and y their gap times, w their masses, pos their
# positions in that order (in the prepared first gaps). One native pass over
# each of the fit's two orders (GtMassesIPCW): the canonical order `o` (o[k]
# the row of fit$data at position k) and the order `ot` of the totals in it
# (the prepared totals are its totals at ot), formed here when the fit does
# not give them; ipcw1 needs no `o` when it has `ot`, its prepared sample
# holding event1 in canonical order and event2 at ot; ipcw2, whose prepared
# sample holds neither, needs `o`. The sum that decides whether the masses
# pass 1, and their truncation where they do, run in the canonical order,
# so that the masses do not depend on the order of the rows.
ipcw_mass_table <- function(fit, o = NULL, ot = NULL) {
  d <- fit$data
  n <- fit$n
  p <- fit$prepared
  if (n == 0L) return(list(x = numeric(0), y = numeric(0), w = numeric(0), pos = integer(0)))
  km <- fit$method == "ipcw1"
  # ipcw1 given ot reads event1 and event2 off its prepared sample
  prepared <- km && !is.null(ot)
  if (!prepared && is.null(o)) o <- canonical_order(fit$method, d)
  if (is.null(ot)) ot <- order(time_fix(d$gap1 + d$gap2)[o], method = "radix")
  # event1 in canonical order, event2 at the sorted totals
  e1 <- if (prepared) p$event1 else d$event1[o]
  e2s <- if (prepared) p$event2 else d$event2[o[ot]]
  r <- gap_c("GtMassesIPCW", if (km) 1L else 2L, n, p$gap1, e1, if (km) 0 else p$csurv1,
             p$total, e2s, if (km) 0 else p$csurv, ot, time_tolerance, w = double(n),
             over = 0L)
  k <- which(r$w > 0)
  x <- p$gap1[k]
  y <- p$gap2[k]
  w <- r$w[k]
  # (a subject without mass changes neither the sum nor the truncation)
  if (r$over) {
    w <- mass_at_most_one(w, x, y)
    keep <- w > 0
    if (!all(keep)) {
      k <- k[keep]
      x <- x[keep]
      y <- y[keep]
      w <- w[keep]
    }
  }
  list(x = x, y = y, w = w, pos = k)
}

# Masses w of subjects at (gap1, gap2) that add up to at most 1: where they
# add up to more (sampling error in inverse weights, above all those of a
# caller's censoring survival on a heavy-tailed sample), they are taken in
# the order of the total time up to a total of 1, the rest dropped. The
# largest weights belong to the longest totals, so that F(x, y) keeps its
# value wherever the masses of the totals up to x + y stay below 1. Subjects
# tied on both gaps carry the same weight, so the order inside a tie changes
# no estimate.
mass_at_most_one <- function(w, gap1, gap2) {
  if (!(sum(w) > 1)) return(w)
  masses_up_to_one(w, order(gap1 + gap2, gap1, method = "radix"))
}

# The masses w taken in the order o up to a total of 1: the one that passes
# 1 keeps what is left below 1, those after it are dropped (the cap of
# mass_at_most_one() and of kgap_mass_at_most_one(), whose callers know w
# adds up to more than 1).
masses_up_to_one <- function(w, o) {
  cs <- cumsum(w[o])
  over <- which(cs > 1)[1L]
  keep <- w[o]
  keep[over] <- 1 - (if (over > 1L) cs[over - 1L] else 0)
  if (over < length(o)) keep[(over + 1L):length(o)] <- 0
  w[o] <- keep
  w
}

# How far below a first gap time the censoring of the total times is read
# where it must not include the totals at that time: half the tolerance of
# time_fix(), which makes the gap times and the totals one time each, apart
# (a total equal to gap1 up to rounding may lie just below it).
ipcw_reach <- function(total) {
  m <- suppressWarnings(max(abs(total[is.finite(total)])))
  if (is.finite(m)) 0.5 * time_tolerance * m else 0
}

# The masses of an IPCW fit as a fit that the weighted kernel evaluates:
# F(x, y) = sum of w over gap1 <= x, gap2 <= y, summed exactly (so that the
# subjects without mass may be left out, and the order of the others does
# not matter); its n is the number of masses. The masses of the table come
# in ascending gap1, all positive: the kernel reads them as they stand
# (the weighted element of its cache).
mass_fit <- function(fit, m = ipcw_mass_table_of(fit)) {
  list(method = "kmw", n = length(m$w), prepared = list(gap1 = m$x, gap2 = m$y),
       terms = list(w = m$w), cache = list(weighted = list(x = m$x, y = m$y, w = m$w)))
}

# The fit whose kernel evaluates the reported surface: the fit itself for
# kmw and kmpw (and for the raw estimate), its masses for the IPCW methods;
# NULL for ckm, whose reported surface is its proper grid.
surface_fit <- function(fit, raw = FALSE) {
  if (raw || raw_is_proper(fit$method)) return(fit)
  if (method_info(fit$method)$kernel == "ipcw") return(mass_fit(fit))
  NULL
}

# Influence values of the reported IPCW estimates of F at the points
# (x, y): n x p, in the order of fit$data. F = sum_k phi_k w_k with phi_k =
# 1(gap1_k <= x, gap2_k <= y); the plug-in part of subject i is n phi_i w_i.
# With the caller's censoring survival (ipcw2) the weights are fixed, as in
# its bootstrap, and that is all. For ipcw1, 1 / G1(gap1-) and G(gap1-) /
# G(total-) are products over the censoring times in [0, gap1) and in
# [gap1, total), and to first order each moves with the censoring hazard
# there: the product-limit terms of pl_range_influence().
ipcw_mass_influence <- function(fit, x, y) {
  d <- fit$data
  n <- fit$n
  w <- ipcw_masses(fit)$w
  cw <- (outer(d$gap1, x, "<=") & outer(d$gap2, y, "<=")) * w
  out <- n * cw
  if (fit$method == "ipcw1" && any(w > 0)) {
    total <- time_fix(d$gap1 + d$gap2)
    out <- out + pl_range_influence(d$gap1, d$event1, rep(-Inf, n), d$gap1, cw) +
      pl_range_influence(total, d$event2, d$gap1 - ipcw_reach(total), total, cw)
  }
  # below zero time F is 0
  out[, x < 0 | y < 0] <- 0
  out
}

# Influence values (n x p) of sum_k cw[k, ] times the product-limit
# censoring hazard over [lo_k, hi_k), of the times t with indicators e (1 an
# event, 0 a censoring; events before censorings at a tied time: the risk
# set of censoring at s is #{t > s} plus the censorings at s). With A(s) =
# sum_k cw_k 1(lo_k <= s < hi_k), c(s) the censorings and R(s) that risk set,
# subject i has
#   n [(1 - e_i) A(t_i) / R(t_i) - sum over s it is at risk at of A(s) c(s) / R(s)^2],
# at risk at s: t_i > s, or t_i = s for a censoring.
pl_range_influence <- function(t, e, lo, hi, cw) {
  n <- length(t)
  u <- sort(unique(t))
  ng <- length(u)
  g <- match(t, u)
  cen <- tabulate(g[e == 0L], ng)
  R <- n - cumsum(tabulate(g, ng)) + cen
  # A at the distinct times: what enters at the first time >= lo, less what
  # leaves at the first time >= hi
  first_at <- function(v) findInterval(v, u, left.open = TRUE) + 1L
  by_time <- function(k) {
    out <- matrix(0, ng + 1L, ncol(cw))
    rs <- rowsum(cw, k)
    out[as.integer(rownames(rs)), ] <- rs
    out
  }
  A <- apply(by_time(first_at(lo)) - by_time(first_at(hi)), 2L, cumsum)
  dim(A) <- c(ng + 1L, ncol(cw))
  A <- A[seq_len(ng), , drop = FALSE]
  q <- A * ifelse(cen > 0, cen / pmax(R, 1L)^2, 0)
  Q <- apply(q, 2L, cumsum)
  dim(Q) <- dim(q)
  before <- rbind(0, Q)[g, , drop = FALSE]
  ce <- 1 - e
  n * (ce * (A / pmax(R, 1L))[g, , drop = FALSE] - before - ce * q[g, , drop = FALSE])
}

# The proper surface of ckm ----------------------------------------------------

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

# The axes of the proper grid of a ckm fit: the distinct observed first gap
# times (where F can move in x) and the observed second gap times of the
# subjects with an observed first gap (where it can move in y). Read off the
# prepared sample (ascending gap1) and the fit's list of those second gaps
# (ascending; events coded negative), so nothing is sorted.
proper_axes <- function(fit) {
  distinct <- function(v) if (length(v)) v[c(TRUE, v[-1L] != v[-length(v)])] else v
  p <- fit$prepared
  tm <- terms_of(fit)
  list(x = thin_values(distinct(p$gap1[p$event1 != 0L])),
       y = thin_values(distinct(tm$key[tm$code < 0L])))
}

# The proper surface of a ckm fit: list(x, y, F) with F over the grid x by
# y, the transport of the raw surface there. It depends on the fit alone:
# the fit keeps it (fit$cache$ckm, made by ckm_cache() at the end of the
# fit) and every evaluation reads it; a fit without it (one built by hand or
# saved before) gets it computed, the same bits.
proper_grid <- function(fit, threads = default_threads()) {
  fit$cache$ckm %||% ckm_proper(fit, threads)
}

# The proper grid of a ckm fit as the fit keeps it.
ckm_cache <- function(fit, threads = default_threads()) ckm_proper(fit, threads)

# Modelled seconds per row of the proper grid and run of equal second gaps
# in the fit's list (one thread): the walk of GtProperCKM takes each row
# through each run once (a factor for each row, the run's entries counted
# once for a block of rows).
proper_cost <- 1.5e-9

# The rows of the proper grid one call of GtProperCKM may take for a list of
# `runs` runs on `threads` threads.
proper_rows <- function(runs, threads) {
  max(1L, as.integer(min(.Machine$integer.max,
                         floor(grid_budget * threads / (max(runs, 1) * proper_cost)))))
}

# The number of runs of equal keys of the fit's list of second gaps.
list_runs <- function(key) {
  if (length(key) < 2L) return(length(key))
  1L + sum(key[-1L] != key[-length(key)])
}

# The raw surface on the axes and its transport, both by GtProperCKM: the
# rows of x in calls of bounded time (`step` rows a call), each continuing
# the transport of the rows before it. The cells are those of the kernel at
# points (GtPointsCKM) and the transport that of transport_kernel(), bit
# for bit, on any number of threads and for any cut into calls.
ckm_proper <- function(fit, threads = default_threads(),
                       step = proper_rows(list_runs(terms_of(fit)$key), threads)) {
  ax <- proper_axes(fit)
  nx <- length(ax$x)
  ny <- length(ax$y)
  if (!nx || !ny) return(list(x = ax$x, y = ax$y, F = matrix(0, nx, ny)))
  p <- fit$prepared
  tm <- terms_of(fit)
  n <- as.integer(fit$n)
  step <- as.integer(max(1L, min(step, nx)))
  xs <- as.double(ax$x)
  ys <- as.double(ax$y)
  state <- double(3 * ny)
  out <- NULL
  for (r0 in seq.int(0L, nx - 1L, by = step)) {
    rows <- min(step, nx - r0)
    r <- gap_c("GtProperCKM", p$gap1, p$event1, n, tm$key, tm$code, length(tm$key), xs,
               nx, ys, ny, r0, rows, as.integer(threads), state = state,
               out = double(rows * ny))[c("state", "out")]
    if (rows == nx) {
      out <- r$out
      r <- NULL
      dim(out) <- c(nx, ny)
    } else {
      if (is.null(out)) out <- matrix(0, nx, ny)
      out[r0 + seq_len(rows), ] <- r$out
      state <- r$state
    }
  }
  list(x = ax$x, y = ax$y, F = out)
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
# as the estimator gives it; pg: the proper grid of a ckm fit, if at hand.
joint_values <- function(fit, a, b, raw = FALSE, pg = NULL, threads = default_threads()) {
  if (!length(a)) return(numeric(0))
  sf <- surface_fit(fit, raw)
  if (!is.null(sf)) {
    out <- numeric(length(a))
    neg <- a < 0 | b < 0
    out[!neg] <- cdf_points(sf, a[!neg], b[!neg], threads = threads)
    # Exact sums of weights that add up to 1 can pass it in the last bit.
    return(if (raw) out else pmin(out, 1))
  }
  if (is.null(pg)) pg <- proper_grid(fit, threads)
  read_proper_grid(pg, a, b)
}

# A function (a, b) -> F of the reported surface that does the work that
# does not depend on the points once (the masses, the proper grid); for kmw
# and kmpw F at the pairs themselves, O((n + m) log n): a grid over the
# pairs' distinct values would cost O(m^2) cells.
proper_joint <- function(fit) {
  if (raw_is_proper(fit$method)) return(function(a, b) joint_values(fit, a, b))
  sf <- surface_fit(fit)
  if (!is.null(sf)) return(function(a, b) joint_values(sf, a, b))
  pg <- proper_grid(fit)
  function(a, b) joint_values(fit, a, b, pg = pg)
}

# The number of observed first gaps in (from, x] at each pair (one
# search of both ends: findInterval() checks the order of obs each call).
first_gaps_in <- function(fit, x, from) {
  obs <- sort(fit$data$gap1[fit$data$event1 == 1L], method = "radix")
  k <- findInterval(c(x, from), obs)
  m <- length(x)
  kx <- k[seq_len(m)]
  kx - pmin(k[m + seq_len(m)], kx)
}

# The marginal of the second gap of a ckm or ipcw fit, F(Inf, y) of its
# reported surface: at y, or as its steps.
marginal_proper <- function(fit, y) {
  sf <- surface_fit(fit)
  if (!is.null(sf)) {
    if (is.null(y)) {
      w <- sf$terms$w
      times <- sort(unique(sf$prepared$gap2[w > 0]))
      return(data.frame(time = times, prob = joint_values(sf, rep(Inf, length(times)), times)))
    }
    out <- rep(NA_real_, length(y))
    ok <- !is.na(y)
    out[ok] <- joint_values(sf, rep(Inf, sum(ok)), y[ok])
    return(out)
  }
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
