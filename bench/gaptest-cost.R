# The cost of a permutation of gaptest(), and of an exact test.
#
# Two groups of N subjects from simulate_gaps() (times rounded to 0.01, so
# that they tie). For each method: the time of gaptest(fit, B) less that of
# gaptest(fit, 1), over B - 1 (the cost of one permutation, everything a
# replicate does: drawing the labels, the strata's estimates, the
# statistic), and, for KMW, the native call that gives all strata's
# estimates alone (GtGroupsKMW) and the previous way of a permutation (every
# stratum refitted by new_gapfit() and evaluated by cdf_grid(); the other
# methods still take that way). Then the exact test per assignment: two
# groups of 8 (12,870 assignments, kmw) or 6 (924, ckm and ipcw1). Each
# figure is the minimum and the median of 5 runs on one core, in elapsed
# time and in processor time of the process (on a loaded machine the two
# part).
#
# Usage: Rscript bench/gaptest-cost.R LIB [OUT]
#   LIB  library folder holding the installed gaptimes (e.g. build/lib)
#   OUT  folder for gaptest-cost.md and gaptest-cost.csv (default bench/results)
# Environment: BENCH_GAPTEST_N (subjects per group, default 200),
#   BENCH_GAPTEST_B (permutations timed, default 2001).

args <- commandArgs(trailingOnly = TRUE)
stopifnot(length(args) >= 1L)
lib <- normalizePath(args[1L])
out <- if (length(args) >= 2L) args[2L] else "bench/results"
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(gaptimes))

n <- as.numeric(Sys.getenv("BENCH_GAPTEST_N", "200"))
B <- as.numeric(Sys.getenv("BENCH_GAPTEST_B", "2001"))
reps <- 5L
# elapsed and processor seconds of evaluating expr
clock <- function(expr) {
  cpu <- function(p) p[["user.self"]] + p[["sys.self"]]
  t0 <- proc.time()
  force(expr)
  t1 <- proc.time()
  c(elapsed = t1[["elapsed"]] - t0[["elapsed"]], cpu = cpu(t1) - cpu(t0))
}
five <- function(f) vapply(seq_len(reps), function(r) f(), c(elapsed = 0, cpu = 0))

set.seed(20261222)
d <- rbind(simulate_gaps(n), simulate_gaps(n))
d$gap1 <- round(d$gap1, 2)
d$gap2 <- round(d$gap2, 2)
d$group <- factor(rep(c("1", "2"), each = n))
rows <- list()
add <- function(what, method, per, unit_ms) {
  rows[[length(rows) + 1L]] <<- data.frame(
    what = what, method = method, n_per_group = n,
    min_ms = min(per["elapsed", ]) * unit_ms,
    median_ms = stats::median(per["elapsed", ]) * unit_ms,
    cpu_min_ms = min(per["cpu", ]) * unit_ms,
    cpu_median_ms = stats::median(per["cpu", ]) * unit_ms)
}
for (method in c("kmw", "kmpw", "ckm", "ipcw1")) {
  fit <- suppressMessages(gapfit(Gaps(gap1, event1, gap2, event2) ~ group, data = d,
                                 method = method))
  b <- switch(method, kmw = B, kmpw = 11, 101)
  per <- five(function() {
    set.seed(1)
    t1 <- clock(gaptest(fit, B = 1, progress = FALSE))
    set.seed(1)
    tb <- clock(suppressWarnings(gaptest(fit, B = b, progress = FALSE)))
    (tb - t1) / (b - 1)
  })
  add("a permutation, gaptest()", method, per, 1000)
  if (method == "kmw") {
    pooled <- gaptimes:::pooled_fit(fit)
    src <- gaptimes:::strata_source(gaptimes:::strata_fits(fit))
    what <- gaptimes:::permutation_setup(pooled, src, "cvm", 20)
    labs <- lapply(seq_len(B), function(i) what$labels[sample.int(2 * n)])
    per <- five(function() {
      clock(for (lab in labs) gaptimes:::groups_estimates(what$groups, lab, what)) / B
    })
    add("the strata's estimates alone (GtGroupsKMW)", method, per, 1000)
    slow <- what
    slow$groups <- NULL
    per <- five(function() {
      clock(for (lab in labs[1:200]) gaptimes:::labelled_statistic(src, slow, lab)) / 200
    })
    add("a permutation by refitting the strata (before)", method, per, 1000)
  }
}
for (method in c("kmw", "ckm", "ipcw1")) {
  m <- if (method == "kmw") 8 else 6
  small <- d[c(1:m, n + 1:m), ]
  count <- choose(2 * m, m)
  fit <- gapfit(Gaps(gap1, event1, gap2, event2) ~ group, data = small, method = method)
  per <- five(function() {
    clock(suppressWarnings(gaptest(fit, B = "exact", progress = FALSE))) / count
  })
  add(sprintf("an assignment of the exact test, 2 x %d subjects (%s)", m,
              format(count, big.mark = ",")), method, per, 1000)
}
tab <- do.call(rbind, rows)
load <- tryCatch(strsplit(readLines("/proc/loadavg", n = 1L), " ")[[1L]][1L],
                 error = function(e) "unknown")
print(tab, digits = 3)
dir.create(out, showWarnings = FALSE, recursive = TRUE)
utils::write.csv(tab, file.path(out, "gaptest-cost.csv"), row.names = FALSE)
md <- c("# The cost of a permutation of `gaptest()`", "",
        sprintf("Made by `bench/gaptest-cost.R`: two groups of %d subjects from `simulate_gaps()`, times rounded to 0.01; `statistic = \"cvm\"`, `ngrid = 20`; milliseconds, minimum and median of %d runs on one core of a shared machine (load average %s when it ran), elapsed and processor time of the process. A permutation's cost is (time of `gaptest(fit, B)` - time of `gaptest(fit, 1)`) / (B - 1), B = %d for kmw, 11 for kmpw (which presmooths every stratum of every permutation anew), 101 for the others.",
                n, reps, load, B),
        "", "| what | method | elapsed, min | elapsed, median | processor, min | processor, median |",
        "|---|---|---|---|---|---|",
        sprintf("| %s | %s | %.3f | %.3f | %.3f | %.3f |", tab$what, tab$method, tab$min_ms,
                tab$median_ms, tab$cpu_min_ms, tab$cpu_median_ms))
writeLines(md, file.path(out, "gaptest-cost.md"))
cat(md, sep = "\n")
