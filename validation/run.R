# Simulation study of the five estimators against an exact truth.
#
#   Rscript validation/run.R LIB       (make validate; QUICK=1 for a quick run)
#
# Models with dependent gaps and an exact truth:
#   A  weibull_exp, defaults: about 60 % / 40 % observed first / second gaps,
#      positive dependence, uniform censoring of the total time
#   B  lognormal_gamma, cens_rate = 0.55, scale2 = 0.39: about 55 % / 35 %
#   C  lognormal_gamma, defaults: about 60 % / 40 %
#   N  weibull_exp, dep = +1: negative dependence
#   H  lognormal_gamma, cens_rate = 1.2: heavy censoring (about 40 % / 20 %)
#   K  a Clayton copula (theta = 2) of a gamma first gap and a log-logistic
#      second gap, exponential censoring (validation/models.R)
#   G  model K with every time on a grid of 1/30 (tied times)
# (Under the uniform censoring of A and N, F(x, y) is identified only for
# x + y < cens_max = 2.2, which the grid respects, and the marginal of T2 is
# not identified at all: every estimator of it converges to less than the
# truth. Under the exponential censoring of the others both are identified.)
# For each model and n in 100, 500, 5,000 and 50,000: R samples, the
# reported estimates (proper: what cdf(), marginal() and conditional() give)
# of F at the 3 x 3 grid of the true quartiles of T1 and T2, of the
# marginal of T2 at its true quartiles and of the conditional
# P(T2 <= y | 0 < T1 <= x2) and P(T2 <= y | x1 < T1 <= x3) at y1..y3, by
# kmw, kmpw (default presmoothing), ckm, ipcw1 and ipcw2 (the true
# censoring survival), and two references: kmpw presmoothed by a logistic
# regression on the total time alone (misspecified when the gaps are
# dependent) and kmpw with the true P(event2 = 1 | gap1, total) (not known
# for G). Percentile bootstrap intervals (95 %) of F at the grid at n = 500
# and 5,000 (kmpw at 500 only), on fewer samples and models.
# Intervals at the boundary: at n = 200, where the truth is near 0 or 1 and
# the estimate often exactly 0 or 1 (F near the origin, a conditional near
# 1, the first gap's distribution near the origin), the coverage of the
# analytic and the bootstrap intervals.
#
# Environment: QUICK=1 (fewer samples; results in validation/results/quick),
# CORES (default 4), SEED (default 2026), COVER_SAMPLES (samples per model
# and n for the coverage, default 40: each costs B = 200 refits),
# COVER_SAMPLES_CKM (the same for ckm, default 10),
# BOUNDARY_SAMPLES (default 30, B = 100 refits each), CACHE_DIR and STAGES
# (below: a run cut into stages that resume).

here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f)) else "validation"
})
default_cores <- 4L
source(file.path(here, "setup.R"))

source(file.path(here, "models.R"))

ns <- c(100L, 500L, 5000L, 50000L)
R_point_of <- function(n) {
  if (quick) return(if (n > 5000L) 2L else 10L)
  c(`100` = 100L, `500` = 100L, `5000` = 40L, `50000` = 30L)[[as.character(n)]]
}
# Coverage of F at the grid: percentile bootstrap intervals at n = 500 and
# 5,000 on the models cover_models, COVER_SAMPLES samples each; kmpw (whose
# B refits of the presmoothing regression cost about a minute a sample at
# n = 500, several at 5,000) at n = 500 on models A and K only; ckm (whose
# refits at n = 5,000 cost about 100 s a sample, and whose intervals centre
# on a biased estimate anyway) on COVER_SAMPLES_CKM samples.
R_cover <- if (quick) 2L else as.integer(Sys.getenv("COVER_SAMPLES", "40"))
R_cover_ckm <- if (quick) 2L else as.integer(Sys.getenv("COVER_SAMPLES_CKM", "10"))
cover_samples <- function(method) if (method == "ckm") R_cover_ckm else R_cover
B_cover <- if (quick) 20L else 200L
n_cover <- c(500L, 5000L)
cover_methods <- function(n, key) {
  if (n > 500L || !key %in% c("A", "K")) setdiff(methods5, "kmpw") else methods5
}
cover_models <- c("A", "B", "K")
n_boundary <- 200L
R_boundary <- if (quick) 4L else as.integer(Sys.getenv("BOUNDARY_SAMPLES", "30"))
B_boundary <- if (quick) 20L else 100L
boundary_models <- c("B", "K")

sim <- function(model, ...) {
  par <- list(...)
  list(draw = function(n) do.call(simulate_gaps, c(list(n, model), par)), truth = NULL)
}
models <- list(
  A = c(sim("weibull_exp"), label = "weibull_exp, 60 % / 40 %, positive dependence"),
  B = c(sim("lognormal_gamma", cens_rate = 0.55, scale2 = 0.39),
        label = "lognormal_gamma, 55 % / 35 %"),
  C = c(sim("lognormal_gamma"), label = "lognormal_gamma, 60 % / 40 %"),
  N = c(sim("weibull_exp", dep = 1), label = "weibull_exp, dep = +1, negative dependence"),
  H = c(sim("lognormal_gamma", cens_rate = 1.2), label = "lognormal_gamma, heavy censoring (40 % / 20 %)"),
  K = list(draw = function(n) clayton_draw(n), truth = clayton_truth(FALSE),
           label = "Clayton copula, gamma and log-logistic margins"),
  G = list(draw = function(n) clayton_draw(n, grid = TRUE), truth = clayton_truth(TRUE),
           grid = 30, label = "Clayton copula, times on a grid of 1/30")
)
methods5 <- c("kmw", "kmpw", "ckm", "ipcw1", "ipcw2")
refs <- c("kmpw_total", "kmpw_true")
analytic_methods <- c("kmw", "ckm", "ipcw1", "ipcw2")
# (kmpw, with no analytic intervals and bootstrap intervals from the same
# percentile rule as the others, is left out there for its cost)
boundary_methods <- setdiff(methods5, "kmpw")

draw <- function(m, n) m$draw(n)

# True quartiles (on the grid for G) and the truth at the points.
setup <- lapply(models, function(m) {
  tr <- if (!is.null(m$truth)) m$truth else attr(draw(m, 1L), "truth")
  q <- function(f, p) uniroot(function(t) f(t) - p, c(1e-8, 100), tol = 1e-12)$root
  on_grid <- function(t) if (is.null(m$grid)) t else ceiling(t * m$grid) / m$grid
  xq <- on_grid(vapply(c(0.25, 0.5, 0.75), function(p) q(tr$cdf1, p), 1))
  yq <- on_grid(vapply(c(0.25, 0.5, 0.75), function(p) q(tr$cdf2, p), 1))
  g <- expand.grid(i = 1:3, j = 1:3)
  cond <- function(x, y, from) (tr$cdf(x, y) - tr$cdf(from, y)) / (tr$cdf1(x) - tr$cdf1(from))
  cx <- rep(xq[2:3], each = 3)
  cy <- rep(yq, 2)
  cf <- rep(c(0, xq[1]), each = 3)
  # the boundary: F near the origin, the conditional given T1 <= x2 at its
  # 98 % point, the first gap's distribution at its 1 % point
  bx <- on_grid(q(tr$cdf1, 0.02))
  by <- on_grid(q(tr$cdf2, 0.10))
  cy98 <- on_grid(uniroot(function(y) cond(xq[2], y, 0) - 0.98, c(1e-6, 100), tol = 1e-10)$root)
  x01 <- on_grid(q(tr$cdf1, 0.01))
  list(truth = tr, x = xq[g$i], y = yq[g$j], xq = xq, yq = yq,
       F = tr$cdf(xq[g$i], yq[g$j]), F2 = tr$cdf2(yq),
       cx = cx, cy = cy, cf = cf, cond = cond(cx, cy, cf),
       point = sprintf("F(x%d, y%d)", g$i, g$j),
       cpoint = sprintf("C(y%d | %s)", rep(1:3, 2), rep(c("T1 <= x2", "x1 < T1 <= x3"), each = 3)),
       boundary = data.frame(
         point = c("F(x.02, y.10)", "P(T2 <= y.98 | T1 <= x2)", "F1(x.01)"),
         type = c("cdf", "conditional", "marginal1"), x = c(bx, xq[2], x01),
         y = c(by, cy98, NA), truth = c(tr$cdf(bx, by), cond(xq[2], cy98, 0), tr$cdf1(x01))))
})

fit_one <- function(d, method, tr) {
  g <- function(...) suppressMessages(suppressWarnings(gapfit(gap1, event1, gap2, event2, data = d, ...)))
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
      if (is.null(tr$prob2)) return(NULL)
      obs <- d$event1 == 1
      p <- numeric(nrow(d))
      p[obs] <- tr$prob2(d$gap1[obs], d$gap1[obs] + d$gap2[obs])
      g(method = "kmpw", prob2 = p)
    },
    g(method = method))
}

# One sample: errors of every method at the 9 + 3 + 6 points, and the time
# of each fit.
point_rep <- function(key, n, r) {
  s <- setup[[key]]
  set.seed(seed0 + 1e6 * match(key, names(models)) + 1e4 * match(n, ns) + r)
  d <- draw(models[[key]], n)
  res <- list()
  for (mt in c(methods5, refs)) {
    t0 <- proc.time()[[3L]]
    f <- fit_one(d, mt, s$truth)
    if (is.null(f)) next
    est <- c(cdf_grid(f, s$xq, s$yq))
    co <- suppressWarnings(conditional(f, s$cx, s$cy, s$cf))
    el <- proc.time()[[3L]] - t0
    res[[mt]] <- c(est - s$F, marginal(f, s$yq) - s$F2, co - s$cond, el)
  }
  res
}

# One sample: whether each 95 % percentile interval of F at the grid covers
# the truth.
# (One job a method, each drawing the same sample, so that the costly
# resamplings, kmpw's and ckm's at n = 5,000, spread over the cores.)
cover_rep <- function(key, n, r, mt) {
  s <- setup[[key]]
  set.seed(seed0 + 5e6 + 1e6 * match(key, names(models)) + 1e4 * match(n, ns) + r)
  d <- draw(models[[key]], n)
  f <- fit_one(d, mt, s$truth)
  ci <- suppressWarnings(cdf_ci(f, s$x, s$y, B = B_cover, progress = FALSE))
  as.numeric(ci$lower <= s$F & s$F <= ci$upper)
}

# One sample at the boundary: for each method and boundary point, the
# estimate, and the limits of the analytic (where there are) and bootstrap
# intervals. The first gap's distribution is every method's Kaplan-Meier
# estimate of T1, so it is done once (under kmw).
boundary_rep <- function(key, n, r) {
  s <- setup[[key]]
  b <- s$boundary
  set.seed(seed0 + 9e6 + 1e6 * match(key, names(models)) + r)
  d <- draw(models[[key]], n)
  res <- list()
  for (mt in boundary_methods) {
    f <- fit_one(d, mt, s$truth)
    one <- function(se) {
      # F at the first point and the conditional at the second, from one
      # resampling
      ci <- suppressWarnings(cdf_ci(f, b$x[1:2], b$y[1:2], type = c("cdf", "conditional"),
                                    B = B_boundary, progress = FALSE, se = se))
      ci <- ci[c(1L, 4L), c("x", "y", "estimate", "se", "lower", "upper")]
      if (mt == "kmw") {
        m1 <- suppressWarnings(marginal_ci(f, b$x[3], gap = 1, B = B_boundary,
                                           progress = FALSE, se = se))
        ci <- rbind(ci, data.frame(x = b$x[3], y = NA, estimate = m1$estimate, se = m1$se,
                                   lower = m1$lower, upper = m1$upper))
      }
      ci
    }
    out <- list(boot = one("bootstrap"))
    if (mt %in% analytic_methods) out$analytic <- one("analytic")
    res[[mt]] <- out
  }
  res
}

# With CACHE_DIR set, each sample's result is kept in a file of its own
# there and read back on a later run with the same settings, so that an
# interrupted run resumes where it stopped; STAGES (a comma-separated subset
# of point, cover, boundary) runs only those stages' samples, into the cache,
# so that stages can run side by side in separate processes; a run of all
# stages then reads them back and writes the results.
cache_dir <- Sys.getenv("CACHE_DIR", "")
stages <- strsplit(Sys.getenv("STAGES", "point,cover,boundary"), ",", fixed = TRUE)[[1L]]
if (nzchar(cache_dir)) dir.create(cache_dir, recursive = TRUE, showWarnings = FALSE)
job_file <- function(j) {
  if (!nzchar(cache_dir)) return("")
  file.path(cache_dir, sprintf("%s-%s-%d-%d%s-seed%d-B%d-%d%s.rds", j$stage, j$key, j$n, j$r,
                               if (is.null(j$method)) "" else paste0("-", j$method), seed0,
                               B_cover, B_boundary, if (quick) "-quick" else ""))
}
run_par <- function(fun, jobs) {
  parallel::mclapply(jobs, function(j) {
    f <- job_file(j)
    if (nzchar(f) && file.exists(f)) return(readRDS(f))
    if (!j$stage %in% stages) return(NULL)
    v <- fun(j)
    if (nzchar(f)) {
      # written whole before it appears, for a process that reads it meanwhile
      tmp <- paste0(f, ".", Sys.getpid(), ".tmp")
      saveRDS(v, tmp)
      file.rename(tmp, f)
    }
    v
  }, mc.cores = cores, mc.preschedule = FALSE)
}

t_start <- proc.time()[[3L]]
jobs <- list()
for (key in names(models)) for (n in ns) for (r in seq_len(R_point_of(n))) {
  jobs[[length(jobs) + 1L]] <- list(stage = "point", key = key, n = n, r = r)
}
message(sprintf("point estimates: %d samples on %d cores", length(jobs), cores))
# the largest samples first, so that no worker is left with one at the end
pt <- run_par(function(j) point_rep(j$key, j$n, j$r), jobs[order(-vapply(jobs, `[[`, 1L, "n"))])
pt[order(-vapply(jobs, `[[`, 1L, "n"))] <- pt
t_point <- proc.time()[[3L]] - t_start

cjobs <- list()
for (key in cover_models) for (n in n_cover) for (r in seq_len(max(R_cover, R_cover_ckm))) {
  cjobs[[length(cjobs) + 1L]] <- list(key = key, n = n, r = r)
}
mjobs <- list()
for (j in cjobs) for (mt in cover_methods(j$n, j$key)) if (j$r <= cover_samples(mt)) {
  mjobs[[length(mjobs) + 1L]] <- c(j, list(stage = "cover", method = mt))
}
bjobs <- list()
for (key in boundary_models) for (r in seq_len(R_boundary)) {
  bjobs[[length(bjobs) + 1L]] <- list(stage = "boundary", key = key, n = n_boundary, r = r)
}
message(sprintf("coverage: %d samples x B = %d, boundary: %d samples, on %d cores",
                length(cjobs), B_cover, length(bjobs), cores))
# the costly resamplings first (ckm at n = 5,000, kmpw), so that no worker
# is left with one at the end
`%|%` <- function(a, b) if (is.na(a)) b else a
cost <- vapply(mjobs, function(j) (j$n / 500) * (c(ckm = 20, kmpw = 40)[j$method] %|% 1), 1)
o <- order(-cost)
cb <- run_par(function(j) if (j$stage == "boundary") boundary_rep(j$key, j$n, j$r)
                          else cover_rep(j$key, j$n, j$r, j$method),
              c(mjobs[o], bjobs))
cm <- cb[seq_along(mjobs)]
cm[o] <- cm
bd <- cb[length(mjobs) + seq_along(bjobs)]
t_total <- proc.time()[[3L]] - t_start
failed <- vapply(c(pt, cb), inherits, logical(1), "try-error")
if (any(failed)) stop("some replicates failed: ", as.character(c(pt, cb)[failed][[1L]]))
if (!all(c("point", "cover", "boundary") %in% stages)) {
  message(sprintf("stages %s done (%.0f s), in %s", paste(stages, collapse = ", "), t_total,
                  cache_dir))
  if (nzchar(cache_dir)) {
    saveRDS(list(stages = stages, cores = cores, seconds = t_total),
            file.path(cache_dir, sprintf("run-%s-%s.rds", format(Sys.time(), "%Y%m%d%H%M%S"),
                                         paste(stages, collapse = "+"))))
  }
  quit(save = "no")
}
# what the run cost: this process's time, or, for a run assembled from
# stages run apart, each stage run's cores and time
run_cost <- sprintf("%d cores, %.0f s (point estimates %.0f s)", cores, t_total, t_point)
if (nzchar(cache_dir)) {
  runs <- lapply(list.files(cache_dir, "^run-.*[.]rds$", full.names = TRUE), readRDS)
  if (length(runs)) {
    run_cost <- paste0("in stages (per-sample results cached; the stages in the order they started, some side by side): ", paste(vapply(runs, function(u) {
      sprintf("%s on %d cores, %.0f s", paste(u$stages, collapse = " and "), u$cores, u$seconds)
    }, ""), collapse = "; "))
  }
}
# the coverage per sample: a list by method
cv <- lapply(cjobs, function(j) {
  sel <- which(vapply(mjobs, function(m) m$key == j$key && m$n == j$n && m$r == j$r, logical(1)))
  stats::setNames(cm[sel], vapply(mjobs[sel], `[[`, "", "method"))
})

# Per point: bias, its Monte Carlo standard error, RMSE.
point_rows <- list()
sum_rows <- list()
for (key in names(models)) for (n in ns) {
  sel <- which(vapply(jobs, function(j) j$key == key && j$n == n, logical(1)))
  s <- setup[[key]]
  for (mt in c(methods5, refs)) {
    E <- do.call(rbind, lapply(pt[sel], `[[`, mt))
    if (is.null(E)) next
    secs <- mean(E[, 19L])
    E <- E[, 1:18, drop = FALSE]
    bias <- colMeans(E, na.rm = TRUE)
    mcse <- apply(E, 2, stats::sd, na.rm = TRUE) / sqrt(colSums(!is.na(E)))
    rmse <- sqrt(colMeans(E^2, na.rm = TRUE))
    point_rows[[length(point_rows) + 1L]] <- data.frame(
      model = key, n = n, method = mt,
      point = c(s$point, sprintf("F2(y%d)", 1:3), s$cpoint),
      x = c(s$x, rep(Inf, 3), s$cx), y = c(s$y, s$yq, s$cy), from = c(rep(NA, 12), s$cf),
      truth = c(s$F, s$F2, s$cond), bias = bias, mcse = mcse, rmse = rmse,
      na = colMeans(is.na(E)))
    g <- 1:9
    m2 <- 10:12
    cc <- 13:18
    max_err <- function(j) mean(apply(abs(E[, j, drop = FALSE]), 1, max, na.rm = TRUE))
    sum_rows[[length(sum_rows) + 1L]] <- data.frame(
      model = key, n = n, method = mt,
      F_max_abs_bias = max(abs(bias[g])),
      F_max_bias_z = max(abs(bias[g]) / mcse[g]),
      F_rmse = mean(rmse[g]),
      F_max_error = max_err(g),
      F2_max_abs_bias = max(abs(bias[m2])),
      F2_rmse = mean(rmse[m2]),
      F2_max_error = max_err(m2),
      cond_max_abs_bias = max(abs(bias[cc])),
      cond_max_bias_z = max(abs(bias[cc]) / mcse[cc]),
      cond_rmse = mean(rmse[cc]),
      cond_na = mean(is.na(E[, cc])),
      seconds = secs)
  }
}
points <- do.call(rbind, point_rows)
summ <- do.call(rbind, sum_rows)
kmw_row <- match(paste(summ$model, summ$n, "kmw"), paste(summ$model, summ$n, summ$method))
summ$rmse_vs_kmw <- summ$F_rmse / summ$F_rmse[kmw_row]
summ$cond_rmse_vs_kmw <- summ$cond_rmse / summ$cond_rmse[kmw_row]

cov_rows <- list()
for (key in cover_models) for (n in n_cover) {
  sel <- which(vapply(cjobs, function(j) j$key == key && j$n == n, logical(1)))
  for (mt in cover_methods(n, key)) {
    C <- do.call(rbind, lapply(cv[sel], `[[`, mt))
    pc <- colMeans(C)
    cov_rows[[length(cov_rows) + 1L]] <- data.frame(model = key, n = n, method = mt,
                                                    coverage_mean = mean(pc),
                                                    coverage_min = min(pc))
  }
}
cover <- do.call(rbind, cov_rows)
summ <- merge(summ, cover, by = c("model", "n", "method"), all.x = TRUE, sort = FALSE)
summ <- summ[order(match(summ$model, names(models)), summ$n,
                   match(summ$method, c(methods5, refs))), ]
rownames(summ) <- NULL

# The boundary: per model, method, point and kind of interval, the truth,
# the share of estimates exactly at 0 or 1, the coverage and mean width.
bnd_rows <- list()
for (key in boundary_models) {
  sel <- which(vapply(bjobs, function(j) j$key == key, logical(1)))
  b <- setup[[key]]$boundary
  for (mt in boundary_methods) for (kind in c("analytic", "boot")) {
    L <- lapply(bd[sel], function(z) z[[mt]][[kind]])
    if (is.null(L[[1L]])) next
    for (i in seq_len(nrow(L[[1L]]))) {
      est <- vapply(L, function(z) z$estimate[i], 1)
      lo <- vapply(L, function(z) z$lower[i], 1)
      hi <- vapply(L, function(z) z$upper[i], 1)
      ok <- !is.na(est)
      bnd_rows[[length(bnd_rows) + 1L]] <- data.frame(
        model = key, n = n_boundary, method = if (i == 3L) "(Kaplan-Meier of T1)" else mt,
        point = b$point[i], truth = b$truth[i],
        interval = if (kind == "boot") "bootstrap" else "analytic",
        mean_estimate = mean(est[ok]), at_boundary = mean(est[ok] == 0 | est[ok] == 1),
        point_interval = mean(hi[ok] - lo[ok] <= 1e-12),
        coverage = mean(lo[ok] <= b$truth[i] & b$truth[i] <= hi[ok]),
        width = mean(hi[ok] - lo[ok]), samples = sum(ok))
    }
  }
}
boundary <- do.call(rbind, bnd_rows)

utils::write.csv(points, file.path(out_dir, "points.csv"), row.names = FALSE)
utils::write.csv(summ, file.path(out_dir, "summary.csv"), row.names = FALSE)
utils::write.csv(boundary, file.path(out_dir, "boundary.csv"), row.names = FALSE)

# The table, in markdown.
f4 <- function(v) ifelse(is.na(v), "", formatC(v, format = "f", digits = 4))
f2 <- function(v) ifelse(is.na(v), "", formatC(v, format = "f", digits = 2))
lines <- c(
  "# Simulation study of the five estimators",
  "",
  sprintf("Made by `make validate%s` (validation/run.R) with gaptimes %s on %s, %s.",
          if (quick) " QUICK=1" else "", utils::packageVersion("gaptimes"),
          format(Sys.time(), "%Y-%m-%d", tz = "UTC"), run_cost),
  sprintf("Point estimates: %s samples per model. Coverage: models %s, %d samples per model and n (ckm %d), %d bootstrap replicates each, 95 %% percentile intervals of F at the 9 grid points (kmpw at n = 500 on A and K only). Boundary: models %s at n = %d, %d samples, %d bootstrap replicates.",
          paste(sprintf("%d at n = %s", vapply(ns, R_point_of, 1L),
                        format(ns, big.mark = ",", scientific = FALSE, trim = TRUE)),
                collapse = ", "),
          paste(cover_models, collapse = ", "), R_cover, R_cover_ckm, B_cover,
          paste(boundary_models, collapse = ", "), n_boundary, R_boundary, B_boundary),
  "",
  "Models (the second gap's law depends on the first gap; A to H from simulate_gaps(), K and G from validation/models.R):",
  vapply(names(models), function(k) sprintf("- %s: %s", k, models[[k]]$label), ""),
  "",
  "Under the uniform censoring of A and N the marginal of T2 is not identified (the total time is never observed beyond 2.2), so every method's F2 error there is mostly that gap; F at the grid is identified in every model.",
  "",
  "Every estimate is the one the package reports (`cdf()`, `marginal()`, `conditional()` with `raw = FALSE`).",
  "Points: F at the 3 x 3 grid of the true quartiles of T1 and T2 (on the grid of 1/30 for G); F2 = the marginal of T2 at its true quartiles;",
  "cond = the conditional P(T2 <= y | 0 < T1 <= x2) and P(T2 <= y | x1 < T1 <= x3) at y1..y3 (NA where the window holds fewer than 5 observed first gaps: share in column NA).",
  "Columns: |bias| max = the largest absolute bias over the points; z = the largest |bias| / Monte Carlo standard error;",
  "RMSE = the mean over the points of the root mean squared error; vs kmw = that RMSE over kmw's; max err = the mean over samples of the largest absolute error over the points;",
  "cover = the coverage of the 95 % intervals, mean (lowest point) over the 9 points; s = seconds per fit (with the evaluation).",
  "kmpw_total (kmpw presmoothed on the total time alone, misspecified when the gaps are dependent) and kmpw_true (kmpw with the true P(event2 = 1 | gap1, total); not known for G) are references.",
  "",
  "| model | n | method | F: abs bias max | z | RMSE | vs kmw | max err | F2: abs bias max | RMSE | cond: abs bias max | z | RMSE | vs kmw | NA | cover mean (min) | s |",
  "|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
for (i in seq_len(nrow(summ))) {
  r <- summ[i, ]
  lines <- c(lines, sprintf("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |",
    r$model, format(r$n, big.mark = ","), r$method, f4(r$F_max_abs_bias), f2(r$F_max_bias_z),
    f4(r$F_rmse), f2(r$rmse_vs_kmw), f4(r$F_max_error), f4(r$F2_max_abs_bias),
    f4(r$F2_rmse), f4(r$cond_max_abs_bias), f2(r$cond_max_bias_z), f4(r$cond_rmse),
    f2(r$cond_rmse_vs_kmw), f2(r$cond_na),
    if (is.na(r$coverage_mean)) "" else sprintf("%.3f (%.2f)", r$coverage_mean, r$coverage_min),
    formatC(r$seconds, format = "f", digits = 3)))
}
lines <- c(lines, "", sprintf("## Intervals at the boundary (n = %d)", n_boundary), "",
           "Points where the truth is near 0 or 1 and the estimate often exactly 0 or 1: F(x.02, y.10) at the 2 % point of T1 and the 10 % point of T2; the conditional P(T2 <= y.98 | T1 <= x2) at the y where it is 0.98; the first gap's distribution F1(x.01) at its 1 % point (every method's Kaplan-Meier estimate of T1).",
           "Analytic intervals (logit Wald; at an estimate of 0 or 1 the exact binomial limit) and bootstrap percentile intervals (where they collapse at an estimate of 0 or 1, the same binomial limit) for kmw, ckm, ipcw1 and ipcw2 (kmpw, with no analytic intervals, left out for its cost).",
           "Columns: the mean estimate (a proper estimate cannot pass 0 or 1, so near them at small n its mean lies inside the truth), the share of estimates exactly 0 or 1, the share of intervals of zero width, the coverage of the 95 % intervals and their mean width (over the samples with an estimate).",
           "",
           "| model | point | truth | method | interval | mean estimate | estimate at 0 or 1 | zero width | coverage | width |",
           "|---|---|---:|---|---|---:|---:|---:|---:|---:|")
for (i in seq_len(nrow(boundary))) {
  r <- boundary[i, ]
  lines <- c(lines, sprintf("| %s | %s | %.4f | %s | %s | %.4f | %.2f | %.2f | %.3f | %.4f |", r$model,
                            r$point, r$truth, r$method, r$interval, r$mean_estimate, r$at_boundary,
                            r$point_interval, r$coverage, r$width))
}
# ckm's bias grows with x under dependent gaps: bias by point at the largest n.
nb <- max(ns)
lines <- c(lines, "", sprintf("## Bias by point at n = %s", format(nb, big.mark = ",")), "",
           "Rows x1 < x2 < x3 (quartiles of T1), columns y1 < y2 < y3 (quartiles of T2).", "")
for (key in names(models)) for (mt in c("ckm", "kmpw_total", "kmpw", "kmw")) {
  p <- points[points$model == key & points$n == nb & points$method == mt &
                startsWith(points$point, "F("), ]
  M <- matrix(p$bias, 3, 3)
  lines <- c(lines, sprintf("%s, %s: %s", key, mt,
                            paste(apply(M, 1, function(v) paste(sprintf("%+.4f", v), collapse = " ")),
                                  collapse = " | ")))
  lines <- c(lines, "")
}
writeLines(lines, file.path(out_dir, "table.md"))

# The plot: error against n on log scales, one line per method, a panel per
# model; RMSE of F (top) and largest absolute bias of F (bottom).
png(file.path(out_dir, "error-vs-n.png"), width = 330 * length(models), height = 900, res = 120)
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
         main = sprintf("%s: %s", key, models[[key]]$label), cex.main = 0.75, xaxt = "n")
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
