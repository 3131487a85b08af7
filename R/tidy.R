# Tidy output: evaluations as long data frames, and the number of subjects.

# A grid g of F over x by y (as cdf_grid() makes it) as a long data frame:
# one row per cell, x varying fastest, with columns x, y and estimate.
grid_long <- function(g, x, y) {
  data.frame(x = rep(x, times = length(y)), y = rep(y, each = length(x)),
             estimate = as.vector(g))
}

#' Number of subjects of a fit
#'
#' @param object a `"gapfit"` object from [gapfit()].
#' @param ... ignored.
#' @return The number of subjects of the fitted sample, an integer.
#' @examples
#' fit <- gapfit(gap1, event1, gap2, event2, data = colon_gaps)
#' nobs(fit)
#' @md
#' @exportS3Method stats::nobs
nobs.gapfit <- function(object, ...) {
  check_dots("nobs.gapfit", ...)
  check_fit(object)
  as.integer(object$n)
}

#' @rdname nobs.gapfit
#' @exportS3Method stats::nobs
nobs.gapfit_strata <- function(object, ...) {
  check_dots("nobs.gapfit_strata", ...)
  sum(vapply(strata_fits(object), function(f) as.integer(f$n), 1L))
}
