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
# the compiled time of everything evaluated in f(): gap_c() (every .C call of
# the package) timed around each call
ns <- asNamespace("gaptimes")
native_clock <- local({
  spent <- 0
  orig <- ns$gap_c
  timed <- function(...) {
    t0 <- Sys.time()
    on.exit(spent <<- spent + as.numeric(Sys.time() - t0, units = "secs"))
    orig(...)
  }
  list(reset = function() spent <<- 0, get = function() spent, orig = orig, timed = timed)
})
set_gap_c <- function(f) {
  unlockBinding("gap_c", ns)
  assign("gap_c", f, envir = ns)
  lockBinding("gap_c", ns)
}
# whole hundredths as whole numbers: times that time_fix() leaves alone
days <- d
days$gap1 <- round(d$gap1 * 100)
days$gap2 <- round(d$gap2 * 100)
cases <- list(kmw = list(method = "kmw", d = d), kmpw = list(method = "kmpw", d = d),
              ckm = list(method = "ckm", d = d), ipcw1 = list(method = "ipcw1", d = d),
              `ipcw1, whole numbers` = list(method = "ipcw1", d = days))
for (case in names(cases)) {
  method <- cases[[case]]$method
  fit <- suppressMessages(gapfit(Gaps(gap1, event1, gap2, event2) ~ group,
                                 data = cases[[case]]$d, method = method))
  b <- switch(method, kmw = B, kmpw = 11, ipcw1 = 2001, 101)
  per <- five(function() {
    set.seed(1)
    t1 <- clock(gaptest(fit, B = 1, progress = FALSE))
    set.seed(1)
    tb <- clock(suppressWarnings(gaptest(fit, B = b, progress = FALSE)))
    (tb - t1) / (b - 1)
  })
  add("a permutation, gaptest()", case, per, 1000)
  if (method != "kmpw") {
    # the compiled calls of a permutation: the strata's estimates (kernels,
    # or the refits' preparation, terms and proper grids)
    pooled <- gaptimes:::pooled_fit(fit)
    src <- gaptimes:::strata_source(gaptimes:::strata_fits(fit))
    what <- gaptimes:::permutation_setup(pooled, src, "cvm", 20)
    k <- if (method == "ckm") 50L else 1000L
    labs <- lapply(seq_len(k), function(i) what$labels[sample.int(2 * n)])
    per <- five(function() {
      set_gap_c(native_clock$timed)
      on.exit(set_gap_c(native_clock$orig))
      native_clock$reset()
      for (lab in labs) gaptimes:::labelled_statistic(src, what, lab)
      s <- native_clock$get() / k
      c(elapsed = s, cpu = s)
    })
    add("its compiled calls (.C)", case, per, 1000)
  }
  if (method %in% c("kmw", "ipcw1")) {
    pooled <- gaptimes:::pooled_fit(fit)
    src <- gaptimes:::strata_source(gaptimes:::strata_fits(fit))
    what <- gaptimes:::permutation_setup(pooled, src, "cvm", 20)
    labs <- lapply(seq_len(B), function(i) what$labels[sample.int(2 * n)])
    if (method == "kmw") {
      per <- five(function() {
        clock(for (lab in labs) gaptimes:::groups_estimates(what$groups, lab, what)) / B
      })
      add("the strata's estimates alone (GtGroupsKMW)", case, per, 1000)
    }
    slow <- what
    slow$groups <- slow$masses <- NULL
    per <- five(function() {
      clock(for (lab in labs[1:100]) gaptimes:::labelled_statistic(src, slow, lab)) / 100
    })
    add("a permutation by refitting the strata (before)", case, per, 1000)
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
        sprintf("Made by `bench/gaptest-cost.R`: two groups of %d subjects from `simulate_gaps()`, times rounded to 0.01; `statistic = \"cvm\"`, `ngrid = 20`; milliseconds, minimum and median of %d runs on one core of a shared machine (load average %s when it ran), elapsed and processor time of the process. A permutation's cost is (time of `gaptest(fit, B)` - time of `gaptest(fit, 1)`) / (B - 1), B = %d for kmw and ipcw1, 11 for kmpw (which presmooths every stratum of every permutation anew), 101 for ckm. `its compiled calls` is the time of every .C call of a permutation (the strata's kernels: GtGroupsKMW for kmw, GtReplicateIPCW1 for ipcw1 with, for times that `time_fix()` changes, each stratum's time_fix(); for ckm the refits' preparation, terms and proper grids). \"ipcw1, whole numbers\": the same times times 100, which `time_fix()` leaves alone (the pooled source coded once).",
                n, reps, load, B),
        "", "| what | method | elapsed, min | elapsed, median | processor, min | processor, median |",
        "|---|---|---|---|---|---|",
        sprintf("| %s | %s | %.3f | %.3f | %.3f | %.3f |", tab$what, tab$method, tab$min_ms,
                tab$median_ms, tab$cpu_min_ms, tab$cpu_median_ms))
perm <- tab[tab$what == "a permutation, gaptest()", ]
nat <- tab[tab$what == "its compiled calls (.C)", ]
perm <- perm[perm$method %in% nat$method, ]
nat <- nat[match(perm$method, nat$method), ]
md <- c(md, "", "A permutation over its compiled calls (the target is at most 1.5; min over min):", "",
        "| method | permutation, ms | compiled calls, ms | ratio |", "|---|---|---|---|",
        sprintf("| %s | %.3f | %.3f | %.2f |", perm$method, perm$min_ms, nat$min_ms,
                perm$min_ms / nat$min_ms))
writeLines(md, file.path(out, "gaptest-cost.md"))
cat(md, sep = "\n")
