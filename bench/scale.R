# Evaluation at scale: the kernels of the R layer against the floors (one
# radix order of gap1, one read of the data) and against the previous
# algorithm (the native grid routines over the points' distinct values),
# min / median of 5 runs, elapsed seconds.
#
#   Rscript bench/scale.R LIB RESULTS [n] [big_n] [fit_ns]
#
# n (default 10^6) for every row; big_n (default 0: skipped) for the fit and
# one 100 x 100 grid at a large n, each run in a fresh R process whose rise
# of the peak resident set (VmHWM over the VmRSS before the work, the input
# already in memory; the peak is reset after the input is made where Linux
# allows) is reported beside the input's size; fit_ns (default none: a
# comma-separated list, e.g. 1e5) more sizes at which the fit alone is
# timed beside its floor. Writes
# RESULTS/scale.csv and RESULTS/scale.md. Use at most 4 threads: the
# thread rows compare 1 and 4.
args <- commandArgs(trailingOnly = TRUE)
lib <- args[1L]
out_dir <- args[2L]
n <- if (length(args) >= 3L) as.numeric(args[3L]) else 1e6
big <- if (length(args) >= 4L) as.numeric(args[4L]) else 0
fit_ns <- if (length(args) >= 5L) as.numeric(strsplit(args[5L], ",")[[1L]]) else numeric(0)
library(gaptimes, lib.loc = lib)
ns <- asNamespace("gaptimes")

sample_gaps <- function(n, seed = 1) {
  set.seed(seed)
  g1 <- rexp(n)
  e1 <- rbinom(n, 1, 0.8)
  list(gap1 = g1, event1 = e1, gap2 = ifelse(e1 == 1, rexp(n), 0),
       event2 = ifelse(e1 == 1, rbinom(n, 1, 0.7), 0))
}

# min and median of `reps` runs; a task whose first run exceeds `long`
# seconds is run once (median NA)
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
add <- function(task, method, n, m, threads, what, t) {
  rows[[length(rows) + 1L]] <<- data.frame(task = task, method = method, n = n, m = m,
                                           threads = threads, algorithm = what,
                                           min = t[["min"]], median = t[["median"]])
  cat(sprintf("%-28s %-6s n=%-8g m=%-7g threads=%d %-10s %8.3f %8.3f\n", task, method, n, m,
              threads, what, t[["min"]], t[["median"]]))
}

s <- sample_gaps(n)
add("floor: order(gap1)", "-", n, 0, 1, "radix", timed(function() order(s$gap1, method = "radix")))
add("floor: read the data", "-", n, 0, 1, "sum", timed(function() sum(s$gap1) + sum(s$gap2)))

# the stages of gapfit() (the R layer's fit of a sample), kmw: current (one
# sort of each array, reused: time_sort(), the refined canonical order, the
# canonical arrays as the preparation) and previous (time_fix() on the three
# arrays, the multi-key canonical order, the gathers, the compiled
# preparation)
a <- ns$validate_sample(s$gap1, s$event1, s$gap2, s$event2)
add("gapfit() stage: checks of the sample", "kmw", n, 0, 1, "current",
    timed(function() ns$validate_sample(s$gap1, s$event1, s$gap2, s$event2)))
add("gapfit() stage: times within rounding (3 arrays)", "kmw", n, 0, 1, "current",
    timed(function() ns$as_sample(a$gap1, a$event1, a$gap2, a$event2, "kmw")))
old_sample <- function(a) {
  v <- list(gap1 = ns$time_fix(as.double(a$gap1) + 0), event1 = as.integer(a$event1),
            gap2 = ns$time_fix(as.double(a$gap2) + 0), event2 = as.integer(a$event2))
  v$total <- ns$time_fix(v$gap1 + v$gap2)
  v
}
add("gapfit() stage: times within rounding (3 arrays)", "kmw", n, 0, 1, "previous",
    timed(function() old_sample(a)))
as <- ns$as_sample(a$gap1, a$event1, a$gap2, a$event2, "kmw")
add("gapfit() stage: canonical order and arrays", "kmw", n, 0, 1, "current",
    timed(function() ns$canonical_by_orders("kmw", as, NULL, NULL)))
as_old <- old_sample(a)
add("gapfit() stage: canonical order and arrays", "kmw", n, 0, 1, "previous",
    timed(function() {
      o <- ns$canonical_order("kmw", as_old)
      ns$canonical_arrays("kmw", as_old, NULL, NULL, o)
    }))
sc <- ns$canonical_by_orders("kmw", as, NULL, NULL)
add("gapfit() stage: preparation + weights", "kmw", n, 0, 1, "current",
    timed(function() ns$fit_terms("kmw", ns$prepare_sample("kmw", sc, NULL, NULL, FALSE), n)))
add("gapfit() stage: preparation + weights", "kmw", n, 0, 1, "previous",
    timed(function() ns$fit_terms("kmw", ns$native_prepare("kmw", sc), n)))
rm(a, as, as_old, sc)

# the fit alone at more sizes, beside its floor (the fit's cache makers,
# which other evaluations need, are timed apart: "cache makers" is
# fit_cache() on the finished fit, without the fit's sorts)
for (nn in fit_ns) {
  sn <- sample_gaps(nn)
  add("floor: order(gap1)", "-", nn, 0, 1, "radix",
      timed(function() order(sn$gap1, method = "radix")))
  for (m in c("kmw", "ckm", "ipcw1")) {
    add("gapfit()", m, nn, 0, 1, "current",
        timed(function() suppressWarnings(gapfit(sn$gap1, sn$event1, sn$gap2, sn$event2, method = m))))
    fit <- suppressWarnings(gapfit(sn$gap1, sn$event1, sn$gap2, sn$event2, method = m))
    add("gapfit(): its cache makers", m, nn, 0, 1, "current",
        timed(function() ns$fit_cache(fit)))
  }
  rm(sn, fit)
}

set.seed(2)
px <- runif(1e5, 0, 3)
py <- runif(1e5, 0, 3)
g100 <- seq(0.01, 3, length.out = 100)
g200 <- seq(0.01, 3, length.out = 200)
for (m in c("kmw", "kmpw", "ckm", "ipcw1")) {
  fit <- suppressWarnings(gapfit(s$gap1, s$event1, s$gap2, s$event2, method = m))
  add("gapfit()", m, n, 0, 1, "current",
      timed(function() suppressWarnings(gapfit(s$gap1, s$event1, s$gap2, s$event2, method = m))))
  if (m != "kmpw") {
    add("gapfit(): its cache makers", m, n, 0, 1, "current", timed(function() ns$fit_cache(fit)))
  }
  # points: the previous algorithm paid a native grid over the points'
  # distinct values; 1000 random points for it and the kernel, 10^5 for the
  # kernel of kmw and kmpw
  k <- 1:1000
  add("cdf() at random points", m, n, 1000, 1, "previous", timed(function() {
    ns$native_grid_call(m, fit$prepared, fit$n, sort(px[k]), sort(py[k]))
  }, reps = if (m %in% c("ckm", "ipcw1")) 1L else 5L))
  add("cdf() at random points", m, n, 1000, 1, "kernel",
      timed(function() cdf(fit, px[k], py[k], threads = 1, raw = TRUE)))
  if (m %in% c("kmw", "kmpw")) {
    add("cdf() at random points", m, n, 1e5, 1, "kernel",
        timed(function() cdf(fit, px, py, threads = 1)))
  }
  add("cdf_grid() 100 x 100", m, n, 1e4, 1, "previous",
      timed(function() ns$native_grid_call(m, fit$prepared, fit$n, g100, g100)))
  for (th in c(1L, 4L)) {
    add("cdf_grid() 100 x 100", m, n, 1e4, th, "kernel",
        timed(function() cdf_grid(fit, g100, g100, threads = th, raw = TRUE)))
    add("cdf_grid() 200 x 200", m, n, 4e4, th, "kernel",
        timed(function() cdf_grid(fit, g200, g200, threads = th, raw = TRUE)))
  }
  if (!ns$raw_is_proper(m)) {
    if (ns$method_info(m)$kernel == "ckm" || !exists("ipcw_masses", envir = ns)) {
      # the reported surface: the raw surface over the grid of distinct
      # observed times (at most 2000 a side), made proper by the transport
      ax <- ns$proper_axes(fit)
      raw_grid <- if (exists("proper_raw_grid", envir = ns)) ns$proper_raw_grid else ns$grid_sorted
      add(sprintf("proper grid %d x %d: raw surface", length(ax$x), length(ax$y)), m, n,
          length(ax$x) * length(ax$y), 2, "kernel", timed(function() raw_grid(fit, ax$x, ax$y)))
      raw <- raw_grid(fit, ax$x, ax$y)
      add("proper grid: transport", m, n, length(raw), 1, "R loop",
          timed(function() ns$proper_transport(raw)))
      add("proper grid: transport", m, n, length(raw), 1, "native",
          timed(function() ns$transport_kernel(raw)))
    } else {
      # the reported IPCW surface: non-negative masses, read by the
      # weighted kernel
      add("reported surface: the masses", m, n, 0, 1, "current",
          timed(function() ns$ipcw_masses(fit)))
    }
    add("cdf_grid() 100 x 100 reported", m, n, 1e4, 2, "kernel + proper",
        timed(function() cdf_grid(fit, g100, g100)))
  }
  if (m == "ipcw1") {
    add("marginal() at 1000 times", m, n, 1000, 1, "previous",
        timed(function() ns$native_marginal_points(m, fit$prepared, fit$n, sort(py[k]))))
    add("marginal() at 1000 times", m, n, 1000, 1, "kernel",
        timed(function() marginal(fit, py[k], threads = 1, raw = TRUE)))
  }
}

# The fit and one grid at a large n, each in a fresh process: seconds and
# the peak resident set, against one radix order of gap1 and the input.
if (big > 0) {
  one <- function(expr) {
    code <- sprintf(paste0(
      "library(gaptimes, lib.loc = '%s'); set.seed(1); n <- %.0f; g1 <- rexp(n); ",
      "e1 <- rbinom(n, 1, 0.8); g2 <- ifelse(e1 == 1, rexp(n), 0); ",
      "e2 <- ifelse(e1 == 1, rbinom(n, 1, 0.7), 0); gc(); ",
      "hwm0 <- as.numeric(sub('[^0-9]*([0-9]+).*', '\\\\1', grep('VmRSS', readLines('/proc/self/status'), value = TRUE))); ",
      "try(cat('5', file = '/proc/self/clear_refs'), silent = TRUE); ",
      "t <- system.time({%s})[['elapsed']]; ",
      "hwm <- as.numeric(sub('[^0-9]*([0-9]+).*', '\\\\1', grep('VmHWM', readLines('/proc/self/status'), value = TRUE))); ",
      "cat(t, hwm0, hwm, '\\n')"), lib, big, expr)
    r <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)), stdout = TRUE)
    as.numeric(strsplit(trimws(r[length(r)]), " +")[[1L]])
  }
  input_mb <- big * (8 + 4 + 8 + 4) / 2^20
  add("floor: order(gap1)", "-", big, 0, 1, "radix",
      c(min = one("order(g1, method = 'radix')")[1], median = NA))
  grid <- "seq(0.01, 3, length.out = 100), seq(0.01, 3, length.out = 100)"
  for (m in c("kmw", "ckm", "ipcw1")) {
    f <- one(sprintf("fit <- suppressWarnings(gapfit(g1, e1, g2, e2, method = '%s'))", m))
    add("gapfit()", m, big, 0, 1, "current", c(min = f[1], median = NA))
    rows[[length(rows)]]$peak_mb <- (f[3] - f[2]) / 1024
    rows[[length(rows)]]$input_mb <- input_mb
    # the fit without its cache makers (fit_cache() replaced, in the fresh
    # process only, by one that makes nothing)
    f <- one(sprintf("ns <- asNamespace('gaptimes'); unlockBinding('fit_cache', ns); assign('fit_cache', function(fit, sorts = NULL) NULL, envir = ns); fit <- suppressWarnings(gapfit(g1, e1, g2, e2, method = '%s'))", m))
    add("gapfit() without its cache makers", m, big, 0, 1, "current", c(min = f[1], median = NA))
    rows[[length(rows)]]$peak_mb <- (f[3] - f[2]) / 1024
    rows[[length(rows)]]$input_mb <- input_mb
    r <- one(sprintf("fit <- suppressWarnings(gapfit(g1, e1, g2, e2, method = '%s')); g <- cdf_grid(fit, %s, threads = 1, raw = TRUE)", m, grid))
    add("gapfit() + 100 x 100 grid", m, big, 1e4, 1, "kernel", c(min = r[1], median = NA))
    rows[[length(rows)]]$peak_mb <- (r[3] - r[2]) / 1024
    rows[[length(rows)]]$input_mb <- input_mb
    if (m != "kmw") {
      r <- one(sprintf("fit <- suppressWarnings(gapfit(g1, e1, g2, e2, method = '%s')); g <- cdf_grid(fit, %s)", m, grid))
      add("gapfit() + 100 x 100 grid reported", m, big, 1e4, 2, "kernel + proper",
          c(min = r[1], median = NA))
      rows[[length(rows)]]$peak_mb <- (r[3] - r[2]) / 1024
      rows[[length(rows)]]$input_mb <- input_mb
    }
  }
}

res <- do.call(rbind, lapply(rows, function(r) {
  for (k in c("peak_mb", "input_mb")) if (is.null(r[[k]])) r[[k]] <- NA_real_
  r
}))
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
utils::write.csv(res, file.path(out_dir, "scale.csv"), row.names = FALSE)
fmt <- function(v) ifelse(is.na(v), "", formatC(v, format = "g", digits = 3))
md <- c("# Evaluation at scale", "",
        sprintf("Measured %s on %s; elapsed seconds, min / median of 5 (a single run where the median is blank); simulated exponential gap times, 80 %% observed first gaps, 70 %% observed second gaps. `previous` is the native grid routine over the points' distinct values, which the R layer called before the kernels; `kernel` rows are the estimators' own values (raw = TRUE), `reported` rows the proper surface of ckm and ipcw (the raw surface over the grid of distinct observed times, at most 2000 a side, then the transport), which the R layer reports. Peak rise: VmHWM over VmRSS with the input in memory, fresh process. Produced by `bench/scale.R`.",
                format(Sys.time(), "%Y-%m-%d %H:%M"), R.version.string), "",
        "| task | method | n | points | threads | algorithm | min | median | peak rise MB | input MB |",
        "|---|---|---|---|---|---|---|---|---|---|",
        sprintf("| %s | %s | %s | %s | %d | %s | %s | %s | %s | %s |", res$task, res$method,
                fmt(res$n), fmt(res$m), res$threads, res$algorithm, fmt(res$min),
                fmt(res$median), fmt(res$peak_mb), fmt(res$input_mb)))
writeLines(md, file.path(out_dir, "scale.md"))
