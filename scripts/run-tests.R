# Runs the testthat suite against the package installed in the library given
# as the first argument, and writes to the file given as the second one line
# "passed failed skipped expectations in N tests", counted in expectations as
# testthat's own summary counts them: an error inside a test counts as one
# failed expectation, a skipped test as one skipped expectation, and warnings
# are reported but counted in neither.
#
# On a terminal the progress is testthat's usual live display; in a log (not
# a terminal) it is one line per test file once the file is done, without the
# spinner frames that the live display would write there.
args <- commandArgs(trailingOnly = TRUE)
lib <- normalizePath(args[1L])
counts_file <- args[2L]
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(testthat))

LogReporter <- R6::R6Class("LogReporter", inherit = ProgressReporter,
  public = list(
    initialize = function(...) {
      super$initialize(..., update_interval = Inf)
      self$dynamic <- FALSE
    },
    # a finished file's line starts on a line of its own already
    cr = function() ""
  )
)
reporter <- if (cli::is_dynamic_tty()) {
  ProgressReporter$new(show_praise = FALSE)
} else {
  LogReporter$new(show_praise = FALSE)
}

filter <- Sys.getenv("TEST_FILTER")
res <- test_dir("tests/testthat", package = "gaptimes", load_package = "installed",
                filter = if (nzchar(filter)) filter else NULL,
                reporter = reporter, stop_on_failure = FALSE, stop_on_warning = FALSE)

kinds <- unlist(lapply(res, function(test) vapply(test$results, function(e) {
  if (inherits(e, "expectation_success")) "passed"
  else if (inherits(e, "expectation_skip")) "skipped"
  else if (inherits(e, "expectation_warning")) "warning"
  else "failed"  # expectation_failure, expectation_error
}, character(1))), use.names = FALSE)
n <- function(kind) sum(kinds == kind)
warn <- switch(as.character(min(n("warning"), 2L)), "0" = "", "1" = ", 1 warning",
               sprintf(", %d warnings", n("warning")))
writeLines(sprintf("%d %d %d expectations in %d test%s%s", n("passed"), n("failed"),
                   n("skipped"), length(res), if (length(res) == 1L) "" else "s", warn),
           counts_file)
