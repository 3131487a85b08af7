# The reported ckm surface: its construction at fit time and the evaluations
# that read it, against the floors (one radix order of gap1, one read of the
# data) and against the previous construction (the kernel at the grid's
# points, then the native transport, on every evaluation call), min / median
# of 5 runs (one run where a run takes more than 20 s), elapsed seconds.
#
#   Rscript bench/ckm.R LIB RESULTS [n ...]
#
# n (default 1e5 and 1e6) subjects with times in whole thousandths (tied,
# as real data are), 80 % observed first gaps, 70 % observed second gaps.
# Threads: 1 and 4 where stated, else the default (2). Writes
# RESULTS/ckm.csv and RESULTS/ckm.md (rows for every n given).
args <- commandArgs(trailingOnly = TRUE)
lib <- args[1L]
out_dir <- args[2L]
ns_n <- if (length(args) >= 3L) as.numeric(args[-(1:2)]) else c(1e5, 1e6)
library(gaptimes, lib.loc = lib)
ns <- asNamespace("gaptimes")

timed <- function(f, reps = 5L) {
  t <- numeric(0)
  for (i in seq_len(reps)) {
    gc(FALSE)
    t[i] <- system.time(f())[["elapsed"]]
    if (t[i] > 20) break
  }
  c(min = min(t), median = stats::median(t))
}

rows <- list()
add <- function(task, n, m, threads, what, t) {
  rows[[length(rows) + 1L]] <<- data.frame(task = task, n = n, m = m, threads = threads,
                                           algorithm = what, min = t[["min"]],
                                           median = t[["median"]])
  cat(sprintf("%-40s n=%-8g m=%-7g threads=%-2s %-10s %8.3f %8.3f\n", task, n, m, threads,
              what, t[["min"]], t[["median"]]))
}

previous_grid <- function(fit) {
  ax <- ns$proper_axes(fit)
  list(x = ax$x, y = ax$y, F = ns$transport_kernel(ns$grid_sorted(fit, ax$x, ax$y)))
}

for (n in ns_n) {
  set.seed(1)
  g1 <- round(rexp(n), 3)
  e1 <- rbinom(n, 1, 0.8)
  s <- list(gap1 = g1, event1 = e1, gap2 = ifelse(e1 == 1, round(rexp(n), 3), 0),
            event2 = ifelse(e1 == 1, rbinom(n, 1, 0.7), 0))
  rm(g1, e1)
  add("floor: order(gap1)", n, 0, 1, "radix",
      timed(function() order(s$gap1, method = "radix")))
  add("floor: read the data", n, 0, 1, "sum", timed(function() sum(s$gap1) + sum(s$gap2)))
  fit <- gapfit(s$gap1, s$event1, s$gap2, s$event2, method = "ckm")
  ax <- lengths(fit$cache$ckm[c("x", "y")])
  add("gapfit(method = 'ckm')", n, 0, 2, "current",
      timed(function() gapfit(s$gap1, s$event1, s$gap2, s$event2, method = "ckm")))
  grid_name <- sprintf("proper grid %d x %d", ax[[1]], ax[[2]])
  for (th in c(1L, 4L)) {
    add(paste(grid_name, "(in the fit)"), n, 0, th, "current",
        timed(function() ns$ckm_proper(fit, threads = th)))
  }
  if (n <= 1e6) {
    add(paste(grid_name, "(every call)"), n, 0, 2, "previous",
        timed(function() previous_grid(fit), reps = 2L))
  }
  g100 <- seq(0.01, 3, length.out = 100)
  g200 <- seq(0.01, 3, length.out = 200)
  add("cdf_grid() 100 x 100 reported", n, 1e4, 2, "current",
      timed(function() cdf_grid(fit, g100, g100)))
  add("cdf_grid() 100 x 100 raw", n, 1e4, 2, "current",
      timed(function() cdf_grid(fit, g100, g100, raw = TRUE)))
  for (th in c(1L, 4L)) {
    add("cdf_grid() 200 x 200 reported", n, 4e4, th, "current",
        timed(function() cdf_grid(fit, g200, g200, threads = th)))
    add("cdf_grid() 200 x 200 raw", n, 4e4, th, "current",
        timed(function() cdf_grid(fit, g200, g200, threads = th, raw = TRUE)))
  }
  set.seed(2)
  m <- 1e5
  px <- runif(m, 0, 3)
  py <- runif(m, 0, 3)
  add("cdf() at random points", n, m, 2, "current", timed(function() cdf(fit, px, py)))
  add("marginal() at random times", n, m, 2, "current", timed(function() marginal(fit, py)))
  add("conditional() at random points", n, m, 2, "current",
      timed(function() suppressWarnings(conditional(fit, px, py, from = px / 2))))
  add("joint_surv() at random points", n, m, 2, "current",
      timed(function() joint_surv(fit, px, py)))
  rm(fit)
}

res <- do.call(rbind, rows)
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
csv <- file.path(out_dir, "ckm.csv")
utils::write.csv(res, csv, row.names = FALSE)
fl <- res$min[res$task == "floor: order(gap1)"][match(res$n, res$n[res$task == "floor: order(gap1)"])]
fmt <- function(v) formatC(v, format = "f", digits = 3)
lines <- c(
  "# The reported ckm surface: built once in the fit, read by every evaluation",
  "",
  sprintf("Times in whole thousandths (tied); elapsed seconds, min / median of 5 runs (fewer where a run passes 20 s). `previous`: the construction every evaluation call paid before (the kernel at the grid's points, then the native transport). `x order`: min over one radix `order(gap1)` at the same n, same run. Load (uptime) at the end: %s. Written by `bench/ckm.R` (%s).",
          trimws(sub(".*load average:", "", system("uptime", intern = TRUE))),
          format(Sys.Date())),
  "",
  "| task | n | points | threads | algorithm | min | median | x order |",
  "|---|---:|---:|---:|---|---:|---:|---:|",
  sprintf("| %s | %g | %g | %s | %s | %s | %s | %s |", res$task, res$n, res$m, res$threads,
          res$algorithm, fmt(res$min), fmt(res$median),
          formatC(res$min / fl, format = "f", digits = 1)),
  "")
writeLines(lines, file.path(out_dir, "ckm.md"))
