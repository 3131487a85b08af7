# Cost of the KMW grid against its shape.
#
#   Rscript bench/bench-grid-kmw.R [library folder] [repeats]
#
# Times JntMatrixKMW through .C on a prepared sample of n = 10^5 for grids
# of 1 x 200, 200 x 200 and 200 x 1 points (median of the repeats, default
# 15), with JntDistKMW (one weighted pass, no sort) as a yardstick. Every
# column of the grid is one running sum over the first-gap order read off at
# each xs value, so 200 x 200 should cost about what 1 x 200 costs, and the
# sort_ddd of the sample dominates a single column.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) >= 1L) .libPaths(c(normalizePath(args[1L]), .libPaths()))
reps <- if (length(args) >= 2L) as.integer(args[2L]) else 15L
suppressPackageStartupMessages(library(gaptimes))

set.seed(2024)
n <- 100000L
gap1 <- rexp(n, 1)
gap2 <- rexp(n, 0.8)
cens <- rexp(n, 0.3)
total <- gap1 + gap2
event2 <- as.integer(total <= cens)
total <- pmin(total, cens)
gap2 <- pmax(total - gap1, 0)
prep <- .C("JntSortKMW", gap1 = gap1, gap2 = gap2, event2 = event2, total = total,
           n = n, PACKAGE = "gaptimes")

grid_points <- function(m, v) if (m == 1L) median(v) else unname(quantile(v, seq(0.01, 0.99, length.out = m)))

time_call <- function(f) {
  f()  # warm-up
  t <- vapply(seq_len(reps), function(i) {
    t0 <- Sys.time(); f(); as.double(Sys.time() - t0, units = "secs")
  }, 0)
  median(t)
}

matrix_call <- function(nx, ny) {
  xs <- grid_points(nx, prep$gap1)
  ys <- sample(grid_points(ny, prep$gap2))  # any order
  function() .C("JntMatrixKMW", prep$gap1, prep$gap2, prep$event2, n, xs, ys,
                as.integer(nx), as.integer(ny), grid = double(nx * ny),
                PACKAGE = "gaptimes")
}

rows <- list(
  c("JntDistKMW (one point)", "1 x 1"),
  c("JntMatrixKMW", "1 x 200"),
  c("JntMatrixKMW", "200 x 200"),
  c("JntMatrixKMW", "200 x 1")
)
secs <- c(
  time_call(function() .C("JntDistKMW", prep$gap1, prep$gap2, prep$event2, n,
                          median(prep$gap1), median(prep$gap2), result = 0,
                          PACKAGE = "gaptimes")),
  time_call(matrix_call(1L, 200L)),
  time_call(matrix_call(200L, 200L)),
  time_call(matrix_call(200L, 1L))
)
tab <- data.frame(routine = vapply(rows, `[`, "", 1L), grid = vapply(rows, `[`, "", 2L),
                  median_ms = round(secs * 1000, 2))
cat(sprintf("n = %d, median of %d repeats\n", n, reps))
print(tab, row.names = FALSE)
cat(sprintf("200 x 200 / 1 x 200 = %.2f\n", secs[3] / secs[2]))
