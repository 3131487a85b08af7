# The cost of a bootstrap replicate against its native work: the time of one
# replicate of cdf_ci() / marginal_ci() as boot_chunk() runs it (the draw of
# the resample, then the replicate kernel from its counts for kmw and ipcw1,
# or the refit and the statistic values for ckm), beside its compiled work:
# the draw (sample.int(), R's generator) and every .C call of the replicate
# (for kmw and ipcw1 the one kernel call; for ckm the preparation, the
# terms and the proper grid of the refit). Also the replicate of the
# session before (every replicate refitted: boot_refit() and
# statistic_values()) and the one before that (the refit through
# as_sample() and the canonical order, F from cdf_grid() over all pairs of
# the distinct values). Min / median of 5 runs of B replicates, one core,
# milliseconds a replicate.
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

# the replicate of two sessions before: F from cdf_grid() over the distinct
# values, the first gap's steps formed for every replicate
oldest_values <- function(fit, rows) {
  plan <- ns$rows_plan(rows)
  f <- ns$grid_joint(fit)(plan$a, plan$b)
  ctx <- list(fit = fit, first = ns$first_gap_steps(fit),
              marginal2 = function(y) marginal(fit, y))
  ns$rows_values(plan, f, ctx)
}

# B replicates from the stream seeds, as boot_chunk() runs them; `how`:
# "now" (the draw's own path), "refit" (every replicate refitted),
# "oldest" (the refit without the source's base, F over the grid).
run_replicates <- function(src, what, seeds, how) {
  n <- length(src$gap1)
  genv <- globalenv()
  if (how == "now") what <- ns$gap_draw_setup$bootstrap(src, what)
  if (how == "oldest") src$base <- NULL
  for (s in seeds) {
    assign(".Random.seed", s, envir = genv)
    if (how == "now") {
      ns$gap_draws$bootstrap(src, what, n)
    } else {
      refit <- ns$boot_refit(src, sample.int(n, n, replace = TRUE))
      if (how == "refit") ns$statistic_values(refit, what$rows) else oldest_values(refit, what$rows)
    }
  }
}
run_draws <- function(n, seeds) {
  genv <- globalenv()
  for (s in seeds) {
    assign(".Random.seed", s, envir = genv)
    sample.int(n, n, replace = TRUE)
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
saved_kind <- RNGkind()
for (n in ns_) {
  d <- sample_gaps(n)
  for (m in c("kmw", "ckm", "ipcw1")) {
    fit <- gapfit(d$gap1, d$event1, d$gap2, d$event2, method = m)
    src <- ns$boot_source(fit)
    # fewer replicates where each refits a proper grid over the distinct times
    B <- max(3L, as.integer(if (m == "ckm") 2e4 / n else 2e5 / n))
    set.seed(3)
    seeds <- ns$boot_seeds(B)
    for (task in names(tasks)) {
      rows <- tasks[[task]]
      what <- list(draw = "bootstrap", rows = rows, size = length(rows$kind))
      # the draw's path gives the values of a refit of its resample
      RNGkind("L'Ecuyer-CMRG")
      w1 <- ns$gap_draw_setup$bootstrap(src, what)
      for (s in seeds[1:2]) {
        assign(".Random.seed", s, envir = globalenv())
        v1 <- ns$gap_draws$bootstrap(src, w1, n)
        assign(".Random.seed", s, envir = globalenv())
        v2 <- ns$statistic_values(ns$boot_refit(src, sample.int(n, n, replace = TRUE)), rows)
        stopifnot(identical(v1, v2))
      }
      t_now <- t_refit <- t_old <- t_nat <- t_draw <- numeric(5)
      for (r in 1:5) {
        gc(FALSE)
        t_old[r] <- system.time(run_replicates(src, what, seeds, "oldest"))[["elapsed"]] / B
        t_refit[r] <- system.time(run_replicates(src, what, seeds, "refit"))[["elapsed"]] / B
        t_now[r] <- system.time(run_replicates(src, what, seeds, "now"))[["elapsed"]] / B
        t_draw[r] <- system.time(run_draws(n, seeds))[["elapsed"]] / B
        set_gap_c(native_clock$timed)
        native_clock$reset()
        run_replicates(src, what, seeds, "now")
        t_nat[r] <- native_clock$get() / B
        set_gap_c(native_clock$orig)
      }
      RNGkind(saved_kind[1L], saved_kind[2L], saved_kind[3L])
      add(task = task, method = m, n = n, B = B, kernel = !is.null(w1$fast),
          replicate_min = 1000 * min(t_now), replicate_median = 1000 * median(t_now),
          draw_min = 1000 * min(t_draw), native_min = 1000 * min(t_nat),
          native_median = 1000 * median(t_nat),
          refit_min = 1000 * min(t_refit), refit_median = 1000 * median(t_refit),
          previous_min = 1000 * min(t_old), previous_median = 1000 * median(t_old),
          ratio = min(t_now) / (min(t_nat) + min(t_draw)),
          ratio_no_draw = (min(t_now) - min(t_draw)) / min(t_nat))
    }
  }
}
tab <- do.call(rbind, res)
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
utils::write.csv(tab, file.path(out_dir, "replicates.csv"), row.names = FALSE)
f3 <- function(v) formatC(v, digits = 3, format = "g")
md <- c("# The cost of a bootstrap replicate",
        "",
        sprintf("Measured %s on %s (load average %s); milliseconds a replicate, min / median of 5 runs of B replicates (one core) as `boot_chunk()` runs them, each from its own stream; times in whole days (ties), 80 %% observed first gaps, 70 %% observed second gaps; three points a statistic.",
                format(Sys.time(), "%Y-%m-%d %H:%M"), R.version.string,
                paste(format(utils::tail(as.numeric(strsplit(
                  sub(".*load average: ", "", system("uptime", intern = TRUE)), ", ")[[1L]]), 3)),
                  collapse = " ")),
        "",
        "- `replicate`: the draw of the resample, then (kmw, ipcw1: `kernel` TRUE) one kernel call from the counts of the drawn subjects (GtReplicateWeighted, GtReplicateIPCW1) or (ckm) the refit and the statistic values.",
        "- `draw`: the draw alone, `sample.int(n, n, replace = TRUE)` (compiled: R's generator); `native`: every .C call of the replicate (the kernel; for ckm the refit's preparation, terms and proper grid).",
        "- `ratio` = replicate / (native + draw), the target at most 1.5; `ratio w/o draw` = (replicate - draw) / native, the overhead over the .C calls alone.",
        "- `refit`: every replicate refitted from the source's base (boot_refit() + statistic_values(), this morning's replicate); `previous`: the refit through as_sample() and the canonical order, F over the grid of all distinct values (the replicate before that). Both include the draw.",
        "",
        "| statistic | method | n | B | kernel | replicate min | median | draw | native min | median | refit min | previous min | ratio | ratio w/o draw |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|",
        sprintf("| %s | %s | %s | %d | %s | %s | %s | %s | %s | %s | %s | %s | %.2f | %.2f |", tab$task,
                tab$method, format(tab$n, scientific = TRUE), tab$B, tab$kernel,
                f3(tab$replicate_min), f3(tab$replicate_median), f3(tab$draw_min),
                f3(tab$native_min), f3(tab$native_median), f3(tab$refit_min),
                f3(tab$previous_min), tab$ratio, tab$ratio_no_draw))
writeLines(md, file.path(out_dir, "replicates.md"))
