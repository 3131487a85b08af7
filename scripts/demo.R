# make demo (until the R interface exists): the KMW estimator on a small
# simulated sample, F printed over a grid.
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(normalizePath(args[1L]), .libPaths()))
library(gaptimes)
set.seed(1)
n <- 200L
t1 <- rexp(n); t2 <- rexp(n); cens <- runif(n, 0, 4)
gap1 <- pmin(t1, cens); event1 <- as.integer(t1 <= cens)
gap2 <- ifelse(event1 == 1L, pmin(t2, cens - gap1), 0)
event2 <- as.integer(event1 == 1L & t2 <= cens - gap1)
total <- gap1 + gap2
s <- .C("JntSortKMW", gap1 = gap1, gap2 = gap2, event2 = event2, total = total,
        n = n, PACKAGE = "gaptimes")
xs <- c(0.25, 0.5, 1, 2); ys <- c(0.25, 0.5, 1, 2)
g <- .C("JntMatrixKMW", s$gap1, s$gap2, s$event2, n, xs, ys, length(xs), length(ys),
        grid = double(length(xs) * length(ys)), PACKAGE = "gaptimes")$grid
F <- matrix(g, length(xs), dimnames = list(x = xs, y = ys))
cat("KMW estimate of F(x, y) on", n, "simulated subjects:\n")
print(round(F, 3))
