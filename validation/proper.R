# Simulation study of the reported (proper) estimates against the
# estimators' own (raw = TRUE) values, on models with an exact truth.
#
#   Rscript validation/proper.R LIB        (QUICK=1 for a quick run)
#
# Models:
#   A  weibull_exp, defaults (long first gaps followed by long second gaps)
#   N  weibull_exp, dep = +1 (negative dependence)
#   H  lognormal_gamma, cens_rate = 1.2 (heavy censoring: about 40 % / 20 %
#      observed first / second gaps)
#   C  a Clayton copula (theta = 2) of a gamma(2, 1) first gap and a
#      log-logistic (shape 3, scale 0.8) second gap, exponential censoring
#      of rate 0.3
#   G  model C with every time on a grid of 1/30 (ceiling of 30 t, over 30):
#      the truth at grid points is that of C
# Quantities at the true quartiles x1..x3 of T1 and y1..y3 of T2 (on the
# grid for G): F at the 3 x 3 points, the conditional P(T2 <= y | 0 < T1 <=
# x2) and P(T2 <= y | x1 < T1 <= x3) at y1..y3, and P(T1 > xi, T2 > yi).
# For each method (at n = 50,000: kmw, ipcw1, ipcw2) the reported estimate
# and raw = TRUE: bias, RMSE (means
# over the points of a kind), the largest |bias| and its z, and the share of
# estimates outside [0, 1].
#
# Environment: QUICK=1, CORES (default 3), SEED (default 2026).

here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f)) else "validation"
})
default_cores <- 3L
source(file.path(here, "setup.R"))

ns <- if (quick) c(200L, 1000L) else c(200L, 1000L, 5000L, 50000L)
R_of <- function(n) {
  if (quick) 20L else c(`200` = 200L, `1000` = 100L, `5000` = 40L, `50000` = 20L)[[as.character(n)]]
}
methods5 <- c("kmw", "kmpw", "ckm", "ipcw1", "ipcw2")
# at n = 50,000 the methods whose reported estimates are built here (the
# IPCW masses, the conditional of the Kaplan-Meier-weighted estimate)
methods_of <- function(n) if (n > 5000L) c("kmw", "ipcw1", "ipcw2") else methods5

# The Clayton model and its truth (clayton_draw(), clayton_truth()).
source(file.path(here, "models.R"))

models <- list(
  A = list(label = "weibull_exp, positive dependence",
           draw = function(n) simulate_gaps(n, "weibull_exp")),
  N = list(label = "weibull_exp, dep = +1 (negative dependence)",
           draw = function(n) simulate_gaps(n, "weibull_exp", dep = 1)),
  H = list(label = "lognormal_gamma, heavy censoring (cens_rate = 1.2)",
           draw = function(n) simulate_gaps(n, "lognormal_gamma", cens_rate = 1.2)),
  C = list(label = "Clayton copula, gamma and log-logistic margins",
           draw = function(n) clayton_draw(n), truth = clayton_truth(FALSE)),
  G = list(label = "Clayton copula, times on a grid of 1/30",
           draw = function(n) clayton_draw(n, grid = TRUE), truth = clayton_truth(TRUE))
)

setup <- lapply(names(models), function(key) {
  m <- models[[key]]
  tr <- if (!is.null(m$truth)) m$truth else attr(m$draw(1L), "truth")
  q <- function(f, p) uniroot(function(t) f(t) - p, c(1e-8, 100), tol = 1e-12)$root
  xq <- vapply(c(0.25, 0.5, 0.75), function(p) q(tr$cdf1, p), 1)
  yq <- vapply(c(0.25, 0.5, 0.75), function(p) q(tr$cdf2, p), 1)
  if (key == "G") {
    xq <- ceiling(xq * 30) / 30
    yq <- ceiling(yq * 30) / 30
  }
  g <- expand.grid(i = 1:3, j = 1:3)
  Fx <- function(a, b) tr$cdf(a, b)
  cond <- function(x, y, from) (Fx(x, y) - Fx(from, y)) / (tr$cdf1(x) - tr$cdf1(from))
  pts <- data.frame(
    kind = c(rep("cdf", 9), rep("conditional", 6), rep("joint_surv", 3)),
    x = c(xq[g$i], rep(xq[2], 3), rep(xq[3], 3), xq),
    y = c(yq[g$j], yq, yq, yq),
    from = c(rep(0, 9), rep(0, 3), rep(xq[1], 3), rep(0, 3)))
  pts$truth <- with(pts, ifelse(kind == "cdf", Fx(x, y),
                         ifelse(kind == "conditional", cond(x, y, from),
                                1 - tr$cdf1(x) - tr$cdf2(y) + Fx(x, y))))
  list(truth = tr, pts = pts)
})
names(setup) <- names(models)

estimates <- function(f, p, raw) {
  k <- p$kind
  out <- numeric(nrow(p))
  i <- k == "cdf"
  out[i] <- cdf(f, p$x[i], p$y[i], raw = raw)
  i <- k == "conditional"
  out[i] <- suppressWarnings(conditional(f, p$x[i], p$y[i], p$from[i], raw = raw))
  i <- k == "joint_surv"
  out[i] <- joint_surv(f, p$x[i], p$y[i], raw = raw)
  out
}

one <- function(key, n, r) {
  s <- setup[[key]]
  set.seed(seed0 + 1e6 * match(key, names(models)) + 1e4 * match(n, ns) + r)
  d <- models[[key]]$draw(n)
  res <- list()
  for (m in methods_of(n)) {
    f <- suppressMessages(suppressWarnings(
      gapfit(gap1, event1, gap2, event2, data = d, method = m,
             csurv1 = if (m == "ipcw2") s$truth$csurv, csurv = if (m == "ipcw2") s$truth$csurv)))
    res[[m]] <- rbind(proper = estimates(f, s$pts, FALSE), raw = estimates(f, s$pts, TRUE))
  }
  res
}

jobs <- list()
for (key in names(models)) for (n in ns) for (r in seq_len(R_of(n))) {
  jobs[[length(jobs) + 1L]] <- list(key = key, n = n, r = r)
}
t0 <- proc.time()[[3L]]
res <- parallel::mclapply(jobs, function(j) try(one(j$key, j$n, j$r)), mc.cores = cores,
                          mc.preschedule = FALSE)
secs <- proc.time()[[3L]] - t0
bad <- vapply(res, inherits, NA, "try-error")
if (any(bad)) stop("replicates failed: ", as.character(res[bad][[1L]]))

rows <- list()
for (key in names(models)) for (n in ns) {
  sel <- which(vapply(jobs, function(j) j$key == key && j$n == n, NA))
  p <- setup[[key]]$pts
  for (m in methods_of(n)) for (v in c("proper", "raw")) {
    E <- do.call(rbind, lapply(res[sel], function(z) z[[m]][v, ]))
    err <- sweep(E, 2L, p$truth)
    for (k in unique(p$kind)) {
      j <- p$kind == k
      e <- err[, j, drop = FALSE]
      bias <- colMeans(e, na.rm = TRUE)
      mcse <- apply(e, 2, stats::sd, na.rm = TRUE) / sqrt(colSums(!is.na(e)))
      rows[[length(rows) + 1L]] <- data.frame(
        model = key, n = n, method = m, values = v, quantity = k,
        max_abs_bias = max(abs(bias)), max_z = max(abs(bias) / mcse),
        rmse = mean(sqrt(colMeans(e^2, na.rm = TRUE))),
        outside_01 = mean(E[, j] < -1e-12 | E[, j] > 1 + 1e-12, na.rm = TRUE),
        na = mean(is.na(E[, j])))
    }
  }
}
tab <- do.call(rbind, rows)
utils::write.csv(tab, file.path(out_dir, "proper.csv"), row.names = FALSE)

f4 <- function(v) formatC(v, format = "f", digits = 4)
lines <- c("# Reported (proper) estimates against the estimators' own values",
           "",
           sprintf("Made by `Rscript validation/proper.R%s` on %s, %d cores, %.0f s. Samples per model: %s.",
                   if (quick) " (QUICK=1)" else "", format(Sys.Date()), cores, secs,
                   paste(sprintf("%d at n = %d", vapply(ns, R_of, 1L), ns), collapse = ", ")),
           "",
           "Models:", "",
           paste0("- ", names(models), ": ", vapply(models, `[[`, "", "label")),
           "",
           "Quantities at the true quartiles of T1 (x1..x3) and T2 (y1..y3): `cdf` F at the 3 x 3 points; `conditional` P(T2 <= y | 0 < T1 <= x2) and P(T2 <= y | x1 < T1 <= x3) at y1..y3; `joint_surv` P(T1 > xi, T2 > yi). Columns: largest |bias| over the points of a kind and its largest z (bias over its Monte Carlo standard error), mean RMSE, share of estimates outside [0, 1], share NA. ipcw2 is given the true censoring survival.",
           "",
           "An RMSE ratio from few samples is itself uncertain (from 20 samples, by up to 0.2 either way: the first 20 of the 400 samples of ipcw2.md gave 0.86 to 1.27): `ipcw2.md` (`validation/ipcw2.R`) measures ipcw2's on models C and G from 400 samples at n = 5,000 and 50,000, and for large n by integration on every model.",
           "")
for (key in names(models)) {
  lines <- c(lines, sprintf("## %s: %s", key, models[[key]]$label), "",
             "| n | method | quantity | proper bias | z | raw bias | z | proper RMSE | raw RMSE | RMSE ratio | raw outside [0, 1] |",
             "|---|---|---|---|---|---|---|---|---|---|---|")
  for (n in ns) for (m in methods_of(n)) for (k in c("cdf", "conditional", "joint_surv")) {
    a <- tab[tab$model == key & tab$n == n & tab$method == m & tab$quantity == k, ]
    pr <- a[a$values == "proper", ]
    rw <- a[a$values == "raw", ]
    lines <- c(lines, sprintf("| %d | %s | %s | %s | %.1f | %s | %.1f | %s | %s | %.3f | %.3f |",
                              n, m, k, f4(pr$max_abs_bias), pr$max_z, f4(rw$max_abs_bias),
                              rw$max_z, f4(pr$rmse), f4(rw$rmse), pr$rmse / rw$rmse,
                              rw$outside_01))
  }
  lines <- c(lines, "")
}
writeLines(lines, file.path(out_dir, "proper.md"))
message(sprintf("done in %.0f s: %s", secs, file.path(out_dir, "proper.md")))
