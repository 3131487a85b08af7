# The targets of speed at scale, one line each: met, or the distance and its
# cause, read off the results that the other benchmark scripts wrote.
#
#   Rscript bench/targets.R RESULTS
#
# Reads RESULTS/scale.csv, points.csv, analytic.csv, replicates.csv,
# gaptest-cost.csv and threads.csv (a missing file gives "not measured"),
# writes RESULTS/targets.md. The causes of a missed target are the
# engineers' findings, kept in `causes` below; they are printed only where
# the target is missed.
args <- commandArgs(trailingOnly = TRUE)
out_dir <- if (length(args)) args[1L] else "bench/results"

read <- function(f) {
  p <- file.path(out_dir, paste0(f, ".csv"))
  if (file.exists(p)) utils::read.csv(p, stringsAsFactors = FALSE)
}
scale <- read("scale")
points <- read("points")
analytic <- read("analytic")
replicates <- read("replicates")
gaptest <- read("gaptest-cost")
threads <- read("threads")

causes <- list(
  fit = paste("one sort per array within rounding, the canonical order refined in its ties,",
              "the .C copies of the arrays, and for ckm the proper grid formed in the fit",
              "(bench/results/scale.md, ckm.md)"),
  grid = "the reported surface's construction (proper grid of ckm, masses of ipcw)",
  points = "a part of the work grows with the points (R code around the kernels)",
  memory = paste("the fit keeps the data, the prepared arrays and their terms, and .C",
                 "duplicates every argument"),
  analytic = paste("cdf() now reads a surface formed in the fit (ckm, ipcw1: milliseconds at",
                   "100 points), an analytic error still needs its pass over the influence of",
                   "every subject (0.05-0.6 s at n = 10^5); the conditional's rows read the first",
                   "gap's Kaplan-Meier and two joint values a row"),
  replicate = paste("interpreted R around the compiled call (the statistic's first-gap",
                    "Kaplan-Meier, the draw's bookkeeping) where the call is short; ckm refits",
                    "each resample (bench/results/replicates.md)"),
  gaptest = paste("R around the strata's compiled calls; ckm refits the strata's proper grids,",
                  "ipcw1 fixes each stratum's times within rounding where they move",
                  "(bench/results/gaptest-cost.md)"),
  threads = paste("the serial part of a call: .C copies the sorted second gaps and weights into",
                  "and out of every call (5-10 ms at 10^6), findInterval() checks the sorted",
                  "first gaps, the R layer forms its matrices, against 35-45 ms of work that the",
                  "threads share; on a loaded machine the threads also wait for cores")
)

lines <- character(0)
line <- function(item, what, value, goal, unit = "x", cause = NULL, lower_better = TRUE) {
  if (is.null(value) || !length(value) || is.na(value)) {
    status <- "not measured"
  } else if (if (lower_better) value <= goal else value >= goal) {
    status <- sprintf("**met** (%.3g%s; target %s %.3g%s)", value, unit,
                      if (lower_better) "<=" else ">=", goal, unit)
  } else {
    status <- sprintf("**missed** by %.2gx (%.3g%s; target %s %.3g%s)%s",
                      if (lower_better) value / goal else goal / value, value, unit,
                      if (lower_better) "<=" else ">=", goal, unit,
                      if (!is.null(cause)) paste0(": ", cause) else "")
  }
  lines <<- c(lines, sprintf("| %s | %s | %s |", item, what, status))
}
pick <- function(d, ...) {
  if (is.null(d)) return(NULL)
  k <- rep(TRUE, nrow(d))
  for (nm in names(list(...))) k <- k & d[[nm]] == list(...)[[nm]]
  d[k, , drop = FALSE]
}
first <- function(d, col = "min") if (!is.null(d) && nrow(d)) d[[col]][1L] else NA_real_
pow <- function(n) {
  if (n == 10^round(log10(n))) sprintf("10^%d", round(log10(n))) else format(n, big.mark = ",")
}

# 1. points in O((n + m) log n): at n = 10^6, the cost of a further point
# between 10^4 and 10^5 random points (O(log n) a point: microseconds; a cost
# of O(n) a point, as the previous algorithm's, would be a millisecond or
# more), and the cost of 10^5 points in orders of gap1
for (m in c("kmw", "ckm", "ipcw1")) {
  ord <- first(pick(points, task = "floor: order(gap1)"))
  prev <- first(pick(points, task = "cdf() at random points", method = m, algorithm = "previous"))
  prev_m <- first(pick(points, task = "cdf() at random points", method = m, algorithm = "previous"), "m")
  for (task in c("cdf() at random points", "marginal() at random times",
                 "conditional() at random points")) {
    big <- first(pick(points, task = task, method = m, m = 1e5))
    small <- first(pick(points, task = task, method = m, m = 1e4))
    line("1", sprintf(paste("%s: %s at n = 10^6, the cost of a further point from 10^4 to 10^5 points",
                            "(10^5 take %.3g s, %.2g x one order(gap1); the previous cdf() %.3g ms a point)"),
                      m, sub(" at random.*", "", task), big, big / ord, 1e3 * prev / prev_m),
         1e6 * max(big - small, 0) / 9e4, 10, unit = " us", cause = causes$points)
  }
}

# 3. the fit at 10^7
if (!is.null(scale)) {
  big <- max(scale$n)
  ord <- first(pick(scale, task = "floor: order(gap1)", n = big))
  for (m in c("kmw", "ckm", "ipcw1")) {
    f <- pick(scale, task = "gapfit()", method = m, n = big)
    line("3", sprintf("%s: gapfit() at n = %s in x one order(gap1)", m, pow(big)),
         first(f) / ord, 3, cause = causes$fit)
    g <- pick(scale, task = if (m == "kmw") "gapfit() + 100 x 100 grid"
                            else "gapfit() + 100 x 100 grid reported", method = m, n = big)
    # the grid alone, in the same process as its floor (min of 5) at the
    # largest n measured so; at big only fit + grid and the fit, one fresh
    # process each, whose difference is within their noise
    small <- max(scale$n[scale$task == "cdf_grid() 100 x 100 reported" |
                         scale$task == "cdf_grid() 100 x 100"])
    gs <- first(pick(scale, task = if (m == "kmw") "cdf_grid() 100 x 100"
                                   else "cdf_grid() 100 x 100 reported", method = m, n = small,
                     algorithm = if (m == "kmw") "kernel" else "kernel + proper",
                     threads = if (m == "kmw") 1L else 2L))
    line("3", sprintf(paste("%s: one 100 x 100 reported grid at n = %s in x one order(gap1) (at n = %s:",
                            "fit + grid %.3g s against the fit's %.3g s, one run each)"),
                      m, pow(small), pow(big), first(g), first(f)),
         gs / first(pick(scale, task = "floor: order(gap1)", n = small)), 2, cause = causes$grid)
    line("3", sprintf("%s: peak memory of fit + reported grid at n = %s in x the input", m, pow(big)),
         first(g, "peak_mb") / first(g, "input_mb"), 4, cause = causes$memory)
  }
}

# 4. analytic standard errors in x cdf() at the same points
for (m in c("kmw", "ckm", "ipcw1")) for (k in c("cdf", "conditional")) {
  cdf_t <- first(pick(analytic, task = "cdf() at the points", method = m))
  a <- first(pick(analytic, task = sprintf("cdf_ci(type = \"%s\", analytic)", k), method = m,
                  algorithm = "kernel"))
  line("4", sprintf("%s: cdf_ci(type = \"%s\", se = \"analytic\") at 100 points, n = 10^5, in x cdf() there",
                    m, k), a / cdf_t, 10, cause = causes$analytic)
}

# 5. a replicate against its native work; gaptest's permutations
if (!is.null(replicates)) {
  for (i in seq_len(nrow(replicates))) {
    r <- replicates[i, ]
    line("5", sprintf("%s: a %s replicate at n = %s in x its compiled calls", r$method,
                      r$task, pow(r$n)), r$ratio, 1.5, cause = causes$replicate)
  }
}
line("5", "kmw: a gaptest() permutation at 200 subjects a group, ms",
     first(pick(gaptest, what = "a permutation, gaptest()", method = "kmw"), "min_ms"), 0.4,
     unit = " ms")
for (m in c("kmw", "ckm", "ipcw1")) {
  if (m != "kmw") {
    line("5", sprintf("%s: a gaptest() permutation at 200 subjects a group, ms", m),
         first(pick(gaptest, what = "a permutation, gaptest()", method = m), "min_ms"), 0.4,
         unit = " ms", cause = causes$gaptest)
  }
  nat <- first(pick(gaptest, what = "its compiled calls (.C)", method = m), "min_ms")
  if (!is.na(nat)) {
    line("5", sprintf("%s: a gaptest() permutation in x its compiled calls", m),
         first(pick(gaptest, what = "a permutation, gaptest()", method = m), "min_ms") / nat,
         1.5, cause = causes$gaptest)
  }
}

# 6. threads: a 200 x 200 grid at n = 10^6, 4 threads against 1
for (m in c("kmw", "kmpw", "ckm", "ipcw1")) {
  for (alg in c("reported", "raw")) {
    d <- pick(threads, task = "cdf_grid() 200 x 200", method = m, algorithm = alg, threads = 4L)
    one <- pick(threads, task = "cdf_grid() 200 x 200", method = m, algorithm = alg,
                threads = 1L)
    if (!is.null(d) && nrow(d) && first(one) < 0.01) {
      # read off a surface formed at fit time: nothing left to spread
      lines <- c(lines, sprintf(paste("| 6 | %s: cdf_grid() 200 x 200 (%s) at n = 10^6, 4",
                                      "threads against 1 | **moot**: %.3g s on one thread (%.3g",
                                      "s on 4), the surface is formed at fit time |"),
                                m, alg, first(one), first(d)))
    } else if (!is.null(d) && nrow(d)) {
      line("6", sprintf("%s: cdf_grid() 200 x 200 (%s) at n = 10^6, 4 threads against 1 (min; median %.2fx; load %.1f)",
                        m, alg, d$speedup_median[1L], d$load[1L]),
           d$speedup_min[1L], 3, lower_better = FALSE,
           cause = if (m == "ckm") "the raw ckm walk's serial part (bench/results/ckm.md)"
                   else causes$threads)
    }
  }
}

md <- c("# Targets", "",
        sprintf(paste("Each target of speed at scale, read off the results of this folder by",
                      "`bench/targets.R` (%s): met, or missed by how much and why. The figures",
                      "are min of 5 (see each results file for the medians and the load)."),
                format(Sys.time(), "%Y-%m-%d %H:%M")), "",
        "| item | target | status |", "|---|---|---|", lines)
writeLines(md, file.path(out_dir, "targets.md"))
cat(md, sep = "\n")
