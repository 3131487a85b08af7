# Analytic standard errors from influence functions.
#
# Each estimate is, to first order, the mean of one value per subject, its
# influence value; the variance of the estimate is the empirical variance of
# these values divided by n. The values of a subject are found for F(x, y)
# (by the method's own representation), for the Kaplan-Meier estimate of the
# first gap, and for the derived quantities by the delta method: a derived
# quantity's values are a linear form in those of F and of the first gap
# (the influence entries of gap_statistics build it). The native kernel
# GtInfluenceSE (src/analytic/influence.cpp) takes the sample sorted once and
# the forms of all rows: every piece is a cumulative sum over one sort of the
# sample, so a row costs O(n) for each of its terms, and a row of a single
# Kaplan-Meier-weighted sum (a kmw cdf) only a pass over the subjects that
# can fall in its quadrant.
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
# second over a subsample: G_x(y) times the first gap's values plus, on the
# observed first gaps up to x, P1(x) n / |S_x| times the centred values of
# the Kaplan-Meier sum of the second gap over them. The presmoothed weights of
# kmpw would add the influence of the presmoothing regression; they have no
# analytic errors here.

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

# The methods with analytic errors: the code of their influence values of F
# in the native kernel (GtInfluenceSE), or a function(fit, x, y) giving them
# as an n x length(x) matrix, which the R layer then evaluates itself
# (influence_values_r()).
# The reported IPCW estimates are sums of masses (ipcw_masses()): codes 4
# (ipcw1, weights by product-limit) and 5 (ipcw2, the caller's weights, held
# fixed); ipcw_mass_influence() is their definition in R. Codes 2 and 3 are
# the estimators' own difference form.
gap_influence <- list(kmw = 0L, ckm = 1L, ipcw1 = 4L, ipcw2 = 5L)

# Linear forms of influence vectors ---------------------------------------------
#
# The influence values of a statistic row are a linear combination of a few
# influence vectors: those of F at pairs (a, b) (type 1) and those of the
# Kaplan-Meier estimate of the first gap at times a (type 0). A form over p
# rows holds its terms: the row of each, its type, a, b, the coefficient and
# `aux` (P1(a) for a ckm F, which the kernel needs beside it).

influence_form <- function(type, a, b, aux = 0) {
  p <- length(a)
  list(row = seq_len(p), type = rep(type, p), a = as.double(a), b = as.double(b),
       coef = rep(1, p), aux = rep_len(as.double(aux), p))
}

# sum_k s_k * f_k, the s_k vectors over the rows (NA makes the row NA).
form_combine <- function(forms, scales) {
  parts <- Map(function(f, s) {
    f$coef <- f$coef * rep_len(s, max(f$row, 0L))[f$row]
    f
  }, forms, scales)
  out <- lapply(names(parts[[1L]]), function(nm) unlist(lapply(parts, `[[`, nm)))
  names(out) <- names(parts[[1L]])
  out
}

# The rows of a form in the order 1..p, each with its terms together; rows
# with a coefficient that is not a number are flagged, and terms with a zero
# coefficient dropped.
form_rows <- function(f, p) {
  bad <- tabulate(f$row[is.na(f$coef)], p) > 0L
  keep <- !is.na(f$coef) & f$coef != 0 & !bad[f$row]
  o <- which(keep)[order(f$row[keep], method = "radix")]
  f <- lapply(f, `[`, o)
  f$start <- c(0L, cumsum(tabulate(f$row, p)))
  f$bad <- bad
  f
}

# The rows i (consecutive) of a form of form_rows(), renumbered from 1.
form_subset <- function(f, i) {
  at <- i[1L]
  last <- i[length(i)]
  k <- seq.int(f$start[at] + 1L, length.out = f$start[last + 1L] - f$start[at])
  sub <- lapply(f[c("row", "type", "a", "b", "coef", "aux")], `[`, k)
  sub$row <- sub$row - (at - 1L)
  sub$start <- f$start[at:(last + 1L)] - f$start[at]
  sub$bad <- f$bad[i]
  sub
}

# The sorted samples the kernel reads, formed once for an evaluation: the
# subjects numbered in one order (the order the method's largest pass reads
# them: of the total time for kmw and ipcw1, of the first gap otherwise), the
# first gap in ascending order, and per method: kmw the total time
# d$gap1 + d$gap2 ascending; ckm the observed first gaps in ascending gap2;
# ipcw gap2 in the order of gap1 and the censoring survival of the total
# time (for ipcw1 the kernel forms it, events first at a tie). The kernel
# forms the tie groups, Kaplan-Meier weights and censoring terms itself.
influence_setup <- function(fit, first_only = FALSE, first = TRUE) {
  d <- fit$data
  n <- as.integer(fit$n)
  # code -1: only the first gap's terms
  code <- if (first_only) -1L else gap_influence[[fit$method]]
  kmw <- code == 0L
  # kmw without first gap terms reads the first gap's sample not at all
  o1 <- if (first || !kmw) order(d$gap1, method = "radix") else 1L
  if (kmw) {
    z <- d$gap1 + d$gap2
    o2 <- order(z, method = "radix")
  }
  if (code %in% 2:5) total <- time_fix(d$gap1 + d$gap2)
  if (code %in% c(2L, 4L)) ot <- order(total, method = "radix")
  number <- if (kmw) o2 else if (code %in% c(2L, 4L)) ot else o1
  rank <- integer(n)
  rank[number] <- seq_len(n) - 1L
  s <- list(method = code, n = n, reach = 0, number = number,
            pos1 = rank[o1], del1 = as.integer(d$event1[o1] == 1L), t1 = as.double(d$gap1[o1]),
            pos2 = 0L, del2 = 0L, z2 = 0, u2 = 0, w2 = 0,
            ekey = 0, egap1 = 0, eev2 = 0L, epos = 0L, ne = 0L,
            g2s1 = 0, inv1 = 0, ts = 0, ev2 = 0L, tt = 0, gt = 0,
            nd = 0L, dg1 = 0, dg2 = 0, dw = 0, dtot = 0, dpos = 0L)
  if (code %in% 2:5) s$reach <- ipcw_reach(total)
  if (code %in% c(2L, 4L)) {
    s$ts <- as.double(total[ot])
    s$ev2 <- as.integer(d$event2[ot])
  }
  if (kmw) {
    s$pos2 <- rank[o2]
    s$del2 <- as.integer(d$event2[o2] == 1L)
    s$z2 <- as.double(z[o2])
    s$u2 <- as.double(d$gap1[o2])
    s$w2 <- as.double(d$gap2[o2])
  } else if (code == 1L) {
    e <- which(d$event1 == 1L)
    e <- e[order(d$gap2[e], method = "radix")]
    s$ne <- length(e)
    s$ekey <- as.double(d$gap2[e])
    s$egap1 <- as.double(d$gap1[e])
    s$eev2 <- as.integer(d$event2[e] == 1L)
    s$epos <- rank[e]
  } else if (code == 3L) {
    s$g2s1 <- as.double(d$gap2[o1])
    # the caller's censoring survival, as the fit holds it for its prepared
    # times; inside a tie group of total times the value of its last
    # position is read
    prep <- fit$prepared
    tgt <- tie_groups(prep$total)
    g1 <- prep$csurv1[match(d$gap1, prep$gap1)]
    g1[g1 > 0 & g1 < 1 / n] <- 1 / n
    inv1 <- ifelse(g1 > 0, 1 / ifelse(g1 > 0, g1, 1), 0)
    s$inv1 <- as.double(inv1[o1])
    s$tt <- as.double(tgt$time)
    s$gt <- as.double(prep$csurv[tgt$last])
  } else if (code == 2L) {
    s$g2s1 <- as.double(d$gap2[o1])
  } else if (code %in% 4:5) {
    # the reported IPCW surface's masses (ipcw_masses())
    w <- ipcw_masses(fit)$w
    k <- which(w > 0)
    s$nd <- length(k)
    s$dg1 <- as.double(d$gap1[k])
    s$dg2 <- as.double(d$gap2[k])
    s$dw <- as.double(w[k])
    s$dtot <- as.double(total[k])
    s$dpos <- rank[k]
  }
  s
}

# The kernel over the rows of a form (form_rows()): their standard errors,
# and with keep = TRUE their influence values (n x p, in the caller's order
# of the sample).
influence_call <- function(s, f, p, keep = FALSE, threads = default_threads()) {
  n <- s$n
  # each thread holds about 12 n doubles of scratch
  threads <- max(1L, min(as.integer(threads), floor(2^27 / (12 * max(n, 1)))))
  r <- gap_c("GtInfluenceSE", as.integer(s$method), n, as.double(s$reach),
             s$pos1, s$del1, s$t1, s$pos2, s$del2, s$z2, s$u2, s$w2,
             as.integer(s$ne), s$ekey, s$egap1, s$eev2, s$epos,
             s$g2s1, s$inv1, s$ts, s$ev2, length(s$tt), s$tt, s$gt,
             as.integer(s$nd), s$dg1, s$dg2, s$dw, s$dtot, as.integer(s$dpos),
             as.integer(p), as.integer(f$start), as.integer(f$type), f$a, f$b, f$coef, f$aux,
             as.integer(keep), as.integer(threads),
             se = double(p), values = double(if (keep) n * p else 1L))
  se <- r$se
  se[f$bad] <- NA_real_
  if (!keep) return(list(se = se))
  v <- matrix(0, n, p)
  v[s$number, ] <- r$values
  v[, f$bad] <- NA_real_
  list(se = se, values = v)
}

# The linear form of the influence values of the rows (kind, x, y, from),
# all free of NA, with the estimates est (for the ratio of the
# conditional): each kind's entry of gap_statistics forms it from the forms
# of F and of the first-gap Kaplan-Meier estimate.
quantity_form <- function(fit, kind, x, y, from, est, raw = FALSE) {
  st <- NULL
  inf <- list(
    fit = fit,
    raw = raw,
    F = function(a, b) {
      if (fit$method == "ckm") {
        if (is.null(st)) st <<- first_gap_steps(fit)
        influence_form(1L, a, b, read_steps(st, a))
      } else {
        influence_form(1L, a, b)
      }
    },
    first = function(t) influence_form(0L, t, rep(0, length(t))),
    combine = form_combine)
  parts <- list()
  for (k in unique(kind)) {
    i <- which(kind == k)
    influence <- gap_statistics[[k]]$influence
    if (is.null(influence)) {
      gap_abort(sprintf("the statistic \"%s\" has no analytic standard errors: use se = \"bootstrap\"", k),
                "argument", arg = "se")
    }
    f <- influence(inf, x[i], y[i], from[i], est[i])
    f$row <- i[f$row]
    parts[[length(parts) + 1L]] <- f
  }
  out <- lapply(names(parts[[1L]]), function(nm) unlist(lapply(parts, `[[`, nm)))
  names(out) <- names(parts[[1L]])
  out
}

# Influence values of the rows (kind, x, y, from), all free of NA: an
# n x rows matrix in the caller's order of the sample.
quantity_influence <- function(fit, kind, x, y, from, est, raw = FALSE) {
  p <- length(kind)
  f <- form_rows(quantity_form(fit, kind, x, y, from, est, raw), p)
  entry <- gap_influence[[fit$method]]
  if (is.function(entry)) return(influence_values_r(fit, f, p, entry))
  influence_call(influence_setup(fit), f, p, keep = TRUE)$values
}

# The influence values (n x p) of the rows of a form for a method whose
# influence values of F come from the R function Ffun: those once per
# distinct pair, the first gap's terms from the kernel.
influence_values_r <- function(fit, f, p, Ffun) {
  first <- f$type == 0L
  f0 <- lapply(f[c("row", "type", "a", "b", "coef", "aux")], `[`, first)
  f0$start <- c(0L, cumsum(tabulate(f0$row, p)))
  f0$bad <- f$bad
  v <- influence_call(influence_setup(fit, first_only = TRUE), f0, p, keep = TRUE)$values
  j <- which(!first)
  if (length(j)) {
    a <- f$a[j]
    b <- f$b[j]
    ua <- unique(a)
    ub <- unique(b)
    code <- match(a, ua) + (match(b, ub) - 1) * length(ua)
    uc <- unique(code)
    at <- match(uc, code)
    M <- Ffun(fit, a[at], b[at])
    col <- match(code, uc)
    for (t in seq_along(j)) {
      r <- f$row[j[t]]
      v[, r] <- v[, r] + f$coef[j[t]] * M[, col[t]]
    }
  }
  v[, f$bad] <- NA_real_
  v
}

# Standard errors of the rows: the standard deviation of the influence
# values over sqrt(n). The sample is sorted once; the rows go to the kernel
# in calls of bounded time (a row costs O(n) a term).
analytic_se <- function(fit, kind, x, y, from, est, threads = default_threads()) {
  n <- fit$n
  p <- length(kind)
  f <- form_rows(quantity_form(fit, kind, x, y, from, est), p)
  entry <- gap_influence[[fit$method]]
  if (is.function(entry)) {
    # in blocks of rows that keep the n x rows matrices bounded
    se <- rep(NA_real_, p)
    step <- max(1L, floor(2^19 / n))
    for (a in seq(1L, p, by = step)) {
      i <- a:min(p, a + step - 1L)
      m <- influence_values_r(fit, form_subset(f, i), length(i), entry)
      ctr <- sweep(m, 2L, colMeans(m), "-")
      se[i] <- sqrt(colSums(ctr^2)) / n
    }
    return(se)
  }
  s <- influence_setup(fit, first = any(f$type == 0L))
  # about 2e-9 s a subject and term
  terms_per_call <- max(1, floor(grid_budget * threads / (2e-9 * max(n, 1))))
  se <- rep(NA_real_, p)
  at <- 1L
  while (at <= p) {
    last <- max(at, findInterval(f$start[at] + terms_per_call, f$start[-1L]))
    last <- min(p, last)
    i <- at:last
    se[i] <- influence_call(s, form_subset(f, i), length(i), threads = threads)$se
    at <- last + 1L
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
# variation, and a Wald interval collapses to the point (as does a
# percentile interval whose replicates all sit at the estimate). There the interval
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
