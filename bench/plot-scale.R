# The figure of speed at scale, bench/results/scale.png, from the tables of
# bench/scale.R (scale.csv) and bench/replicates.R (replicates.csv):
#   left   each task's time in units of one radix order(gap1) of the same
#          sample (the floor), the previous algorithm beside the current one,
#          with the targets (the fit at most 3 orders, one 100 x 100 grid at
#          most 2);
#   right  a bootstrap replicate's time over the time of its compiled calls,
#          now and before, with the target 1.5.
#
#   Rscript bench/plot-scale.R RESULTS
args <- commandArgs(trailingOnly = TRUE)
out_dir <- if (length(args)) args[1L] else "bench/results"
sc <- utils::read.csv(file.path(out_dir, "scale.csv"))
rp_file <- file.path(out_dir, "replicates.csv")
rp <- if (file.exists(rp_file)) utils::read.csv(rp_file)

at <- function(task, method, n, algorithm, threads = NULL) {
  k <- sc$task == task & sc$method == method & sc$n == n & sc$algorithm == algorithm
  if (!is.null(threads)) k <- k & sc$threads == threads
  if (any(k)) sc$min[which(k)[1L]] else NA_real_
}
floor_of <- function(n) at("floor: order(gap1)", "-", n, "radix")
pow <- function(n) ifelse(n == 10^round(log10(n)), sprintf("10^%d", round(log10(n))), format(n))

# the rows of the left panel: label, current, previous (NA when none), n
bars <- list()
bar <- function(label, now, before = NA_real_, n) {
  bars[[length(bars) + 1L]] <<- data.frame(label = label, now = now / floor_of(n),
                                            before = before / floor_of(n))
}
n1 <- min(sc$n)
big <- max(sc$n)
for (m in c("kmw", "ckm", "ipcw1")) {
  bar(sprintf("gapfit() %s, n = %s", m, pow(n1)),
      at("gapfit()", m, n1, "current"), n = n1)
  bar(sprintf("100 x 100 grid %s, n = %s", m, pow(n1)),
      at("cdf_grid() 100 x 100", m, n1, "kernel", 1), at("cdf_grid() 100 x 100", m, n1, "previous", 1),
      n = n1)
  if (m != "kmw") {
    bar(sprintf("reported 100 x 100 grid %s, n = %s", m, pow(n1)),
        at("cdf_grid() 100 x 100 reported", m, n1, "kernel + proper"), n = n1)
  }
}
if (big > n1) {
  for (m in c("kmw", "ckm", "ipcw1")) {
    bar(sprintf("gapfit() %s, n = %s", m, pow(big)),
        at("gapfit()", m, big, "current"), n = big)
    bar(sprintf("gapfit() + grid %s, n = %s", m, pow(big)),
        at("gapfit() + 100 x 100 grid", m, big, "kernel"), n = big)
  }
}
bars <- do.call(rbind, bars)
bars <- bars[is.finite(bars$now), ]

grDevices::png(file.path(out_dir, "scale.png"), width = 1600, height = 760, res = 110)
op <- graphics::par(mfrow = c(1L, if (is.null(rp)) 1L else 2L), mar = c(4.5, 17, 3, 1))
k <- nrow(bars)
lim <- range(c(bars$now, bars$before, 1, 3), na.rm = TRUE) * c(0.7, 3)
graphics::plot(NA, xlim = lim, ylim = c(0.5, k + 2.5), log = "x", yaxt = "n",
               xlab = "time in radix orders of gap1 (log scale)", ylab = "",
               main = "Fit and grid against one order(gap1)", cex.main = 0.95)
graphics::axis(2, at = rev(seq_len(k)), labels = bars$label, las = 1, cex.axis = 0.75)
graphics::abline(v = c(2, 3), lty = c(3, 2), col = "grey40")
graphics::abline(v = 1, col = "grey70")
y <- rev(seq_len(k))
graphics::segments(bars$before, y, bars$now, y, col = "grey60")
graphics::points(bars$before, y, pch = 1, col = "grey40")
graphics::points(bars$now, y, pch = 19, col = "#1b6ca8")
graphics::legend("topright", c("now", "previous algorithm", "targets: grid 2, fit 3"),
                 pch = c(19, 1, NA), lty = c(NA, NA, 2), col = c("#1b6ca8", "grey40", "grey40"),
                 bty = "n", cex = 0.8)
if (!is.null(rp)) {
  graphics::par(mar = c(4.5, 15, 3, 1))
  rp$label <- sprintf("%s %s, n = %s", rp$task, rp$method, pow(rp$n))
  rp$before <- rp$previous_min / rp$native_min
  k <- nrow(rp)
  y <- rev(seq_len(k))
  lim <- range(c(rp$ratio, rp$before, 1), na.rm = TRUE) * c(0.8, 3)
  graphics::plot(NA, xlim = lim, ylim = c(0.5, k + 2.5), log = "x", yaxt = "n",
                 xlab = "replicate / its compiled calls (log scale)", ylab = "",
                 main = "A bootstrap replicate against its native work", cex.main = 0.95)
  graphics::axis(2, at = y, labels = rp$label, las = 1, cex.axis = 0.7)
  graphics::abline(v = 1.5, lty = 2, col = "grey40")
  graphics::abline(v = 1, col = "grey70")
  graphics::segments(rp$before, y, rp$ratio, y, col = "grey60")
  graphics::points(rp$before, y, pch = 1, col = "grey40")
  graphics::points(rp$ratio, y, pch = 19, col = "#1b6ca8")
  graphics::legend("topright", c("now", "before", "target 1.5"), pch = c(19, 1, NA),
                   lty = c(NA, NA, 2), col = c("#1b6ca8", "grey40", "grey40"), bty = "n",
                   cex = 0.8)
}
graphics::par(op)
invisible(grDevices::dev.off())
