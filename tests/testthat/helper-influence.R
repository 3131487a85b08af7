# The analytic influence values as the R layer computed them before the
# native kernel (GtInfluenceSE): n x p matrices formed column by column with
# cumulative sums over one sort of the sample. Kept as the definition the
# kernel is tested against. Functions are evaluated in the package's
# namespace so that they read its internals (km_table(), censoring_pl(),
# time_fix(), ...).

ref_influence <- local({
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
first_gap_influence_at <- function(fit, t) {
  d <- fit$data
  km_influence(d$gap1, d$event1, outer(d$gap1, t, "<="))
}
distinct_pairs <- function(f, fit, a, b) {
  ua <- unique(a)
  ub <- unique(b)
  code <- match(a, ua) + (match(b, ub) - 1) * length(ua)
  uc <- unique(code)
  first <- match(uc, code)
  f(fit, a[first], b[first])[, match(code, uc), drop = FALSE]
}
gap_influence <- list(
  kmw = function(fit, x, y) {
    d <- fit$data
    km_influence(d$gap1 + d$gap2, d$event2,
                 outer(d$gap1, x, "<=") & outer(d$gap2, y, "<="))
  },
  ckm = ckm_influence,
  # the reported IPCW estimates are sums of masses: their values' definition
  # in R is ipcw_mass_influence() (tested against km_influence() and the
  # jackknife), which the kernel's codes 4 and 5 compute; the difference
  # form's values as they were
  ipcw1 = function(fit, x, y) ipcw_mass_influence(fit, x, y),
  ipcw2 = function(fit, x, y) ipcw_mass_influence(fit, x, y),
  ipcw1_raw = function(fit, x, y) ipcw_influence(fit, x, y, estimated = TRUE),
  ipcw2_raw = function(fit, x, y) ipcw_influence(fit, x, y, estimated = FALSE)
)
# the statistics' influence values from those of F and of the first gap
statistic_influence <- list(
  cdf = function(inf, x, y, from, est) inf$F(x, y),
  conditional = function(inf, x, y, from, est) {
    st <- first_gap_steps(inf$fit)
    den <- read_steps(st, x) - read_steps(st, from)
    num <- inf$F(x, y) - inf$F(from, y)
    dd <- inf$first(x) - inf$first(from)
    e <- ifelse(is.na(est), 0, est)
    sweep(num - sweep(dd, 2L, e, "*"), 2L, ifelse(den > 0, den, NA_real_), "/")
  },
  joint_surv = function(inf, x, y, from, est) {
    inf$F(x, y) - inf$first(x) - inf$F(rep(Inf, length(y)), y)
  },
  marginal1 = function(inf, x, y, from, est) inf$first(x),
  marginal2 = function(inf, x, y, from, est) inf$F(rep(Inf, length(y)), y)
)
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
    out[, i] <- statistic_influence[[k]](inf, x[i], y[i], from[i], est[i])
  }
  out
}
analytic_se <- function(fit, kind, x, y, from, est) {
  m <- quantity_influence(fit, kind, x, y, from, est)
  ctr <- sweep(m, 2L, colMeans(m), "-")
  sqrt(colSums(ctr^2)) / fit$n
}
env <- environment()
for (nm in ls(env)) {
  if (is.function(env[[nm]])) environment(env[[nm]]) <- env
}
parent.env(env) <- asNamespace("gaptimes")
env
})
