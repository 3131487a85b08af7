# Times cdf_ci() with B = 1000 bootstrap replicates on colon_gaps over a
# 10 x 10 grid of points (100 pairs), on one core, on all cores by forking
# and on a local PSOCK cluster of all cores, and checks that the three give
# identical intervals for the same seed.
#
# Usage: Rscript bench/bench-ci.R LIB
#   LIB  library folder holding the installed gaptimes (e.g. build/boot/lib)
# Environment: BENCH_CI_B (replicates, default 1000), BENCH_CI_METHODS
# (comma-separated methods, default kmw; ipcw2 uses Kaplan-Meier censoring
# survival curves from survival::survfit), BENCH_CI_CLUSTER (0 to skip the
# PSOCK cluster, default 1).

args <- commandArgs(trailingOnly = TRUE)
stopifnot(length(args) == 1L)
lib <- normalizePath(args[1L])
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(gaptimes))

B <- as.integer(Sys.getenv("BENCH_CI_B", "1000"))
methods <- strsplit(Sys.getenv("BENCH_CI_METHODS", "kmw"), ",", fixed = TRUE)[[1L]]
use_cluster <- Sys.getenv("BENCH_CI_CLUSTER", "1") != "0"
cores <- parallel::detectCores()

grid <- expand.grid(x = seq(180, 1800, length.out = 10), y = seq(90, 1500, length.out = 10))

make_fit <- function(method) {
  d <- colon_gaps
  if (method == "ipcw2") {
    total <- d$gap1 + d$gap2
    sf1 <- survival::survfit(survival::Surv(d$gap1, 1 - d$event1) ~ 1)
    sf <- survival::survfit(survival::Surv(total, 1 - d$event2) ~ 1)
    return(suppressWarnings(gapfit(gap1, event1, gap2, event2, data = d, method = method,
                                   csurv1 = sf1, csurv = sf)))
  }
  suppressWarnings(gapfit(gap1, event1, gap2, event2, data = d, method = method))
}

timed <- function(expr) {
  gc()
  t <- system.time(value <- expr)[["elapsed"]]
  list(value = value, seconds = t)
}

cat(sprintf("cdf_ci on colon_gaps (n = %d), B = %d, %d points (10 x 10 grid); %d cores detected\n",
            nrow(colon_gaps), B, nrow(grid), cores))
cl <- NULL
if (use_cluster) {
  t_start <- system.time({
    cl <- parallel::makeCluster(cores, type = "PSOCK")
    parallel::clusterCall(cl, function(p) invisible(.libPaths(p)), .libPaths())
  })[["elapsed"]]
  on.exit(parallel::stopCluster(cl))
  cat(sprintf("PSOCK cluster of %d workers started in %.2f s (not included below)\n", cores,
              t_start))
}
rows <- list()
for (m in methods) {
  fit <- make_fit(m)
  set.seed(1)
  one <- timed(cdf_ci(fit, grid$x, grid$y, B = B, cores = 1L, progress = FALSE))
  set.seed(1)
  all <- timed(suppressWarnings(cdf_ci(fit, grid$x, grid$y, B = B, cores = cores,
                                       progress = FALSE)))
  row <- data.frame(method = m, one_core_s = one$seconds, all_cores_s = all$seconds,
                    speedup = one$seconds / all$seconds,
                    ms_per_replicate = 1000 * one$seconds / B,
                    same = identical(one$value, all$value))
  if (!is.null(cl)) {
    set.seed(1)
    clu <- timed(cdf_ci(fit, grid$x, grid$y, B = B, cl = cl, progress = FALSE))
    row$cluster_s <- clu$seconds
    row$same <- row$same && identical(one$value, clu$value)
  }
  rows[[m]] <- row
}
res <- do.call(rbind, rows)
rownames(res) <- NULL
print(format(res, digits = 3), row.names = FALSE)
if (!all(res$same)) {
  cat("the intervals differ between runs\n")
  quit(status = 1)
}
