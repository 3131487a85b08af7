# The default presmoothing of kmpw against the additive model it replaced,
# kmw and kmpw with the true probabilities, on models with an exact truth.
#
#   Rscript validation/presmooth.R LIB      (QUICK=1 for a quick run)
#
# Models:
#   A  weibull_exp, defaults (positive dependence, uniform censoring)
#   N  weibull_exp, dep = +1 (negative dependence)
#   H  lognormal_gamma, cens_rate = 1.2 (heavy censoring)
#   K  a Clayton copula (theta = 2) of a gamma(2, 1) first gap and a
#      log-logistic (shape 3, scale 0.8) second gap, exponential censoring
#      of rate 0.3 (validation/models.R): its logit of P(event2 = 1 | gap1,
#      total) is far from additive in gap1, gap2 and total
#   G  model K with every time on a grid of 1/30
# Methods: kmw; kmpw, the default presmoothing (splines in gap1, gap2 and
# total and the interaction ti(gap1, gap2), on mid-ranks); kmpw_additive,
# the additive model without the interaction (the default before it: on the
# times as they are up to 6,000 observed first gaps, on mid-ranks and
# discretised beyond); kmpw_true, the true probabilities (not for G).
# Quantities at the true quartiles x1..x3 of T1 and y1..y3 of T2 (on the
# grid for G): F at the 3 x 3 points, and the conditional P(T2 <= y | 0 <
# T1 <= x2) and P(T2 <= y | x1 < T1 <= x3) at y1..y3, as the estimator gives
# it (raw = TRUE: the presmoothing's own bias, apart from the construction
# that keeps the reported conditional a distribution function) and as
# reported.
#
# Environment: QUICK=1, CORES (default 3), SEED (default 2026).

here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f)) else "validation"
})
default_cores <- 3L
source(file.path(here, "setup.R"))
source(file.path(here, "models.R"))

ns <- c(500L, 5000L, 50000L)
R_of <- function(n) {
  if (quick) return(if (n > 5000L) 4L else 20L)
  c(`500` = 300L, `5000` = 300L, `50000` = 40L)[[as.character(n)]]
}
models <- list(
  A = list(label = "weibull_exp, positive dependence",
           draw = function(n) simulate_gaps(n, "weibull_exp")),
  N = list(label = "weibull_exp, dep = +1 (negative dependence)",
           draw = function(n) simulate_gaps(n, "weibull_exp", dep = 1)),
  H = list(label = "lognormal_gamma, heavy censoring (cens_rate = 1.2)",
           draw = function(n) simulate_gaps(n, "lognormal_gamma", cens_rate = 1.2)),
  K = list(label = "Clayton copula, gamma and log-logistic margins",
           draw = function(n) clayton_draw(n), truth = clayton_truth(FALSE)),
  G = list(label = "Clayton copula, times on a grid of 1/30",
           draw = function(n) clayton_draw(n, grid = TRUE), truth = clayton_truth(TRUE))
)
methods <- c("kmw", "kmpw", "kmpw_additive", "kmpw_true")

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
  cond <- function(x, y, from) (tr$cdf(x, y) - tr$cdf(from, y)) / (tr$cdf1(x) - tr$cdf1(from))
  pts <- data.frame(kind = c(rep("cdf", 9), rep("conditional_raw", 6), rep("conditional", 6)),
                    x = c(xq[g$i], rep(rep(xq[2:3], each = 3), 2)),
                    y = c(yq[g$j], rep(yq, 4)),
                    from = c(rep(0, 9), rep(rep(c(0, xq[1]), each = 3), 2)))
  pts$truth <- ifelse(pts$kind == "cdf", tr$cdf(pts$x, pts$y), cond(pts$x, pts$y, pts$from))
  list(truth = tr, pts = pts)
})
names(setup) <- names(models)

# The additive model (the default before the interaction), as it was fitted.
additive_prob2 <- function(d) {
  o <- d$event1 == 1L
  a <- data.frame(gap1 = d$gap1[o], gap2 = d$gap2[o], event2 = d$event2[o])
  a$total <- a$gap1 + a$gap2
  m <- nrow(a)
  big <- m > 6000L
  if (big) for (v in c("gap1", "gap2", "total")) a[[v]] <- (rank(a[[v]]) - 0.5) / m
  fo <- event2 ~ s(gap1, bs = "cr", k = 10) + s(gap2, bs = "cr", k = 10) + s(total, bs = "cr", k = 10)
  p <- numeric(nrow(d))
  p[o] <- as.vector(stats::fitted(suppressWarnings(
    mgcv::bam(fo, family = stats::binomial(), data = a, method = "fREML", discrete = big,
              nthreads = 1L))))
  p
}

one <- function(key, n, r) {
  s <- setup[[key]]
  set.seed(seed0 + 1e6 * match(key, names(models)) + 1e4 * match(n, ns) + r)
  d <- models[[key]]$draw(n)
  p <- s$pts
  res <- list()
  for (m in methods) {
    if (m == "kmpw_true" && is.null(s$truth$prob2)) next
    t0 <- proc.time()[[3L]]
    f <- suppressMessages(suppressWarnings(switch(m,
      kmw = gapfit(gap1, event1, gap2, event2, data = d, method = "kmw"),
      kmpw = gapfit(gap1, event1, gap2, event2, data = d, method = "kmpw"),
      kmpw_additive = gapfit(gap1, event1, gap2, event2, data = d, method = "kmpw",
                             prob2 = additive_prob2(d)),
      kmpw_true = {
        o <- d$event1 == 1L
        q <- numeric(n)
        q[o] <- s$truth$prob2(d$gap1[o], d$gap1[o] + d$gap2[o])
        gapfit(gap1, event1, gap2, event2, data = d, method = "kmpw", prob2 = q)
      })))
    secs <- proc.time()[[3L]] - t0
    e <- numeric(nrow(p))
    i <- p$kind == "cdf"
    e[i] <- cdf(f, p$x[i], p$y[i])
    for (k in c("conditional_raw", "conditional")) {
      i <- p$kind == k
      e[i] <- suppressWarnings(conditional(f, p$x[i], p$y[i], p$from[i],
                                           raw = k == "conditional_raw"))
    }
    res[[m]] <- c(e - p$truth, secs)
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
  for (m in methods) {
    E <- do.call(rbind, lapply(res[sel], `[[`, m))
    if (is.null(E)) next
    tm <- mean(E[, ncol(E)])
    E <- E[, -ncol(E), drop = FALSE]
    for (k in unique(p$kind)) {
      e <- E[, p$kind == k, drop = FALSE]
      bias <- colMeans(e, na.rm = TRUE)
      mcse <- apply(e, 2, stats::sd, na.rm = TRUE) / sqrt(colSums(!is.na(e)))
      j <- which.max(abs(bias))
      rows[[length(rows) + 1L]] <- data.frame(
        model = key, n = n, method = m, quantity = k, samples = nrow(e),
        max_abs_bias = abs(bias[j]), z = bias[j] / mcse[j],
        rmse = mean(sqrt(colMeans(e^2, na.rm = TRUE))), seconds = tm)
    }
  }
}
tab <- do.call(rbind, rows)
tab$rmse_vs_kmw <- tab$rmse / tab$rmse[match(paste(tab$model, tab$n, "kmw", tab$quantity),
                                             paste(tab$model, tab$n, tab$method, tab$quantity))]
utils::write.csv(tab, file.path(out_dir, "presmooth.csv"), row.names = FALSE)

f4 <- function(v) formatC(v, format = "f", digits = 4)
lines <- c("# kmpw's default presmoothing against the additive model",
           "",
           sprintf("Made by `Rscript validation/presmooth.R%s` on %s, %d cores, %.0f s. Samples per model: %s.",
                   if (quick) " (QUICK=1)" else "", format(Sys.Date()), cores, secs,
                   paste(sprintf("%d at n = %s", vapply(ns, R_of, 1L),
                                 format(ns, big.mark = ",", scientific = FALSE)), collapse = ", ")),
           "",
           "Models:", "",
           paste0("- ", names(models), ": ", vapply(models, `[[`, "", "label")),
           "",
           "Methods: `kmpw` the default presmoothing (splines in gap1, gap2 and total and their interaction ti(gap1, gap2), on mid-ranks, the interaction's basis growing with the sample); `kmpw_additive` the additive model without the interaction (the default before it); `kmpw_true` the true P(event2 = 1 | gap1, total) (not known for G); `kmw` no presmoothing.",
           "Quantities at the true quartiles of T1 (x1..x3) and T2 (y1..y3): `cdf` F at the 3 x 3 points; `conditional` P(T2 <= y | 0 < T1 <= x2) and P(T2 <= y | x1 < T1 <= x3) at y1..y3 as reported, `conditional_raw` the same as the estimator gives it (`raw = TRUE`), which shows the presmoothing's own bias.",
           "Columns: the largest |bias| over the points of a kind, its z (signed bias over its Monte Carlo standard error), the mean RMSE over the points, that RMSE over kmw's, seconds per fit.",
           "")
for (k in c("cdf", "conditional_raw", "conditional")) {
  lines <- c(lines, sprintf("## %s", k), "",
             "| model | n | method | abs bias max | z | RMSE | vs kmw | s |",
             "|---|---:|---|---:|---:|---:|---:|---:|")
  a <- tab[tab$quantity == k, ]
  for (i in seq_len(nrow(a))) {
    lines <- c(lines, sprintf("| %s | %s | %s | %s | %.1f | %s | %.2f | %.2f |", a$model[i],
                              format(a$n[i], big.mark = ","), a$method[i], f4(a$max_abs_bias[i]),
                              a$z[i], f4(a$rmse[i]), a$rmse_vs_kmw[i], a$seconds[i]))
  }
  lines <- c(lines, "")
}
writeLines(lines, file.path(out_dir, "presmooth.md"))
message(sprintf("done in %.0f s: %s", secs, file.path(out_dir, "presmooth.md")))
