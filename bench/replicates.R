# The cost of a bootstrap replicate against its native work: the time of one
# replicate of cdf_ci() / marginal_ci() (draw, refit, statistic values, as
# boot_chunk() runs it) beside the time its compiled routines take (every
# .C call of the replicate: the preparation, the fit's terms, the kernels,
# the proper construction's grid), and beside the previous replicate (the
# refit through as_sample() and the canonical order, F from cdf_grid() over
# all pairs of the distinct values, the first gap's steps always), min /
# median of 5 runs of B replicates, milliseconds a replicate.
#
#   Rscript bench/replicates.R LIB RESULTS [ns]
#
# ns: comma-separated sample sizes (default 1000,10000,100000). Writes
# RESULTS/replicates.csv and RESULTS/replicates.md.
args <- commandArgs(trailingOnly = TRUE)
lib <- args[1L]
out_dir <- args[2L]
ns_ <- if (length(args) >= 3L) as.numeric(strsplit(args[3L], ",")[[1L]]) else c(1e3, 1e4, 1e5)
library(gaptimes, lib.loc = lib)
ns <- asNamespace("gaptimes")

# times in whole days, as real data come (ties on both gaps)
sample_gaps <- function(n, seed = 1) {
  set.seed(seed)
  e1 <- rbinom(n, 1, 0.8)
  data.frame(gap1 = round(rexp(n) * 365), event1 = e1,
             gap2 = ifelse(e1 == 1, round(rexp(n) * 365), 0),
             event2 = ifelse(e1 == 1, rbinom(n, 1, 0.7), 0))
}

# the compiled time of everything evaluated in f(): gap_c() (every .C call of
# the package) timed around each call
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

# the previous replicate's statistic values: F from cdf_grid() over the
# distinct values, the first gap's steps formed for every replicate
previous_values <- function(fit, rows) {
  by <- ns$rows_by_kind(rows)
  out <- rep(NA_real_, length(rows$kind))
  need <- lapply(names(by), function(k) {
    j <- ns$gap_statistics[[k]]$joint
    i <- by[[k]]
    if (is.null(j)) list(numeric(0), numeric(0)) else j(rows$x[i], rows$y[i], rows$from[i])
  })
  f <- ns$grid_joint(fit)(unlist(lapply(need, `[[`, 1L)), unlist(lapply(need, `[[`, 2L)))
  ctx <- list(fit = fit, first = ns$first_gap_steps(fit))
  at <- 0L
  for (m in seq_along(by)) {
    i <- by[[m]]
    len <- length(need[[m]][[1L]])
    out[i] <- ns$gap_statistics[[names(by)[m]]]$value(f[at + seq_len(len)], rows$x[i],
                                                      rows$y[i], rows$from[i], ctx)
    at <- at + len
  }
  out
}

run_replicates <- function(src, rows, idx, previous) {
  if (previous) {
    src$base <- NULL
    for (i in idx) previous_values(ns$boot_refit(src, i), rows)
  } else {
    for (i in idx) ns$statistic_values(ns$boot_refit(src, i), rows)
  }
}

res <- list()
add <- function(...) {
  r <- data.frame(...)
  res[[length(res) + 1L]] <<- r
  print(r)
}
x <- c(100, 365, 730)
y <- c(100, 365, 730)
tasks <- list(
  cdf_ci = ns$statistic_rows(rep("cdf", 3L), x, y),
  `cdf_ci conditional` = ns$statistic_rows(rep("conditional", 3L), x, y, c(0, 100, 365)),
  `marginal_ci gap 2` = ns$statistic_rows(rep("marginal2", 3L), x, y)
)
for (n in ns_) {
  d <- sample_gaps(n)
  for (m in c("kmw", "ckm", "ipcw1")) {
    fit <- gapfit(d$gap1, d$event1, d$gap2, d$event2, method = m)
    src <- ns$boot_source(fit)
    # fewer replicates where each costs a proper grid over the distinct times
    B <- max(3L, as.integer(if (m == "kmw") 2e5 / n else 2e4 / n))
    set.seed(3)
    idx <- lapply(seq_len(B), function(b) sample.int(n, n, replace = TRUE))
    for (task in names(tasks)) {
      rows <- tasks[[task]]
      stopifnot(identical(lapply(idx[1:2], function(i) ns$statistic_values(ns$boot_refit(src, i), rows)),
                          lapply(idx[1:2], function(i) {
                            s0 <- src
                            s0$base <- NULL
                            previous_values(ns$boot_refit(s0, i), rows)
                          })))
      t_now <- t_prev <- t_nat <- numeric(5)
      for (r in 1:5) {
        gc(FALSE)
        t_prev[r] <- system.time(run_replicates(src, rows, idx, TRUE))[["elapsed"]] / B
        t_now[r] <- system.time(run_replicates(src, rows, idx, FALSE))[["elapsed"]] / B
        set_gap_c(native_clock$timed)
        native_clock$reset()
        run_replicates(src, rows, idx, FALSE)
        t_nat[r] <- native_clock$get() / B
        set_gap_c(native_clock$orig)
      }
      add(task = task, method = m, n = n, B = B,
          replicate_min = 1000 * min(t_now), replicate_median = 1000 * median(t_now),
          native_min = 1000 * min(t_nat), native_median = 1000 * median(t_nat),
          previous_min = 1000 * min(t_prev), previous_median = 1000 * median(t_prev),
          ratio = min(t_now) / min(t_nat))
    }
  }
}
tab <- do.call(rbind, res)
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
utils::write.csv(tab, file.path(out_dir, "replicates.csv"), row.names = FALSE)
f3 <- function(v) formatC(v, digits = 3, format = "g")
md <- c("# The cost of a bootstrap replicate",
        "",
        sprintf("Measured %s on %s; milliseconds a replicate, min / median of 5 runs of B replicates (one core); times in whole days (ties), 80 %% observed first gaps, 70 %% observed second gaps; three points a statistic. `native` is the time of the replicate's compiled calls (.C: preparation, terms, kernels, the proper construction's grid), `previous` the replicate before this change (refit through as_sample() and the multi-key canonical order, F over the grid of all distinct values through cdf_grid(), the first gap's steps in every replicate). `ratio` = replicate / native (target: at most 1.5). Produced by `bench/replicates.R`.",
                format(Sys.time(), "%Y-%m-%d %H:%M"), R.version.string),
        "",
        "| statistic | method | n | B | replicate min | median | native min | median | previous min | median | ratio |",
        "|---|---|---|---|---|---|---|---|---|---|---|",
        sprintf("| %s | %s | %s | %d | %s | %s | %s | %s | %s | %s | %.2f |", tab$task, tab$method,
                format(tab$n, scientific = TRUE), tab$B, f3(tab$replicate_min),
                f3(tab$replicate_median), f3(tab$native_min), f3(tab$native_median),
                f3(tab$previous_min), f3(tab$previous_median), tab$ratio))
writeLines(md, file.path(out_dir, "replicates.md"))
