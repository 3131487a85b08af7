# Simulation study of the estimates given a covariate against an exact truth.
#
#   Rscript validation/covariate.R LIB     (make validate-covariate; QUICK=1)
#
# Models (simulate_gaps(covariate =), Z uniform on (0, 1), T1 and T2 of the
# model scaled by exp(b1 Z) and exp(b2 Z), censoring independent of Z):
#   A  weibull_exp, covariate = c(0.7, 0.7): both gaps longer with Z
#   B  lognormal_gamma, covariate = c(0.8, -0.6): shifts of opposite signs
# At z = 0.03, 0.5 and 0.97 (the edges and the centre of the covariate) and
# two points (x, y) (the medians of T1 and T2 given Z = 0.5, and their 75 %
# and 25 % quantiles), the errors of F(x, y | z) by
#   kmw_ll     kmw, local-linear weights, bandwidth by cross-validation
#   kmw_nw     kmw, Nadaraya-Watson weights, bandwidth by cross-validation
#   ipcw1_ll   ipcw1, local-linear weights, bandwidth by cross-validation
#   kmw_h*     kmw, local-linear weights, fixed bandwidths 0.05 to 0.4 and
#              1e4 (the pooled, unconditional estimate)
#   strata5    kmw on the fifth of the sample (by quintiles of Z) that holds z
# and the coverage of the 95 % percentile bootstrap interval of cdf_ci(at =)
# for kmw_ll (bandwidth held at its cross-validated value in the replicates).
#
# Environment: QUICK=1 (fewer samples, n up to 5,000; results in
# validation/results/quick), CORES (default 3), SEED (default 2026), NMAX
# (largest n, default 50000).

here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f)) else "validation"
})
default_cores <- 3L
source(file.path(here, "setup.R"))
nmax <- as.integer(Sys.getenv("NMAX", if (quick) "5000" else "50000"))

ns <- c(500L, 5000L, 50000L)
ns <- ns[ns <= nmax]
R_point <- function(n) if (quick) 30L else if (n >= 50000L) 50L else 200L
R_cover <- if (quick) 10L else 40L
B_cover <- if (quick) 100L else 200L
n_cover <- c(500L, 5000L)
zs <- c(0.03, 0.5, 0.97)
fixed_h <- c(0.05, 0.1, 0.2, 0.4, 1e4)

models <- list(
  A = list(model = "weibull_exp", covariate = c(0.7, 0.7),
           label = "weibull_exp, covariate c(0.7, 0.7)"),
  B = list(model = "lognormal_gamma", covariate = c(0.8, -0.6),
           label = "lognormal_gamma, covariate c(0.8, -0.6)")
)
draw <- function(m, n) simulate_gaps(n, m$model, covariate = m$covariate)

setup <- lapply(models, function(m) {
  tr <- attr(draw(m, 1L), "truth")
  q <- function(f, p) uniroot(function(t) f(t, 0.5) - p, c(1e-8, 100), tol = 1e-12)$root
  x <- c(q(tr$cdf1, 0.5), q(tr$cdf1, 0.75))
  y <- c(q(tr$cdf2, 0.5), q(tr$cdf2, 0.25))
  g <- expand.grid(k = 1:2, j = seq_along(zs))
  list(truth = tr, x = x[g$k], y = y[g$k], at = zs[g$j],
       F = tr$cdf(x[g$k], y[g$k], zs[g$j]),
       point = sprintf("P%d at z = %.2f", g$k, zs[g$j]))
})

est_names <- c("kmw_ll", "kmw_nw", "ipcw1_ll", sprintf("kmw_h%g", fixed_h), "strata5")

point_rep <- function(key, n, r) {
  s <- setup[[key]]
  set.seed(seed0 + 1e6 * match(key, names(models)) + 1e4 * match(n, ns) + r)
  d <- draw(models[[key]], n)
  g <- function(...) gapfit(gap1, event1, gap2, event2, data = d, covariate = z, ...)
  res <- list()
  hs <- numeric(0)
  t0 <- proc.time()[[3L]]
  f <- g()
  secs <- proc.time()[[3L]] - t0
  hs["kmw_ll"] <- f$bandwidth
  res$kmw_ll <- cdf(f, s$x, s$y, at = s$at) - s$F
  f <- g(local = "constant")
  hs["kmw_nw"] <- f$bandwidth
  res$kmw_nw <- cdf(f, s$x, s$y, at = s$at) - s$F
  f <- g(method = "ipcw1")
  hs["ipcw1_ll"] <- f$bandwidth
  res$ipcw1_ll <- cdf(f, s$x, s$y, at = s$at) - s$F
  for (h in fixed_h) {
    res[[sprintf("kmw_h%g", h)]] <- cdf(g(bandwidth = h), s$x, s$y, at = s$at) - s$F
  }
  br <- stats::quantile(d$z, seq(0, 1, 0.2))
  grp <- findInterval(s$at, br, rightmost.closed = TRUE, all.inside = TRUE)
  sg <- findInterval(d$z, br, rightmost.closed = TRUE, all.inside = TRUE)
  res$strata5 <- vapply(seq_along(s$at), function(k) {
    fs <- gapfit(gap1, event1, gap2, event2, data = d[sg == grp[k], ])
    cdf(fs, s$x[k], s$y[k])
  }, 0) - s$F
  list(errors = res, bandwidth = hs, seconds = secs)
}

cover_rep <- function(key, n, r) {
  s <- setup[[key]]
  set.seed(seed0 + 5e6 + 1e6 * match(key, names(models)) + 1e4 * match(n, ns) + r)
  d <- draw(models[[key]], n)
  f <- gapfit(gap1, event1, gap2, event2, data = d, covariate = z)
  ci <- suppressWarnings(cdf_ci(f, s$x, s$y, at = s$at, B = B_cover, progress = FALSE))
  as.numeric(ci$lower <= s$F & s$F <= ci$upper)
}

run_par <- function(fun, jobs) {
  parallel::mclapply(jobs, function(j) fun(j$key, j$n, j$r), mc.cores = cores,
                     mc.preschedule = FALSE)
}

t_start <- proc.time()[[3L]]
jobs <- list()
for (key in names(models)) for (n in ns) for (r in seq_len(R_point(n))) {
  jobs[[length(jobs) + 1L]] <- list(key = key, n = n, r = r)
}
message(sprintf("point estimates: %d samples on %d cores", length(jobs), cores))
pt <- run_par(point_rep, jobs)
cjobs <- list()
for (key in names(models)) for (n in n_cover[n_cover <= nmax]) for (r in seq_len(R_cover)) {
  cjobs[[length(cjobs) + 1L]] <- list(key = key, n = n, r = r)
}
message(sprintf("coverage: %d samples x B = %d on %d cores", length(cjobs), B_cover, cores))
cv <- run_par(cover_rep, cjobs)
t_total <- proc.time()[[3L]] - t_start
failed <- vapply(c(pt, cv), inherits, logical(1), "try-error")
if (any(failed)) stop("some replicates failed: ", as.character(c(pt, cv)[failed][[1L]]))

rows <- list()
for (key in names(models)) for (n in ns) {
  sel <- which(vapply(jobs, function(j) j$key == key && j$n == n, logical(1)))
  s <- setup[[key]]
  csel <- which(vapply(cjobs, function(j) j$key == key && j$n == n, logical(1)))
  cover <- if (length(csel)) colMeans(do.call(rbind, cv[csel])) else rep(NA, length(s$F))
  for (e in est_names) {
    E <- do.call(rbind, lapply(pt[sel], function(p) p$errors[[e]]))
    h <- if (e %in% c("kmw_ll", "kmw_nw", "ipcw1_ll"))
      stats::median(vapply(pt[sel], function(p) p$bandwidth[[e]], 0)) else NA
    rows[[length(rows) + 1L]] <- data.frame(
      model = key, n = n, estimator = e, point = s$point, z = s$at, x = s$x, y = s$y,
      truth = s$F, bias = colMeans(E, na.rm = TRUE),
      mcse = apply(E, 2, stats::sd, na.rm = TRUE) / sqrt(colSums(!is.na(E))),
      rmse = sqrt(colMeans(E^2, na.rm = TRUE)), missing = colSums(is.na(E)),
      median_bandwidth = h,
      coverage = if (e == "kmw_ll") cover else NA)
  }
}
points <- do.call(rbind, rows)
utils::write.csv(points, file.path(out_dir, "covariate-points.csv"), row.names = FALSE)

# The table: per model, n and estimator, bias and RMSE at the centre and at
# the edges (the worse of the two points and of the two edges), coverage.
fmt <- function(v, d = 4) formatC(v, format = "f", digits = d)
lines <- c("# Estimates given a covariate: validation",
           "",
           sprintf("%s run, %s; %d point samples per model and n (50 at n = 50,000), coverage on %d samples x B = %d (n = 500 and 5,000); %.0f s on %d cores.",
                   if (quick) "Quick" else "Full", format(Sys.Date()),
                   R_point(500L), R_cover, B_cover, t_total, cores),
           "",
           "Columns: largest |bias| and RMSE over the two points (x, y) at the centre z = 0.5 and at the edges z = 0.03, 0.97; coverage of the 95 % bootstrap interval (kmw_ll only, bandwidth held at its cross-validated value), mean over the points at the centre and at the edges; median cross-validated bandwidth.",
           "")
for (key in names(models)) {
  lines <- c(lines, sprintf("## Model %s: %s", key, models[[key]]$label), "",
             "| n | estimator | bias centre | RMSE centre | bias edges | RMSE edges | coverage centre | coverage edges | bandwidth |",
             "|---:|---|---:|---:|---:|---:|---:|---:|---:|")
  for (n in ns) for (e in est_names) {
    p <- points[points$model == key & points$n == n & points$estimator == e, ]
    cen <- p$z == 0.5
    lines <- c(lines, sprintf("| %d | %s | %s | %s | %s | %s | %s | %s | %s |", n, e,
                              fmt(max(abs(p$bias[cen]))), fmt(max(p$rmse[cen])),
                              fmt(max(abs(p$bias[!cen]))), fmt(max(p$rmse[!cen])),
                              if (all(is.na(p$coverage))) "" else fmt(mean(p$coverage[cen]), 2),
                              if (all(is.na(p$coverage))) "" else fmt(mean(p$coverage[!cen]), 2),
                              if (is.na(p$median_bandwidth[1])) "" else fmt(p$median_bandwidth[1], 3)))
  }
  lines <- c(lines, "")
}
writeLines(lines, file.path(out_dir, "covariate.md"))
message(paste(lines, collapse = "\n"))
