# Benchmark harness: simulated samples, the timer, peak memory, and the
# calls into the native library and the floor library through .C.

# ---------------------------------------------------------------------------
# Samples

# n subjects with two successive gap times and one censoring time per
# subject, all continuous (no ties): T1 ~ Weibull(1.5, 1), T2 | T1 ~
# exponential with a rate that grows with T1 (so the two gaps are dependent),
# censoring C ~ uniform(0, 3) on the total time scale. gap1 = min(T1, C);
# the second gap is seen only after an observed first gap and is censored
# at C - T1. prob2 holds presmoothed probabilities of an observed total
# time, a logistic curve in the total time (the method's usual input; any
# smooth function of the total time will do for timing).
simulate_sample <- function(n, seed = 1L) {
  set.seed(seed)
  t1 <- stats::rweibull(n, shape = 1.5, scale = 1)
  t2 <- stats::rexp(n, rate = 0.8 + 0.4 * t1)
  cens <- stats::runif(n, 0, 3)
  event1 <- as.integer(t1 <= cens)
  gap1 <- pmin(t1, cens)
  gap2 <- ifelse(event1 == 1L, pmin(t2, cens - t1), 0)
  event2 <- as.integer(event1 == 1L & t2 <= cens - t1)
  total <- gap1 + gap2
  prob2 <- stats::plogis(1.2 - 0.6 * total)
  list(n = as.integer(n), gap1 = gap1, event1 = event1, gap2 = gap2, event2 = event2,
       total = total, prob2 = prob2)
}

# Evaluation points shared by every method at one sample: a point in the
# upper half of the first gaps (so that the half-way probe of the counting
# scans applies, as for most points users ask for), a 100 x 100 grid between
# the 2.5% and 97.5% quantiles of the first gaps and of the observed second
# gaps, and the same ys for the IPCW marginals.
eval_points <- function(s, nx = 100L, ny = 100L) {
  g2 <- s$gap2[s$event1 == 1L]
  list(x = unname(stats::quantile(s$gap1, 0.75)),
       y = unname(stats::quantile(g2, 0.5)),
       xs = unname(stats::quantile(s$gap1, seq(0.025, 0.975, length.out = nx))),
       ys = unname(stats::quantile(g2, seq(0.025, 0.975, length.out = ny))))
}

# ---------------------------------------------------------------------------
# Timer

now <- function() .C("bench_now", t = double(1), PACKAGE = "floor")$t

# Median time of one call of f(), in seconds, and the value of its last
# call. A cold call and a warm call come first (not counted, unless the cold
# call alone exceeds `budget`: then it is the only one); calls shorter than
# `batch` seconds are then repeated in batches that are not, and a batch's
# time is divided by its size. There are up to `reps` batches, fewer when
# they would take more than `budget` seconds in all. (The caller collects
# garbage beforehand; R still collects during the batches whenever the
# copies that .C makes call for it, as it does in use.)
time_call <- function(f, reps = 5L, batch = 0.02, budget = 1.5) {
  t0 <- now(); v <- f(); first <- now() - t0
  if (first > budget) return(list(time = first, reps = 1L, batch = 1L, value = v))
  t0 <- now(); v <- f(); warm <- max(now() - t0, 1e-7)
  k <- max(1L, as.integer(ceiling(batch / warm)))
  r <- max(1L, min(as.integer(reps), as.integer(floor(budget / (k * warm)))))
  times <- numeric(r)
  for (b in seq_len(r)) {
    t0 <- now()
    for (i in seq_len(k)) v <- f()
    times[b] <- (now() - t0) / k
  }
  list(time = stats::median(times), reps = r, batch = k, value = v)
}

# Median times of f() and g() measured in alternating batches (f, g, f, g,
# ...), so that a change in the machine's load during the measurement
# falls on both alike; for a routine and its floor. Returns the two timings
# as time_call does.
time_pair <- function(f, g, reps = 15L, batch = 0.02, budget = 3) {
  calib <- function(h) {
    t0 <- now(); v <- h(); first <- now() - t0
    t0 <- now(); v <- h(); warm <- max(now() - t0, 1e-7)
    list(k = max(1L, as.integer(ceiling(batch / warm))), warm = warm, value = v)
  }
  cf <- calib(f); cg <- calib(g)
  per_round <- cf$k * cf$warm + cg$k * cg$warm
  r <- max(1L, min(as.integer(reps), as.integer(floor(budget / per_round))))
  tf <- tg <- numeric(r)
  for (b in seq_len(r)) {
    t0 <- now(); for (i in seq_len(cf$k)) f(); tf[b] <- (now() - t0) / cf$k
    t0 <- now(); for (i in seq_len(cg$k)) g(); tg[b] <- (now() - t0) / cg$k
  }
  list(list(time = stats::median(tf), reps = r, batch = cf$k, value = cf$value),
       list(time = stats::median(tg), reps = r, batch = cg$k, value = cg$value))
}

# ---------------------------------------------------------------------------
# Peak memory of one call (measured in a run of its own, see bench.R), two
# ways:
#  - heap: R's vector heap, from gc(reset = TRUE) before the call to the
#    "max used" of Vcells after it, minus what was in use before (what .C
#    copies and returns, and what plain-R code allocates);
#  - rss: the process's peak resident set (VmHWM), reset to the current RSS
#    by writing 5 to /proc/self/clear_refs just before the call, minus the
#    RSS at that moment; it also sees the native scratch blocks, which come
#    from malloc outside R's heap. The memory run has glibc's mmap threshold
#    fixed (MALLOC_MMAP_THRESHOLD_), so that large blocks are mapped and
#    unmapped and the peak is not hidden by memory reused from earlier
#    calls; the timing run keeps glibc's defaults, as a user's session does.
# Both in bytes; rss is NA where /proc/self/clear_refs cannot be written.
proc_kb <- function(field) {
  l <- readLines("/proc/self/status")
  as.numeric(sub("^[^0-9]*([0-9]+).*$", "\\1", l[startsWith(l, paste0(field, ":"))]))
}

can_reset_hwm <- local({
  ok <- NULL
  function() {
    if (is.null(ok)) ok <<- isTRUE(tryCatch({
      cat("5", file = "/proc/self/clear_refs"); TRUE }, error = function(e) FALSE,
      warning = function(w) FALSE))
    ok
  }
})

memory_call <- function(f) {
  g0 <- gc(reset = TRUE, verbose = FALSE)
  used0 <- g0["Vcells", "used"]
  rss <- NA_real_
  if (can_reset_hwm()) {
    cat("5", file = "/proc/self/clear_refs")
    rss0 <- proc_kb("VmRSS")
    f()
    rss <- (proc_kb("VmHWM") - rss0) * 1024
  } else {
    f()
  }
  g1 <- gc(verbose = FALSE)
  heap <- (g1["Vcells", "max used"] - used0) * 8
  c(heap = max(0, heap), rss = if (is.na(rss)) NA_real_ else max(0, rss))
}

# ---------------------------------------------------------------------------
# Native calls. native_method() runs the method's Sort routine on the sample
# and returns closures that call one routine each (prep: the Sort routine on
# the raw sample; point, floor, marginal, grid: on the prepared arrays) and
# return what .C returns, so that a measurement covers the call alone;
# marginal_of() and grid_of() read the results.

nat <- function(name, ...) .C(name, ..., NAOK = TRUE, PACKAGE = "gaptimes")
flo <- function(name, ...) .C(name, ..., NAOK = TRUE, PACKAGE = "floor")

native_method <- function(method, s, pts, csurv_fns = NULL) {
  n <- s$n; x <- pts$x; y <- pts$y; xs <- pts$xs; ys <- pts$ys
  nx <- length(xs); ny <- length(ys)
  switch(method,
    kmw = , kmpw = {
      tag <- toupper(method)
      key <- if (method == "kmw") s$event2 else s$prob2
      sort_fn <- function() nat(paste0("JntSort", tag), s$gap1, s$gap2, key, s$total, n)
      p <- sort_fn()
      g1 <- p[[1]]; g2 <- p[[2]]; k2 <- p[[3]]
      list(prep = sort_fn,
           point = function() nat(paste0("JntDist", tag), g1, g2, k2, n, x, y,
                                  result = double(1))$result,
           floor = function() flo(paste0("floor_dist_", method), g1, g2, k2, n, x, y,
                                  result = double(1))$result,
           marginal = function() nat(paste0("JntMarginal", tag), g2, k2, n,
                                     out_times = double(n), out_probs = double(n),
                                     out_count = integer(1)),
           grid = function(xs. = xs, ys. = ys)
             nat(paste0("JntMatrix", tag), g1, g2, k2, n, xs., ys., length(xs.), length(ys.),
                 grid = double(length(xs.) * length(ys.))))
    },
    ckm = {
      sort_fn <- function() nat("JntSortCKM", s$gap1, s$event1, s$gap2, s$event2, n)
      p <- sort_fn()
      g1 <- p[[1]]; e1 <- p[[2]]; g2 <- p[[3]]; e2 <- p[[4]]
      list(prep = sort_fn,
           point = function() nat("JntDistCKM", g1, e1, g2, e2, n, x, y,
                                  result = double(1))$result,
           floor = function() flo("floor_dist_ckm", g1, e1, g2, e2, n, x, y,
                                  result = double(1))$result,
           marginal = function() nat("JntMarginalCKM", g1, e1, g2, e2, n,
                                     out_times = double(n), out_probs = double(n),
                                     out_count = integer(1)),
           grid = function(xs. = xs, ys. = ys)
             nat("JntMatrixCKM", g1, e1, g2, e2, n, xs., ys., length(xs.), length(ys.),
                 grid = double(length(xs.) * length(ys.))))
    },
    ipcw1 = {
      sort_fn <- function() nat("JntSortIPCW1", s$gap1, s$event1, s$gap2, s$event2,
                                s$total, n)
      p <- sort_fn()
      g1 <- p[[1]]; e1 <- p[[2]]; g2 <- p[[3]]; e2 <- p[[4]]; tt <- p[[5]]
      list(prep = sort_fn,
           point = function() nat("JntDistIPCW1", g1, e1, g2, e2, tt, n, x, y,
                                  result = double(1))$result,
           floor = function() flo("floor_dist_ipcw1", g1, e1, g2, e2, tt, n, x, y,
                                  result = double(1))$result,
           marginal = function() nat("JntMarginalIPCW1", g1, e1, g2, e2, tt, n, ys,
                                     out_probs = double(ny), ny),
           grid = function(xs. = xs, ys. = ys)
             nat("JntMatrixIPCW1", g1, e1, g2, e2, tt, n, xs., ys., length(xs.), length(ys.),
                 grid = double(length(xs.) * length(ys.))))
    },
    ipcw2 = {
      sort_fn <- function() nat("JntSortIPCW2", s$gap1, s$gap2, s$total, n)
      p <- sort_fn()
      g1 <- p[[1]]; g2 <- p[[2]]; tt <- p[[3]]
      # The caller's censoring survival for the prepared order: here the
      # product-limit estimates of the censoring of the first gap and of the
      # total time (so that IPCW2 reproduces IPCW1).
      cs1 <- csurv_fns$csurv1(g1); cs <- csurv_fns$csurv(tt)
      list(prep = sort_fn,
           point = function() nat("JntDistIPCW2", g1, cs1, g2, tt, cs, n, x, y,
                                  result = double(1))$result,
           floor = function() flo("floor_dist_ipcw2", g1, cs1, g2, tt, cs, n, x, y,
                                  result = double(1))$result,
           marginal = function() nat("JntMarginalIPCW2", g1, cs1, g2, tt, cs, n, ys,
                                     out_probs = double(ny), ny),
           grid = function(xs. = xs, ys. = ys)
             nat("JntMatrixIPCW2", g1, cs1, g2, tt, cs, n, xs., ys., length(xs.), length(ys.),
                 grid = double(length(xs.) * length(ys.))))
    },
    stop("unknown method ", method))
}

# The marginal as data.frame(time, prob) (for the IPCW methods, at ys).
marginal_of <- function(r, ys) {
  if (is.null(r$out_count)) return(data.frame(time = ys, prob = r$out_probs))
  k <- seq_len(r$out_count)
  data.frame(time = r$out_times[k], prob = r$out_probs[k])
}

# The grid as an nx x ny matrix.
grid_of <- function(r, nx) matrix(r$grid, nx)

# ---------------------------------------------------------------------------
# Small formatting helpers

fmt_time <- function(t) {
  ifelse(is.na(t), "-",
  ifelse(t < 1e-3, sprintf("%.1f us", t * 1e6),
  ifelse(t < 1, sprintf("%.2f ms", t * 1e3), sprintf("%.2f s", t))))
}

fmt_bytes <- function(b) {
  ifelse(is.na(b), "-",
  ifelse(b < 1024^2, sprintf("%.0f kB", b / 1024), sprintf("%.1f MB", b / 1024^2)))
}

fmt_ratio <- function(r, digits = 1) ifelse(is.na(r), "-", formatC(r, format = "f", digits = digits))

loglog_slope <- function(n, t) {
  ok <- is.finite(t) & t > 0
  if (sum(ok) < 2L) return(NA_real_)
  unname(stats::coef(stats::lm(log(t[ok]) ~ log(n[ok])))[2L])
}
