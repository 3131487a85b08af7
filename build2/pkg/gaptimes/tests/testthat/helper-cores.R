# Worker processes a test may start: R CMD check --as-cran allows two.
test_cores <- function(k) {
  if (nzchar(Sys.getenv("_R_CHECK_LIMIT_CORES_"))) min(k, 2L) else k
}
