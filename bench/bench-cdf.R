# Timing of cdf() on many random points and of cdf_grid() on a fine grid, for
# every estimator, on a simulated sample. Usage:
#   Rscript bench/bench-cdf.R [lib] [n] [points]
# lib is the library the package is installed in (default: the usual path).
args <- commandArgs(trailingOnly = TRUE)
if (length(args) >= 1L && nzchar(args[1L])) .libPaths(c(args[1L], .libPaths()))
n <- if (length(args) >= 2L) as.integer(args[2L]) else 100000L
np <- if (length(args) >= 3L) as.integer(args[3L]) else 10000L
suppressPackageStartupMessages(library(gaptimes))

set.seed(1)
t1 <- rexp(n)
t2 <- rexp(n)
cens <- runif(n, 0, 4)
event1 <- as.integer(t1 <= cens)
gap1 <- pmin(t1, cens)
gap2 <- ifelse(event1 == 1L, pmin(t2, cens - t1), 0)
event2 <- as.integer(event1 == 1L & t1 + t2 <= cens)
g <- function(t) pmax(0, 1 - t / 4)
x <- runif(np, 0, 3)
y <- runif(np, 0, 3)
gx <- seq(0, 3, length.out = 100)

elapsed <- function(expr) {
  t <- system.time(expr, gcFirst = TRUE)[["elapsed"]]
  sprintf("%7.3f s", t)
}
cat(sprintf("n = %d subjects, %d random points; %s\n", n, np, R.version.string))
cat(sprintf("%-6s %10s %14s %18s\n", "method", "gapfit", "cdf(points)", "cdf_grid(100x100)"))
for (m in c("kmw", "kmpw", "ckm", "ipcw1", "ipcw2")) {
  tf <- elapsed(fit <- suppressWarnings(gapfit(gap1, event1, gap2, event2, method = m,
                                               csurv1 = g, csurv = g)))
  tp <- elapsed(v <- cdf(fit, x, y))
  tg <- elapsed(G <- cdf_grid(fit, gx, gx))
  cat(sprintf("%-6s %10s %14s %18s\n", m, tf, tp, tg))
}
