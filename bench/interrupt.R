# The longest single native call that cdf_grid() and cdf() make on a sample
# of 10^6 subjects, per method, and how soon an interrupt returns from a
# 300 x 300 ckm grid. Run from the worktree root after make install:
#   Rscript bench/interrupt.R [lib]          the table of longest calls
#   Rscript bench/interrupt.R [lib] sigint   the interrupt (2 s after start)
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args)) args[1L] else "build/lib"
library(gaptimes, lib.loc = lib)
ns <- asNamespace("gaptimes")
set.seed(1)
n <- 1e6
g1 <- rexp(n, 1 / 500)
e1 <- rbinom(n, 1, 0.7)
g2 <- ifelse(e1 == 1, rexp(n, 1 / 400), 0)
e2 <- ifelse(e1 == 1, rbinom(n, 1, 0.6), 0)
g <- function(t) pmax(0.01, 1 - t / 1e5)
fit_of <- function(m) {
  suppressWarnings(gapfit(g1, e1, g2, e2, method = m, csurv1 = if (m == "ipcw2") g,
                          csurv = if (m == "ipcw2") g))
}
xs <- seq(0, 3000, length.out = 300)
ys <- seq(0, 3000, length.out = 300)

if (length(args) >= 2L && args[2L] == "sigint") {
  fit <- fit_of("ckm")
  cat("fitted; starting the grid\n")
  t0 <- proc.time()[[3]]
  system2("sh", c("-c", shQuote(sprintf("sleep 2; kill -INT %d", Sys.getpid()))), wait = FALSE)
  r <- tryCatch(cdf_grid(fit, xs, ys), interrupt = function(e) {
    cat(sprintf("interrupted: returned %.2f s after the start (the signal came at 2 s)\n",
                proc.time()[[3]] - t0))
    NULL
  })
  if (!is.null(r)) cat(sprintf("not interrupted: the grid took %.2f s\n", proc.time()[[3]] - t0))
  quit(save = "no")
}

# Time every native call by wrapping the namespace's .C caller.
longest <- 0
calls <- 0L
timed <- function(.entry, ...) {
  t0 <- proc.time()[[3]]
  r <- .C(.entry, ..., NAOK = TRUE, PACKAGE = "gaptimes")
  longest <<- max(longest, proc.time()[[3]] - t0)
  calls <<- calls + 1L
  r
}
unlockBinding("gap_c", ns)
assign("gap_c", timed, envir = ns)
px <- runif(1000, 0, 3000)
py <- runif(1000, 0, 3000)
cat(sprintf("%-6s %-28s %6s %8s %8s\n", "method", "operation", "calls", "longest", "total"))
for (m in c("kmw", "kmpw", "ckm", "ipcw1", "ipcw2")) {
  fit <- fit_of(m)
  for (op in c("cdf_grid 300 x 300", "cdf 1000 random points")) {
    longest <- 0
    calls <- 0L
    t0 <- proc.time()[[3]]
    if (op == "cdf_grid 300 x 300") cdf_grid(fit, xs, ys) else cdf(fit, px, py)
    cat(sprintf("%-6s %-28s %6d %7.2fs %7.1fs\n", m, op, calls, longest,
                proc.time()[[3]] - t0))
  }
}
