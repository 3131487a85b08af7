# Runs the testthat suite against the package installed in the library given
# as the first argument, and writes "passed failed skipped" (counted in
# test_that() blocks) to the file given as the second.
args <- commandArgs(trailingOnly = TRUE)
lib <- normalizePath(args[1L])
counts_file <- args[2L]
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(testthat))
filter <- Sys.getenv("TEST_FILTER")
res <- test_dir("tests/testthat", package = "gaptimes", load_package = "installed",
                filter = if (nzchar(filter)) filter else NULL,
                reporter = ProgressReporter$new(show_praise = FALSE),
                stop_on_failure = FALSE, stop_on_warning = FALSE)
df <- as.data.frame(res)
bad <- df$failed > 0 | df$error
skipped <- !bad & df$skipped
passed <- !bad & !skipped
writeLines(paste(sum(passed), sum(bad), sum(skipped)), counts_file)
