# Simulation study of the estimators of three successive gaps against the
# exact truth of the gamma-frailty model of simulate_gaps().
#
#   Rscript validation/kgap.R LIB      (part of make validate; QUICK=1 for a quick run)
#
# Models (k = 3 gaps; given a gamma frailty Z of mean 1 and variance theta,
# exponential gaps of rates Z and 1.5 Z; exponential censoring of the
# follow-up from entry):
#   K1  theta = 1 (Kendall's tau 1/3), cens_rate = 0.35: about 62 / 47 / 37 %
#       of the three gaps observed
#   K2  theta = 2 (tau 1/2), cens_rate = 0.6: heavier censoring
#   K3  theta = 0.25 (tau 1/9), cens_rate = 0.35: weak dependence
#   K4  K1 with every time (gaps and the censoring time) on a grid of 0.1,
#       rounded down: ties between gaps, totals and censorings, and observed
#       gaps of 0; at grid points x the truth is that of K1 at x + 0.1
# For each model and n in 500, 5,000 and 50,000: R samples, the estimates of
# F(x1, x2, x3) at the points whose coordinates are the true quartiles of
# each gap (q25, q25, q25), (q50, q50, q50), (q75, q75, q75) and
# (q25, q75, q50), of the marginal of the third gap at its median, and of
# P(T3 <= q50 | T1 <= q50, T2 <= q50), by kmw, kmpw, ipcw1 and ckm, and by
# ipcw1's own difference form (ipcw1_raw, raw = TRUE). Bias, its Monte Carlo
# z score, and RMSE. For K4 the quartiles are taken to the nearest grid point.
#
# Environment: QUICK=1 (fewer samples; results in validation/results/quick),
# CORES (default 3), SEED (default 2026).

here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f)) else "validation"
})
default_cores <- 3L
source(file.path(here, "setup.R"))

ns <- c(500L, 5000L, 50000L)
R <- if (quick) 20L else 100L
models <- list(
  K1 = list(theta = 1, cens_rate = 0.35),
  K2 = list(theta = 2, cens_rate = 0.6),
  K3 = list(theta = 0.25, cens_rate = 0.35),
  K4 = list(theta = 1, cens_rate = 0.35, grid = 0.1)
)
methods <- c("kmw", "kmpw", "ipcw1", "ckm", "ipcw1_raw")

# The model of simulate_gaps(model = "gamma_frailty") with its default rates
# (1 for the first gap, 1.5 for the later ones); with `grid`, every gap and
# the censoring time rounded down to the grid (in whole grid units, so that
# the gaps add up without rounding error before they are scaled).
draw <- function(par, n) {
  if (is.null(par$grid)) return(do.call(simulate_gaps, c(list(n, "gamma_frailty"), par)))
  h <- par$grid
  rates <- c(1, 1.5, 1.5)
  z <- stats::rgamma(n, shape = 1 / par$theta, rate = 1 / par$theta)
  tm <- vapply(1:3, function(j) floor(stats::rexp(n, rates[j] * z) / h), numeric(n))
  left <- floor(stats::rexp(n, par$cens_rate) / h)
  out <- list()
  open <- rep(TRUE, n)
  for (j in 1:3) {
    ev <- open & tm[, j] <= left
    out[[paste0("gap", j)]] <- ifelse(open, pmin(tm[, j], left), 0) * h
    out[[paste0("event", j)]] <- as.integer(ev)
    left <- left - tm[, j]
    open <- ev
  }
  as.data.frame(out)
}

setup <- lapply(models, function(par) {
  tr <- attr(simulate_gaps(1L, "gamma_frailty", theta = par$theta, cens_rate = par$cens_rate),
             "truth")
  q <- function(j, p) uniroot(function(t) tr$marginal(t, j) - p, c(1e-9, 1e3), tol = 1e-12)$root
  Q <- sapply(1:3, function(j) vapply(c(0.25, 0.5, 0.75), function(p) q(j, p), 1))
  # on the grid: P(floor(T / h) h <= x) = P(T < x + h) at grid points x
  h <- if (is.null(par$grid)) 0 else par$grid
  if (h > 0) Q <- round(Q / h) * h
  P <- rbind(Q[1, ], Q[2, ], Q[3, ], c(Q[1, 1], Q[3, 2], Q[2, 3]))
  list(truth = tr, P = P, q3 = Q[2, 3], win = Q[2, 1:2],
       values = c(tr$cdf(P + h), tr$marginal(Q[2, 3] + h, 3), tr$cond(Q[2, 3] + h, Q[2, 1:2] + h)),
       what = c("F(q25, q25, q25)", "F(q50, q50, q50)", "F(q75, q75, q75)",
                "F(q25, q75, q50)", "P(T3 <= q50)", "P(T3 <= q50 | T1, T2 <= q50)"))
})

one_sample <- function(model, n, r) {
  set.seed(seed0 + 1000003L * match(model, names(models)) + 1009L * match(n, ns) + r)
  d <- draw(models[[model]], n)
  s <- setup[[model]]
  t(vapply(methods, function(m) {
    raw <- m == "ipcw1_raw"
    fit <- suppressWarnings(gapfit(d, method = if (raw) "ipcw1" else m))
    c(cdf(fit, s$P, raw = raw), marginal(fit, s$q3, gap = 3, raw = raw),
      conditional(fit, x = s$win, y = s$q3, raw = raw))
  }, numeric(length(s$values))))
}

rows <- list()
t0 <- proc.time()[["elapsed"]]
for (model in names(models)) {
  for (n in ns) {
    est <- parallel::mclapply(seq_len(R), function(r) one_sample(model, n, r),
                              mc.cores = cores, mc.set.seed = FALSE)
    bad <- vapply(est, inherits, NA, "try-error")
    if (any(bad)) stop(sprintf("model %s, n = %d: %s", model, n, as.character(est[[which(bad)[1L]]])))
    arr <- simplify2array(est)            # methods x quantities x R
    s <- setup[[model]]
    for (m in methods) {
      for (q in seq_along(s$values)) {
        v <- arr[m, q, ]
        v <- v[is.finite(v)]
        bias <- mean(v) - s$values[q]
        rows[[length(rows) + 1L]] <- data.frame(
          model = model, n = n, method = m, quantity = s$what[q], truth = s$values[q],
          mean = mean(v), bias = bias, z = bias / (stats::sd(v) / sqrt(length(v))),
          rmse = sqrt(mean((v - s$values[q])^2)), samples = length(v))
      }
    }
    cat(sprintf("%s n = %d done (%.0f s)\n", model, n, proc.time()[["elapsed"]] - t0))
  }
}
res <- do.call(rbind, rows)
utils::write.csv(res, file.path(out_dir, "kgap.csv"), row.names = FALSE)

# The table: per model, method and n, the largest |bias| over the four
# points of F (with its z), the bias of the marginal and of the
# conditional, and the largest RMSE over the points of F.
fmt <- function(x, d = 4) formatC(x, format = "f", digits = d)
lines <- c("# Three successive gaps: bias and RMSE against the exact truth", "",
           sprintf("Model gamma_frailty of simulate_gaps(), k = 3; %d samples per model and n (%s); seed %d; %.0f s on %d cores.",
                   R, if (quick) "QUICK run" else "full run", seed0,
                   proc.time()[["elapsed"]] - t0, cores), "",
           "Points: F at the true quartiles of each gap (q25, q25, q25), (q50, q50, q50), (q75, q75, q75), (q25, q75, q50); the marginal of gap 3 at its median; P(T3 <= q50 | T1 <= q50, T2 <= q50).", "",
           "Models: K1 theta = 1, cens_rate = 0.35 (about 62 / 47 / 37 % of the gaps observed); K2 theta = 2, cens_rate = 0.6; K3 theta = 0.25, cens_rate = 0.35; K4 K1 with every time rounded down to a grid of 0.1 (points at the nearest grid points). ipcw1_raw: ipcw1's own difference form (raw = TRUE); ipcw1 reports its masses.", "",
           "| model | method | n | max abs bias of F (z) | RMSE of F (max) | bias marginal gap 3 (z) | bias conditional (z) |",
           "|---|---|---|---|---|---|---|")
for (model in names(models)) for (m in methods) for (n in ns) {
  r <- res[res$model == model & res$method == m & res$n == n, ]
  f <- r[startsWith(r$quantity, "F("), ]
  i <- which.max(abs(f$bias))
  mg <- r[r$quantity == "P(T3 <= q50)", ]
  cd <- r[startsWith(r$quantity, "P(T3 <= q50 |"), ]
  lines <- c(lines, sprintf("| %s | %s | %s | %s (%.1f) | %s | %s (%.1f) | %s (%.1f) |", model, m,
                            format(n, big.mark = ","), fmt(f$bias[i]), f$z[i], fmt(max(f$rmse)),
                            fmt(mg$bias), mg$z, fmt(cd$bias), cd$z))
}
writeLines(lines, file.path(out_dir, "kgap.md"))
cat(sprintf("wrote %s\n", file.path(out_dir, "kgap.md")))
