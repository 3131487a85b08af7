# The reported values at many points: cdf() at m random points, marginal()
# at m random times and conditional() at m random points (from = x / 2), for
# every method, against the floors (one radix order of gap1, one read of the
# data) and against the previous algorithm at the same points (the native
# grid routine over the points' distinct values, for 1000 of them: it costs
# O(n) a distinct value), min / median of 5 runs, elapsed seconds, the
# default threads (2).
#
#   Rscript bench/points.R LIB RESULTS [n] [m]
#
# n (default 10^6) subjects with times in whole thousandths (tied), m
# (default 10^5) points, and m / 10 of them. Writes RESULTS/points.csv and
# RESULTS/points.md.
args <- commandArgs(trailingOnly = TRUE)
lib <- args[1L]
out_dir <- args[2L]
n <- if (length(args) >= 3L) as.numeric(args[3L]) else 1e6
m <- if (length(args) >= 4L) as.numeric(args[4L]) else 1e5
library(gaptimes, lib.loc = lib)
ns <- asNamespace("gaptimes")

set.seed(1)
g1 <- round(rexp(n), 3)
e1 <- rbinom(n, 1, 0.8)
s <- list(gap1 = g1, event1 = e1, gap2 = ifelse(e1 == 1, round(rexp(n), 3), 0),
          event2 = ifelse(e1 == 1, rbinom(n, 1, 0.7), 0))

timed <- function(f, reps = 5L) {
  t <- vapply(seq_len(reps), function(i) {
    gc(FALSE)
    system.time(f())[["elapsed"]]
  }, 0)
  c(min = min(t), median = stats::median(t))
}

rows <- list()
add <- function(task, method, points, what, t) {
  rows[[length(rows) + 1L]] <<- data.frame(task = task, method = method, n = n, m = points,
                                           algorithm = what, min = t[["min"]],
                                           median = t[["median"]])
  cat(sprintf("%-30s %-6s n=%-8g m=%-7g %-10s %8.3f %8.3f\n", task, method, n, points, what,
              t[["min"]], t[["median"]]))
}

add("floor: order(gap1)", "-", 0, "radix", timed(function() order(s$gap1, method = "radix")))
add("floor: read the data", "-", 0, "sum", timed(function() sum(s$gap1) + sum(s$gap2)))
set.seed(2)
px <- runif(m, 0, 3)
py <- runif(m, 0, 3)
k <- seq_len(min(m, 1000))
for (meth in c("kmw", "ckm", "ipcw1")) {
  fit <- suppressWarnings(gapfit(s$gap1, s$event1, s$gap2, s$event2, method = meth))
  add("cdf() at random points", meth, length(k), "previous", timed(function() {
    ns$native_grid_call(meth, fit$prepared, fit$n, sort(px[k]), sort(py[k]))
  }, reps = if (meth == "kmw") 5L else 1L))
  # at m / 10 and at m points: a cost in O((n + m) log n) barely grows
  # with m when m is well below n, a cost of O(m n) grows tenfold
  for (mm in c(m / 10, m)) {
    j <- seq_len(mm)
    add("cdf() at random points", meth, mm, "current", timed(function() cdf(fit, px[j], py[j])))
    add("marginal() at random times", meth, mm, "current",
        timed(function() marginal(fit, py[j])))
    add("conditional() at random points", meth, mm, "current",
        timed(function() suppressWarnings(conditional(fit, px[j], py[j], from = px[j] / 2))))
  }
  add("cdf_grid() 100 x 100", meth, 1e4, "current",
      timed(function() cdf_grid(fit, seq(0.01, 3, length.out = 100),
                                seq(0.01, 3, length.out = 100))))
}
res <- do.call(rbind, rows)
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
utils::write.csv(res, file.path(out_dir, "points.csv"), row.names = FALSE)
fl <- res$min[res$task == "floor: order(gap1)"]
fmt <- function(v) formatC(v, format = "f", digits = 3)
lines <- c(
  "# The reported values at many points",
  "",
  sprintf("n = %g subjects (times in whole thousandths, so tied), the default %d threads; elapsed seconds, min / median of 5 runs (one run for the previous algorithm of ckm and ipcw1). `previous`: the native grid routine over the distinct values of %d of the points (O(n) a distinct value). `x order`: min over that of one radix `order(gap1)` (%s s). Written by `bench/points.R` (%s).",
          n, ns$default_threads(), length(k), fmt(fl), format(Sys.Date())),
  "",
  "| task | method | points | algorithm | min | median | x order |",
  "|---|---|---:|---|---:|---:|---:|",
  sprintf("| %s | %s | %g | %s | %s | %s | %s |", res$task, res$method, res$m, res$algorithm,
          fmt(res$min), fmt(res$median), formatC(res$min / fl, format = "f", digits = 1)),
  "")
writeLines(lines, file.path(out_dir, "points.md"))
