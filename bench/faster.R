# Checks the grid routines of bench/faster.cpp against the installed library
# (identical(), on samples with and without ties) and times both.
# Usage: Rscript bench/faster.R LIB FASTER_SO   (bench/faster.sh builds it)
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(normalizePath(args[1L]), .libPaths()))
suppressPackageStartupMessages(library(gaptimes))
dyn.load(normalizePath(args[2L]))
here <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                      value = TRUE))))
dyn.load(file.path(dirname(normalizePath(args[2L])), "..", "floor", "floor.so"))
source(file.path(here, "harness.R"))
source(file.path(here, "alternative.R"))
fast <- function(name, ...) .C(name, ..., NAOK = TRUE, PACKAGE = "faster")

# Censoring survival by position (the product-limit rule of IPCW1), so that
# the IPCW routine can be fed IPCW1's own estimates.
product_limit <- function(t, e) {
  n <- length(t); S <- 1; out <- numeric(n); s <- 1L
  while (s <= n) {
    g <- s
    while (g < n && t[g + 1L] == t[g]) g <- g + 1L
    S <- S * (1 - sum(1L - e[s:g]) / (n - s + 1))
    out[s:g] <- S
    s <- g + 1L
  }
  out
}

cat("IPCW: the library column is JntMatrixIPCW2; identical means equal to JntMatrixIPCW1 and JntMatrixIPCW2\n")
cat(sprintf("%-7s %8s %9s %6s %12s %12s %7s %s\n", "grid", "n", "cells", "ties", "library",
            "faster", "ratio", "identical"))
for (n in c(1e4, 1e5, 1e6)) for (k in c(50L, 100L)) for (ties in c(FALSE, TRUE)) {
  if (n == 1e6 && k == 50L) next
  s <- simulate_sample(n, seed = 2L)
  if (ties) {
    s$gap1 <- round(s$gap1, 2); s$gap2 <- round(s$gap2, 2); s$total <- s$gap1 + s$gap2
  }
  pts <- eval_points(s, k, k)
  cells <- double(k * k)
  # CKM
  p <- nat("JntSortCKM", s$gap1, s$event1, s$gap2, s$event2, s$n)
  a <- function() nat("JntMatrixCKM", p[[1]], p[[2]], p[[3]], p[[4]], s$n, pts$xs, pts$ys,
                      k, k, grid = cells)$grid
  b <- function() fast("faster_matrix_ckm", p[[1]], p[[2]], p[[3]], p[[4]], s$n, pts$xs,
                       pts$ys, k, k, grid = cells)$grid
  tp <- time_pair(a, b, reps = 3L)
  cat(sprintf("%-7s %8.0f %9s %6s %12s %12s %6.1fx %s\n", "CKM", n, paste0(k, "x", k), ties,
              fmt_time(tp[[1]]$time), fmt_time(tp[[2]]$time), tp[[1]]$time / tp[[2]]$time,
              identical(a(), b())))
  # IPCW: timed against JntMatrixIPCW2 on the same censoring survival (IPCW1's
  # own product-limit estimates), checked against both IPCW grids
  p <- nat("JntSortIPCW1", s$gap1, s$event1, s$gap2, s$event2, s$total, s$n)
  cs1 <- product_limit(p[[1]], p[[2]]); cs <- product_limit(p[[5]], p[[4]])
  a1 <- nat("JntMatrixIPCW1", p[[1]], p[[2]], p[[3]], p[[4]], p[[5]], s$n, pts$xs, pts$ys,
            k, k, grid = cells)$grid
  a <- function() nat("JntMatrixIPCW2", p[[1]], cs1, p[[3]], p[[5]], cs, s$n, pts$xs,
                      pts$ys, k, k, grid = cells)$grid
  b <- function() fast("faster_matrix_ipcw", p[[1]], cs1, p[[3]], p[[5]], cs, s$n, pts$xs,
                       pts$ys, k, k, grid = cells)$grid
  tp <- time_pair(a, b, reps = 3L)
  fb <- b()
  cat(sprintf("%-7s %8.0f %9s %6s %12s %12s %6.1fx %s\n", "IPCW", n, paste0(k, "x", k), ties,
              fmt_time(tp[[1]]$time), fmt_time(tp[[2]]$time), tp[[1]]$time / tp[[2]]$time,
              identical(a(), fb) && identical(a1, fb)))
}
