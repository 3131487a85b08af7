# Analytic standard errors: the native influence kernel against the previous
# algorithm (the R layer's n x p influence matrices, column by column; kept
# as the definition in tests/testthat/helper-influence.R) and against cdf()
# at the same points, min / median of 5 runs, elapsed seconds.
#
#   Rscript bench/analytic.R LIB RESULTS [n] [reps]
#
# n (default 10^5) subjects, 100 random points; rows: cdf() at the points,
# cdf_ci(se = "analytic") at them (type "cdf", then type "conditional" with
# from = x / 2), each with the previous influence computation (the same
# call with the R layer's former analytic_se() bound in its place) and the
# current one, and analytic_se() alone both ways. The default threads (2).
# Writes RESULTS/analytic.csv and RESULTS/analytic.md.
args <- commandArgs(trailingOnly = TRUE)
lib <- args[1L]
out_dir <- args[2L]
n <- if (length(args) >= 3L) as.numeric(args[3L]) else 1e5
reps <- if (length(args) >= 4L) as.integer(args[4L]) else 5L
library(gaptimes, lib.loc = lib)
ns <- asNamespace("gaptimes")
here <- if (file.exists("tests/testthat/helper-influence.R")) "." else ".."
source(file.path(here, "tests/testthat/helper-influence.R"))

sample_gaps <- function(n, seed = 1) {
  set.seed(seed)
  # whole hundredths: tied times, as real data in days
  g1 <- round(rexp(n), 2)
  e1 <- rbinom(n, 1, 0.8)
  list(gap1 = g1, event1 = e1, gap2 = ifelse(e1 == 1, round(rexp(n), 2), 0),
       event2 = ifelse(e1 == 1, rbinom(n, 1, 0.7), 0))
}

# min / median of reps runs of f(); a call faster than 20 ms is repeated in
# batches of at least 50 ms and its time taken per call
timed <- function(f, reps) {
  t0 <- system.time(f())[["elapsed"]]
  k <- if (t0 < 0.02) ceiling(0.05 / max(t0, 1e-4)) else 1
  t <- vapply(seq_len(reps), function(i) {
    gc(FALSE)
    system.time(for (j in seq_len(k)) f())[["elapsed"]] / k
  }, 0)
  c(min = min(t), median = stats::median(t))
}

# f() with the R layer's former analytic_se() in place of the kernel's
previous <- function(f) {
  ns_fun <- get("analytic_se", envir = ns)
  unlockBinding("analytic_se", ns)
  assign("analytic_se", function(fit, kind, x, y, from, est, ...) {
    ref_influence$analytic_se(fit, kind, x, y, from, est)
  }, envir = ns)
  on.exit({
    assign("analytic_se", ns_fun, envir = ns)
    lockBinding("analytic_se", ns)
  })
  f()
}

rows <- list()
add <- function(task, method, what, t) {
  rows[[length(rows) + 1L]] <<- data.frame(task = task, method = method, n = n, m = 100,
                                           algorithm = what, min = t[["min"]],
                                           median = t[["median"]])
  cat(sprintf("%-34s %-6s n=%-7g %-9s %8.3f %8.3f\n", task, method, n, what, t[["min"]],
              t[["median"]]))
}

s <- sample_gaps(n)
set.seed(2)
px <- runif(100, 0.05, 2.5)
py <- runif(100, 0.05, 2.5)
check <- list()
for (m in c("kmw", "ckm", "ipcw1")) {
  fit <- suppressWarnings(gapfit(s$gap1, s$event1, s$gap2, s$event2, method = m))
  add("cdf() at the points", m, "-", timed(function() cdf(fit, px, py), reps))
  add("conditional() at the points", m, "-",
      timed(function() conditional(fit, px, py, from = px / 2), reps))
  for (type in c("cdf", "conditional")) {
    call <- if (type == "conditional") {
      function() cdf_ci(fit, px, py, type = type, from = px / 2, se = "analytic")
    } else {
      function() cdf_ci(fit, px, py, type = type, se = "analytic")
    }
    task <- sprintf("cdf_ci(type = \"%s\", analytic)", type)
    # the previous algorithm is slow: fewer runs of it at large n
    old <- timed(function() previous(call), if (n > 2e4) min(reps, 3L) else reps)
    add(task, m, "previous", old)
    add(task, m, "kernel", timed(call, reps))
    a <- call()
    b <- previous(call)
    check[[length(check) + 1L]] <- data.frame(method = m, type = type,
                                              max_se_difference = max(abs(a$se - b$se),
                                                                      na.rm = TRUE))
  }
  K <- rep("cdf", 100)
  est <- cdf(fit, px, py)
  add("analytic_se() alone, cdf rows", m, "previous",
      timed(function() ref_influence$analytic_se(fit, K, px, py, rep(0, 100), est),
            if (n > 2e4) min(reps, 3L) else reps))
  add("analytic_se() alone, cdf rows", m, "kernel",
      timed(function() ns$analytic_se(fit, K, px, py, rep(0, 100), est), reps))
}
res <- do.call(rbind, rows)
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
utils::write.csv(res, file.path(out_dir, "analytic.csv"), row.names = FALSE)

# the report: each task beside the estimates at the same points (cdf(), or
# conditional() for the conditional rows)
ref_of <- function(task) {
  res[res$task == task, "min"][match(res$method, res[res$task == task, "method"])]
}
cond <- grepl("conditional", res$task)
res$x_cdf <- res$min / ref_of("cdf() at the points")
res$x_est <- res$min / ifelse(cond, ref_of("conditional() at the points"),
                              ref_of("cdf() at the points"))
chk <- do.call(rbind, check)
fmt <- function(v) ifelse(v < 0.01, formatC(v, format = "g", digits = 2), formatC(v, format = "f", digits = 3))
lines <- c(
  "# Analytic standard errors",
  "",
  sprintf("n = %g subjects (times in whole hundredths, so tied), 100 random points, the default %d threads; elapsed seconds, min / median of %d runs (at most 3 for the previous algorithm when n > 20,000). `x cdf()`: min over the min of `cdf()` at the same points (calls under 20 ms timed in batches of at least 50 ms); `x estimate`: over that of the estimate itself (`conditional()` for the conditional rows). Written by `bench/analytic.R` (%s).",
          n, ns$default_threads(), reps, format(Sys.Date())),
  "",
  "| task | method | algorithm | min | median | x cdf() | x estimate |",
  "|---|---|---|---:|---:|---:|---:|",
  sprintf("| %s | %s | %s | %s | %s | %s | %s |", res$task, res$method, res$algorithm,
          fmt(res$min), fmt(res$median), formatC(res$x_cdf, format = "f", digits = 1),
          formatC(res$x_est, format = "f", digits = 1)),
  "",
  "Largest difference of the standard errors between the two algorithms:",
  "",
  "| method | type | max abs difference |",
  "|---|---|---:|",
  sprintf("| %s | %s | %.2g |", chk$method, chk$type, chk$max_se_difference),
  "")
writeLines(lines, file.path(out_dir, "analytic.md"))
