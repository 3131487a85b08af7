# Analytic standard errors from influence functions.
#
# Each estimate is, to first order, the mean of one value per subject, its
# influence value; the variance of the estimate is the empirical variance of
# these values divided by n. The values of a subject are found for F(x, y)
# (by the method's own representation), for the Kaplan-Meier estimate of the
# first gap, and for the derived quantities by the delta method. Every piece
# is a cumulative sum over one sort of the sample, so a point costs O(n).
#
# Kaplan-Meier-weighted sums. With Z the time, delta its indicator and W_j
# the Kaplan-Meier jump weights (W_j = delta_j S(Z_j-) / Y(Z_j), the weight
# tied events share; Y(t) = #{Z >= t}), a sum theta = sum_j W_j phi_j is
# W_j = delta_j / (n G(Z_j-)) with G the product-limit estimate of the
# censoring survival whose risk set at t leaves out the events at t (events
# come before censorings at a tie). Writing 1/G(t-) to first order as
# 1/G(t-) (1 + sum_{s < t} dM(s) / R(s)), with M the censoring martingale
# and R(s) = #{Z > s} + c(s), c(s) the censorings at s, the influence value
# of subject i is
#   n W_i phi_i + (1 - delta_i) n A(Z_i) / R(Z_i)
#     - n sum_{s at risk for i} A(s) c(s) / R(s)^2,
# A(s) = sum_j W_j phi_j 1(Z_j > s), and "at risk at s" is Z_i > s, or
# Z_i = s for a censored i. This is Stute's representation with its
# integrals taken over the empirical distributions, ties as the estimator
# takes them.
#
# IPCW sums. The estimate is (1/n) sum_k [a_k / G1(T1_k) - b_k / G(V_k)],
# a_k = 1(T1_k <= x, T2_k > 0), b_k = 1(T1_k <= x, T2_k > y), V_k = T1_k + y,
# G1 and G the censoring survival of the first gap and of the total time
# (value at t including the censorings at t, risk set #{time >= t}). With
# the weights estimated by product-limit (ipcw1), 1/G(t) is to first order
# 1/G(t) (1 + sum_{s <= t} dM(s) / R(s)), R(s) = #{time >= s}, and a sum
# (1/n) sum_k u_k / G(V_k) has the influence value
#   u_i / G(V_i) + (1 - e_i) n h(t_i) / R(t_i) - n sum_{s <= t_i} h(s) c(s) / R(s)^2,
# h(s) = (1/n) sum_k u_k / G(V_k) 1(V_k >= s), t_i and e_i the subject's own
# time and indicator of that censoring distribution. With the caller's
# censoring survival (ipcw2) the weights are fixed, as in its bootstrap, and
# only the first term remains.
#
# Conditional Kaplan-Meier (ckm): a product of two Kaplan-Meier sums, the
# second over a subsample; see ckm_influence(). The presmoothed weights of
# kmpw would add the influence of the presmoothing regression; they have no
# analytic errors here.

# Column sums of the rows of m by groups 1..ng (rows in group order).
group_sums <- function(m, g, ng) {
  out <- unname(rowsum(m, g, reorder = FALSE))
  if (nrow(out) != ng) {
    full <- matrix(0, ng, ncol(m))
    full[sort(unique(g)), ] <- out
    out <- full
  }
  out
}

col_cumsum <- function(m) {
  for (j in seq_len(ncol(m))) m[, j] <- cumsum(m[, j])
  m
}

# Influence values of the Kaplan-Meier-weighted sums sum_j W_j phi[j, ]
# (one column of phi per point): an n x ncol(phi) matrix in the order of z.
km_influence <- function(z, delta, phi) {
  n <- length(z)
  km <- km_table(z, delta)
  o <- km$order
  ds <- delta[o]
  ph <- phi[o, , drop = FALSE]
  g <- km$group
  ng <- length(km$time)
  cens <- km$n.censor
  w <- ds * (km$before / km$n.risk)[g]
  wph <- w * ph
  gs <- group_sums(wph, g, ng)
  cs <- col_cumsum(gs)
  tot <- matrix(cs[ng, ], ng, ncol(cs), byrow = TRUE)
  A <- tot - cs                      # sum over Z_j > t_g
  R <- (n - km$last) + cens          # censoring risk set at t_g
  ratio <- ifelse(cens > 0, cens / R^2, 0)
  q <- A * ratio
  Q <- col_cumsum(q)
  Qprev <- rbind(0, Q[-ng, , drop = FALSE])
  cen <- 1 - ds
  infl <- n * wph + n * cen * (A / ifelse(R > 0, R, 1))[g, , drop = FALSE] -
    n * (Qprev[g, , drop = FALSE] + cen * q[g, , drop = FALSE])
  out <- matrix(0, n, ncol(phi))
  out[o, ] <- infl
  out
}

# The censoring survival by product-limit at each position of the ascending
# keys t with indicators e (1 event, 0 censoring), the factor of a tie group
# included at its own positions; risk set #{time >= t}. Also the groups.
#
# With events_first = TRUE the events at a tied time leave the risk set of
# censoring before the censorings there (risk set #{time > t} plus the
# censorings at t), the convention of the reported ipcw1 estimate.
censoring_pl <- function(t, e, events_first = FALSE) {
  km <- km_table(t, 1L - e, seq_along(t), others_first = events_first)
  R <- km$n.risk
  G <- km$surv
  list(groups = list(g = km$group, time = km$time, first = km$first, last = km$last),
       cens = km$n.event, R = R, G = G, events_first = events_first)
}

# Influence values of (1/n) sum_k u[k, ] / G(v[k, ]), the weight read at v
# from the censoring survival `cs` (censoring_pl() of ascending times whose
# subject order is `o`; `e` the subjects' indicators of that censoring
# distribution, 1 for an event) - or, with estimated = FALSE, with the
# weights held fixed. u and v are n x p in subject order; `ord` puts every
# column of v in ascending order (v = gap1 + y for each y: the order of
# gap1). Terms whose weight is not positive are left out, as the estimator
# leaves them.
ipcw_sum_influence <- function(u, v, cs, o, e, ord, estimated) {
  n <- nrow(u)
  p <- ncol(u)
  tg <- cs$groups
  out <- matrix(0, n, p)
  if (estimated) {
    R <- cs$R
    ratio <- ifelse(cs$cens > 0, cs$cens / R^2, 0)
    # each subject's own group of the censoring distribution
    own <- integer(n)
    own[o] <- tg$g
    cen <- 1 - e
  }
  for (j in seq_len(p)) {
    sv <- v[ord, j]
    k <- findInterval(sv, tg$time)
    Gv <- rep(1, n)
    Gv[k > 0L] <- cs$G[k[k > 0L]]
    su <- u[ord, j]
    st <- numeric(n)
    keep <- Gv > 0 & su != 0
    st[keep] <- su[keep] / Gv[keep]
    if (!estimated) {
      out[ord, j] <- st
      next
    }
    # h(s) = (1/n) sum_k term_k 1(v_k >= s), at the group times s
    cum <- c(0, cumsum(st))
    below <- findInterval(tg$time, sv, left.open = TRUE)
    h <- (cum[n + 1L] - cum[below + 1L]) / n
    H <- cumsum(h * ratio)
    term <- numeric(n)
    term[ord] <- st
    # at risk of censoring at s: time > s, or time = s for a censoring (and
    # for an event too, unless events come first)
    at_risk <- if (isTRUE(cs$events_first)) c(0, H)[own] + cen * (h * ratio)[own] else H[own]
    out[, j] <- term + cen * n * (h / pmax(R, 1L))[own] - n * at_risk
  }
  out
}

# Influence values of the ipcw estimates of F at the points (x, y): n x p,
# in the caller's order of the sample.
ipcw_influence <- function(fit, x, y, estimated) {
  d <- fit$data
  n <- fit$n
  total <- time_fix(d$gap1 + d$gap2)
  o1 <- order(d$gap1)
  ot <- order(total)
  if (estimated) {
    ct <- censoring_pl(total[ot], d$event2[ot], events_first = TRUE)
  } else {
    # the caller's values, as the fit holds them for its prepared times;
    # inside a tie group of total times the value of its last position is
    # read
    prep <- fit$prepared
    tgt <- tie_groups(prep$total)
    ct <- list(groups = tgt, G = prep$csurv[tgt$last])
  }
  p <- length(x)
  a <- outer(d$gap1, x, "<=") & (d$event1 == 1L)
  b <- outer(d$gap1, x, "<=") & outer(d$gap2, y, ">")
  V <- outer(d$gap1, y + ipcw_reach(total), "+")
  if (estimated) {
    # the first term, with the left limit of the events-first censoring
    # survival of the first gaps, is the Kaplan-Meier estimate of the first gap
    first <- first_gap_influence_at(fit, x)
  } else {
    g1 <- fit$prepared$csurv1[match(d$gap1, fit$prepared$gap1)]
    g1[g1 > 0 & g1 < 1 / n] <- 1 / n
    first <- ifelse(a & g1 > 0, 1 / ifelse(g1 > 0, g1, 1), 0)
    dim(first) <- dim(a)
  }
  # The first gap's own weight is the value at its own position: tied
  # positions share it under product-limit, as the lookup gives it.
  second <- ipcw_sum_influence(b * 1, V, ct, ot, d$event2, o1, estimated)
  out <- first - second
  # below zero time F is 0, whatever the sums would give there
  out[, x < 0 | y < 0] <- 0
  out
}

# Influence values of the conditional Kaplan-Meier estimates F(x, y) =
# P1(x) G_x(y): P1 the Kaplan-Meier estimate of the first gap, G_x that of
# the second gap among the subjects S_x with an observed first gap not above
# x. By the product rule the values are G_x(y) times those of P1(x), plus
# P1(x) times those of G_x(y), which for a subject of S_x are n / |S_x|
# times its centred value in the Kaplan-Meier sum over S_x, and 0 outside.
ckm_influence <- function(fit, x, y) {
  d <- fit$data
  n <- fit$n
  st <- first_gap_steps(fit)
  p1 <- read_steps(st, x)
  out <- first_gap_influence_at(fit, x)
  for (j in seq_along(x)) {
    sel <- which(d$event1 == 1L & d$gap1 <= x[j])
    if (length(sel) == 0L) {
      out[, j] <- 0
      next
    }
    phi <- matrix(d$gap2[sel] <= y[j], ncol = 1L)
    sub <- km_influence(d$gap2[sel], d$event2[sel], phi)[, 1L]
    g <- mean(sub)
    out[, j] <- g * out[, j]
    out[sel, j] <- out[sel, j] + p1[j] * (n / length(sel)) * (sub - g)
  }
  out
}

# The influence functions of F(x, y) that the methods have: an n x p matrix
# in the caller's order, p = length(x).
gap_influence <- list(
  kmw = function(fit, x, y) {
    d <- fit$data
    km_influence(d$gap1 + d$gap2, d$event2,
                 outer(d$gap1, x, "<=") & outer(d$gap2, y, "<="))
  },
  ckm = ckm_influence,
  ipcw1 = function(fit, x, y) ipcw_influence(fit, x, y, estimated = TRUE),
  ipcw2 = function(fit, x, y) ipcw_influence(fit, x, y, estimated = FALSE)
)

# Influence values of the Kaplan-Meier estimate of P(T1 <= t).
first_gap_influence_at <- function(fit, t) {
  d <- fit$data
  km_influence(d$gap1, d$event1, outer(d$gap1, t, "<="))
}

# f(fit, a, b) for the pairs (a, b), computed once per distinct pair.
distinct_pairs <- function(f, fit, a, b) {
  ua <- unique(a)
  ub <- unique(b)
  code <- match(a, ua) + (match(b, ub) - 1) * length(ua)
  uc <- unique(code)
  first <- match(uc, code)
  f(fit, a[first], b[first])[, match(code, uc), drop = FALSE]
}

# Influence values of the rows (kind, x, y, from), all free of NA, with the
# estimates est (for the ratio of the conditional): each kind's entry of
# gap_statistics forms them from the influence values of F and of the
# first-gap Kaplan-Meier estimate.
quantity_influence <- function(fit, kind, x, y, from, est, raw = FALSE) {
  inf_F0 <- gap_influence[[fit$method]]
  inf <- list(
    fit = fit,
    raw = raw,
    F = function(a, b) distinct_pairs(inf_F0, fit, a, b),
    first = function(t) {
      distinct_pairs(function(fit, a, b) first_gap_influence_at(fit, a), fit, t,
                     rep(0, length(t)))
    })
  out <- matrix(0, fit$n, length(kind))
  for (k in unique(kind)) {
    i <- which(kind == k)
    influence <- gap_statistics[[k]]$influence
    if (is.null(influence)) {
      gap_abort(sprintf("the statistic \"%s\" has no analytic standard errors: use se = \"bootstrap\"", k),
                "argument", arg = "se")
    }
    out[, i] <- influence(inf, x[i], y[i], from[i], est[i])
  }
  out
}

# Standard errors of the rows: the standard deviation of the influence
# values over sqrt(n), in blocks of points that keep the n x p matrices
# bounded.
analytic_se <- function(fit, kind, x, y, from, est) {
  n <- fit$n
  p <- length(kind)
  se <- rep(NA_real_, p)
  step <- max(1L, floor(2^19 / n))
  for (a in seq(1L, p, by = step)) {
    i <- a:min(p, a + step - 1L)
    m <- quantity_influence(fit, kind[i], x[i], y[i], from[i], est[i])
    ctr <- sweep(m, 2L, colMeans(m), "-")
    se[i] <- sqrt(colSums(ctr^2)) / n
  }
  se
}

# Interval types for a probability, as survival::survfit() forms them: Wald
# limits on the scale of the survival probability s (for a distribution
# function, s = 1 - estimate), transformed by "logit" (log(s / (1 - s))),
# "log" (log s), "log-log" (log(-log s)) or "plain" (s itself), and mapped
# back. The transformed limits stay inside [0, 1]; the plain ones are cut to
# it, and so are the log ones above 1. For an estimate at or outside the
# bounds, or without a positive error, where the transform is not defined,
# the limits are est +/- z se cut to [0, 1].
conf_types <- c("logit", "log", "log-log", "plain")

check_conf_type <- function(conf.type) {
  check_choice(conf.type, conf_types, "conf.type")
}

wald_limits <- function(est, se, level, conf.type = "logit", surv = FALSE) {
  z <- stats::qnorm((1 + level) / 2)
  surv <- rep_len(surv, length(est))
  s <- ifelse(surv, est, 1 - est)
  lower <- pmin(1, pmax(0, s - z * se))
  upper <- pmin(1, pmax(0, s + z * se))
  inside <- !is.na(s) & !is.na(se) & s > 0 & s < 1 & se > 0
  si <- s[inside]
  ei <- se[inside]
  lim <- switch(conf.type,
    logit = {
      l <- stats::qlogis(si)
      h <- z * ei / (si * (1 - si))
      list(stats::plogis(l - h), stats::plogis(l + h))
    },
    log = {
      h <- z * ei / si
      list(exp(log(si) - h), pmin(1, exp(log(si) + h)))
    },
    "log-log" = {
      a <- exp(z * ei / (si * abs(log(si))))
      list(si^a, si^(1 / a))
    },
    plain = list(pmax(0, si - z * ei), pmin(1, si + z * ei)))
  lower[inside] <- lim[[1L]]
  upper[inside] <- lim[[2L]]
  # back from the survival scale to the distribution function
  flip <- !surv
  lo <- ifelse(flip, 1 - upper, lower)
  up <- ifelse(flip, 1 - lower, upper)
  list(lower = lo, upper = up)
}

# Greenwood's standard error of the Kaplan-Meier estimate of P(T1 <= t) at
# t (no NA): S(t) sqrt(sum over event times u <= t of d / (r (r - d))), the
# error survival::survfit() reports; 0 once the estimate has reached 1 (the
# last subject at risk had the event, r = d), where survfit has none.
greenwood_first <- function(fit, t) {
  d <- fit$data
  km <- km_table(d$gap1, d$event1)
  keep <- km$n.event > 0L
  u <- km$time[keep]
  dd <- km$n.event[keep]
  r <- km$n.risk[keep]
  surv <- km$surv[keep]
  terms <- ifelse(r > dd, dd / (r * (r - dd)), Inf)
  k <- findInterval(t, u)
  out <- rep(0, length(t))
  pos <- k > 0L
  v <- cumsum(terms)[k[pos]]
  sv <- surv[k[pos]]
  out[pos] <- ifelse(sv == 0, 0, sv * sqrt(v))
  out
}

# Analytic standard errors and intervals of the rows marked ok: the
# influence-function errors of the method, and Greenwood's for the
# Kaplan-Meier estimate of the first gap.
analytic_intervals <- function(fit, kind, x, y, from, estimate, ok, level,
                               conf.type = "logit") {
  first <- kind == "marginal1"
  if (is.null(gap_influence[[fit$method]]) && !all(first)) {
    gap_abort(sprintf("analytic standard errors are available for methods %s, not \"%s\": use se = \"bootstrap\"",
                      paste0("\"", names(gap_influence), "\"", collapse = ", "), fit$method),
              "argument", arg = "se")
  }
  se <- rep(NA_real_, length(kind))
  ok <- ok & !is.na(estimate)
  rest <- ok & !first
  if (any(rest)) {
    se[rest] <- analytic_se(fit, kind[rest], x[rest], y[rest], from[rest], estimate[rest])
  }
  if (any(ok & first)) se[ok & first] <- greenwood_first(fit, x[ok & first])
  lim <- wald_limits(estimate, se, level, conf.type, surv = kind == "joint_surv")
  lim <- boundary_limits(fit, kind, x, from, estimate, se, level, lim)
  list(se = se, lower = lim$lower, upper = lim$upper)
}

# At an estimate of 0 or 1 the influence values vanish with the estimate's
# variation, and a Wald interval collapses to the point. There the interval
# is the exact binomial one of a proportion seen at 0 (or 1) in m trials:
# up to 1 - (alpha/2)^(1/m) (down to (alpha/2)^(1/m)), m the subjects the
# estimate rests on: the observed first gaps in (from, x] for a
# conditional, the sample otherwise. An interval that is wider already is
# kept.
boundary_limits <- function(fit, kind, x, from, estimate, se, level, lim) {
  tol <- sqrt(.Machine$double.eps)
  at0 <- !is.na(estimate) & estimate <= tol
  at1 <- !is.na(estimate) & estimate >= 1 - tol
  if (!any(at0 | at1)) return(lim)
  m <- rep(fit$n, length(kind))
  cond <- kind == "conditional" & (at0 | at1)
  if (any(cond)) m[cond] <- pmax(1, first_gaps_in(fit, x[cond], from[cond]))
  edge <- ((1 - level) / 2)^(1 / m)
  lim$upper[at0] <- pmax(lim$upper[at0], 1 - edge[at0])
  lim$lower[at0] <- pmin(lim$lower[at0], estimate[at0])
  lim$lower[at1] <- pmin(lim$lower[at1], edge[at1])
  lim$upper[at1] <- pmax(lim$upper[at1], estimate[at1])
  lim
}
