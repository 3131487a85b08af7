# A small simulation of dependent gap times with a closed-form truth, for the
# tests of conditional(), joint_surv(), quantiles and the analytic errors:
# T1 ~ Exp(1) and, given T1 = t, T2 ~ Exp(1 + t) (a late first event is
# followed by a short second gap); the censoring time C ~ Uniform(0, cmax)
# ends the follow-up of both gaps. Times are rounded up to `digits` decimals
# (ties, and no zero gap).
exp_pairs <- function(n, cmax = 4, digits = 3) {
  t1 <- stats::rexp(n)
  t2 <- stats::rexp(n, 1 + t1)
  cens <- stats::runif(n, 0, cmax)
  event1 <- as.integer(t1 <= cens)
  up <- function(v) ceiling(v * 10^digits) / 10^digits
  gap1 <- up(pmin(t1, cens))
  gap2 <- ifelse(event1 == 1L, up(pmin(t2, cens - t1)), 0)
  event2 <- as.integer(event1 == 1L & t1 + t2 <= cens)
  data.frame(gap1 = gap1, event1 = event1, gap2 = gap2, event2 = event2)
}

# The exact truth of exp_pairs().
exp_truth <- list(
  F1 = function(x) 1 - exp(-x),
  F = function(x, y) (1 - exp(-x)) - exp(-y) * (1 - exp(-x * (1 + y))) / (1 + y),
  F2 = function(y) 1 - exp(-y) / (1 + y)
)
exp_truth$conditional <- function(x, y, from = 0) {
  (exp_truth$F(x, y) - exp_truth$F(from, y)) / (exp_truth$F1(x) - exp_truth$F1(from))
}
exp_truth$joint_surv <- function(x, y) 1 - exp_truth$F1(x) - exp_truth$F2(y) + exp_truth$F(x, y)
