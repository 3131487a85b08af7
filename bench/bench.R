# make bench: times every routine family of the native library through .C
# at n = 10^3 ... 10^6, beside the floor of each point estimate and the
# plain-R alternative; times the R layer (cdf, cdf_grid) at n = 10^5; writes
# bench/results/ (results.csv, results.md, timings.png) and the Performance
# section of README.md.
#
# Usage: Rscript bench/bench.R LIB FLOOR_SO RESULTS_DIR [memory]
#   LIB        library folder holding the installed gaptimes
#   FLOOR_SO   the floor library built from bench/floor.cpp
#   RESULTS_DIR where the results go
#   memory     the memory run: every call once, its peak memory measured
#              (see memory_call in harness.R), written to memory.csv; the
#              timing run (without it) merges memory.csv into its results.
#              scripts/bench.sh runs the memory run first, in a process of
#              its own with glibc's mmap threshold fixed.
# Environment: BENCH_N (comma-separated sample sizes, default
# 1e3,1e4,1e5,1e6), BENCH_RLAYER_N (default 1e5), BENCH_ALT_BUDGET (seconds
# allowed for one timing of the plain-R grid or point loop before it is
# timed on a subset of its rows and scaled, default 2), BENCH_README (the
# README to update, default README.md; "none" to leave it), BENCH_METHODS
# (comma-separated, default all five).

args <- commandArgs(trailingOnly = TRUE)
stopifnot(length(args) %in% 3:4)
lib <- normalizePath(args[1L]); floor_so <- normalizePath(args[2L]); out_dir <- args[3L]
memory_run <- length(args) == 4L && args[4L] == "memory"
dir.create(out_dir, recursive = TRUE, showWarnings = FALSE)
here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  dirname(normalizePath(f))
})
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(gaptimes))
dyn.load(floor_so)
source(file.path(here, "harness.R"))
source(file.path(here, "alternative.R"))

env_num <- function(name, default) {
  v <- Sys.getenv(name, "")
  if (nzchar(v)) as.numeric(strsplit(v, ",")[[1L]]) else default
}
ns <- as.integer(env_num("BENCH_N", 10^(3:6)))
rlayer_n <- as.integer(env_num("BENCH_RLAYER_N", 1e5))
alt_budget <- env_num("BENCH_ALT_BUDGET", 2)
# The README links to bench/results/ and quotes no timing: BENCH_README=file
# still splices the Performance section into a file of your choice.
readme <- Sys.getenv("BENCH_README", "none")
methods <- strsplit(Sys.getenv("BENCH_METHODS", "kmw,kmpw,ckm,ipcw1,ipcw2"), ",")[[1L]]
ops <- c("prep", "point", "marginal", "grid")
started <- now()
say <- function(...) { cat(sprintf("[%6.1fs] ", now() - started), ..., "\n", sep = ""); flush.console() }

machine <- local({
  cpu <- tryCatch(system("lscpu", intern = TRUE), error = function(e) character())
  field <- function(name) {
    l <- grep(paste0("^", name, ":"), cpu, value = TRUE)
    if (length(l)) trimws(sub("^[^:]*:", "", l[1L])) else NA_character_
  }
  cxx <- tryCatch(system2(file.path(R.home("bin"), "R"), c("CMD", "config", "CXX"),
                          stdout = TRUE), error = function(e) "")
  cxxv <- tryCatch(system(paste(cxx[1L], "--version"), intern = TRUE)[1L],
                   error = function(e) NA_character_)
  list(model = field("Model name"), cores = parallel::detectCores(), r = R.version.string,
       cxx = cxxv, date = format(Sys.time(), "%Y-%m-%d", tz = "UTC"))
})
say(if (memory_run) "memory run" else "timing run", "; machine: ", machine$model, ", ",
    machine$cores, " cores, ", machine$r)

rows <- list()
add <- function(...) rows[[length(rows) + 1L]] <<- data.frame(..., stringsAsFactors = FALSE)
# One routine of ours: its median time, or in the memory run its peak memory.
# Returns the time and the value of the last call (in the memory run, NA and
# the value of its call).
measure <- function(section, method, op, n, impl, f, reps = 5L, nx = NA_integer_) {
  if (memory_run) {
    v <- NULL
    m <- memory_call(function() v <<- f())
    add(section = section, method = method, op = op, n = n, impl = impl, time = NA_real_,
        reps = NA_integer_, batch = NA_integer_, heap = m[["heap"]], rss = m[["rss"]],
        extrapolated = FALSE, nx = nx)
    return(list(time = NA_real_, value = v))
  }
  tm <- time_call(f, reps = reps)
  add(section = section, method = method, op = op, n = n, impl = impl, time = tm$time,
      reps = tm$reps, batch = tm$batch, heap = NA_real_, rss = NA_real_,
      extrapolated = FALSE, nx = nx)
  tm
}
# The plain-R alternative, timed (whole or scaled from a subset); not run
# in the memory run.
add_plain <- function(section, method, op, n, time, reps = 1L, batch = 1L, ext = FALSE)
  add(section = section, method = method, op = op, n = n, impl = "plainR", time = time,
      reps = reps, batch = batch, heap = NA_real_, rss = NA_real_, extrapolated = ext,
      nx = NA_integer_)
checks <- list()
check <- function(method, n, what, ours, theirs) {
  d <- suppressWarnings(max(abs(ours - theirs)))
  checks[[length(checks) + 1L]] <<- data.frame(method = method, n = n, what = what,
                                               max_diff = d, stringsAsFactors = FALSE)
  d
}
step_at <- function(times, probs, at) {
  # value of a step function (0 before its first step) at the points `at`
  i <- findInterval(at, times)
  ifelse(i == 0L, 0, probs[pmax(i, 1L)])
}

# Times f(rows) of a plain-R loop that is linear in the number of rows it
# is given: the whole set when the middle row suggests it fits the budget,
# otherwise an evenly spaced subset, scaled to the whole. (Rows of the xs
# loops cost in proportion to the subjects below their x; the middle row is
# near their average.) Returns the time, the rows computed and their value.
time_slices <- function(f, total) {
  t0 <- now(); f(max(1L, total %/% 2L)); t1 <- now() - t0
  k <- min(total, max(1L, as.integer(floor(alt_budget / max(t1, 1e-9)))))
  idx <- unique(round(seq(1, total, length.out = k)))
  tv <- time_value(function() f(idx))
  list(time = tv$time * total / length(idx), rows = idx, value = tv$value,
       extrapolated = length(idx) < total)
}

# Time and value of f(): one timed call, and when that was short, the
# median of a few more.
time_value <- function(f) {
  t0 <- now(); v <- f(); t <- now() - t0
  if (t < 0.2) t <- time_call(f, reps = 3L, budget = 1)$time
  list(time = t, value = v)
}

# ---------------------------------------------------------------------------
# Native routines, floors and the plain-R alternative over the sample sizes

for (n in ns) {
  s <- simulate_sample(n)
  pts <- eval_points(s)
  cfns <- censoring_curves(s)
  say("n = ", n, ": ", sum(s$event1), " observed first gaps, ", sum(s$event2),
      " observed totals")
  for (m in methods) {
    nm <- native_method(m, s, pts, cfns)
    gc(verbose = FALSE)
    t <- list(); v <- list()
    for (op in c(ops, "floor")) {
      if (!memory_run && op %in% c("point", "floor")) next
      r <- measure("native", m, if (op == "floor") "point" else op, n,
                   if (op == "floor") "floor" else "ours", nm[[op]])
      t[[op]] <- r$time; v[[op]] <- r$value
    }
    if (memory_run) next
    # the point estimate and its floor, in alternating batches
    pr <- time_pair(nm$point, nm$floor)
    for (k in 1:2) {
      add(section = "native", method = m, op = "point", n = n,
          impl = c("ours", "floor")[k], time = pr[[k]]$time, reps = pr[[k]]$reps,
          batch = pr[[k]]$batch, heap = NA_real_, rss = NA_real_, extrapolated = FALSE,
          nx = NA_integer_)
    }
    t$point <- pr[[1]]$time; t$floor <- pr[[2]]$time; v$point <- pr[[1]]$value

    # the plain-R alternative: its preparation (curves, weights) and each
    # evaluation from there
    tv <- time_value(function() alt_prepare(m, s, cfns))
    add_plain("native", m, "prep", n, tv$time)
    a <- tv$value
    tv <- time_value(function() a$point(pts$x, pts$y))
    add_plain("native", m, "point", n, tv$time)
    alt_point <- tv$value
    ipcw <- m %in% c("ipcw1", "ipcw2")
    if (ipcw) {
      # one pass over the sample per point of ys: timed on a subset when long
      sl <- time_slices(function(j) a$marginal(pts$ys[j]), length(pts$ys))
      add_plain("native", m, "marginal", n, sl$time, ext = sl$extrapolated)
      am <- sl$value; om <- marginal_of(v$marginal, pts$ys)$prob[sl$rows]
    } else {
      tv <- time_value(function() a$marginal())
      add_plain("native", m, "marginal", n, tv$time)
      am <- tv$value; om <- marginal_of(v$marginal)
    }
    if (a$loop == "x") {
      sl <- time_slices(function(i) a$grid(pts$xs[i], pts$ys), length(pts$xs))
      our_grid <- grid_of(v$grid, length(pts$xs))[sl$rows, , drop = FALSE]
    } else {
      sl <- time_slices(function(j) a$grid(pts$xs, pts$ys[j]), length(pts$ys))
      our_grid <- grid_of(v$grid, length(pts$xs))[, sl$rows, drop = FALSE]
    }
    add_plain("native", m, "grid", n, sl$time, ext = sl$extrapolated)

    # the alternative doubles as a check of our numbers
    d1 <- check(m, n, "point", v$point, alt_point)
    d2 <- if (ipcw) check(m, n, "marginal", om, am) else
      check(m, n, "marginal", step_at(om$time, om$prob, am$time), am$prob)
    d3 <- check(m, n, "grid", our_grid, sl$value)
    say(sprintf("  %-5s prep %s  point %s (floor %s)  marginal %s  grid %s | plain R grid %s%s | max diff %.1e",
                m, fmt_time(t$prep), fmt_time(t$point), fmt_time(t$floor),
                fmt_time(t$marginal), fmt_time(t$grid), fmt_time(sl$time),
                if (sl$extrapolated) " (scaled)" else "", max(d1, d2, d3)))
  }
}

# ---------------------------------------------------------------------------
# Grid cost against the number of xs, at n = 10^5 and 100 ys: a grid that
# costs O(n * ny) hardly grows with nx; one that costs O(n * nx * ny) doubles.

sweep_n <- min(100000L, max(ns))
s <- simulate_sample(sweep_n)
pts <- eval_points(s)
cfns <- censoring_curves(s)
nxs <- c(25L, 50L, 100L, 200L)
if (!memory_run) {
  say("grid cost against nx at n = ", sweep_n)
  for (m in methods) {
    nm <- native_method(m, s, pts, cfns)
    for (nx in nxs) {
      xs <- unname(stats::quantile(s$gap1, seq(0.025, 0.975, length.out = nx)))
      measure("nx_sweep", m, "grid", sweep_n, "ours", function() nm$grid(xs, pts$ys),
              reps = 3L, nx = nx)
    }
  }
}

# ---------------------------------------------------------------------------
# The R layer: new_gapfit, cdf on 10^4 points and cdf_grid 200 x 200 and
# 50 x 50, against the plain-R alternative from the raw sample.

rlayer_ok <- all(vapply(c("cdf", "cdf_grid"), exists, logical(1),
                        envir = asNamespace("gaptimes"))) &&
  exists("new_gapfit", envir = asNamespace("gaptimes"))
if (!rlayer_ok) {
  say("the R layer (new_gapfit, cdf, cdf_grid) is not in the installed package: skipped")
} else {
  new_gapfit <- get("new_gapfit", envir = asNamespace("gaptimes"))
  s <- simulate_sample(rlayer_n, seed = 2L)
  pts <- eval_points(s)
  cfns <- censoring_curves(s)
  set.seed(3)
  xq <- stats::runif(1e4, 0, max(pts$xs)); yq <- stats::runif(1e4, 0, max(pts$ys))
  g200 <- eval_points(s, 200L, 200L); g50 <- eval_points(s, 50L, 50L)
  say("R layer at n = ", rlayer_n)
  for (m in methods) {
    fit_fn <- function() new_gapfit(s$gap1, s$event1, s$gap2, s$event2, m,
                                    prob2 = if (m == "kmpw") s$prob2 else NULL,
                                    csurv1 = if (m == "ipcw2") cfns$csurv1 else NULL,
                                    csurv = if (m == "ipcw2") cfns$csurv else NULL,
                                    warn = FALSE)
    gc(verbose = FALSE)
    fit <- measure("rlayer", m, "fit", rlayer_n, "ours", fit_fn, reps = 3L)$value
    # cdf on 10^4 points: timed whole when 10^3 points suggest it fits in
    # 20 s, otherwise on the first 10^3 and scaled
    # (the memory run leaves it out: it can take seconds, and its blocks are
    # those of cdf_grid)
    t1k <- if (memory_run) Inf else
      time_call(function() cdf(fit, xq[1:1000], yq[1:1000]), reps = 1L)$time
    if (memory_run) {
    } else if (t1k * 10 <= 20) {
      measure("rlayer", m, "cdf_1e4", rlayer_n, "ours", function() cdf(fit, xq, yq), reps = 3L)
    } else {
      add(section = "rlayer", method = m, op = "cdf_1e4", n = rlayer_n, impl = "ours",
          time = t1k * 10, reps = 1L, batch = 1L, heap = NA_real_, rss = NA_real_,
          extrapolated = TRUE, nx = NA_integer_)
    }
    measure("rlayer", m, "cdf_grid_200", rlayer_n, "ours",
            function() cdf_grid(fit, g200$xs, g200$ys), reps = 3L)
    ours50 <- measure("rlayer", m, "cdf_grid_50", rlayer_n, "ours",
                      function() cdf_grid(fit, g50$xs, g50$ys), reps = 3L)$value
    if (memory_run) next
    # plain R: preparation, then the same evaluations
    tv <- time_value(function() alt_prepare(m, s, cfns))
    add_plain("rlayer", m, "fit", rlayer_n, tv$time)
    a <- tv$value
    sl <- time_slices(function(i) vapply(i, function(k) a$point(xq[k], yq[k]), numeric(1)),
                      length(xq))
    add_plain("rlayer", m, "cdf_1e4", rlayer_n, sl$time, ext = sl$extrapolated)
    check(m, rlayer_n, "cdf", cdf(fit, xq[sl$rows], yq[sl$rows]), sl$value)
    sl <- time_slices(if (a$loop == "x") function(i) a$grid(g50$xs[i], g50$ys) else
      function(j) a$grid(g50$xs, g50$ys[j]), 50L)
    add_plain("rlayer", m, "cdf_grid_50", rlayer_n, sl$time, ext = sl$extrapolated)
    ours <- unname(ours50)
    check(m, rlayer_n, "cdf_grid",
          if (a$loop == "x") ours[sl$rows, , drop = FALSE] else ours[, sl$rows, drop = FALSE],
          sl$value)
    say(sprintf("  %-5s done", m))
  }
}

res <- do.call(rbind, rows)
mem_file <- file.path(out_dir, "memory.csv")
if (memory_run) {
  utils::write.csv(res[, c("section", "method", "op", "n", "impl", "heap", "rss")], mem_file,
                   row.names = FALSE)
  say("done: ", mem_file)
  quit(save = "no")
}
if (file.exists(mem_file)) {
  mem <- utils::read.csv(mem_file, stringsAsFactors = FALSE)
  key <- function(d) paste(d$section, d$method, d$op, d$n, d$impl)
  i <- match(key(res), key(mem))
  res$heap <- mem$heap[i]; res$rss <- mem$rss[i]
}
chk <- do.call(rbind, checks)
utils::write.csv(res, file.path(out_dir, "results.csv"), row.names = FALSE)
utils::write.csv(chk, file.path(out_dir, "checks.csv"), row.names = FALSE)
source(file.path(here, "report.R"))
write_report(res, chk, machine, out_dir, readme)
say("done: ", file.path(out_dir, "results.md"), ", ", file.path(out_dir, "timings.png"))
