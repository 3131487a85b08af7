# The Kaplan-Meier estimator, written once for every part of the package
# that needs one: the first-gap marginal, the censoring survival of the
# analytic errors, Stute's weights and the masses gaptest() draws from.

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
    f <- ifelse(r > 0, 1 - d / r, 1)
    f[f < 0] <- 0
  }
  surv <- cumprod(f)
  list(time = tg$time, n.risk = r, n.event = d, n.censor = cens,
       before = c(1, surv)[seq_len(ng)], surv = surv,
       order = o, group = g, first = tg$first, last = tg$last)
}
