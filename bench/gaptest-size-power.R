# Size and power of gaptest(), the test of equal joint distributions of the
# gap times in two groups, by simulation from simulate_gaps() (model
# "weibull_exp": T1 Weibull, T2 given T1 exponential with rate
# rate2 * exp(dep * T1), censoring of the total time uniform on
# (0, cens_max)).
#
# Scenarios (group 1 always has the model's defaults):
#   null         group 2 drawn from the same model, censoring included;
#   scale1       group 2 with the first-gap scale multiplied by SCALE1;
#   dependence   group 2 with dep = DEP: T2 depends otherwise on T1, the
#                marginal of T1 is the same in both groups;
#   censoring    the same gap times in both groups, but group 2 censored
#                uniformly on (0, CENS2) (shorter follow-up): H0 holds, the
#                permutation test's assumption does not.
# Each sample is tested by the permutation test (B = BENCH_GAPTEST_B, with
# both statistics) and by the bootstrap under H0 (B = BENCH_GAPTEST_BOOT,
# statistic "cvm"); the table gives the rejection rate at level 0.05, its
# Monte Carlo standard error and the time per test.
#
# Usage: Rscript bench/gaptest-size-power.R LIB [OUT]
#   LIB  library folder holding the installed gaptimes (e.g. build/lib)
#   OUT  folder for gaptest.csv and gaptest.md (default bench/results)
# Environment: BENCH_GAPTEST_N (subjects per group, default 200),
#   BENCH_GAPTEST_R (samples per null scenario, default 500),
#   BENCH_GAPTEST_R_ALT (samples per alternative, default 400),
#   BENCH_GAPTEST_B (permutations, default 499), BENCH_GAPTEST_BOOT
#   (bootstrap resamples, default 199), BENCH_GAPTEST_CORES (processes,
#   default 4), BENCH_GAPTEST_METHOD (default kmw), SCALE1 (default 1.3), DEP
#   (default 0), CENS2 (default 1.2).

args <- commandArgs(trailingOnly = TRUE)
stopifnot(length(args) >= 1L)
lib <- normalizePath(args[1L])
out <- if (length(args) >= 2L) args[2L] else "bench/results"
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(gaptimes))

env_num <- function(name, default) as.numeric(Sys.getenv(name, as.character(default)))
n <- env_num("BENCH_GAPTEST_N", 200)
R_null <- env_num("BENCH_GAPTEST_R", 500)
R_alt <- env_num("BENCH_GAPTEST_R_ALT", 400)
B <- env_num("BENCH_GAPTEST_B", 499)
B_boot <- env_num("BENCH_GAPTEST_BOOT", 199)
cores <- env_num("BENCH_GAPTEST_CORES", 4)
method <- Sys.getenv("BENCH_GAPTEST_METHOD", "kmw")
scale1 <- env_num("SCALE1", 1.3)
dep <- env_num("DEP", 0)
cens2 <- env_num("CENS2", 1.2)

scenarios <- list(
  null = list(label = "H0, the same censoring", g2 = list(), R = R_null),
  scale1 = list(label = sprintf("first-gap scale x %g in group 2", scale1),
                g2 = list(scale1 = scale1), R = R_alt),
  dependence = list(label = sprintf("dep = %g in group 2 (T1 marginal equal)", dep),
                    g2 = list(dep = dep), R = R_alt),
  censoring = list(label = sprintf("H0, group 2 censored on (0, %g)", cens2),
                   g2 = list(cens_max = cens2), R = R_null)
)
tests <- list(
  perm_cvm = list(null = "permutation", statistic = "cvm", B = B),
  perm_sup = list(null = "permutation", statistic = "sup", B = B),
  boot_cvm = list(null = "bootstrap", statistic = "cvm", B = B_boot)
)

# One sample of two groups and its tests; runs from its own stream seed.
one_sample <- function(seed, g2) {
  assign(".Random.seed", seed, envir = globalenv())
  d1 <- simulate_gaps(n)
  d2 <- do.call(simulate_gaps, c(list(n), g2))
  d <- rbind(d1, d2)
  d$group <- factor(rep(c("1", "2"), each = n))
  fit <- gapfit(Gaps(gap1, event1, gap2, event2) ~ group, data = d, method = method)
  res <- c(event1 = mean(d$event1), event2 = mean(d$event2))
  for (nm in names(tests)) {
    t <- tests[[nm]]
    t0 <- proc.time()[["elapsed"]]
    p <- suppressWarnings(gaptest(fit, B = t$B, statistic = t$statistic, null = t$null,
                                  progress = FALSE)$p.value)
    res[[paste0("p_", nm)]] <- p
    res[[paste0("time_", nm)]] <- proc.time()[["elapsed"]] - t0
  }
  res
}

RNGkind("L'Ecuyer-CMRG")
set.seed(20261222)
s <- .Random.seed
rows <- list()
for (sc in names(scenarios)) {
  R <- scenarios[[sc]]$R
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
  for (nm in names(tests)) {
    rej <- mean(m[, paste0("p_", nm)] <= 0.05)
    rows[[length(rows) + 1L]] <- data.frame(
      scenario = sc, description = scenarios[[sc]]$label, test = nm,
      null = tests[[nm]]$null, statistic = tests[[nm]]$statistic, B = tests[[nm]]$B,
      samples = R, rejection = rej, mc_se = sqrt(rej * (1 - rej) / R),
      seconds_per_test = mean(m[, paste0("time_", nm)]),
      observed1 = mean(m[, "event1"]), observed2 = mean(m[, "event2"]))
  }
  cat(sprintf("%s: %d samples in %.0f s on %d processes\n", sc, R, wall, cores))
}
tab <- do.call(rbind, rows)
print(tab[, c("scenario", "test", "samples", "rejection", "mc_se", "seconds_per_test")],
      digits = 3)
dir.create(out, showWarnings = FALSE, recursive = TRUE)
utils::write.csv(tab, file.path(out, "gaptest.csv"), row.names = FALSE)

cell <- function(sc, nm) {
  a <- tab[tab$scenario == sc & tab$test == nm, ]
  sprintf("%.3f (%.3f)", a$rejection, a$mc_se)
}
secs <- function(nm) mean(tab$seconds_per_test[tab$test == nm])
nul <- tab[tab$scenario == "null", ]
md <- c(
  sprintf("Rejection rates at level 0.05 (Monte Carlo standard errors in brackets) of `gaptest()` on two groups of %d subjects from `simulate_gaps()` (model `\"weibull_exp\"`, about %.0f %% of the first and %.0f %% of the second gaps observed), `method = \"%s\"`: the permutation test with B = %d and the bootstrap under H0 with B = %d; %d samples under each null, %d under each alternative. A test takes about %.2f s (permutation) and %.2f s (bootstrap) on one core.",
          n, 100 * nul$observed1[1L], 100 * nul$observed2[1L], method, B, B_boot, R_null,
          R_alt, secs("perm_cvm"), secs("boot_cvm")),
  "",
  "| scenario | permutation, `\"cvm\"` | permutation, `\"sup\"` | bootstrap under H0, `\"cvm\"` |",
  "|---|---|---|---|")
for (sc in names(scenarios)) {
  md <- c(md, sprintf("| %s | %s | %s | %s |", scenarios[[sc]]$label, cell(sc, "perm_cvm"),
                      cell(sc, "perm_sup"), cell(sc, "boot_cvm")))
}
writeLines(md, file.path(out, "gaptest.md"))
cat(md, sep = "\n")
