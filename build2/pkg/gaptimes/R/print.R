# print and summary methods of fits and stratified fits.

method_description <- function(fit) {
  label <- method_info(fit$method)$label
  if (fit$method == "kmpw") {
    label <- paste0(label, " (", presmooth_label(fit), ")")
  }
  label
}

gap_quartiles <- function(v) {
  if (length(v) == 0L) return(stats::setNames(rep(NA_real_, 3L), c("25%", "50%", "75%")))
  stats::quantile(v, c(0.25, 0.5, 0.75), names = TRUE)
}

quartile_labels <- function(q) sprintf("%s (%s)", format(q, digits = 4), names(q))

# F at the quartiles of the observed gap times, with the margins F(x, Inf)
# and F(Inf, y) as a last row and column.
quartile_table <- function(fit) {
  d <- fit$data
  qx <- gap_quartiles(d$gap1[d$event1 == 1L])
  qy <- gap_quartiles(d$gap2[d$event2 == 1L])
  tab <- cdf_grid(fit, c(qx, Inf), c(qy, Inf))
  dimnames(tab) <- list(x = c(quartile_labels(qx), "Inf"), y = c(quartile_labels(qy), "Inf"))
  list(x = qx, y = qy, table = tab)
}

#' Summaries of a fitted joint distribution
#'
#' `print()` shows the estimator, the numbers of subjects and of observed gap
#' times, and the estimate of \eqn{F(x, y)} at the quartiles of the observed
#' first gap times (`x`) and of the observed second gap times (`y`).
#' `summary()` returns these figures as an object of class
#' `"summary.gapfit"`, whose table adds the margins \eqn{F(x, \infty)}{F(x,
#' Inf)} (the distribution of the first gap, as far as it leads to a second)
#' and \eqn{F(\infty, y)}{F(Inf, y)}.
#'
#' @param x a `"gapfit"` object (for `print.gapfit()`) or a `"summary.gapfit"`
#'   object (for its print method).
#' @param object a `"gapfit"` object.
#' @param times for `summary()`: `NULL` for the table at the quartiles, or
#'   the times at which to give, as `summary(survfit, times =)` does, the
#'   estimates with their intervals of the first gap's distribution (its
#'   Kaplan-Meier estimate), the second gap's over all subjects and the
#'   second gap's given \eqn{from < T_1 \le given}{from < T1 <= given}.
#' @param digits significant digits of the printed estimates.
#' @param ... for `summary()` with `times`: `given` (default `Inf`, given a
#'   first event) and `from` (default 0), the first gap's interval of the
#'   conditional; `conf.int` (the level, default 0.95); `conf.type` (default
#'   `"logit"`, see [cdf_ci()]); `se` (`NULL`: analytic where the method has
#'   it, the first gap's Kaplan-Meier estimate always; else `"analytic"` or
#'   `"bootstrap"`) and `B` (default 200) for a bootstrap. Ignored otherwise.
#' @return `print()` methods return their argument invisibly. `summary()`
#'   returns a list of class `"summary.gapfit"` with components `call`,
#'   `method`, `description`, `n`, `n_event1` (first gaps observed),
#'   `n_event2` (second gaps observed), `n_zero_gap2` (observed first gaps
#'   with a zero second gap, left out by the IPCW estimators), `x` and `y`
#'   (the quartiles) and `table` (the estimates at the quartiles, with an
#'   `Inf` row and column). With `times`, a list of class
#'   `"summary.gapfit_times"` whose `table` is a data frame with columns
#'   `quantity` (`"marginal1"`, `"marginal2"`, `"conditional"`), `time`,
#'   `n.risk` (the subjects whose gap is not shorter than `time`; for the
#'   second gap among those with an observed first gap in the interval
#'   conditioned on), `estimate`, `std.error`, `conf.low`, `conf.high` and
#'   `se` (how the error was found); for a stratified fit with a first
#'   column `strata`.
#' @examples
#' fit <- gapfit(gap1, event1, gap2, event2, data = colon_gaps)
#' fit
#' summary(fit)
#' # estimates and 95% intervals at one, two and five years
#' summary(fit, times = c(1, 2, 5) * 365.25)
#' @md
#' @export
print.gapfit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  check_dots("print.gapfit", ...)
  s <- summary.gapfit(x)
  print_header(s)
  cat("\nF(x, y) at the quartiles of the observed gap times:\n")
  print(s$table[1:3, 1:3, drop = FALSE], digits = digits)
  invisible(x)
}

print_header <- function(s) {
  if (!is.null(s$call)) {
    cat("Call:\n")
    print(s$call)
    cat("\n")
  }
  cat(sprintf("Method: %s, %s\n", s$method, s$description))
  cat(sprintf("Subjects: %d; first gaps observed: %d; second gaps observed: %d\n",
              s$n, s$n_event1, s$n_event2))
  if (method_info(s$method)$drops_zero_gap2 && s$n_zero_gap2 > 0L) {
    cat(sprintf("Left out: %d observed first gap%s with a second gap of 0\n", s$n_zero_gap2,
                if (s$n_zero_gap2 == 1L) "" else "s"))
  }
}

#' @rdname print.gapfit
#' @export
summary.gapfit <- function(object, times = NULL, ...) {
  if (!is.null(times)) return(summary_at_times(object, times, ...))
  check_dots("summary.gapfit", ...)
  d <- object$data
  q <- quartile_table(object)
  structure(list(
    call = object$call,
    method = object$method,
    description = method_description(object),
    n = object$n,
    n_event1 = sum(d$event1 == 1L),
    n_event2 = sum(d$event2 == 1L),
    n_zero_gap2 = sum(d$event1 == 1L & d$gap2 == 0),
    x = q$x,
    y = q$y,
    table = q$table
  ), class = "summary.gapfit")
}

#' @rdname print.gapfit
#' @export
print.summary.gapfit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  check_dots("print.summary.gapfit", ...)
  print_header(x)
  cat("\nF(x, y) at the quartiles of the observed first (x) and second (y) gap times,\n")
  cat("with the margins F(x, Inf) and F(Inf, y):\n")
  print(x$table, digits = digits)
  invisible(x)
}

#' @rdname gapfit_strata
#' @export
print.gapfit_strata <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  check_dots("print.gapfit_strata", ...)
  s <- summary.gapfit_strata(x)
  strata_header(s)
  for (nm in names(s$strata)) {
    cat(sprintf("\n%s: F(x, y) at the quartiles of the stratum's observed gap times:\n",
                stratum_title(s, nm)))
    print(s$strata[[nm]]$table[1:3, 1:3, drop = FALSE], digits = digits)
  }
  invisible(x)
}

stratum_title <- function(s, nm) nm

strata_header <- function(s) {
  if (!is.null(s$call)) {
    cat("Call:\n")
    print(s$call)
    cat("\n")
  }
  one <- s$strata[[1L]]
  cat(sprintf("Method: %s, %s\n", one$method, one$description))
  cat(sprintf("Strata: %s\n", paste(s$strata_vars, collapse = ", ")))
  print(s$counts, row.names = FALSE)
  if (s$n_dropped > 0L) {
    cat(sprintf("(%d subject%s with a missing stratum variable dropped)\n", s$n_dropped,
                if (s$n_dropped == 1L) "" else "s"))
  }
}

#' @rdname gapfit_strata
#' @export
summary.gapfit_strata <- function(object, times = NULL, ...) {
  if (!is.null(times)) return(summary_strata_at_times(object, times, ...))
  check_dots("summary.gapfit_strata", ...)
  sums <- lapply(strata_fits(object), summary.gapfit)
  counts <- data.frame(stratum = names(sums),
                       subjects = vapply(sums, `[[`, 1L, "n"),
                       `first gaps observed` = vapply(sums, `[[`, 1L, "n_event1"),
                       `second gaps observed` = vapply(sums, `[[`, 1L, "n_event2"),
                       check.names = FALSE, row.names = NULL)
  if (method_info(attr(object, "method"))$drops_zero_gap2) {
    counts$`left out (gap2 = 0)` <- vapply(sums, `[[`, 1L, "n_zero_gap2")
  }
  structure(list(call = attr(object, "call"), strata_vars = attr(object, "strata_vars"),
                 n_dropped = attr(object, "n_dropped"), counts = counts, strata = sums),
            class = "summary.gapfit_strata")
}

#' @rdname gapfit_strata
#' @export
print.summary.gapfit_strata <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  check_dots("print.summary.gapfit_strata", ...)
  strata_header(x)
  for (nm in names(x$strata)) {
    cat(sprintf("\n%s: F(x, y) at the quartiles of the stratum's observed first (x) and second (y) gap times,\n",
                stratum_title(x, nm)))
    cat("with the margins F(x, Inf) and F(Inf, y):\n")
    print(x$strata[[nm]]$table, digits = digits)
  }
  invisible(x)
}
