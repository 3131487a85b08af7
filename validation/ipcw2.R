# Why ipcw2's reported F and its own difference form differ in precision:
# the two forms given the true censoring survival, on the five models of
# validation/proper.R.
#
#   Rscript validation/ipcw2.R LIB        (QUICK=1 for a quick run)
#
# Given the censoring survival G, the reported surface is a sum of masses
# w = 1 / (n G(total-)) over the subjects whose two gaps were observed (the
# first gap's weight 1 / G(gap1) times G(gap1) / G(total-)): a
# Horvitz-Thompson sum of 1(T1 <= x, T2 <= y). The difference form is
# (S1 - S2) / n, S1 the sum of 1 / G(gap1) over the observed first gaps up
# to x and S2 that of 1 / G(gap1 + y) over those whose second gap is seen to
# exceed y: Horvitz-Thompson sums of 1(T1 <= x) and of 1(T1 <= x, T2 > y).
# Both are unbiased; their variances differ point by point. Per subject
# (n times the variance of the estimate):
#   masses      E[1(T1 <= x, T2 <= y) / G(T1 + T2)] - F^2
#   difference  E[1(T1 <= x) / G(T1)] - 2 E[1(T1 <= x, T2 > y) / G(T1)]
#               + E[1(T1 <= x, T2 > y) / G(T1 + y)] - F^2
# (the cross term: a subject seen beyond y was seen at its first gap).
#
# The first stage computes both by Monte Carlo integration over 2e6 uncensored draws
# of (T1, T2) of each model (1e6 with QUICK=1), at the 3 x 3 points of the
# true quartiles: the ratio of their standard deviations is the ratio of
# the RMSEs of the two forms for large n. The second stage draws censored samples at
# n = 5,000 and 50,000 (400 each; 40 with QUICK=1) of models C and G, where
# the 20-sample table of validation/results/proper.md gave ratios of mean
# RMSEs of 1.21 and 1.23 at n = 50,000, and measures the ratio with a
# bootstrap interval over the samples.
#
# Environment: QUICK=1, CORES (default 3), SEED (default 2026).

here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f)) else "validation"
})
default_cores <- 3L
source(file.path(here, "setup.R"))
source(file.path(here, "models.R"))

t0 <- proc.time()[[3L]]
sim_model <- getFromNamespace("sim_model", "gaptimes")
par_of <- function(model, ...) {
  p <- getFromNamespace("gap_models", "gaptimes")[[model]]
  a <- c(...)
  p[names(a)] <- a
  p
}

# Uncensored draws of (T1, T2), the censoring survival and the truth.
latent <- list(
  A = function(N) {
    m <- sim_model("weibull_exp", par_of("weibull_exp"))
    t1 <- m$r1(N)
    list(t1 = t1, t2 = m$r2(t1), G = m$csurv)
  },
  N = function(N) {
    m <- sim_model("weibull_exp", par_of("weibull_exp", dep = 1))
    t1 <- m$r1(N)
    list(t1 = t1, t2 = m$r2(t1), G = m$csurv)
  },
  H = function(N) {
    m <- sim_model("lognormal_gamma", par_of("lognormal_gamma", cens_rate = 1.2))
    t1 <- m$r1(N)
    list(t1 = t1, t2 = m$r2(t1), G = m$csurv)
  },
  C = function(N) {
    # the draws of clayton_draw() before the censoring
    th <- clayton$theta
    u <- stats::runif(N)
    w <- stats::runif(N)
    v <- ((w^(-th / (1 + th)) - 1) * u^-th + 1)^(-1 / th)
    list(t1 = stats::qgamma(u, clayton$shape1, clayton$rate1),
         t2 = clayton$scale2 * (v / (1 - v))^(1 / clayton$shape2),
         G = function(t) exp(-clayton$cens * t))
  }
)
truths <- list(
  A = attr(simulate_gaps(1L, "weibull_exp"), "truth"),
  N = attr(simulate_gaps(1L, "weibull_exp", dep = 1), "truth"),
  H = attr(simulate_gaps(1L, "lognormal_gamma", cens_rate = 1.2), "truth"),
  C = clayton_truth(FALSE),
  G = clayton_truth(TRUE)
)
quartiles <- function(tr, grid = FALSE) {
  q <- function(f, p) stats::uniroot(function(t) f(t) - p, c(1e-8, 100), tol = 1e-12)$root
  xq <- vapply(c(0.25, 0.5, 0.75), function(p) q(tr$cdf1, p), 1)
  yq <- vapply(c(0.25, 0.5, 0.75), function(p) q(tr$cdf2, p), 1)
  if (grid) {
    xq <- ceiling(xq * 30) / 30
    yq <- ceiling(yq * 30) / 30
  }
  expand.grid(x = xq, y = yq)
}

# ---------------------------------------------------------- first stage
set.seed(seed0)
N <- if (quick) 1e6 else 2e6
part1 <- list()
for (key in names(latent)) {
  z <- latent[[key]](N)
  G <- z$G
  pts <- quartiles(truths[[key]])
  for (p in seq_len(nrow(pts))) {
    x <- pts$x[p]
    y <- pts$y[p]
    a <- z$t1 <= x
    A <- a & z$t2 <= y
    b <- a & z$t2 > y
    g_tot <- G(z$t1 + z$t2)
    g1 <- G(z$t1)
    gy <- G(z$t1 + y)
    # a subject whose weight would divide by 0 carries nothing (bounded
    # follow-up, model A): the limits then fall short of F
    inv <- function(g) ifelse(g > 0, 1 / g, 0)
    Fv <- mean(A)
    lim_m <- mean(A & g_tot > 0)
    lim_d <- mean(a & g1 > 0) - mean(b & gy > 0)
    v_m <- mean(A * inv(g_tot)) - lim_m^2
    v_d <- mean(a * inv(g1)) - 2 * mean(b * (gy > 0) * inv(g1)) + mean(b * inv(gy)) - lim_d^2
    part1[[length(part1) + 1L]] <- data.frame(
      model = key, x = x, y = y, F = Fv, bias_masses = lim_m - Fv, bias_difference = lim_d - Fv,
      sd_masses = sqrt(v_m), sd_difference = sqrt(v_d))
  }
}
part1 <- do.call(rbind, part1)
part1$ratio <- part1$sd_masses / part1$sd_difference
part1$yq <- rep(rep(c("y1", "y2", "y3"), each = 3), length(latent))
part1$xq <- rep(rep(c("x1", "x2", "x3"), 3), length(latent))

# --------------------------------------------------------- second stage
R <- if (quick) 40L else 400L
ns <- c(5000L, 50000L)
draw_of <- list(C = function(n) clayton_draw(n), G = function(n) clayton_draw(n, grid = TRUE))
jobs <- expand.grid(r = seq_len(R), n = ns, key = names(draw_of), stringsAsFactors = FALSE)
one <- function(j) {
  key <- jobs$key[j]
  n <- jobs$n[j]
  set.seed(seed0 + 1e6 * match(key, names(draw_of)) + 1e4 * match(n, ns) + jobs$r[j])
  d <- draw_of[[key]](n)
  tr <- truths[[key]]
  pts <- quartiles(tr, grid = key == "G")
  f <- suppressWarnings(gapfit(gap1, event1, gap2, event2, data = d, method = "ipcw2",
                               csurv1 = tr$csurv, csurv = tr$csurv))
  rbind(reported = cdf(f, pts$x, pts$y), raw = cdf(f, pts$x, pts$y, raw = TRUE))
}
res <- parallel::mclapply(seq_len(nrow(jobs)), function(j) try(one(j)), mc.cores = cores,
                          mc.preschedule = FALSE)
bad <- vapply(res, inherits, NA, "try-error")
if (any(bad)) stop("replicates failed: ", as.character(res[bad][[1L]]))

part2 <- list()
boot_ratio <- list()
set.seed(seed0 + 1L)
for (key in names(draw_of)) for (n in ns) {
  sel <- which(jobs$key == key & jobs$n == n)
  tr <- truths[[key]]
  pts <- quartiles(tr, grid = key == "G")
  truth <- tr$cdf(pts$x, pts$y)
  er <- t(vapply(res[sel], function(z) z["reported", ] - truth, numeric(9)))
  ed <- t(vapply(res[sel], function(z) z["raw", ] - truth, numeric(9)))
  rmse <- function(e) sqrt(colMeans(e^2))
  mean_ratio <- function(i) mean(rmse(er[i, , drop = FALSE])) / mean(rmse(ed[i, , drop = FALSE]))
  bs <- replicate(2000L, mean_ratio(sample.int(length(sel), replace = TRUE)))
  first20 <- mean_ratio(seq_len(min(20L, length(sel))))
  boot_ratio[[length(boot_ratio) + 1L]] <- data.frame(
    model = key, n = n, samples = length(sel), ratio = mean_ratio(seq_along(sel)),
    lower = stats::quantile(bs, 0.025, names = FALSE), upper = stats::quantile(bs, 0.975, names = FALSE),
    first20 = first20,
    bias_reported = max(abs(colMeans(er))), bias_raw = max(abs(colMeans(ed))),
    rmse_reported = mean(rmse(er)), rmse_raw = mean(rmse(ed)))
  part2[[length(part2) + 1L]] <- data.frame(model = key, n = n, point = seq_len(9),
                                            ratio = rmse(er) / rmse(ed))
}
boot_ratio <- do.call(rbind, boot_ratio)
part2 <- do.call(rbind, part2)
secs <- proc.time()[[3L]] - t0

utils::write.csv(part1, file.path(out_dir, "ipcw2.csv"), row.names = FALSE)
f4 <- function(v) formatC(v, format = "f", digits = 4)
f3 <- function(v) formatC(v, format = "f", digits = 3)
lines <- c("# ipcw2: the reported masses and the difference form, given the true censoring survival", "",
           sprintf("Made by `Rscript validation/ipcw2.R%s` on %s, %d cores, %.0f s; seed %d.",
                   if (quick) " (QUICK=1)" else "", format(Sys.Date()), cores, secs, seed0), "",
           "Given G, the reported F is the Horvitz-Thompson sum of 1(T1 <= x, T2 <= y) / G(T1 + T2) over the subjects whose two gaps were seen; the difference form (`raw = TRUE`) is that of 1(T1 <= x) / G(T1) less that of 1(T1 <= x, T2 > y) / G(T1 + y). Both are unbiased, with variances that differ point by point: the masses count the subjects below y, the difference form those above it, each carrying the inverse weights.", "",
           sprintf("## Large-sample standard deviations (times sqrt(n)), by integration over %s uncensored draws", format(N, big.mark = ",")), "",
           "Ratio: masses over difference form, the ratio of the two RMSEs for large n, at the 3 x 3 points of the true quartiles x1..x3 of T1 and y1..y3 of T2; mean: the ratio of the mean standard deviations (as proper.md's ratio of mean RMSEs). Model G is model C on a grid (the same weights up to the grid).", "",
           "| model | ratio at y1 (x1, x2, x3) | at y2 | at y3 | mean |", "|---|---|---|---|---|")
for (key in names(latent)) {
  a <- part1[part1$model == key, ]
  cell <- function(yy) paste(f3(a$ratio[a$yq == yy]), collapse = ", ")
  lines <- c(lines, sprintf("| %s | %s | %s | %s | %s |", key, cell("y1"), cell("y2"), cell("y3"),
                            f3(mean(a$sd_masses) / mean(a$sd_difference))))
}
lines <- c(lines, "", "Model A's censoring ends at 2.2; there both forms leave out what cannot be seen (their limits fall short of F by the same mass at these points).", "",
           sprintf("## Censored samples, models C and G (%d samples per n)", R), "",
           "Ratio of the mean RMSEs over the 9 points (reported over raw) with a 95 % bootstrap interval over the samples, and the ratio from the first 20 samples alone (the size of proper.md's runs at n = 50,000).", "",
           "| model | n | ratio | 95 % interval | first 20 samples | largest abs bias reported | raw | mean RMSE reported | raw |",
           "|---|---|---|---|---|---|---|---|---|")
for (i in seq_len(nrow(boot_ratio))) {
  b <- boot_ratio[i, ]
  lines <- c(lines, sprintf("| %s | %s | %s | %s to %s | %s | %s | %s | %s | %s |", b$model,
                            format(b$n, big.mark = ","), f3(b$ratio), f3(b$lower), f3(b$upper),
                            f3(b$first20), f4(b$bias_reported), f4(b$bias_raw),
                            f4(b$rmse_reported), f4(b$rmse_raw)))
}
lines <- c(lines, "", "Per point (reported over raw RMSE), points ordered x fastest, then y:", "")
for (key in names(draw_of)) for (n in ns) {
  a <- part2[part2$model == key & part2$n == n, ]
  lines <- c(lines, sprintf("- %s, n = %s: %s", key, format(n, big.mark = ","),
                            paste(f3(a$ratio), collapse = ", ")))
}
lines <- c(lines, "",
           "The reported surface stays the masses: with a known censoring survival it is the Horvitz-Thompson sum at every point, unbiased and a distribution function; its precision against the difference form's depends on the point (above: the masses gain where few subjects lie below y, under heavy censoring most), not on a fault of the construction, and the mean ratio on the copula models is close to 1 once enough samples are drawn. A surface made proper from the difference form (a transport of its mass) was biased under bounded follow-up (see ?cdf).")
writeLines(lines, file.path(out_dir, "ipcw2.md"))
message(sprintf("done in %.0f s: %s", secs, file.path(out_dir, "ipcw2.md")))
