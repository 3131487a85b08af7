# make demo: fits the five estimators of the joint distribution of the two gap
# times on the colon cancer trial (colon_gaps: time to recurrence, then time
# from recurrence to death), prints F(x, y) at a few points given in years, and
# draws the three plot types of a fit (and the marginal with its bootstrap
# band) as PNG files; then compares the three arms of the trial (a fit per
# arm, gaptest(), and the plots by arm).
#
# Usage: Rscript scripts/demo.R <library folder holding the installed gaptimes>
# The plots go to the folder "demo" next to that library (build/demo/ for
# build/lib), or to the folder given as a second argument.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 1L) stop("usage: Rscript scripts/demo.R <lib> [plot folder]")
lib <- normalizePath(args[1L])
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(gaptimes))
out <- if (length(args) >= 2L) args[2L] else file.path(dirname(lib), "demo")
dir.create(out, recursive = TRUE, showWarnings = FALSE)
out <- normalizePath(out)

year <- 365.25
d <- colon_gaps
cat(sprintf("colon_gaps: %d patients, %d recurrences, %d deaths after recurrence\n\n",
            nrow(d), sum(d$event1), sum(d$event2)))

# IPCW with a censoring model supplied by the caller: here the reverse
# Kaplan-Meier curves of the censoring time, over the first gap and over the
# total time, passed as survfit objects.
total <- d$gap1 + d$gap2
csurv1 <- survival::survfit(survival::Surv(d$gap1, 1 - d$event1) ~ 1)
csurv <- survival::survfit(survival::Surv(total, 1 - d$event2) ~ 1)

methods <- c("kmw", "kmpw", "ckm", "ipcw1", "ipcw2")
notes <- character()
fits <- lapply(methods, function(m) {
  withCallingHandlers(
    if (m == "ipcw2") {
      gapfit(gap1, event1, gap2, event2, data = d, method = m,
             csurv1 = csurv1, csurv = csurv)
    } else {
      gapfit(gap1, event1, gap2, event2, data = d, method = m)
    },
    warning = function(w) {
      notes <<- c(notes, paste0(m, ": ", conditionMessage(w)))
      invokeRestart("muffleWarning")
    })
})
names(fits) <- methods

# F(x, y) at a few points, x and y in years, evaluated in days.
pts <- expand.grid(y = c(0.5, 1, 2, 3), x = c(1, 2, 5))[, c("x", "y")]
tab <- data.frame(x_years = pts$x, y_years = pts$y)
for (m in methods) tab[[m]] <- cdf(fits[[m]], pts$x * year, pts$y * year)
cat("F(x, y) = P(recurrence within x years, death within y years of it)\n")
print(format(tab, digits = 4, nsmall = 4), row.names = FALSE)

# The second gap's distribution function (time from recurrence to death).
ys <- c(0.5, 1, 2, 3, 5)
marg <- data.frame(y_years = ys)
for (m in methods) marg[[m]] <- marginal(fits[[m]], ys * year)
cat("\nMarginal P(T2 <= y) of the second gap\n")
print(format(marg, digits = 4, nsmall = 4), row.names = FALSE)

# The second gap of those who had a recurrence: death within a year of it,
# given a recurrence within x years, with analytic 95 % intervals.
if (exists("conditional", envir = asNamespace("gaptimes"), inherits = FALSE)) {
  cond <- cdf_ci(fits[["kmw"]], c(1, 2, 5) * year, year, type = "conditional", se = "analytic")
  cat("\nkmw: P(death within 1 year of the recurrence | recurrence within x years)\n")
  print(data.frame(x_years = c(1, 2, 5), estimate = round(cond$estimate, 4),
                   lower = round(cond$lower, 4), upper = round(cond$upper, 4)), row.names = FALSE)
}

if (length(notes)) cat("\nNotes:\n", paste0("  ", notes, "\n"), sep = "")

# The three plot types of the Kaplan-Meier-weights fit.
fit <- fits[["kmw"]]
files <- c(contour = "kmw-contour.png", persp = "kmw-persp.png",
           marginal = "kmw-marginal.png")
for (type in names(files)) {
  grDevices::png(file.path(out, files[[type]]), width = 720, height = 600, res = 96)
  plot(fit, type = type)
  grDevices::dev.off()
}
# The marginal again, with a pointwise bootstrap band (200 resamples).
if (exists("marginal_ci", envir = asNamespace("gaptimes"), inherits = FALSE)) {
  set.seed(1)
  files <- c(files, marginal_ci = "kmw-marginal-ci.png")
  grDevices::png(file.path(out, files[["marginal_ci"]]), width = 720, height = 600, res = 96)
  plot(fit, type = "marginal", ci = TRUE, B = 200)
  invisible(grDevices::dev.off())
}
# The conditional distribution of the second gap for three values of x.
if (exists("conditional", envir = asNamespace("gaptimes"), inherits = FALSE)) {
  files <- c(files, conditional = "kmw-conditional.png")
  grDevices::png(file.path(out, files[["conditional"]]), width = 720, height = 600, res = 96)
  plot(fit, type = "conditional", given = c(1, 2, 5) * year)
  invisible(grDevices::dev.off())
}
cat("\nplots of the kmw fit written to ", out, "/\n", sep = "")
cat(paste0("  ", files, "\n"), sep = "")

# The arms of the trial compared: a fit per arm from a formula, F at a point
# by arm, the permutation test of equal joint distributions, and the
# marginals overlaid, the surfaces on one colour scale and the follow-up of
# each patient, by arm.
fit_rx <- gapfit(Gaps(gap1, event1, gap2, event2) ~ rx, data = colon_gaps)
cat("\nBy arm: P(recurrence within 2 years, death within 1 year of it)\n")
print(round(cdf(fit_rx, 2 * year, year), 4))
set.seed(1)
print(gaptest(fit_rx, B = 1000))
arm_files <- c(marginal = "rx-marginal.png", contour = "rx-contour.png",
               data = "rx-data.png")
for (type in names(arm_files)) {
  grDevices::png(file.path(out, arm_files[[type]]), width = 1080, height = 540, res = 96)
  plot(fit_rx, type = type)
  invisible(grDevices::dev.off())
}
cat("plots by arm written to ", out, "/\n", sep = "")
cat(paste0("  ", arm_files, "\n"), sep = "")
