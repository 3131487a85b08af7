# Tidy output: broom's tidy(), glance() and augment(), as.data.frame() and
# nobs() of fits, stratified fits, intervals and tests.

#' Number of subjects of a fit
#'
#' @param object a `"gapfit"` object from [gapfit()].
#' @param ... any argument given here is an error that names it.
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

# broom's verbs ---------------------------------------------------------------
#
# tidy() gives the estimates of a fit as a long data frame with broom's
# column names (estimate, std.error, conf.low, conf.high), glance() one row
# of figures of a fit, augment() the estimates at the rows of a data frame.
# The generics come from the generics package (which broom re-exports), so
# that they work with or without broom attached.

#' @importFrom generics tidy
#' @export
generics::tidy

#' @importFrom generics glance
#' @export
generics::glance

#' @importFrom generics augment
#' @export
generics::augment

#' Tidy data frames of a fit, its intervals and tests
#'
#' broom's verbs for gaptimes objects. `tidy()` gives the estimates of a fit
#' as a long data frame, one row per time (or point), with broom's column
#' names: `estimate`, and with `conf.int = TRUE` also `std.error`, `conf.low`
#' and `conf.high`. `glance()` gives one row of figures of a fit; `augment()`
#' the estimates at the rows of a data frame. For a stratified fit each adds a
#' first column `strata`. `tidy()` of the intervals of [cdf_ci()] or
#' [marginal_ci()] renames their columns `se`, `lower` and `upper` as broom
#' names them; `tidy()` and `glance()` of a [gaptest()] give its statistic and
#' p-value as one row. `as.data.frame()` of a fit is its `tidy()` without
#' intervals.
#'
#' `tidy()` of a fit gives, by `type`:
#' * `"marginal"` (the default): the marginal distribution functions of the
#'   gaps in `gap` (column `gap`), at `times`, by default at 0 and every time
#'   where the estimate moves (as [marginal()] lists them), with the number
#'   at risk `n.risk` (subjects whose gap is not shorter than `time`; for the
#'   second gap, among those with an observed first gap);
#' * `"conditional"`: \eqn{P(T_2 \le t \mid from < T_1 \le given)}{P(T2 <= t
#'   | from < T1 <= given)} at `times` (by default 0 and the distinct second
#'   gap times); `given = Inf` conditions on a first event;
#' * `"cdf"`: \eqn{F(x, y)} over the grid `times = list(x = , y = )`, by
#'   default the quartiles of the observed gap times (as `summary()` shows
#'   it), one row per cell.
#'
#' Intervals are those of [marginal_ci()] and [cdf_ci()]: analytic (for the
#' first gap, Greenwood's) where the method has analytic errors (`se = NULL`
#' picks them, for all methods but `"kmpw"`), else `B` bootstrap replicates.
#'
#' @param x a `"gapfit"` or `"gapfit_strata"` object; for the interval
#'   methods a data frame from [cdf_ci()] or [marginal_ci()]; for the test
#'   methods the result of [gaptest()].
#' @param type `"marginal"`, `"conditional"` or `"cdf"`.
#' @param gap for `type = "marginal"`: the gaps, 1, 2 or both.
#' @param times the times to evaluate at (see Details); for `type = "cdf"` a
#'   list with components `x` and `y`.
#' @param given,from for `type = "conditional"`: the first gap's interval
#'   `(from, given]`.
#' @param conf.int add standard errors and confidence limits.
#' @param conf.level the confidence level.
#' @param conf.type the transform of analytic limits: `"logit"`, `"log"`,
#'   `"log-log"` or `"plain"` (see [cdf_ci()]).
#' @param se `NULL` (analytic where available), `"analytic"` or
#'   `"bootstrap"`.
#' @param B bootstrap replicates, where a bootstrap is used.
#' @param newdata for `augment()`: a data frame with the columns `x` and `y`
#'   (or `gap1` and `gap2`) at which to evaluate; by default the fit's own
#'   sample.
#' @param row.names,optional ignored (as for [as.data.frame()]).
#' @param ... further arguments to the `tidy()` method of a fit (for
#'   `as.data.frame()`); ignored otherwise.
#' @return A data frame. `tidy()` of a fit: columns `gap` (marginal), `time`
#'   or `x` and `y` (cdf), `given` and `from` (conditional), `n.risk`
#'   (marginal, conditional), `estimate`, and with intervals `std.error`,
#'   `conf.low` and `conf.high`. `glance()` of a fit: `method`, `nobs`,
#'   `n.event1`, `n.event2`, `median1` (the Kaplan-Meier median of the first
#'   gap), `median2` (the marginal median of the second gap) and
#'   `median2.given1` (the median of the second gap given a first event),
#'   medians as [quantile.gapfit()] reads them. `augment()`: `newdata` with
#'   `.fitted` (\eqn{F(x, y)}), `.fitted1` (\eqn{P(T_1 \le x)}{P(T1 <= x)})
#'   and `.fitted2` (\eqn{P(T_2 \le y)}{P(T2 <= y)}). `tidy()` of a test:
#'   `statistic`, `p.value`, `parameter` (the number of strata), `method`,
#'   `alternative`.
#' @seealso [summary.gapfit()] with `times` for a printed table of the same
#'   estimates.
#' @examples
#' fit <- gapfit(gap1, event1, gap2, event2, data = colon_gaps)
#' head(tidy(fit))
#' tidy(fit, times = c(365, 730), conf.int = TRUE)
#' tidy(fit, type = "conditional", times = c(365, 730), given = 730, conf.int = TRUE)
#' glance(fit)
#' augment(fit, newdata = data.frame(x = c(365, 730), y = 365))
#' tidy(cdf_ci(fit, 730, 365, se = "analytic"))
#' fit_rx <- gapfit(Gaps(gap1, event1, gap2, event2) ~ rx, data = colon_gaps)
#' glance(fit_rx)
#' @name tidy.gapfit
#' @md
NULL

#' @rdname tidy.gapfit
#' @export
tidy.gapfit <- function(x, type = c("marginal", "conditional", "cdf"), gap = c(1, 2),
                        times = NULL, given = Inf, from = 0, conf.int = FALSE,
                        conf.level = 0.95, conf.type = "logit", se = NULL, B = 200, ...) {
  check_dots("tidy.gapfit", ...)
  fit <- x
  check_fit(fit)
  type <- check_choice(type, c("marginal", "conditional", "cdf"), "type")
  conf.int <- check_flag(conf.int, "conf.int")
  level <- conf_level(conf.level)
  conf.type <- check_conf_type(conf.type)
  B <- check_replicates(B)
  d <- fit$data
  second <- d$event1 == 1L
  at_risk <- function(t, v) vapply(t, function(u) sum(v >= u), 0L)
  estimates <- function(kind, a, b, fr) {
    k <- length(a)
    if (!conf.int) {
      est <- switch(kind[1L], cdf = cdf(fit, a, b), marginal1 = marginal(fit, a, gap = 1),
                    marginal2 = marginal(fit, b), conditional = conditional(fit, a, b, fr))
      return(data.frame(estimate = est))
    }
    s <- default_se(fit, se, kind)
    r <- quantity_intervals(fit, kind, a, b, fr, s, B, level, 1L, NULL, FALSE, conf.type)
    data.frame(estimate = r$estimate, std.error = r$se, conf.low = r$lower, conf.high = r$upper)
  }
  if (type == "cdf") {
    if (is.null(times)) {
      q <- quartile_table(fit)
      times <- list(x = unname(q$x), y = unname(q$y))
    }
    if (!is.list(times) || !all(c("x", "y") %in% names(times))) {
      gap_abort("for type = \"cdf\", 'times' must be a list with components x and y",
                "argument", arg = "times")
    }
    tx <- check_points(times$x, "times$x")
    ty <- check_points(times$y, "times$y")
    a <- rep(tx, times = length(ty))
    b <- rep(ty, each = length(tx))
    return(cbind(data.frame(x = a, y = b), estimates(rep("cdf", length(a)), a, b, 0 * a)))
  }
  if (type == "conditional") {
    for (v in list(list(given, "given"), list(from, "from"))) {
      if (!is.numeric(v[[1L]]) || length(v[[1L]]) != 1L || is.na(v[[1L]])) {
        gap_abort(sprintf("'%s' must be one number, not %s", v[[2L]], show_scalar(v[[1L]])),
                  "argument", arg = v[[2L]])
      }
    }
    t <- if (is.null(times)) sort(unique(c(0, support_of(fit)$gap2)))
         else check_points(times, "times")
    k <- length(t)
    sel <- second & d$gap1 > from & d$gap1 <= given
    return(cbind(data.frame(given = rep(given, k), from = rep(from, k), time = t,
                            n.risk = at_risk(t, d$gap2[sel])),
                 estimates(rep("conditional", k), rep(given, k), t, rep(from, k))))
  }
  if (!is.numeric(gap) || !length(gap) || !all(gap %in% c(1, 2))) {
    gap_abort("'gap' must hold 1, 2 or both", "argument", arg = "gap")
  }
  parts <- lapply(sort(unique(as.integer(gap))), function(g) {
    t <- if (!is.null(times)) check_points(times, "times")
         else if (g == 1L) c(0, first_gap_steps(fit)$time)
         else unique(c(0, marginal(fit)$time))
    k <- length(t)
    kind <- rep(if (g == 1L) "marginal1" else "marginal2", k)
    cbind(data.frame(gap = rep(g, k), time = t,
                     n.risk = if (g == 1L) at_risk(t, d$gap1) else at_risk(t, d$gap2[second])),
          estimates(kind, t, t, rep(0, k)))
  })
  out <- do.call(rbind, parts)
  rownames(out) <- NULL
  out
}

#' @rdname tidy.gapfit
#' @export
tidy.gapfit_strata <- function(x, ...) strata_bind(lapply(strata_fits(x), tidy.gapfit, ...))

#' @rdname tidy.gapfit
#' @export
glance.gapfit <- function(x, ...) {
  check_dots("glance.gapfit", ...)
  check_fit(x)
  d <- x$data
  data.frame(method = x$method, nobs = as.integer(x$n), n.event1 = sum(d$event1 == 1L),
             n.event2 = sum(d$event2 == 1L),
             median1 = unname(stats::quantile(x, 0.5, gap = 1)),
             median2 = unname(stats::quantile(x, 0.5)),
             median2.given1 = unname(stats::quantile(x, 0.5, given = Inf)),
             stringsAsFactors = FALSE)
}

#' @rdname tidy.gapfit
#' @export
glance.gapfit_strata <- function(x, ...) {
  check_dots("glance.gapfit_strata", ...)
  strata_bind(lapply(strata_fits(x), glance.gapfit))
}

#' @rdname tidy.gapfit
#' @export
augment.gapfit <- function(x, newdata = NULL, ...) {
  check_dots("augment.gapfit", ...)
  check_fit(x)
  nd <- if (is.null(newdata)) as.data.frame(x$data) else newdata
  if (!is.data.frame(nd)) gap_abort("'newdata' must be a data frame", "argument", arg = "newdata")
  cols <- if (all(c("x", "y") %in% names(nd))) c("x", "y")
          else if (all(c("gap1", "gap2") %in% names(nd))) c("gap1", "gap2")
          else gap_abort("'newdata' must have columns x and y (or gap1 and gap2)", "argument",
                         arg = "newdata")
  a <- nd[[cols[1L]]]
  b <- nd[[cols[2L]]]
  nd$.fitted <- cdf(x, a, b)
  nd$.fitted1 <- marginal(x, a, gap = 1)
  nd$.fitted2 <- marginal(x, b)
  nd
}

#' @rdname tidy.gapfit
#' @export
augment.gapfit_strata <- function(x, newdata = NULL, ...) {
  check_dots("augment.gapfit_strata", ...)
  if (!is.null(newdata)) return(strata_bind(lapply(strata_fits(x), augment.gapfit, newdata)))
  strata_bind(lapply(strata_fits(x), augment.gapfit))
}

#' @rdname tidy.gapfit
#' @export
tidy.gapfit_ci <- function(x, ...) {
  check_dots("tidy.gapfit_ci", ...)
  out <- x
  class(out) <- "data.frame"
  attr(out, "replicates") <- NULL
  nm <- names(out)
  nm[nm == "se"] <- "std.error"
  nm[nm == "lower"] <- "conf.low"
  nm[nm == "upper"] <- "conf.high"
  names(out) <- nm
  out
}

#' @rdname tidy.gapfit
#' @export
tidy.gaptest <- function(x, ...) {
  check_dots("tidy.gaptest", ...)
  data.frame(statistic = unname(x$statistic), p.value = x$p.value,
             parameter = unname(x$parameter), method = x$method,
             alternative = x$alternative, stringsAsFactors = FALSE)
}

#' @rdname tidy.gapfit
#' @export
glance.gaptest <- function(x, ...) {
  check_dots("glance.gaptest", ...)
  tidy.gaptest(x)
}

#' @rdname tidy.gapfit
#' @export
as.data.frame.gapfit <- function(x, row.names = NULL, optional = FALSE, ...) {
  check_dots("as.data.frame.gapfit", ..., allow = names(formals(tidy.gapfit)))
  tidy.gapfit(x, ...)
}

#' @rdname tidy.gapfit
#' @export
as.data.frame.gapfit_strata <- function(x, row.names = NULL, optional = FALSE, ...) {
  check_dots("as.data.frame.gapfit_strata", ..., allow = names(formals(tidy.gapfit_strata)))
  tidy.gapfit_strata(x, ...)
}
