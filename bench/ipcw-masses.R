# The reported IPCW estimates at scale: the masses formed once at fit time
# (GtMassesIPCW over the fit's two orders) and every evaluation read off
# them, against the floor (one radix order of gap1) and against the
# previous algorithm (the masses formed in R at every call, then read),
# min / median of 5 runs (one run where the first exceeds 4 s), elapsed
# seconds, the default threads (2).
#
#   Rscript bench/ipcw-masses.R LIB RESULTS [sizes] [m]
#
# sizes: comma-separated numbers of subjects (default "1e5,1e6"; 1e7 takes
# about 3 GB and several minutes); m (default 10^5) random points for cdf(),
# marginal(), conditional() and joint_surv(). At each size the fit and the
# fit with one reported 100 x 100 grid also run in a fresh R process, whose
# rise of the peak resident set (VmHWM over the VmRSS with the input in
# memory) is reported beside the input's size. Writes RESULTS/ipcw-masses.csv
# and RESULTS/ipcw-masses.md.
args <- commandArgs(trailingOnly = TRUE)
lib <- args[1L]
out_dir <- args[2L]
sizes <- if (length(args) >= 3L) as.numeric(strsplit(args[3L], ",")[[1L]]) else c(1e5, 1e6)
m <- if (length(args) >= 4L) as.numeric(args[4L]) else 1e5
library(gaptimes, lib.loc = lib)
ns <- asNamespace("gaptimes")
# the masses as the R layer formed them at every call before (the tests'
# reference)
here <- tryCatch(dirname(sys.frame(1)$ofile), error = function(e) NULL)
if (is.null(here)) {
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  here <- if (length(f)) dirname(f[1L]) else "bench"
}
source(file.path(here, "..", "tests", "testthat", "helper-masses.R"))

sample_gaps <- function(n, seed = 1) {
  set.seed(seed)
  g1 <- rexp(n)
  e1 <- rbinom(n, 1, 0.8)
  list(gap1 = g1, event1 = e1, gap2 = ifelse(e1 == 1, rexp(n), 0),
       event2 = ifelse(e1 == 1, rbinom(n, 1, 0.7), 0))
}
csurv <- function(t) exp(-t / 3)

timed <- function(f, reps = 5L, long = 4) {
  t <- numeric(0)
  for (i in seq_len(reps)) {
    gc(FALSE)
    t <- c(t, system.time(f())[["elapsed"]])
    if (t[1L] > long) break
  }
  c(min = min(t), median = if (length(t) > 1L) stats::median(t) else NA_real_)
}

rows <- list()
add <- function(task, method, n, points, what, t, peak = NA_real_, input = NA_real_) {
  rows[[length(rows) + 1L]] <<- data.frame(task = task, method = method, n = n, m = points,
                                           algorithm = what, min = t[["min"]],
                                           median = t[["median"]], peak_mb = peak,
                                           input_mb = input)
  cat(sprintf("%-40s %-6s n=%-8g m=%-7g %-10s %8.3f %8.3f\n", task, method, n, points, what,
              t[["min"]], t[["median"]]))
}

# seconds and the rise of the peak resident set of `expr` in a fresh process
fresh <- function(n, expr) {
  code <- sprintf(paste0(
    "library(gaptimes, lib.loc = '%s'); set.seed(1); n <- %.0f; g1 <- rexp(n); ",
    "e1 <- rbinom(n, 1, 0.8); g2 <- ifelse(e1 == 1, rexp(n), 0); ",
    "e2 <- ifelse(e1 == 1, rbinom(n, 1, 0.7), 0); cs <- function(t) exp(-t / 3); gc(); ",
    "kb <- function(k) as.numeric(sub('[^0-9]*([0-9]+).*', '\\\\1', grep(k, readLines('/proc/self/status'), value = TRUE))); ",
    "r0 <- kb('VmRSS'); t <- system.time({%s})[['elapsed']]; cat(t, r0, kb('VmHWM'), '\\n')"),
    lib, n, expr)
  r <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)), stdout = TRUE)
  v <- as.numeric(strsplit(trimws(r[length(r)]), " +")[[1L]])
  list(t = c(min = v[1L], median = NA_real_), peak = (v[3L] - v[2L]) / 1024)
}

g100 <- seq(0.01, 3, length.out = 100)
for (n in sizes) {
  s <- sample_gaps(n)
  input_mb <- n * (8 + 4 + 8 + 4) / 2^20
  add("floor: order(gap1)", "-", n, 0, "radix", timed(function() order(s$gap1, method = "radix")))
  set.seed(2)
  px <- runif(m, 0, 3)
  py <- runif(m, 0, 3)
  for (meth in c("ipcw1", "ipcw2")) {
    cs <- if (meth == "ipcw2") csurv
    fit_it <- function() suppressWarnings(gapfit(s$gap1, s$event1, s$gap2, s$event2,
                                                 method = meth, csurv1 = cs, csurv = cs))
    fit <- fit_it()
    add("gapfit() (the masses included)", meth, n, 0, "current", timed(fit_it))
    # the masses alone, from the fit's orders as the fit passes them, and
    # with the orders formed (a fit that does not hold them)
    sa <- ns$as_sample(s$gap1, s$event1, s$gap2, s$event2)
    o <- ns$canonical_order(meth, sa)
    ot <- order(sa$total[o], method = "radix")
    rm(sa)
    add("the masses from the fit's orders", meth, n, 0, "native",
        timed(function() ns$ipcw_mass_table(fit, o, ot)))
    add("the masses, orders formed", meth, n, 0, "native",
        timed(function() ns$ipcw_mass_table(fit)))
    add("the masses", meth, n, 0, "previous (R)", timed(function() ref_ipcw_masses(fit)))
    add("cdf_grid() 100 x 100", meth, n, 1e4, "current",
        timed(function() cdf_grid(fit, g100, g100)))
    add("cdf_grid() 100 x 100", meth, n, 1e4, "previous", timed(function() {
      r <- ref_ipcw_masses(fit)
      ns$grid_sorted(list(method = "kmw", n = fit$n, prepared = list(gap1 = r$gap1, gap2 = r$gap2),
                          terms = list(w = r$w)), g100, g100)
    }))
    add("cdf_grid() 100 x 100", meth, n, 1e4, "raw (own form)",
        timed(function() cdf_grid(fit, g100, g100, raw = TRUE)))
    add("cdf() at random points", meth, n, m, "current", timed(function() cdf(fit, px, py)))
    add("marginal() at random times", meth, n, m, "current", timed(function() marginal(fit, py)))
    add("marginal() steps", meth, n, 0, "current", timed(function() marginal(fit)))
    add("conditional() at random points", meth, n, m, "current",
        timed(function() suppressWarnings(conditional(fit, px, py, from = px / 2))))
    add("joint_surv() at random points", meth, n, m, "current",
        timed(function() joint_surv(fit, px, py)))
    rm(fit)
    # a fresh process: the fit, and the fit with one reported grid
    cs_arg <- if (meth == "ipcw2") ", csurv1 = cs, csurv = cs" else ""
    fx <- sprintf("fit <- suppressWarnings(gapfit(g1, e1, g2, e2, method = '%s'%s))", meth, cs_arg)
    f <- fresh(n, fx)
    add("gapfit(), fresh process", meth, n, 0, "current", f$t, f$peak, input_mb)
    g <- fresh(n, paste0(fx, "; g <- cdf_grid(fit, seq(0.01, 3, length.out = 100), ",
                         "seq(0.01, 3, length.out = 100))"))
    add("gapfit() + cdf_grid() 100 x 100, fresh", meth, n, 1e4, "current", g$t, g$peak, input_mb)
  }
  rm(s)
}

res <- do.call(rbind, rows)
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
utils::write.csv(res, file.path(out_dir, "ipcw-masses.csv"), row.names = FALSE)
fl <- res$min[res$task == "floor: order(gap1)"][match(res$n, res$n[res$task == "floor: order(gap1)"])]
fmt <- function(v) ifelse(is.na(v), "", trimws(formatC(v, format = "g", digits = 3)))
load <- tryCatch(readLines("/proc/loadavg")[1L], error = function(e) "unknown")
md <- c(
  "# The reported IPCW estimates at scale",
  "",
  sprintf(paste(
    "Measured %s on %s (load average at the end: %s); elapsed seconds, min / median of 5 runs",
    "(a single run where the median is blank); simulated exponential gap times, 80 %% observed",
    "first gaps, 70 %% observed second gaps; ipcw2 with csurv1 = csurv = exp(-t / 3); %g random",
    "points in [0, 3]^2; the default %d threads. `current`: the masses formed once at fit time",
    "(GtMassesIPCW) and read by the weighted kernel; `previous`: the masses formed in R at every",
    "call (the former `ipcw_masses()`, kept as the tests' reference) and read by the same kernel;",
    "`raw`: the estimator's own form (`raw = TRUE`). `x order`: min over the same run's one radix",
    "`order(gap1)` at that n. Fresh-process rows: one run, the rise of VmHWM over VmRSS with the",
    "input in memory. Written by `bench/ipcw-masses.R`."),
    format(Sys.time(), "%Y-%m-%d %H:%M"), R.version.string, load, m, ns$default_threads()),
  "",
  "| task | method | n | points | algorithm | min | median | x order | peak rise MB | input MB |",
  "|---|---|---:|---:|---|---:|---:|---:|---:|---:|",
  sprintf("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |", res$task, res$method, fmt(res$n),
          fmt(res$m), res$algorithm, fmt(res$min), fmt(res$median), fmt(res$min / fl),
          fmt(res$peak_mb), fmt(res$input_mb)),
  "")
writeLines(md, file.path(out_dir, "ipcw-masses.md"))
