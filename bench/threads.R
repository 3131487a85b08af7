# Threads: the reported estimates on 1, 2 and 4 threads at n = 10^6, min /
# median of 5 runs, elapsed seconds. The runs of one task alternate between
# the thread counts (1, 2, 4, 1, 2, 4, ...), so that a change of the
# machine's load falls on all of them alike; the load (1-minute average)
# and the cores this process may use are written beside the figures. Run it
# on 4 free cores (make bench does so when BENCH_CPUS is set, through
# taskset): on a machine whose cores are busy, threads wait for them.
#
#   Rscript bench/threads.R LIB RESULTS [n]
#
# Rows: cdf_grid() 200 x 200 (the reported surface) for kmw, kmpw, ckm and
# ipcw1, and the raw surface (raw = TRUE) for ckm and ipcw1; cdf() at 10^5
# random points; conditional() at 10^4 random points. For kmw also the
# previous evaluation (the weighted kernel over the whole prepared sample,
# as a fit without its cache reads it), and the one-thread floors: one radix
# order of gap1 and one read of the data. Writes RESULTS/threads.csv and
# RESULTS/threads.md.
args <- commandArgs(trailingOnly = TRUE)
lib <- args[1L]
out_dir <- args[2L]
n <- if (length(args) >= 3L) as.numeric(args[3L]) else 1e6
library(gaptimes, lib.loc = lib)
ns <- asNamespace("gaptimes")
threads <- c(1L, 2L, 4L)
reps <- 5L

set.seed(1)
g1 <- rexp(n)
e1 <- rbinom(n, 1, 0.8)
s <- list(gap1 = g1, event1 = e1, gap2 = ifelse(e1 == 1, rexp(n), 0),
          event2 = ifelse(e1 == 1, rbinom(n, 1, 0.7), 0))
set.seed(2)
px <- runif(1e5, 0, 3)
py <- runif(1e5, 0, 3)
g200 <- seq(0.01, 3, length.out = 200)

load1 <- function() as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1L]][1L])
cpus <- tryCatch(as.integer(system("nproc", intern = TRUE)), error = function(e) NA_integer_)

rows <- list()
# f(t) run reps times on each thread count, alternating; one row per count
add_task <- function(task, method, points, algorithm, f, counts = threads) {
  t <- matrix(NA_real_, reps, length(counts))
  l <- numeric(0)
  for (r in seq_len(reps)) for (j in seq_along(counts)) {
    gc(FALSE)
    l <- c(l, load1())
    t[r, j] <- system.time(f(counts[j]))[["elapsed"]]
  }
  for (j in seq_along(counts)) {
    rows[[length(rows) + 1L]] <<- data.frame(
      task = task, method = method, n = n, m = points, threads = counts[j],
      algorithm = algorithm, min = min(t[, j]), median = stats::median(t[, j]),
      load = round(mean(l), 1))
    cat(sprintf("%-34s %-6s threads=%d %-9s %8.4f %8.4f  load %.1f\n", task, method,
                counts[j], algorithm, min(t[, j]), stats::median(t[, j]), mean(l)))
  }
}

add_task("floor: order(gap1)", "-", 0, "radix",
         function(t) order(s$gap1, method = "radix"), 1L)
add_task("floor: read the data", "-", 0, "sum", function(t) sum(s$gap1) + sum(s$gap2), 1L)

for (m in c("kmw", "kmpw", "ckm", "ipcw1")) {
  fit <- suppressWarnings(gapfit(s$gap1, s$event1, s$gap2, s$event2, method = m,
                                 prob2 = if (m == "kmpw") ifelse(s$event1 == 1, 0.7, 0)))
  add_task("cdf_grid() 200 x 200", m, 4e4, "reported",
           function(t) cdf_grid(fit, g200, g200, threads = t))
  if (m == "kmw") {
    bare <- fit
    bare$cache$weighted <- NULL
    stopifnot(identical(cdf_grid(bare, g200, g200), cdf_grid(fit, g200, g200)))
    add_task("cdf_grid() 200 x 200", m, 4e4, "previous",
             function(t) cdf_grid(bare, g200, g200, threads = t))
  }
  if (!ns$raw_is_proper(m)) {
    add_task("cdf_grid() 200 x 200", m, 4e4, "raw",
             function(t) cdf_grid(fit, g200, g200, threads = t, raw = TRUE))
  }
  add_task("cdf() at random points", m, 1e5, "reported",
           function(t) cdf(fit, px, py, threads = t))
  k <- 1:1e4
  add_task("conditional() at random points", m, 1e4, "reported",
           function(t) conditional(fit, px[k] + 0.5, py[k], from = 0.5, threads = t))
  rm(fit)
}

res <- do.call(rbind, rows)
key <- paste(res$task, res$method, res$algorithm)
one <- res[res$threads == 1L, ]
base <- function(v) one[[v]][match(key, paste(one$task, one$method, one$algorithm))]
res$speedup_min <- round(base("min") / res$min, 2)
res$speedup_median <- round(base("median") / res$median, 2)
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
utils::write.csv(res, file.path(out_dir, "threads.csv"), row.names = FALSE)
fmt <- function(v) formatC(v, format = "g", digits = 3)
md <- c("# Threads", "",
        sprintf(paste("Measured %s on %s, n = %g (simulated exponential gap times, 80 %% observed",
                      "first gaps, 70 %% observed second gaps), %s cores available to the process",
                      "(%s); elapsed seconds, min / median of %d runs that alternate between the",
                      "thread counts; speed-up = one thread's time over this one's (min over min,",
                      "median over median); load = the machine's 1-minute load average during the",
                      "task (%d cores in all). `previous` is the weighted kernel over the whole",
                      "prepared sample (a kmw fit without its sorted weights). Produced by",
                      "`bench/threads.R`."),
                format(Sys.time(), "%Y-%m-%d %H:%M"), R.version.string, n, cpus,
                Sys.getenv("BENCH_CPUS", "no affinity set"), reps, parallel::detectCores()), "",
        "| task | method | points | algorithm | threads | min | median | speed-up (min) | speed-up (median) | load |",
        "|---|---|---|---|---|---|---|---|---|---|",
        sprintf("| %s | %s | %s | %s | %d | %s | %s | %s | %s | %s |", res$task, res$method,
                fmt(res$m), res$algorithm, res$threads, fmt(res$min), fmt(res$median),
                res$speedup_min, res$speedup_median, res$load))
writeLines(md, file.path(out_dir, "threads.md"))
