# Size and power of gaptime's permutation test gaptest() of equal joint
# distributions in two groups, by simulation from simulate_gaps() (model
# "weibull_exp": T1 Weibull, T2 given T1 exponential with rate
# rate2 * exp(dep * T1), uniform censoring of the total time on (0, cens_max),
# the same in both groups).
#
# Scenarios (group 1 always has the model's defaults):
#   null         group 2 drawn from the same model;
#   scale1       group 2 with the first-gap scale multiplied (SCALE1);
#   dependence   group 2 with dep = DEP (T2 depends otherwise on T1; the
#                marginal of T1 is the same in both groups).
# Each sample is tested by gaptest(B = BENCH_GAPTEST_B) with both statistics
# ("cvm" and "sup"); the table gives the rejection rate at level 0.05, its
# Monte Carlo standard error and the time per test.
#
# Usage: Rscript bench/gaptest-size-power.R LIB [OUT]
#   LIB  library folder holding the installed gaptimes (e.g. build/lib)
#   OUT  folder for gaptest.csv and gaptest.md (default bench/results)
# Environment: BENCH_GAPTEST_N (subjects per group, default 200),
#   BENCH_GAPTEST_R (samples per scenario, default 500), BENCH_GAPTEST_B
#   (permutations per test, default 499), BENCH_GAPTEST_CORES (processes,
#   default 4), BENCH_GAPTEST_METHOD (default kmw), SCALE1 (default 1.3),
#   DEP (default 0).

args <- commandArgs(trailingOnly = TRUE)
stopifnot(length(args) >= 1L)
lib <- normalizePath(args[1L])
out <- if (length(args) >= 2L) args[2L] else "bench/results"
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(gaptimes))

env_num <- function(name, default) as.numeric(Sys.getenv(name, as.character(default)))
n <- env_num("BENCH_GAPTEST_N", 200)
R <- env_num("BENCH_GAPTEST_R", 500)
B <- env_num("BENCH_GAPTEST_B", 499)
cores <- env_num("BENCH_GAPTEST_CORES", 4)
method <- Sys.getenv("BENCH_GAPTEST_METHOD", "kmw")
scale1 <- env_num("SCALE1", 1.3)
dep <- env_num("DEP", 0)

scenarios <- list(
  null = list(label = "H0: one model for both groups", g2 = list()),
  scale1 = list(label = sprintf("first-gap scale x %g in group 2", scale1),
                g2 = list(scale1 = scale1)),
  dependence = list(label = sprintf("dep = %g in group 2 (T1 marginal equal)", dep),
                    g2 = list(dep = dep))
)

# One sample of two groups and its two tests; runs from its own stream seed.
one_sample <- function(seed, g2) {
  assign(".Random.seed", seed, envir = globalenv())
  d1 <- simulate_gaps(n)
  d2 <- do.call(simulate_gaps, c(list(n), g2))
  d <- rbind(d1, d2)
  d$group <- factor(rep(c("1", "2"), each = n))
  fit <- gapfit(Gaps(gap1, event1, gap2, event2) ~ group, data = d, method = method)
  res <- c()
  for (st in c("cvm", "sup")) {
    t0 <- proc.time()[["elapsed"]]
    p <- suppressWarnings(gaptest(fit, B = B, statistic = st, progress = FALSE)$p.value)
    res[[paste0("p_", st)]] <- p
    res[[paste0("time_", st)]] <- proc.time()[["elapsed"]] - t0
  }
  res[["event1"]] <- mean(d$event1)
  res[["event2"]] <- mean(d$event2)
  unlist(res)
}

RNGkind("L'Ecuyer-CMRG")
set.seed(20261222)
s <- .Random.seed
rows <- list()
for (sc in names(scenarios)) {
  seeds <- vector("list", R)
  for (r in seq_len(R)) {
    seeds[[r]] <- s
    s <- parallel::nextRNGStream(s)
  }
  t0 <- proc.time()[["elapsed"]]
  res <- parallel::mclapply(seeds, one_sample, g2 = scenarios[[sc]]$g2, mc.cores = cores,
                            mc.preschedule = TRUE)
  wall <- proc.time()[["elapsed"]] - t0
  m <- do.call(rbind, res)
  for (st in c("cvm", "sup")) {
    rej <- mean(m[, paste0("p_", st)] <= 0.05)
    rows[[length(rows) + 1L]] <- data.frame(
      scenario = sc, description = scenarios[[sc]]$label, statistic = st, samples = R,
      rejection = rej, mc_se = sqrt(rej * (1 - rej) / R),
      seconds_per_test = mean(m[, paste0("time_", st)]),
      observed1 = mean(m[, "event1"]), observed2 = mean(m[, "event2"]))
  }
  cat(sprintf("%s: %d samples in %.0f s on %d processes\n", sc, R, wall, cores))
}
tab <- do.call(rbind, rows)
print(tab, digits = 3)
dir.create(out, showWarnings = FALSE, recursive = TRUE)
utils::write.csv(tab, file.path(out, "gaptest.csv"), row.names = FALSE)

md <- c(
  sprintf("Rejection rates of `gaptest()` at level 0.05: two groups of %d subjects from `simulate_gaps()` (model `\"weibull_exp\"`, about %.0f %% of first and %.0f %% of second gaps observed, the same censoring in both groups), `method = \"%s\"`, B = %d permutations, %d samples per scenario; Monte Carlo standard errors in brackets; time per test on one core (`Rscript bench/gaptest-size-power.R build/lib`).",
          n, 100 * mean(tab$observed1[tab$scenario == "null"]),
          100 * mean(tab$observed2[tab$scenario == "null"]), method, B, R),
  "",
  "| scenario | `statistic = \"cvm\"` | `statistic = \"sup\"` | seconds per test (cvm) |",
  "|---|---|---|---|")
for (sc in names(scenarios)) {
  a <- tab[tab$scenario == sc & tab$statistic == "cvm", ]
  b <- tab[tab$scenario == sc & tab$statistic == "sup", ]
  md <- c(md, sprintf("| %s | %.3f (%.3f) | %.3f (%.3f) | %.2f |", a$description,
                      a$rejection, a$mc_se, b$rejection, b$mc_se, a$seconds_per_test))
}
writeLines(md, file.path(out, "gaptest.md"))
cat(md, sep = "\n")
