# Time of cdf(fit, x, y) for one point at n = 10^5, for every estimator, with
# the package as it is and with the package of an earlier commit (by default
# 7a8446b, whose cdf() sorted the sample's distinct gap times again on every
# call; the fit now keeps them). Checks that both give the identical value. Each library runs in a process of its own;
# the two alternate, round by round, so that a change in the machine's load
# falls on both. Writes bench/results/point.md (a comparison of two commits,
# run by hand: make bench does not run it).
#
# Usage: Rscript bench/bench-point.R [AFTER_LIB] [BEFORE_LIB] [COMMIT]
#   AFTER_LIB   library holding the current package (default build/lib,
#               installed by make install)
#   BEFORE_LIB  library holding the package of COMMIT (default
#               build/before-COMMIT/lib; installed there from
#               `git archive COMMIT` when it holds no gaptimes)
#   COMMIT      the earlier commit (default 7a8446b)
# Environment: BENCH_POINT_N (default 1e5), BENCH_POINT_CALLS (timed calls
# per round, default 30), BENCH_POINT_ROUNDS (rounds per library, default 3).
#
# Internal: Rscript bench/bench-point.R --worker LIB N CALLS OUT.rds

here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  dirname(normalizePath(f))
})
root <- dirname(here)
args <- commandArgs(trailingOnly = TRUE)
methods <- c("kmw", "kmpw", "ckm", "ipcw1", "ipcw2")

# One process on one library: fits every method on the same simulated sample
# and times `calls` calls of cdf(fit, 1, 1). Saves the times (seconds) and
# the values.
worker <- function(lib, n, calls, out) {
  .libPaths(c(lib, .libPaths()))
  suppressPackageStartupMessages(library(gaptimes, lib.loc = lib))
  set.seed(1)
  t1 <- stats::rweibull(n, shape = 1.5, scale = 1)
  t2 <- stats::rexp(n, rate = 0.8 + 0.4 * t1)
  cens <- stats::runif(n, 0, 3)
  event1 <- as.integer(t1 <= cens)
  gap1 <- pmin(t1, cens)
  gap2 <- ifelse(event1 == 1L, pmin(t2, cens - t1), 0)
  event2 <- as.integer(event1 == 1L & t2 <= cens - t1)
  g <- function(t) pmin(1, pmax(0, 1 - t / 3))
  ns <- asNamespace("gaptimes")
  # seconds of each of `calls` calls of f(), after three untimed calls
  time_calls <- function(f, calls) {
    for (k in 1:3) f()
    tm <- numeric(calls)
    for (k in seq_len(calls)) {
      t0 <- Sys.time()
      f()
      tm[k] <- as.double(Sys.time()) - as.double(t0)
    }
    tm
  }
  res <- list()
  for (m in methods) {
    fit <- suppressWarnings(gapfit(gap1, event1, gap2, event2, method = m,
                                   csurv1 = if (m == "ipcw2") g, csurv = if (m == "ipcw2") g))
    v <- cdf(fit, 1, 1)
    res[[m]] <- list(times = time_calls(function() cdf(fit, 1, 1), calls), value = v)
    # where the time of the current package goes: its one grid call on the
    # snapped point, and for comparison the point routine at (1, 1)
    if (exists("native_call", ns, inherits = FALSE)) {
      sx <- ns$snap_x(fit, 1)
      sy <- ns$snap_y(fit, 1)
      f <- fit$prepared[ns$gap_native[[m]]$fields]
      res[[m]]$grid <- time_calls(function() ns$native_grid(fit, sx, sy), calls)
      res[[m]]$point <- time_calls(function() ns$native_call(m, "point", f, fit$n, 1, 1,
                                                             result = 0), calls)
    }
  }
  saveRDS(list(lib = lib, version = as.character(utils::packageVersion("gaptimes", lib)),
               res = res), out)
}

if (length(args) >= 1L && args[1L] == "--worker") {
  worker(args[2L], as.integer(args[3L]), as.integer(args[4L]), args[5L])
  quit(save = "no")
}

env_int <- function(name, default) {
  v <- Sys.getenv(name, "")
  if (nzchar(v)) as.integer(as.numeric(v)) else default
}
n <- env_int("BENCH_POINT_N", 100000L)
calls <- env_int("BENCH_POINT_CALLS", 30L)
rounds <- env_int("BENCH_POINT_ROUNDS", 3L)
commit <- if (length(args) >= 3L) args[3L] else "7a8446b"
after_lib <- normalizePath(if (length(args) >= 1L) args[1L] else file.path(root, "build", "lib"))
before_lib <- if (length(args) >= 2L) args[2L] else
  file.path(root, "build", paste0("before-", commit), "lib")
rscript <- file.path(R.home("bin"), "Rscript")

if (!file.exists(file.path(before_lib, "gaptimes", "DESCRIPTION"))) {
  src <- file.path(dirname(before_lib), "src")
  unlink(src, recursive = TRUE)
  dir.create(src, recursive = TRUE)
  dir.create(before_lib, recursive = TRUE, showWarnings = FALSE)
  cmd <- sprintf("git -C %s archive %s | tar -x -C %s", shQuote(root), shQuote(commit),
                 shQuote(src))
  if (system(cmd) != 0L) stop("could not export commit ", commit)
  log <- file.path(dirname(before_lib), "install.log")
  st <- system2(file.path(R.home("bin"), "R"),
                c("CMD", "INSTALL", "--no-multiarch", "-l", shQuote(before_lib), shQuote(src)),
                stdout = log, stderr = log)
  if (st != 0L) stop("could not install commit ", commit, "; see ", log)
}
before_lib <- normalizePath(before_lib)

run <- function(lib) {
  out <- tempfile(fileext = ".rds")
  st <- system2(rscript, c("--vanilla", shQuote(file.path(here, "bench-point.R")), "--worker",
                           shQuote(lib), n, calls, shQuote(out)))
  if (st != 0L) stop("the timing process on ", lib, " failed")
  readRDS(out)
}

libs <- c(before = before_lib, after = after_lib)
got <- list(before = list(), after = list())
for (r in seq_len(rounds)) {
  for (w in names(libs)) got[[w]][[r]] <- run(libs[[w]])
}

# Per method: median over every timed call of every round, and the range of
# the rounds' medians.
summ <- function(w, m, what = "times") {
  per <- lapply(got[[w]], function(g) g$res[[m]][[what]])
  list(median = stats::median(unlist(per)),
       rounds = range(vapply(per, stats::median, 0)))
}
ms <- function(t) sprintf("%.3f", 1e3 * t)
rows <- lapply(methods, function(m) {
  b <- summ("before", m)
  a <- summ("after", m)
  vb <- got$before[[1L]]$res[[m]]$value
  va <- got$after[[1L]]$res[[m]]$value
  data.frame(method = m,
             before = ms(b$median), before_rounds = paste(ms(b$rounds), collapse = "-"),
             after = ms(a$median), after_rounds = paste(ms(a$rounds), collapse = "-"),
             speedup = sprintf("%.1f", b$median / a$median),
             grid = ms(summ("after", m, "grid")$median),
             point = ms(summ("after", m, "point")$median),
             same = if (identical(vb, va)) "yes" else sprintf("no (%.17g vs %.17g)", vb, va))
})
tab <- do.call(rbind, rows)

# the last commit that changed the package itself
head_sha <- tryCatch(system2("git", c("-C", shQuote(root), "log", "-1", "--format=%h", "--",
                                      "R", "src", "DESCRIPTION", "NAMESPACE"),
                             stdout = TRUE, stderr = FALSE), error = function(e) "HEAD")
lines <- c(
  "# cdf() at one point",
  "",
  sprintf(paste0("Time of one call `cdf(fit, 1, 1)` on a simulated sample of n = %d subjects ",
                 "with continuous gap times (about n distinct first gaps), in milliseconds: ",
                 "median of %d rounds x %d timed calls, each round a fresh R process, the two ",
                 "packages alternating; in brackets the range of the rounds' medians. ",
                 "\"before\": the package at commit %s, whose `cdf()` took `sort(unique())` of ",
                 "the sample's first gap times (and, but for ipcw1 and ipcw2, of its second ",
                 "gap times) on every call; \"after\": the package at %s, whose fit keeps ",
                 "them. \"same value\": the two return the identical double."),
          n, rounds, calls, commit, head_sha),
  "",
  sprintf("%s; %s.", R.version.string, Sys.info()[["machine"]]),
  "",
  "| method | before (ms) | after (ms) | before / after | same value | after: grid call (ms) | point routine (ms) |",
  "|---|---:|---:|---:|---|---:|---:|",
  sprintf("| %s | %s [%s] | %s [%s] | %s | %s | %s | %s |", tab$method, tab$before,
          tab$before_rounds, tab$after, tab$after_rounds, tab$speedup, tab$same, tab$grid,
          tab$point),
  "",
  paste0("\"after: grid call\": of the time after, the one call of the compiled grid ",
         "routine on the snapped point (1 x 1 cells), the .C copies of the sample included; ",
         "for kmw and kmpw, whose prepared order is by total time, it copies the sample into ",
         "blocks and sorts them by the first gap before its pass. \"point routine\": the ",
         "compiled point routine at (1, 1), for comparison only: cdf() takes every value ",
         "from the grid routine, so that a point's value is the grid cell's bit for bit, ",
         "and for kmw, kmpw and the ipcw estimators the point routine adds the same terms ",
         "in another order."),
  "",
  "Made by `Rscript bench/bench-point.R`."
)
dir.create(file.path(root, "bench", "results"), showWarnings = FALSE)
writeLines(lines, file.path(root, "bench", "results", "point.md"))
cat(lines, sep = "\n")
