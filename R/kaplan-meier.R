# The Kaplan-Meier estimator, written once for every part of the package
# that needs one: the first-gap marginal, the censoring survival of the
# analytic errors, Stute's weights and the masses gaptest() draws from.
#
# The first gap is observed whenever it is not censored, whatever the method:
# its distribution is estimated by the Kaplan-Meier estimator of gap1 with
# event1, which is consistent under independent censoring for every method.
# F(x, Inf) is not a substitute: a Kaplan-Meier-weighted estimate of it stays
# below P(T1 <= x) when the follow-up of the second gap ends before the
# second event, because the weight of a subject is that of its total time.

# The product-limit estimate of `time` with indicators `status` (1 an
# event, 0 a censoring), one entry per tie group of the distinct times,
# ascending (times equal as doubles are one group):
#   time     the group's time
#   n.risk   the subjects whose time is not shorter (#{time >= t}: events
#            and censorings at t both at risk)
#   n.event, n.censor  the group's events and censorings
#   before   the estimate just before t, S(t-)
#   surv     the estimate from t on, S(t) = S(t-) (1 - n.event / n.risk)
# and, for the subjects: `order`, the permutation that sorts them (by time,
# ties in the order `o` gives; by default events first), `group`, the tie
# group of each subject in that order, and `first` and `last`, the first
# and last sorted positions of each group. Each factor is 1 - d / r, in
# ascending time, so every caller gets the same bits.
#
# With others_first = TRUE the subjects of the other kind at a tied time
# (the censorings, for an estimate of the events; the events, for one of the
# censoring) leave the risk set first: n.risk is #{time > t} plus the
# group's own, and a factor is 1 where nothing is at risk.
#
# With `weights` (one per subject), the estimate is the weighted
# product-limit (Beran's, for kernel weights): n.event, n.censor and n.risk
# are sums of weights, the weight at risk summed from the last time down,
# and a factor is 1 where nothing is at risk and never below 0.
km_table <- function(time, status, o = order(time, -status), weights = NULL,
                     others_first = FALSE) {
  n <- length(time)
  ts <- time[o]
  es <- status[o]
  tg <- if (n) tie_groups(ts) else list(g = integer(0), time = ts, first = integer(0),
                                        last = integer(0))
  g <- tg$g
  ng <- length(tg$time)
  if (is.null(weights)) {
    d <- tabulate(g[es == 1L], ng)
    cens <- tabulate(g[es != 1L], ng)
    r <- n - tg$first + 1L
    if (others_first) {
      r <- r - cens
      f <- ifelse(d > 0L, 1 - d / pmax(r, 1L), 1)
    } else {
      f <- 1 - d / r
    }
  } else {
    ws <- weights[o]
    r <- rev(cumsum(rev(ws)))[tg$first]
    d <- as.vector(rowsum(ws * es, g, reorder = FALSE))
    cens <- as.vector(rowsum(ws * (es != 1L), g, reorder = FALSE))
    if (others_first) r <- r - cens
    f <- ifelse(r > 0, 1 - d / r, 1)
    f[f < 0] <- 0
  }
  surv <- cumprod(f)
  list(time = tg$time, n.risk = r, n.event = d, n.censor = cens,
       before = c(1, surv)[seq_len(ng)], surv = surv,
       order = o, group = g, first = tg$first, last = tg$last)
}

# Tie groups of the ascending keys z: group index, per group its time,
# first and last position.
tie_groups <- function(z) {
  n <- length(z)
  if (n == 0L || anyNA(z)) {
    u <- unique(z)
    g <- match(z, u)
    last <- c(which(diff(g) != 0L), n)
    first <- c(1L, last[-length(last)] + 1L)
    return(list(g = g, time = u, first = first, last = last))
  }
  # ascending keys: a group starts where the key changes (one pass, no hash)
  start <- c(TRUE, z[-1L] != z[-n])
  first <- which(start)
  list(g = cumsum(start), time = z[first], first = first, last = c(first[-1L] - 1L, n))
}

# The Kaplan-Meier estimate of P(T1 <= t) as a step function: the distinct
# observed first gap times ascending and the estimate from each on.
first_gap_steps_of <- function(gap1, event1) {
  km <- km_table(gap1, event1)
  keep <- km$n.event > 0L
  # the data frame data.frame() would build, without its checks (every
  # bootstrap replicate of a conditional forms one)
  structure(list(time = km$time[keep], prob = 1 - km$surv[keep]), class = "data.frame",
            row.names = .set_row_names(sum(keep)))
}

first_gap_steps <- function(fit) first_gap_steps_of(fit$data$gap1, fit$data$event1)

# P(T1 <= t) read off the step function st at t (no NA): 0 below its first
# time.
read_steps <- function(st, t) {
  k <- findInterval(t, st$time)
  c(0, st$prob)[k + 1L]
}

# The first-gap marginal at t, NA kept.
first_gap_at <- function(fit, t, st = first_gap_steps(fit)) {
  out <- rep(NA_real_, length(t))
  ok <- !is.na(t)
  out[ok] <- read_steps(st, t[ok])
  out
}
