# The native fast paths against the library's previous algorithms (the
# literal steps of fuzz/literal.h, built into bench/literal.cpp) and against
# the KMW grid, on tie-free samples and on tied ones (times in whole days, as
# in colon_gaps); every result checked identical() to the literal steps.
# Prints each target as met or missed and writes OUT_DIR/fast-paths.md.
#
# Usage: Rscript bench/fast-paths.R LIB FLOOR_SO LITERAL_SO OUT_DIR
# Settings (environment): FAST_LARGE=0 skips the n = 10^7 rows; FAST_POINTS
# (default 200) is the number of random points timed for the cdf() rows,
# scaled to 10^4.
args <- commandArgs(trailingOnly = TRUE)
lib <- normalizePath(args[1L])
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(gaptimes))
dyn.load(normalizePath(args[2L]))
dyn.load(normalizePath(args[3L]))
out_dir <- args[4L]
here <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                      value = TRUE))))
source(file.path(here, "harness.R"))
lit <- function(name, ...) .C(paste0("lit_", name), ..., NAOK = TRUE, PACKAGE = "literal")
so_path <- getLoadedDLLs()[["gaptimes"]][["path"]]
large <- Sys.getenv("FAST_LARGE", "1") != "0"
npoints <- as.integer(Sys.getenv("FAST_POINTS", "200"))

# Whole days: gaps in years times 365, rounded up; the censoring pattern kept.
tied_sample <- function(s) {
  s$gap1 <- ceiling(s$gap1 * 365)
  s$gap2 <- ifelse(s$event1 == 1L, ceiling(s$gap2 * 365), 0)
  s$total <- s$gap1 + s$gap2
  s
}
# The simulated sample, with the few ties that runif's 32-bit resolution
# leaves among the censoring times broken (a duplicated first gap moved to
# the next doubles up), so that the tie-free rows have no tie in gap1 or
# total.
tie_free_sample <- function(s) {
  bump <- function(v) {
    while (any(d <- duplicated(v))) v[d] <- v[d] * (1 + 2^-50)
    v
  }
  s$gap1 <- bump(s$gap1)
  s$total <- s$gap1 + s$gap2
  while (any(d <- duplicated(s$total))) {
    s$gap1[d] <- s$gap1[d] * (1 + 2^-50)
    s$gap1 <- bump(s$gap1)
    s$total <- s$gap1 + s$gap2
  }
  s
}
sample_of <- function(n, ties) {
  s <- simulate_sample(n, seed = 3L)
  if (ties) tied_sample(s) else tie_free_sample(s)
}

# Censoring survival by position (IPCW1's product-limit rule), so that IPCW2
# is fed IPCW1's own estimates.
product_limit <- function(t, e) {
  n <- length(t)
  g <- c(TRUE, t[-1L] != t[-n])           # first member of each tie group
  id <- cumsum(g)
  d <- as.numeric(tapply(1L - e, id, sum))
  r <- n - which(g) + 1
  rep(cumprod(1 - d / r), tabulate(id))
}

prepared <- function(s) {
  n <- s$n
  ck <- nat("JntSortCKM", s$gap1, s$event1, s$gap2, s$event2, n)
  kw <- nat("JntSortKMW", s$gap1, s$gap2, s$event2, s$total, n)
  kp <- nat("JntSortKMPW", s$gap1, s$gap2, s$prob2, s$total, n)
  i1 <- nat("JntSortIPCW1", s$gap1, s$event1, s$gap2, s$event2, s$total, n)
  list(ckm = ck, kmw = kw, kmpw = kp, ipcw1 = i1,
       cs1 = product_limit(i1[[1]], i1[[2]]), cs = product_limit(i1[[5]], i1[[4]]))
}

grid_fns <- function(p, n, xs, ys) {
  nx <- length(xs); ny <- length(ys); cells <- double(nx * ny)
  ck <- p$ckm; kw <- p$kmw; kp <- p$kmpw; i1 <- p$ipcw1
  list(
    kmw = function() nat("JntMatrixKMW", kw[[1]], kw[[2]], kw[[3]], n, xs, ys, nx, ny,
                         grid = cells)$grid,
    kmpw = function() nat("JntMatrixKMPW", kp[[1]], kp[[2]], kp[[3]], n, xs, ys, nx, ny,
                          grid = cells)$grid,
    ckm = function() nat("JntMatrixCKM", ck[[1]], ck[[2]], ck[[3]], ck[[4]], n, xs, ys, nx,
                         ny, grid = cells)$grid,
    ipcw1 = function() nat("JntMatrixIPCW1", i1[[1]], i1[[2]], i1[[3]], i1[[4]], i1[[5]], n,
                           xs, ys, nx, ny, grid = cells)$grid,
    ipcw2 = function() nat("JntMatrixIPCW2", i1[[1]], p$cs1, i1[[3]], i1[[5]], p$cs, n, xs,
                           ys, nx, ny, grid = cells)$grid,
    lit_kmw = function() lit("JntMatrixKMW", kw[[1]], kw[[2]], kw[[3]], n, xs, ys, nx, ny,
                             grid = cells)$grid,
    lit_ckm = function() lit("JntMatrixCKM", ck[[1]], ck[[2]], ck[[3]], ck[[4]], n, xs, ys,
                             nx, ny, grid = cells)$grid,
    lit_ipcw1 = function() lit("JntMatrixIPCW1", i1[[1]], i1[[2]], i1[[3]], i1[[4]], i1[[5]],
                               n, xs, ys, nx, ny, grid = cells)$grid,
    lit_ipcw2 = function() lit("JntMatrixIPCW2", i1[[1]], p$cs1, i1[[3]], i1[[5]], p$cs, n,
                               xs, ys, nx, ny, grid = cells)$grid)
}

rows <- list()
add <- function(...) rows[[length(rows) + 1L]] <<- data.frame(..., stringsAsFactors = FALSE)
targets <- list()
target <- function(what, value, limit, fmt = "%.2f") {
  met <- is.finite(value) && value <= limit
  targets[[length(targets) + 1L]] <<- sprintf("%s: %s (target <= %s) %s", what,
                                              sprintf(fmt, value), sprintf(fmt, limit),
                                              if (met) "met" else "MISSED")
  cat(targets[[length(targets)]], "\n")
}
tm <- function(f) { gc(); time_call(f, reps = 3L, budget = 2)$time }

# ---------------------------------------------------------------- grids
cat("grids 100 x 100 at n = 10^6\n")
for (ties in c(FALSE, TRUE)) {
  s <- sample_of(1e6, ties); p <- prepared(s); pts <- eval_points(s)
  g <- grid_fns(p, s$n, pts$xs, pts$ys)
  for (m in c("ckm", "ipcw1", "ipcw2")) {
    tp <- time_pair(g[[m]], g$kmw, reps = 5L, budget = 6)
    old <- tm(g[[paste0("lit_", m)]])
    same <- identical(g[[m]](), g[[paste0("lit_", m)]]())
    add(row = sprintf("%s grid 100 x 100", toupper(m)), n = "10^6", ties = ties,
        library = fmt_time(tp[[1]]$time), previous = fmt_time(old),
        speedup = sprintf("%.1fx", old / tp[[1]]$time),
        vs_kmw_grid = sprintf("%.2f", tp[[1]]$time / tp[[2]]$time), identical = same)
    cat(sprintf("  %-6s ties=%-5s library %s, previous %s, KMW grid %s, identical %s\n", m,
                ties, fmt_time(tp[[1]]$time), fmt_time(old), fmt_time(tp[[2]]$time), same))
    if (m == "ckm") target(sprintf("CKM grid / KMW grid at 10^6%s", if (ties) ", ties" else ""),
                           tp[[1]]$time / tp[[2]]$time, 1)
    else target(sprintf("%s grid / KMW grid at 10^6%s", toupper(m), if (ties) ", ties" else ""),
                tp[[1]]$time / tp[[2]]$time, 1.5)
  }
  # The KMW grid itself is the reference of the ratios (its sort by gap1 is
  # the ordered sort now, so it is faster than it was on tie-free samples).
  add(row = "KMW grid 100 x 100", n = "10^6", ties = ties,
      library = fmt_time(tm(g$kmw)), previous = "", speedup = "",
      vs_kmw_grid = "1", identical = NA)
}

cat("CKM grid: slope of time in nx (25 -> 200, n = 10^5, ny = 100)\n")
for (ties in c(FALSE, TRUE)) {
  s <- sample_of(1e5, ties); p <- prepared(s)
  nxs <- c(25L, 50L, 100L, 200L); tl <- to <- numeric(length(nxs))
  for (k in seq_along(nxs)) {
    pts <- eval_points(s, nxs[k], 100L)
    g <- grid_fns(p, s$n, pts$xs, pts$ys)
    tl[k] <- tm(g$ckm); to[k] <- tm(g$lit_ckm)
  }
  sl <- unname(coef(lm(log(tl) ~ log(nxs)))[2]); so <- unname(coef(lm(log(to) ~ log(nxs)))[2])
  add(row = "CKM grid, slope in nx", n = "10^5", ties = ties, library = sprintf("%.2f", sl),
      previous = sprintf("%.2f", so), speedup = sprintf("%.1fx at nx = 200", to[4] / tl[4]),
      vs_kmw_grid = "", identical = NA)
  target(sprintf("CKM slope in nx%s", if (ties) ", ties" else ""), sl, 0.35)
}

# ---------------------------------------------------------------- points
cat(sprintf("cdf() of 10^4 random points at n = 10^5 (native point calls, %d timed and scaled)\n",
            npoints))
for (ties in c(FALSE, TRUE)) {
  s <- sample_of(1e5, ties); p <- prepared(s); pts <- eval_points(s)
  g <- grid_fns(p, s$n, pts$xs, pts$ys)
  set.seed(11L)
  px <- runif(npoints, min(pts$xs), max(pts$xs)); py <- runif(npoints, min(pts$ys), max(pts$ys))
  pt <- function(method, d, i) {
    d <- c(d, rep(list(0), 5L - length(d))); i <- c(i, rep(list(0L), 2L - length(i)))
    function() .C("bench_points", so_path, as.integer(method), d[[1]], d[[2]], d[[3]], d[[4]],
                  d[[5]], i[[1]], i[[2]], s$n, px, py, length(px), out = double(length(px)),
                  ok = integer(1), NAOK = TRUE, PACKAGE = "literal")$out
  }
  ck <- p$ckm; kw <- p$kmw; kp <- p$kmpw; i1 <- p$ipcw1
  pf <- list(kmw = pt(0, list(kw[[1]], kw[[2]]), list(kw[[3]])),
             kmpw = pt(1, list(kp[[1]], kp[[2]], kp[[3]]), list()),
             ckm = pt(2, list(ck[[1]], ck[[3]]), list(ck[[2]], ck[[4]])),
             ipcw1 = pt(3, list(i1[[1]], i1[[3]], i1[[5]]), list(i1[[2]], i1[[4]])),
             ipcw2 = pt(4, list(i1[[1]], p$cs1, i1[[3]], i1[[5]], p$cs), list()))
  for (m in names(pf)) {
    tpts <- tm(pf[[m]]) * 1e4 / npoints
    tg <- tm(g[[m]])
    ratio <- tpts / tg
    add(row = sprintf("%s: 10^4 points (native)", toupper(m)), n = "10^5", ties = ties,
        library = fmt_time(tpts), previous = "", speedup = "",
        vs_kmw_grid = sprintf("%.1f own 100 x 100 grids", ratio), identical = NA)
    target(sprintf("%s: 10^4 native points in own 100 x 100 grids%s", toupper(m),
                   if (ties) ", ties" else ""), ratio, if (m %in% c("kmw", "kmpw")) 2 else 100,
           fmt = "%.1f")
  }
}

# ---------------------------------------------------------------- preparation
cat("preparation\n")
sort_fns <- function(s) {
  n <- s$n
  list(kmw = c("JntSortKMW", list(s$gap1, s$gap2, s$event2, s$total, n)),
       kmpw = c("JntSortKMPW", list(s$gap1, s$gap2, s$prob2, s$total, n)),
       ckm = c("JntSortCKM", list(s$gap1, s$event1, s$gap2, s$event2, n)),
       ipcw1 = c("JntSortIPCW1", list(s$gap1, s$event1, s$gap2, s$event2, s$total, n)),
       ipcw2 = c("JntSortIPCW2", list(s$gap1, s$gap2, s$total, n)))
}
for (ties in c(FALSE, TRUE)) {
  tl <- to <- list()
  for (n in c(1e5, 1e6)) {
    s <- sample_of(n, ties)
    for (m in names(sort_fns(s))) {
      a <- sort_fns(s)[[m]]
      f <- function() do.call(nat, a)
      h <- function() do.call(lit, a)
      tl[[m]] <- c(tl[[m]], tm(f)); to[[m]] <- c(to[[m]], tm(h))
      same <- identical(f(), h())
      if (n == 1e6)
        add(row = sprintf("%s preparation", toupper(m)), n = "10^6", ties = ties,
            library = fmt_time(tl[[m]][2]), previous = fmt_time(to[[m]][2]),
            speedup = sprintf("%.1fx", to[[m]][2] / tl[[m]][2]),
            vs_kmw_grid = sprintf("slope %.2f (was %.2f)", log10(tl[[m]][2] / tl[[m]][1]),
                                  log10(to[[m]][2] / to[[m]][1])),
            identical = same)
    }
  }
  if (!ties) for (m in names(tl))
    target(sprintf("%s preparation at 10^6, tie-free: time / previous", toupper(m)),
           tl[[m]][2] / to[[m]][2], 1 / 4.4)
}

# ---------------------------------------------------------------- large
if (large) {
  cat("n = 10^7\n")
  s <- sample_of(1e7, FALSE)
  fs <- sort_fns(s)
  for (m in names(fs)) {
    t1 <- tm(function() do.call(nat, fs[[m]]))
    t0 <- tm(function() do.call(lit, fs[[m]]))
    add(row = sprintf("%s preparation", toupper(m)), n = "10^7", ties = FALSE,
        library = fmt_time(t1), previous = fmt_time(t0), speedup = sprintf("%.1fx", t0 / t1),
        vs_kmw_grid = "", identical = NA)
  }
  p <- prepared(s); pts <- eval_points(s); g <- grid_fns(p, s$n, pts$xs, pts$ys)
  for (m in c("kmw", "kmpw", "ckm", "ipcw1", "ipcw2"))
    add(row = sprintf("%s grid 100 x 100", toupper(m)), n = "10^7", ties = FALSE,
        library = fmt_time(tm(g[[m]])), previous = "", speedup = "", vs_kmw_grid = "",
        identical = NA)
}

tab <- do.call(rbind, rows)
md <- c("# Native fast paths", "",
        sprintf("Measured by `make bench` on %s (%s); previous = the literal steps of fuzz/literal.h.",
                format(Sys.Date()), R.version.string), "",
        "| row | n | ties | library | previous | speed-up | ratio | identical |",
        "|:---|:---|:---|:---|:---|:---|:---|:---|",
        sprintf("| %s | %s | %s | %s | %s | %s | %s | %s |", tab$row, tab$n, tab$ties,
                tab$library, tab$previous, tab$speedup, tab$vs_kmw_grid,
                ifelse(is.na(tab$identical), "", tab$identical)),
        "", "Targets:", "", paste0("- ", unlist(targets)))
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
writeLines(md, file.path(out_dir, "fast-paths.md"))
cat("\n", paste(md, collapse = "\n"), "\n", sep = "")
if (!all(tab$identical[!is.na(tab$identical)])) {
  cat("fast paths: a result differs from the literal steps\n")
  quit(status = 1L)
}
