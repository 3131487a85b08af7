# The alternative: each estimator written in plain R from its definition,
# with survival::survfit for the Kaplan-Meier curves, as a user without the
# package would write it. Each alt_prepare_*() is the work that does not
# depend on the evaluation point (the curves and the weights); the returned
# list has point(x, y), marginal() (or marginal(ys) for the IPCW methods) and
# grid(xs, ys), which evaluate from there.

suppressPackageStartupMessages(library(survival))

# Kaplan-Meier survival curve as a right-continuous step function of t.
# timefix = FALSE keeps the times as they are: by default survfit merges
# times that differ by a relative 1e-8 or so, which a sample of 10^5
# continuous times contains, and then no longer estimates at the observed
# times.
km_curve <- function(time, status) {
  fit <- survfit(Surv(time, status) ~ 1, timefix = FALSE)
  stepfun(fit$time, c(1, fit$surv))
}

# F(x, y) = sum of the weights of the subjects with gap1 <= x, gap2 <= y.
weighted_cdf <- function(gap1, gap2, w) {
  point <- function(x, y) sum(w[gap1 <= x & gap2 <= y])
  list(
    loop = "x",
    point = point,
    marginal = function() {
      sums <- rowsum(w, gap2)  # groups in the order of sort(unique(gap2))
      data.frame(time = sort(unique(gap2)), prob = cumsum(sums[, 1L]))
    },
    grid = function(xs, ys) {
      out <- matrix(0, length(xs), length(ys))
      for (i in seq_along(xs)) {
        keep <- gap1 <= xs[i]
        g2 <- gap2[keep]; wx <- w[keep]
        out[i, ] <- vapply(ys, function(y) sum(wx[g2 <= y]), numeric(1))
      }
      out
    })
}

# KMW: Stute's weights, the jumps of the Kaplan-Meier curve of the total
# time at each observed total, shared equally by the events tied there.
alt_prepare_kmw <- function(s) {
  fit <- survfit(Surv(s$total, s$event2) ~ 1, timefix = FALSE)
  jump <- -diff(c(1, fit$surv))
  per_event <- ifelse(fit$n.event > 0, jump / fit$n.event, 0)
  w <- per_event[match(s$total, fit$time)] * s$event2
  weighted_cdf(s$gap1, s$gap2, w)
}

# KMPW: the presmoothed Kaplan-Meier weights, p_(i) / (n - i + 1) times the
# product of (1 - p_(j) / (n - j + 1)) over the earlier totals, with the
# probabilities p in place of the indicators (survfit takes no fractional
# events, so the product is written out).
alt_prepare_kmpw <- function(s) {
  n <- s$n
  o <- order(s$total, -s$prob2)
  b <- s$prob2[o] / (n:1)
  surv <- cumprod(1 - b)
  w <- numeric(n)
  w[o] <- b * c(1, surv[-n])
  weighted_cdf(s$gap1, s$gap2, w)
}

# CKM: F(x, y) = (1 - S1(x)) (1 - S2(y | x)), S1 the Kaplan-Meier curve of
# the first gap, S2 that of the second gap among the subjects whose first
# gap was observed by x.
alt_prepare_ckm <- function(s) {
  gap1 <- s$gap1; gap2 <- s$gap2; event1 <- s$event1; event2 <- s$event2
  s1 <- km_curve(gap1, event1)
  second <- function(x) {
    keep <- event1 == 1L & gap1 <= x
    if (!any(keep)) return(NULL)
    km_curve(gap2[keep], event2[keep])
  }
  list(
    loop = "x",
    point = function(x, y) {
      s2 <- second(x)
      if (is.null(s2)) 0 else (1 - s1(x)) * (1 - s2(y))
    },
    marginal = function() {
      keep <- event1 == 1L
      s2 <- km_curve(gap2[keep], event2[keep])
      times <- sort(unique(gap2[keep]))
      data.frame(time = times, prob = (1 - s1(Inf)) * (1 - s2(times)))
    },
    grid = function(xs, ys) {
      out <- matrix(0, length(xs), length(ys))
      for (i in seq_along(xs)) {
        s2 <- second(xs[i])
        if (!is.null(s2)) out[i, ] <- (1 - s1(xs[i])) * (1 - s2(ys))
      }
      out
    })
}

# IPCW: F(x, y) = (1/n) [ sum over gap1 <= x, gap2 > 0 of 1/G1(gap1)
#                        - sum over gap1 <= x, gap2 > y of 1/G(gap1 + y) ],
# G1 and G the censoring survival of the first gap and of the total time;
# terms whose weight is not positive are left out.
ipcw_cdf <- function(s, g1, g) {
  n <- s$n; gap1 <- s$gap1; gap2 <- s$gap2
  inv <- function(v) ifelse(v > 0, 1 / v, 0)
  first <- inv(g1(gap1)) * (gap2 > 0)
  second <- function(y) inv(g(gap1 + y)) * (gap2 > y)
  list(
    loop = "y",
    point = function(x, y) {
      keep <- gap1 <= x
      (sum(first[keep]) - sum(second(y)[keep])) / n
    },
    marginal = function(ys) {
      s1 <- sum(first)
      vapply(ys, function(y) (s1 - sum(second(y))) / n, numeric(1))
    },
    grid = function(xs, ys) {
      out <- matrix(0, length(xs), length(ys))
      for (j in seq_along(ys)) {
        sy <- second(ys[j])
        out[, j] <- vapply(xs, function(x) {
          keep <- gap1 <= x
          (sum(first[keep]) - sum(sy[keep])) / n
        }, numeric(1))
      }
      out
    })
}

# IPCW1: the censoring curves estimated by Kaplan-Meier with the roles of
# event and censoring swapped.
alt_prepare_ipcw1 <- function(s) {
  ipcw_cdf(s, km_curve(s$gap1, 1L - s$event1), km_curve(s$total, 1L - s$event2))
}

# IPCW2: the censoring curves supplied as functions.
alt_prepare_ipcw2 <- function(s, csurv_fns) {
  ipcw_cdf(s, csurv_fns$csurv1, csurv_fns$csurv)
}

alt_prepare <- function(method, s, csurv_fns = NULL) {
  switch(method,
         kmw = alt_prepare_kmw(s), kmpw = alt_prepare_kmpw(s), ckm = alt_prepare_ckm(s),
         ipcw1 = alt_prepare_ipcw1(s), ipcw2 = alt_prepare_ipcw2(s, csurv_fns))
}

# The censoring curves given to IPCW2 (native and R layer alike).
censoring_curves <- function(s) {
  list(csurv1 = km_curve(s$gap1, 1L - s$event1), csurv = km_curve(s$total, 1L - s$event2))
}
