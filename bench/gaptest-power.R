# Size and power of gaptest(), the test of equal joint distributions of the
# gap times in two groups, side by side with the log-rank test of the first
# gap (survival::survdiff()).
#
# Model: T1 Weibull (shape 1.5, scale s1), T2 Weibull (shape 1.2, scale s2),
# joined by a Gaussian copula of correlation rho (so each margin and the
# dependence can change alone); the total time censored uniformly on
# (0, cmax). Group 1 has s1 = 1, s2 = 1, rho = 0, cmax = 2.5 unless said.
#
# Scenarios:
#   null          both groups from the same model, the same censoring;
#   null_cens     the same gap times, group 2 censored on (0, 1.5): H0
#                 holds, the permutation test's assumption does not;
#   first         (a) T1's scale x 1.3 in group 2, T2 long (s2 = 4 in both
#                 groups), so that few second gaps are observed;
#   dependence    (b) rho = 0.6 in group 2: both margins the same;
#   second        (c) T2's scale x 1.4 in group 2: T1 and the copula the same.
# Each sample is tested by the permutation test (B = BENCH_GAPTEST_B) with
# both statistics, by the bootstrap under H0 (B = BENCH_GAPTEST_BOOT, "cvm")
# and by the log-rank test of the first gap. The table gives the rejection
# rate at level 0.05 and its Monte Carlo standard error, the rejection rate
# of each partial test alone (the first-gap and the joint part, at level
# 0.05 by their own permutation p-values) and the time per test.
#
# Usage: Rscript bench/gaptest-power.R LIB [OUT]
#   LIB  library folder holding the installed gaptimes (e.g. build/lib)
#   OUT  folder for gaptest-power.csv and gaptest-power.md (default
#        bench/results)
# Environment: BENCH_GAPTEST_N (subjects per group, default 200),
#   BENCH_GAPTEST_R (samples per null scenario, default 1000),
#   BENCH_GAPTEST_R_ALT (samples per alternative, default 400),
#   BENCH_GAPTEST_B (permutations, default 499), BENCH_GAPTEST_BOOT
#   (bootstrap resamples, default 199), CORES (processes, default 3).

args <- commandArgs(trailingOnly = TRUE)
stopifnot(length(args) >= 1L)
lib <- normalizePath(args[1L])
out <- if (length(args) >= 2L) args[2L] else "bench/results"
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(gaptimes))

env_num <- function(name, default) as.numeric(Sys.getenv(name, as.character(default)))
n <- env_num("BENCH_GAPTEST_N", 200)
R_null <- env_num("BENCH_GAPTEST_R", 1000)
R_alt <- env_num("BENCH_GAPTEST_R_ALT", 400)
B <- env_num("BENCH_GAPTEST_B", 499)
B_boot <- env_num("BENCH_GAPTEST_BOOT", 199)
cores <- env_num("CORES", 3)

# n subjects of the copula model
draw <- function(n, s1 = 1, s2 = 1, rho = 0, cmax = 2.5) {
  z1 <- stats::rnorm(n)
  z2 <- rho * z1 + sqrt(1 - rho^2) * stats::rnorm(n)
  t1 <- stats::qweibull(stats::pnorm(z1), 1.5, s1)
  t2 <- stats::qweibull(stats::pnorm(z2), 1.2, s2)
  cens <- stats::runif(n, 0, cmax)
  e1 <- as.integer(t1 <= cens)
  data.frame(gap1 = pmin(t1, cens), event1 = e1,
             gap2 = ifelse(e1 == 1L, pmin(t2, cens - t1), 0),
             event2 = as.integer(e1 == 1L & t2 <= cens - t1))
}

scenarios <- list(
  null = list(label = "H0, the same censoring", g1 = list(), g2 = list(), R = R_null),
  null_cens = list(label = "H0, group 2 censored on (0, 1.5)", g1 = list(),
                   g2 = list(cmax = 1.5), R = R_null),
  first = list(label = "(a) first gap's scale x 1.3, few second gaps observed",
               g1 = list(s2 = 4), g2 = list(s1 = 1.3, s2 = 4), R = R_alt),
  dependence = list(label = "(b) dependence: copula correlation 0 vs 0.6", g1 = list(),
                    g2 = list(rho = 0.6), R = R_alt),
  second = list(label = "(c) second gap's scale x 1.4", g1 = list(), g2 = list(s2 = 1.4),
                R = R_alt)
)
tests <- list(
  perm_cvm = list(null = "permutation", statistic = "cvm", B = B),
  perm_sup = list(null = "permutation", statistic = "sup", B = B),
  boot_cvm = list(null = "bootstrap", statistic = "cvm", B = B_boot)
)

# One sample of two groups and its tests; runs from its own stream seed.
one_sample <- function(seed, sc) {
  assign(".Random.seed", seed, envir = globalenv())
  d <- rbind(do.call(draw, c(list(n), sc$g1)), do.call(draw, c(list(n), sc$g2)))
  d$group <- factor(rep(c("1", "2"), each = n))
  fit <- gapfit(Gaps(gap1, event1, gap2, event2) ~ group, data = d)
  lr <- survival::survdiff(survival::Surv(gap1, event1) ~ group, data = d)
  res <- c(event1 = mean(d$event1), event2 = mean(d$event2),
           p_logrank = stats::pchisq(lr$chisq, 1, lower.tail = FALSE))
  for (nm in names(tests)) {
    t <- tests[[nm]]
    t0 <- proc.time()[["elapsed"]]
    g <- suppressWarnings(gaptest(fit, B = t$B, statistic = t$statistic, null = t$null,
                                  progress = FALSE))
    res[[paste0("time_", nm)]] <- proc.time()[["elapsed"]] - t0
    res[[paste0("p_", nm)]] <- g$p.value
    res[[paste0("first_", nm)]] <- g$partial$p.value[1L]
    res[[paste0("joint_", nm)]] <- g$partial$p.value[2L]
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
  res <- parallel::mclapply(seeds, one_sample, sc = scenarios[[sc]], mc.cores = cores,
                            mc.preschedule = TRUE)
  wall <- proc.time()[["elapsed"]] - t0
  m <- do.call(rbind, res)
  rate <- function(p) mean(p <= 0.05)
  for (nm in c(names(tests), "logrank")) {
    rej <- rate(m[, paste0("p_", nm)])
    part <- function(k) if (nm == "logrank") NA_real_ else rate(m[, paste0(k, "_", nm)])
    rows[[length(rows) + 1L]] <- data.frame(
      scenario = sc, description = scenarios[[sc]]$label, test = nm,
      B = if (nm == "logrank") NA_real_ else tests[[nm]]$B,
      samples = R, rejection = rej, mc_se = sqrt(rej * (1 - rej) / R),
      first_part = part("first"), joint_part = part("joint"),
      seconds_per_test = if (nm == "logrank") NA_real_ else mean(m[, paste0("time_", nm)]),
      observed1 = mean(m[, "event1"]), observed2 = mean(m[, "event2"]))
  }
  cat(sprintf("%s: %d samples in %.0f s on %d processes\n", sc, R, wall, cores))
}
tab <- do.call(rbind, rows)
print(tab[, c("scenario", "test", "samples", "rejection", "mc_se", "first_part", "joint_part")],
      digits = 3)
dir.create(out, showWarnings = FALSE, recursive = TRUE)
utils::write.csv(tab, file.path(out, "gaptest-power.csv"), row.names = FALSE)

get <- function(sc, nm) tab[tab$scenario == sc & tab$test == nm, ]
cell <- function(sc, nm) {
  a <- get(sc, nm)
  sprintf("%.3f (%.3f)", a$rejection, a$mc_se)
}
parts <- function(sc, nm) {
  a <- get(sc, nm)
  sprintf("%.3f / %.3f", a$first_part, a$joint_part)
}
secs <- function(nm) mean(tab$seconds_per_test[tab$test == nm])
obs <- function(sc) {
  a <- get(sc, "perm_cvm")
  sprintf("%.0f / %.0f", 100 * a$observed1, 100 * a$observed2)
}
ratio <- get("first", "perm_cvm")$rejection / get("first", "logrank")$rejection
md <- c(
  "# Size and power of `gaptest()`",
  "",
  sprintf("Made by `bench/gaptest-power.R` (CORES = %d). Two groups of %d subjects; T1 Weibull (shape 1.5, scale 1), T2 Weibull (shape 1.2, scale 1), independent (Gaussian copula, correlation 0), total time censored uniformly on (0, 2.5), unless the scenario says otherwise. `gaptest()` with its default `method = \"kmw\"` and `ngrid = 20`: the permutation test with B = %d and the bootstrap under H0 with B = %d; the log-rank test of the first gap by `survival::survdiff()`. %d samples under each null, %d under each alternative. Rejection rates at level 0.05, Monte Carlo standard errors in brackets; \"partial\" gives the rejection rates of the first-gap and the joint partial test alone (their own permutation p-values, before the combination). A test takes about %.2f s (permutation) and %.2f s (bootstrap) on one core.",
          cores, n, B, B_boot, R_null, R_alt, secs("perm_cvm"), secs("boot_cvm")),
  "",
  "| scenario | % observed T1 / T2 | permutation, `\"cvm\"` | partial: first / joint | permutation, `\"sup\"` | bootstrap under H0, `\"cvm\"` | log-rank, first gap |",
  "|---|---|---|---|---|---|---|")
for (sc in names(scenarios)) {
  md <- c(md, sprintf("| %s | %s | %s | %s | %s | %s | %s |", scenarios[[sc]]$label, obs(sc),
                      cell(sc, "perm_cvm"), parts(sc, "perm_cvm"), cell(sc, "perm_sup"),
                      cell(sc, "boot_cvm"), cell(sc, "logrank")))
}
md <- c(md, "",
        sprintf("Against (a), a change of the first gap's distribution alone with few second gaps observed, the permutation test (`\"cvm\"`) has %.0f %% of the log-rank test's power. Under unequal censoring only the bootstrap under H0 keeps its level; the permutation test then assumes what does not hold (see `?gaptest`).",
                100 * ratio))
writeLines(md, file.path(out, "gaptest-power.md"))
cat(md, sep = "\n")
