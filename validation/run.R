# Simulation study of the five estimators against an exact truth.
#
#   Rscript validation/run.R LIB       (make validate; QUICK=1 for a quick run)
#
# Models with dependent gaps (simulate_gaps()):
#   A  weibull_exp, defaults: about 60 % / 40 % observed first / second gaps
#   B  lognormal_gamma, cens_rate = 0.55, scale2 = 0.39: about 55 % / 35 %
#   C  lognormal_gamma, defaults: about 60 % / 40 %
# (Under the uniform censoring of A, F(x, y) is identified only for
# x + y < cens_max = 2.2, which the grid respects, and the marginal of T2 is
# not identified at all: every estimator of it converges to less than the
# truth. Under the exponential censoring of B and C both are identified.)
# For each model and n in 500, 5,000 and 50,000: R samples, the estimates of
# F at the 3 x 3 grid of the true quartiles of T1 and T2 and of the marginal
# of T2 at its true quartiles, by kmw, kmpw (default presmoothing), ckm,
# ipcw1 and ipcw2 (the true censoring survival), and two references: kmpw
# presmoothed by a logistic regression on the total time alone (misspecified
# when the gaps are dependent) and kmpw with the true P(event2 = 1 | gap1, total). Percentile
# bootstrap intervals (95 %) of F at the grid for the five estimators at
# n = 500 and 5,000, on fewer samples.
#
# Environment: QUICK=1 (fewer samples; results in validation/results/quick),
# CORES (default 4), SEED (default 2026), COVER_SAMPLES (samples per model
# and n for the coverage, default 40: each costs B = 200 refits).

here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f)) else "validation"
})
default_cores <- 4L
source(file.path(here, "setup.R"))

ns <- c(500L, 5000L, 50000L)
R_point <- if (quick) 40L else 200L
R_cover <- if (quick) 20L else as.integer(Sys.getenv("COVER_SAMPLES", "40"))
B_cover <- if (quick) 100L else 200L
n_cover <- c(500L, 5000L)

models <- list(
  A = list(model = "weibull_exp", par = list(), label = "weibull_exp, 60 % / 40 %"),
  B = list(model = "lognormal_gamma", par = list(cens_rate = 0.55, scale2 = 0.39),
           label = "lognormal_gamma, 55 % / 35 %"),
  C = list(model = "lognormal_gamma", par = list(), label = "lognormal_gamma, 60 % / 40 %")
)
methods5 <- c("kmw", "kmpw", "ckm", "ipcw1", "ipcw2")
refs <- c("kmpw_total", "kmpw_true")

draw <- function(m, n) do.call(simulate_gaps, c(list(n, m$model), m$par))

# True quartiles and the truth at the points.
setup <- lapply(models, function(m) {
  tr <- attr(draw(m, 1L), "truth")
  q <- function(f, p) uniroot(function(t) f(t) - p, c(1e-8, 100), tol = 1e-12)$root
  xq <- vapply(c(0.25, 0.5, 0.75), function(p) q(tr$cdf1, p), 1)
  yq <- vapply(c(0.25, 0.5, 0.75), function(p) q(tr$cdf2, p), 1)
  g <- expand.grid(i = 1:3, j = 1:3)
  list(truth = tr, x = xq[g$i], y = yq[g$j], xq = xq, yq = yq,
       F = tr$cdf(xq[g$i], yq[g$j]), F2 = tr$cdf2(yq),
       point = sprintf("F(x%d, y%d)", g$i, g$j))
})

fit_one <- function(d, method, tr) {
  g <- function(...) suppressWarnings(gapfit(gap1, event1, gap2, event2, data = d, ...))
  switch(method,
    ipcw2 = g(method = "ipcw2", csurv1 = tr$csurv, csurv = tr$csurv),
    kmpw_total = {
      obs <- d$event1 == 1
      p <- numeric(nrow(d))
      tot <- d$gap1 + d$gap2
      p[obs] <- suppressWarnings(stats::glm.fit(cbind(1, tot[obs]), d$event2[obs],
                                                family = stats::binomial())$fitted.values)
      g(method = "kmpw", prob2 = p)
    },
    kmpw_true = {
      obs <- d$event1 == 1
      p <- numeric(nrow(d))
      p[obs] <- tr$prob2(d$gap1[obs], d$gap1[obs] + d$gap2[obs])
      g(method = "kmpw", prob2 = p)
    },
    g(method = method))
}

# One sample: errors of every method at the 9 + 3 points, and the time of
# each fit.
point_rep <- function(key, n, r) {
  s <- setup[[key]]
  set.seed(seed0 + 1e6 * match(key, names(models)) + 1e4 * match(n, ns) + r)
  d <- draw(models[[key]], n)
  res <- list()
  for (mt in c(methods5, refs)) {
    t0 <- proc.time()[[3L]]
    f <- fit_one(d, mt, s$truth)
    est <- c(cdf_grid(f, s$xq, s$yq))
    el <- proc.time()[[3L]] - t0
    res[[mt]] <- c(est - s$F, marginal(f, s$yq) - s$F2, el)
  }
  res
}

# One sample: whether each 95 % percentile interval of F at the grid covers
# the truth.
cover_rep <- function(key, n, r) {
  s <- setup[[key]]
  set.seed(seed0 + 5e6 + 1e6 * match(key, names(models)) + 1e4 * match(n, ns) + r)
  d <- draw(models[[key]], n)
  res <- list()
  for (mt in methods5) {
    f <- fit_one(d, mt, s$truth)
    ci <- suppressWarnings(cdf_ci(f, s$x, s$y, B = B_cover, progress = FALSE))
    res[[mt]] <- as.numeric(ci$lower <= s$F & s$F <= ci$upper)
  }
  res
}

run_par <- function(fun, jobs) {
  parallel::mclapply(jobs, function(j) fun(j$key, j$n, j$r), mc.cores = cores,
                     mc.preschedule = FALSE)
}

t_start <- proc.time()[[3L]]
jobs <- list()
for (key in names(models)) for (n in ns) for (r in seq_len(R_point)) {
  jobs[[length(jobs) + 1L]] <- list(key = key, n = n, r = r)
}
message(sprintf("point estimates: %d samples on %d cores", length(jobs), cores))
pt <- run_par(point_rep, jobs)
t_point <- proc.time()[[3L]] - t_start

cjobs <- list()
for (key in names(models)) for (n in n_cover) for (r in seq_len(R_cover)) {
  cjobs[[length(cjobs) + 1L]] <- list(key = key, n = n, r = r)
}
message(sprintf("coverage: %d samples x B = %d on %d cores", length(cjobs), B_cover, cores))
cv <- run_par(cover_rep, cjobs)
t_total <- proc.time()[[3L]] - t_start
failed <- vapply(c(pt, cv), inherits, logical(1), "try-error")
if (any(failed)) stop("some replicates failed: ", as.character(c(pt, cv)[failed][[1L]]))

# Per point: bias, its Monte Carlo standard error, RMSE.
point_rows <- list()
sum_rows <- list()
for (key in names(models)) for (n in ns) {
  sel <- which(vapply(jobs, function(j) j$key == key && j$n == n, logical(1)))
  s <- setup[[key]]
  for (mt in c(methods5, refs)) {
    E <- do.call(rbind, lapply(pt[sel], `[[`, mt))
    secs <- mean(E[, 13L])
    E <- E[, 1:12, drop = FALSE]
    bias <- colMeans(E)
    mcse <- apply(E, 2, stats::sd) / sqrt(nrow(E))
    rmse <- sqrt(colMeans(E^2))
    point_rows[[length(point_rows) + 1L]] <- data.frame(
      model = key, n = n, method = mt,
      point = c(s$point, sprintf("F2(y%d)", 1:3)),
      x = c(s$x, rep(Inf, 3)), y = c(s$y, s$yq), truth = c(s$F, s$F2),
      bias = bias, mcse = mcse, rmse = rmse)
    g <- 1:9
    m2 <- 10:12
    sum_rows[[length(sum_rows) + 1L]] <- data.frame(
      model = key, n = n, method = mt,
      F_max_abs_bias = max(abs(bias[g])),
      F_max_bias_z = max(abs(bias[g]) / mcse[g]),
      F_rmse = mean(rmse[g]),
      F_max_error = mean(apply(abs(E[, g, drop = FALSE]), 1, max)),
      F2_max_abs_bias = max(abs(bias[m2])),
      F2_rmse = mean(rmse[m2]),
      F2_max_error = mean(apply(abs(E[, m2, drop = FALSE]), 1, max)),
      seconds = secs)
  }
}
points <- do.call(rbind, point_rows)
summ <- do.call(rbind, sum_rows)
summ$rmse_vs_kmw <- summ$F_rmse / summ$F_rmse[match(paste(summ$model, summ$n, "kmw"),
                                                    paste(summ$model, summ$n, summ$method))]

cov_rows <- list()
for (key in names(models)) for (n in n_cover) {
  sel <- which(vapply(cjobs, function(j) j$key == key && j$n == n, logical(1)))
  for (mt in methods5) {
    C <- do.call(rbind, lapply(cv[sel], `[[`, mt))
    pc <- colMeans(C)
    cov_rows[[length(cov_rows) + 1L]] <- data.frame(model = key, n = n, method = mt,
                                                    coverage_mean = mean(pc),
                                                    coverage_min = min(pc))
  }
}
cover <- do.call(rbind, cov_rows)
summ <- merge(summ, cover, by = c("model", "n", "method"), all.x = TRUE, sort = FALSE)
summ <- summ[order(summ$model, summ$n, match(summ$method, c(methods5, refs))), ]
rownames(summ) <- NULL

utils::write.csv(points, file.path(out_dir, "points.csv"), row.names = FALSE)
utils::write.csv(summ, file.path(out_dir, "summary.csv"), row.names = FALSE)

# The table, in markdown.
f4 <- function(v) ifelse(is.na(v), "", formatC(v, format = "f", digits = 4))
f2 <- function(v) ifelse(is.na(v), "", formatC(v, format = "f", digits = 2))
lines <- c(
  "# Simulation study of the five estimators",
  "",
  sprintf("Made by `make validate%s` (validation/run.R) with gaptimes %s on %s, %d cores, %.0f s (point estimates %.0f s).",
          if (quick) " QUICK=1" else "", utils::packageVersion("gaptimes"),
          format(Sys.time(), "%Y-%m-%d", tz = "UTC"), cores, t_total, t_point),
  sprintf("Point estimates: %d samples per model and n. Coverage: %d samples per model and n, %d bootstrap replicates each, 95 %% percentile intervals of F at the 9 grid points.",
          R_point, R_cover, B_cover),
  "",
  "Models (simulate_gaps(); the second gap's law depends on the first gap):",
  vapply(names(models), function(k) sprintf("- %s: %s", k, models[[k]]$label), ""),
  "",
  "Under the uniform censoring of A the marginal of T2 is not identified (the total time is never observed beyond 2.2), so every method's F2 error there is mostly that gap; F at the grid is identified in every model.",
  "",
  "Points: F at the 3 x 3 grid of the true quartiles of T1 and T2; F2 = the marginal of T2 at its true quartiles.",
  "Columns: |bias| max = the largest absolute bias over the 9 points; z = the largest |bias| / Monte Carlo standard error;",
  "RMSE = the mean over the points of the root mean squared error; vs kmw = that RMSE over kmw's; max err = the mean over samples of the largest absolute error over the points;",
  "cover = the coverage of the 95 % intervals, mean (lowest point) over the 9 points; s = seconds per fit (with the evaluation).",
  "kmpw_total (kmpw presmoothed on the total time alone, misspecified when the gaps are dependent) and kmpw_true (kmpw with the true P(event2 = 1 | gap1, total)) are references.",
  "",
  "| model | n | method | F: abs bias max | z | RMSE | vs kmw | max err | F2: abs bias max | RMSE | max err | cover mean (min) | s |",
  "|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
for (i in seq_len(nrow(summ))) {
  r <- summ[i, ]
  lines <- c(lines, sprintf("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |",
    r$model, format(r$n, big.mark = ","), r$method, f4(r$F_max_abs_bias), f2(r$F_max_bias_z),
    f4(r$F_rmse), f2(r$rmse_vs_kmw), f4(r$F_max_error), f4(r$F2_max_abs_bias),
    f4(r$F2_rmse), f4(r$F2_max_error),
    if (is.na(r$coverage_mean)) "" else sprintf("%.3f (%.2f)", r$coverage_mean, r$coverage_min),
    formatC(r$seconds, format = "f", digits = 3)))
}
# ckm's bias grows with x under dependent gaps: bias by point at the largest n.
nb <- max(ns)
lines <- c(lines, "", sprintf("## Bias by point at n = %s", format(nb, big.mark = ",")), "",
           "Rows x1 < x2 < x3 (quartiles of T1), columns y1 < y2 < y3 (quartiles of T2).", "")
for (key in names(models)) for (mt in c("ckm", "kmpw_total", "kmpw", "kmw")) {
  p <- points[points$model == key & points$n == nb & points$method == mt & is.finite(points$x), ]
  M <- matrix(p$bias, 3, 3)
  lines <- c(lines, sprintf("%s, %s: %s", key, mt,
                            paste(apply(M, 1, function(v) paste(sprintf("%+.4f", v), collapse = " ")),
                                  collapse = " | ")))
  lines <- c(lines, "")
}
writeLines(lines, file.path(out_dir, "table.md"))

# The plot: error against n on log scales, one line per method, a panel per
# model; RMSE of F (top) and largest absolute bias of F (bottom).
png(file.path(out_dir, "error-vs-n.png"), width = 1500, height = 900, res = 120)
op <- par(mfrow = c(2, length(models)), mar = c(4, 4.5, 2.5, 1), oma = c(0, 0, 0, 0))
meths <- c(methods5, refs)
cols <- c(kmw = "black", kmpw = "red", ckm = "darkorange", ipcw1 = "blue", ipcw2 = "purple",
          kmpw_total = "grey55", kmpw_true = "darkgreen")
ltys <- c(kmw = 1, kmpw = 1, ckm = 1, ipcw1 = 1, ipcw2 = 1, kmpw_total = 2, kmpw_true = 3)
for (what in c("F_rmse", "F_max_abs_bias")) {
  for (key in names(models)) {
    s <- summ[summ$model == key, ]
    yl <- range(pmax(summ[[what]], 1e-5))
    plot(NA, xlim = range(ns), ylim = yl, log = "xy", xlab = "n",
         ylab = if (what == "F_rmse") "RMSE of F (mean over 9 points)" else "largest |bias| of F",
         main = sprintf("%s: %s", key, models[[key]]$label), xaxt = "n")
    axis(1, at = ns, labels = format(ns, big.mark = ",", scientific = FALSE))
    if (what == "F_rmse") {
      # the 1 / sqrt(n) rate through kmw's first point
      k <- s[s$method == "kmw" & s$n == min(ns), what]
      lines(ns, k * sqrt(min(ns) / ns), col = "grey80", lwd = 6)
    }
    for (mt in meths) {
      v <- s[s$method == mt, ]
      v <- v[order(v$n), ]
      lines(v$n, pmax(v[[what]], 1e-5), col = cols[[mt]], lty = ltys[[mt]], lwd = 2, type = "b",
            pch = 19, cex = 0.7)
    }
    if (key == names(models)[1L]) {
      legend("bottomleft", legend = meths, col = cols[meths], lty = ltys[meths], lwd = 2,
             bty = "n", cex = 0.8)
    }
  }
}
par(op)
invisible(dev.off())
message(sprintf("wrote %s (%.0f s)", out_dir, t_total))
