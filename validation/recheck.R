# A second look at the bias of F at the largest n of validation/run.R, on
# samples of their own: where run.R's few samples at n = 50,000 give a large
# z, is the bias real? More samples of models B and H (validation/run.R's
# lognormal_gamma models), for kmw, ipcw1 and ipcw2 (the true censoring
# survival), at the 3 x 3 grid of the true quartiles.
#
#   Rscript validation/recheck.R LIB       (QUICK=1 for a quick run)
#
# Environment: QUICK=1, CORES (default 3), SEED (default 2026), SAMPLES
# (default 100).

here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f)) else "validation"
})
default_cores <- 3L
source(file.path(here, "setup.R"))

R <- if (quick) 10L else as.integer(Sys.getenv("SAMPLES", "100"))
n <- if (quick) 5000L else 50000L
models <- list(B = list("lognormal_gamma", cens_rate = 0.55, scale2 = 0.39),
               H = list("lognormal_gamma", cens_rate = 1.2))
methods <- c("kmw", "ipcw1", "ipcw2")

t0 <- proc.time()[["elapsed"]]
rows <- list()
for (key in names(models)) {
  par <- models[[key]]
  tr <- attr(do.call(simulate_gaps, c(list(1L), par)), "truth")
  q <- function(f, p) uniroot(function(t) f(t) - p, c(1e-8, 100), tol = 1e-12)$root
  xq <- vapply(c(0.25, 0.5, 0.75), function(p) q(tr$cdf1, p), 1)
  yq <- vapply(c(0.25, 0.5, 0.75), function(p) q(tr$cdf2, p), 1)
  g <- expand.grid(i = 1:3, j = 1:3)
  truth <- tr$cdf(xq[g$i], yq[g$j])
  est <- parallel::mclapply(seq_len(R), function(r) {
    # seeds apart from run.R's
    set.seed(seed0 + 7e7 + 1e6 * match(key, names(models)) + r)
    d <- do.call(simulate_gaps, c(list(n), par))
    vapply(methods, function(m) {
      f <- suppressWarnings(if (m == "ipcw2") {
        gapfit(gap1, event1, gap2, event2, data = d, method = m, csurv1 = tr$csurv, csurv = tr$csurv)
      } else gapfit(gap1, event1, gap2, event2, data = d, method = m))
      c(cdf_grid(f, xq, yq)) - truth
    }, numeric(9))
  }, mc.cores = cores, mc.preschedule = FALSE)
  bad <- vapply(est, inherits, NA, "try-error")
  if (any(bad)) stop(as.character(est[[which(bad)[1L]]]))
  for (m in methods) {
    E <- t(vapply(est, function(e) e[, m], numeric(9)))
    bias <- colMeans(E)
    z <- bias / (apply(E, 2, stats::sd) / sqrt(R))
    k <- which.max(abs(bias))
    rows[[length(rows) + 1L]] <- data.frame(model = key, n = n, method = m, samples = R,
                                            point = sprintf("F(x%d, y%d)", g$i[k], g$j[k]),
                                            max_abs_bias = abs(bias[k]), z = z[k],
                                            max_abs_z = max(abs(z)))
  }
}
res <- do.call(rbind, rows)
lines <- c("# A second look at the bias of F at the largest n", "",
           sprintf("validation/recheck.R, %s; models B and H of validation/run.R, n = %s, %d samples each (seeds apart from run.R's), F at the 3 x 3 grid of the true quartiles; %.0f s on %d cores.",
                   format(Sys.Date()), format(n, big.mark = ","), R,
                   proc.time()[["elapsed"]] - t0, cores), "",
           "| model | n | method | samples | point of the largest abs. bias | largest abs. bias | its z | largest abs. z |",
           "|---|---:|---|---:|---|---:|---:|---:|",
           sprintf("| %s | %s | %s | %d | %s | %.4f | %.1f | %.1f |", res$model,
                   format(res$n, big.mark = ","), res$method, res$samples, res$point,
                   res$max_abs_bias, res$z, res$max_abs_z))
writeLines(lines, file.path(out_dir, "recheck.md"))
message(paste(lines, collapse = "\n"))
