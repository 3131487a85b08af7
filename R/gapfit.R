# Fitting: validation of a sample of two successive gap times, preparation of
# the sample for one of the five estimators, and the "gapfit" object.

gap_methods <- c("kmw", "kmpw", "ckm", "ipcw1", "ipcw2")

gap_method_labels <- c(
  kmw = "Kaplan-Meier weights",
  kmpw = "presmoothed Kaplan-Meier weights",
  ckm = "conditional Kaplan-Meier",
  ipcw1 = "inverse probability of censoring weighting, Kaplan-Meier censoring",
  ipcw2 = "inverse probability of censoring weighting, supplied censoring"
)

# Calls a native entry point the way R's .C does, NaN and Inf passed through.
gap_c <- function(.entry, ...) .C(.entry, ..., NAOK = TRUE, PACKAGE = "gaptimes")

#' Fit the joint distribution of two successive gap times
#'
#' Estimates nonparametrically the bivariate distribution function
#' \eqn{F(x, y) = P(T_1 \le x, T_2 \le y)}{F(x, y) = P(T1 <= x, T2 <= y)} of
#' two successive gap times from a right-censored sample, by one of five
#' estimators (see [gaptimes-package] for how they differ). The sample is
#' checked, put once into the order that the estimator needs, and kept in the
#' returned object, which [cdf()], [cdf_grid()], [marginal()] and the
#' `print`, `summary` and `plot` methods evaluate.
#'
#' The total time of a subject is `gap1 + gap2`. A subject whose first gap is
#' censored (`event1 = 0`) has no observed second gap: its `gap2` must be 0
#' and its `event2` 0, and `NA` is accepted in either place and stored as 0.
#' Every other missing, infinite or negative time is an error, and so is an
#' indicator other than 0 and 1 (logical indicators are accepted): nothing is
#' dropped silently.
#'
#' With `method = "kmpw"` the Kaplan-Meier weights of the total time are
#' formed from probabilities of `event2 = 1` in place of the indicators. The
#' estimate integrates over the first gap as well as the total time, so the
#' probability that replaces a subject's indicator must be
#' \eqn{P(\delta_2 = 1 \mid T_1, T_1 + T_2)}{P(event2 = 1 | gap1, total)}: a
#' model in the total time alone is misspecified, and the estimate biased,
#' whenever the second gap depends on the first. By default (`prob2` and
#' `presmooth` both `NULL`) the probabilities are the fitted values of a
#' logistic generalised additive model with a penalised cubic regression
#' spline in each of `gap1`, `gap2` and `total` ([mgcv::bam()], fast REML),
#' fitted over the subjects whose first gap is observed; a subject whose first
#' gap is censored cannot have an observed second gap, and its probability is
#' 0. This default was chosen by the simulation study in `validation/` of the
#' package sources (results in `validation/results/`): on three models with
#' dependent gaps its largest bias of F at the 3 x 3 grid of quartiles was
#' 0.0012-0.0021 at n = 5,000 and at most 0.0007 at n = 50,000, its RMSE
#' 0.93 times kmw's at n = 500, and it takes about 0.3 s at n = 10^5 (a few
#' seconds at n = 10^6, where the fit discretises the covariates); the former
#' regression on the total time alone, a linear logistic model in gap1 and
#' total, and unpenalised spline bases (additive or with a tensor interaction)
#' were either biased or less efficient there (see [presmooth_prob2()]).
#' `presmooth` takes a formula of your own for that regression instead (for
#' instance `~ s(gap1) + s(total) + age`, with `age` a column of `data`),
#' refitted like the default in every bootstrap replicate of [cdf_ci()].
#' Otherwise `prob2` gives one probability per subject, in the order of the
#' sample, used as it is.
#'
#' With `method = "ipcw2"` the censoring survival is the caller's:
#' `csurv1(t)` is the probability that the censoring time exceeds the first
#' gap time `t`, and `csurv(t)` that it exceeds the total time `t`. Each is a
#' vectorised function of time, or a single-curve `survfit` object (as from
#' `survival::survfit()`), read as its right-continuous step function (1
#' before its first time). They are evaluated once, at the subjects' first gap
#' times and total times.
#'
#' The two IPCW estimators recognise an observed first gap by a positive
#' second gap: a subject whose first gap is observed but whose second gap is 0
#' does not enter their estimates. `gapfit()` warns once with the number of
#' such subjects.
#'
#' @param gap1 numeric vector: first gap times (observed or censored).
#' @param event1 first-gap indicators: 1 (or `TRUE`) when the first gap is
#'   observed, 0 (or `FALSE`) when it is censored.
#' @param gap2 numeric vector: second gap times, 0 (or `NA`) where the first gap
#'   is censored.
#' @param event2 second-gap indicators: 1 when the second gap (and so the
#'   total time) is observed, 0 when it is censored; 0 (or `NA`) where the
#'   first gap is censored.
#' @param data optional data frame (or list, or environment): when given,
#'   `gap1`, `event1`, `gap2` and `event2` are evaluated in it, as [with()]
#'   does.
#' @param method the estimator: `"kmw"` (Kaplan-Meier weights, the default),
#'   `"kmpw"` (presmoothed Kaplan-Meier weights), `"ckm"` (conditional
#'   Kaplan-Meier), `"ipcw1"` (inverse probability of censoring weighting with
#'   Kaplan-Meier censoring survival) or `"ipcw2"` (the same with the caller's
#'   censoring survival).
#' @param prob2 for `"kmpw"`: `NULL` to presmooth (see `presmooth`), or a
#'   vector of probabilities in \[0, 1\], one per subject.
#' @param presmooth for `"kmpw"` without `prob2`: `NULL` for the default
#'   presmoothing model, or a formula for the regression of `event2` on
#'   `gap1`, `gap2`, `total` and columns of `data` (see [presmooth_prob2()]).
#' @param csurv1,csurv for `"ipcw2"`: the censoring survival functions of the
#'   first gap time and of the total time (functions of time, or `survfit`
#'   objects).
#'
#' @return An object of class `"gapfit"`: a list with components `method`;
#'   `n`, the number of subjects; `data`, the validated sample in the caller's
#'   order (`gap1`, `event1`, `gap2`, `event2`, and `prob2` when it was
#'   supplied); `prob2`, the probabilities used by `"kmpw"` (supplied or
#'   presmoothed, in the caller's order; `NULL` for other methods);
#'   `prob2_supplied`; `presmooth`, the presmoothing formula (`NULL` for the
#'   default model or supplied probabilities) and `presmooth_data`, a data
#'   frame of the other columns that formula uses, one row per subject in the
#'   caller's order (`NULL` without a formula), which a bootstrap refit
#'   passes to [presmooth_prob2()] with the resampled rows; `csurv1` and `csurv` as given for `"ipcw2"` (else
#'   `NULL`); `n_zero_gap2`, the number of subjects with an observed first gap
#'   and a zero second gap; `prepared`, the sample arrays in the estimator's
#'   own order; and `call`.
#'
#' @seealso [cdf()], [cdf_grid()], [marginal()], [plot.gapfit()],
#'   [summary.gapfit()].
#' @examples
#' fit <- gapfit(gap1, event1, gap2, event2, data = colon_gaps)
#' fit
#' # P(recurrence within 2 years and death within 1 year of it)
#' cdf(fit, 2 * 365.25, 365.25)
#'
#' # presmoothed weights; conditional Kaplan-Meier
#' fit_p <- gapfit(gap1, event1, gap2, event2, data = colon_gaps, method = "kmpw")
#' fit_c <- gapfit(gap1, event1, gap2, event2, data = colon_gaps, method = "ckm")
#' cdf(fit_p, 730, 365)
#' cdf(fit_c, 730, 365)
#'
#' # IPCW with the censoring survival supplied as functions of time
#' g <- function(t) pmax(0, 1 - t / 3500)
#' fit_w <- suppressWarnings(gapfit(gap1, event1, gap2, event2, data = colon_gaps,
#'                                  method = "ipcw2", csurv1 = g, csurv = g))
#' cdf(fit_w, 730, 365)
#' @useDynLib gaptimes
#' @md
#' @export
gapfit <- function(gap1, event1, gap2, event2, data = NULL,
                   method = c("kmw", "kmpw", "ckm", "ipcw1", "ipcw2"),
                   prob2 = NULL, csurv1 = NULL, csurv = NULL, presmooth = NULL) {
  cl <- match.call()
  absent <- c(gap1 = missing(gap1), event1 = missing(event1), gap2 = missing(gap2),
              event2 = missing(event2))
  if (any(absent)) {
    stop(sprintf("argument '%s' is missing, with no default", names(absent)[absent][1L]),
         call. = FALSE)
  }
  method <- check_method(method)
  if (!is.null(data)) {
    if (!is.list(data) && !is.environment(data)) {
      stop("'data' must be a data frame, a list or an environment", call. = FALSE)
    }
    env <- parent.frame()
    gap1 <- eval(substitute(gap1), data, env)
    event1 <- eval(substitute(event1), data, env)
    gap2 <- eval(substitute(gap2), data, env)
    event2 <- eval(substitute(event2), data, env)
  }
  s <- validate_sample(gap1, event1, gap2, event2)
  presmooth_data <- NULL
  if (method == "kmpw") {
    if (!is.null(prob2)) prob2 <- validate_prob2(prob2, length(s$gap1))
    if (!is.null(presmooth)) {
      if (!is.null(prob2)) {
        stop("give either 'prob2' or 'presmooth', not both", call. = FALSE)
      }
      presmooth_data <- presmooth_check(presmooth, length(s$gap1), data, parent.frame())
    }
  } else if (!is.null(presmooth)) {
    warning("'presmooth' is used only by method \"kmpw\" and is ignored", call. = FALSE)
    presmooth <- NULL
  }
  if (method != "kmpw" && !is.null(prob2)) {
    warning("'prob2' is used only by method \"kmpw\" and is ignored", call. = FALSE)
    prob2 <- NULL
  }
  if (method == "ipcw2") {
    check_csurv(csurv1, "csurv1", "the first gap time")
    check_csurv(csurv, "csurv", "the total time")
  } else if (!is.null(csurv1) || !is.null(csurv)) {
    warning("'csurv1' and 'csurv' are used only by method \"ipcw2\" and are ignored",
            call. = FALSE)
    csurv1 <- csurv <- NULL
  }
  new_gapfit(s$gap1, s$event1, s$gap2, s$event2, method, prob2 = prob2,
             csurv1 = csurv1, csurv = csurv, warn = TRUE, call = cl,
             presmooth = presmooth, presmooth_data = presmooth_data)
}

check_method <- function(method) {
  if (identical(method, gap_methods)) return("kmw")
  if (!is.character(method) || length(method) != 1L || is.na(method) ||
      !(method %in% gap_methods)) {
    got <- if (is.character(method) && length(method) == 1L) sprintf("\"%s\"", method)
           else paste0("an object of class \"", class(method)[1L], "\" and length ",
                       length(method))
    stop(sprintf("'method' must be one of %s, not %s",
                 paste0("\"", gap_methods, "\"", collapse = ", "), got), call. = FALSE)
  }
  method
}

# A value of one subject as it appears in a message.
show_value <- function(v) {
  if (is.na(v)) return(if (is.nan(v)) "NaN" else "NA")
  format(v, digits = 15)
}

type_name <- function(v) {
  if (is.null(v)) "NULL" else if (is.factor(v)) "a factor"
  else paste0("of type ", typeof(v), if (is.object(v)) paste0(" (class \"", class(v)[1L], "\")"))
}

# Times: plain numbers (integer or double). A vector of NAs only (as R types a
# bare NA) is read as missing numbers, so that gap2 = NA for an all-censored
# sample reaches the checks below.
check_time_type <- function(v, name) {
  ok <- is.numeric(v) || (is.logical(v) && length(v) > 0L && all(is.na(v)))
  if (!ok) {
    stop(sprintf("'%s' must be a numeric vector, not %s", name, type_name(v)), call. = FALSE)
  }
  as.double(v)
}

check_indicator_type <- function(v, name) {
  ok <- is.numeric(v) || is.logical(v)
  if (!ok) {
    stop(sprintf("'%s' must be a vector of 0/1 (or logical) indicators, not %s",
                 name, type_name(v)), call. = FALSE)
  }
  v
}

# Indicator values: exactly 0 or 1; returns them as integer.
check_indicator_values <- function(v, name) {
  bad <- which(is.na(v) | (v != 0 & v != 1))
  if (length(bad)) {
    i <- bad[1L]
    stop(sprintf("'%s' must be 0 or 1 (or FALSE/TRUE): subject %d has %s",
                 name, i, show_value(v[i])), call. = FALSE)
  }
  as.integer(v)
}

check_time_values <- function(v, name, na_hint = "") {
  bad <- which(!is.finite(v))
  if (length(bad)) {
    i <- bad[1L]
    stop(sprintf("'%s' must hold finite times: subject %d has %s%s", name, i,
                 show_value(v[i]), if (is.na(v[i])) na_hint else ""), call. = FALSE)
  }
  bad <- which(v < 0)
  if (length(bad)) {
    i <- bad[1L]
    stop(sprintf("'%s' must not be negative: subject %d has %s", name, i,
                 show_value(v[i])), call. = FALSE)
  }
  invisible(v)
}

# Checks a raw sample and returns it as doubles and integer 0/1 indicators,
# with the unobserved second gaps of censored first gaps stored as 0.
validate_sample <- function(gap1, event1, gap2, event2) {
  gap1 <- check_time_type(gap1, "gap1")
  event1 <- check_indicator_type(event1, "event1")
  gap2 <- check_time_type(gap2, "gap2")
  event2 <- check_indicator_type(event2, "event2")
  lens <- c(gap1 = length(gap1), event1 = length(event1), gap2 = length(gap2),
            event2 = length(event2))
  if (any(lens != lens[1L])) {
    stop(sprintf("'gap1', 'event1', 'gap2' and 'event2' must have the same length, not %s; subject %d is the first not given in all four",
                 paste(sprintf("%s %d", names(lens), lens), collapse = ", "),
                 min(lens) + 1L), call. = FALSE)
  }
  n <- lens[[1L]]
  if (n == 0L) stop("the sample is empty: 'gap1', 'event1', 'gap2' and 'event2' have length 0",
                    call. = FALSE)
  if (n > .Machine$integer.max) stop("the sample has more subjects than an int can count",
                                     call. = FALSE)
  event1 <- check_indicator_values(event1, "event1")
  check_time_values(gap1, "gap1")
  cens <- event1 == 0L
  gap2[cens & is.na(gap2)] <- 0
  event2 <- as.vector(event2)
  event2[cens & is.na(event2)] <- 0L
  check_time_values(gap2, "gap2",
                    na_hint = " (a missing second gap is accepted only where event1 = 0)")
  event2 <- check_indicator_values(event2, "event2")
  bad <- which(cens & (gap2 != 0 | event2 == 1L))
  if (length(bad)) {
    i <- bad[1L]
    what <- if (gap2[i] != 0) sprintf("'gap2' = %s", show_value(gap2[i])) else "'event2' = 1"
    stop(sprintf("subject %d has a censored first gap (event1 = 0) but %s: a second gap after a censored first gap is not observed, so it must have gap2 = 0 (or NA) and event2 = 0",
                 i, what), call. = FALSE)
  }
  list(gap1 = as.vector(gap1), event1 = as.vector(event1),
       gap2 = as.vector(gap2), event2 = as.vector(event2))
}

validate_prob2 <- function(prob2, n) {
  if (!is.numeric(prob2)) {
    stop(sprintf("'prob2' must be a numeric vector of probabilities, not %s",
                 type_name(prob2)), call. = FALSE)
  }
  if (length(prob2) != n) {
    stop(sprintf("'prob2' must have one probability per subject (%d), not %d",
                 n, length(prob2)), call. = FALSE)
  }
  prob2 <- as.vector(as.double(prob2))
  bad <- which(is.na(prob2))
  if (length(bad)) {
    stop(sprintf("'prob2' must not be missing: subject %d has %s", bad[1L],
                 show_value(prob2[bad[1L]])), call. = FALSE)
  }
  bad <- which(prob2 < 0 | prob2 > 1)
  if (length(bad)) {
    stop(sprintf("'prob2' must lie in [0, 1]: subject %d has %s", bad[1L],
                 show_value(prob2[bad[1L]])), call. = FALSE)
  }
  prob2
}

check_csurv <- function(f, name, what) {
  if (is.null(f)) {
    stop(sprintf("method \"ipcw2\" needs '%s', the censoring survival function of %s",
                 name, what), call. = FALSE)
  }
  if (!is.function(f) && !inherits(f, "survfit")) {
    stop(sprintf("'%s' must be a function of time or a survfit object, not %s",
                 name, type_name(f)), call. = FALSE)
  }
  if (inherits(f, "survfit")) survfit_stepfun(f, name)
  invisible(f)
}

# The survival curve of a single-curve survfit object as a right-continuous
# step function of time: 1 before the first time, surv[k] from time[k] on.
survfit_stepfun <- function(sf, name) {
  if (!is.null(sf$strata) || (is.matrix(sf$surv) && ncol(sf$surv) != 1L)) {
    stop(sprintf("'%s' must be a single survival curve; this survfit object holds several",
                 name), call. = FALSE)
  }
  tt <- as.double(sf$time)
  ss <- as.double(sf$surv)
  if (length(tt) == 0L) return(function(t) rep(1, length(t)))
  stats::stepfun(tt, c(1, ss))
}

# Censoring survival values of an ipcw2 fit at the times t.
eval_csurv <- function(f, t, name) {
  fun <- if (inherits(f, "survfit")) survfit_stepfun(f, name) else f
  v <- fun(t)
  if (!is.numeric(v) || length(v) != length(t)) {
    stop(sprintf("'%s' must return one number per time: it gave %s of length %d for %d times",
                 name, if (is.numeric(v)) "numbers" else type_name(v), length(v), length(t)),
         call. = FALSE)
  }
  v <- as.vector(as.double(v))
  bad <- which(is.na(v))
  if (length(bad)) {
    stop(sprintf("'%s' returned %s at time %s", name, show_value(v[bad[1L]]),
                 show_value(t[bad[1L]])), call. = FALSE)
  }
  v
}

# Builds a "gapfit" object from a sample that is already valid: gap1 and gap2
# numeric, event1 and event2 integer 0/1 (0 for the second gap of a censored
# first gap). Used by gapfit() and, for quick refits of resamples, by the
# bootstrap.
new_gapfit <- function(gap1, event1, gap2, event2, method, prob2 = NULL,
                       csurv1 = NULL, csurv = NULL, warn = TRUE, call = NULL,
                       presmooth = NULL, presmooth_data = NULL) {
  gap1 <- as.double(gap1)
  gap2 <- as.double(gap2)
  event1 <- as.integer(event1)
  event2 <- as.integer(event2)
  n <- length(gap1)
  ni <- as.integer(n)
  total <- gap1 + gap2
  data <- data.frame(gap1 = gap1, event1 = event1, gap2 = gap2, event2 = event2)
  prob2_supplied <- !is.null(prob2)
  if (prob2_supplied) data$prob2 <- as.double(prob2)
  n_zero <- sum(event1 == 1L & gap2 == 0)
  used_prob2 <- NULL
  prepared <- switch(method,
    kmw = {
      r <- gap_c("JntSortKMW", gap1 = gap1, gap2 = gap2, event2 = event2, total = total,
                 n = ni)
      r[c("gap1", "gap2", "event2")]
    },
    kmpw = {
      used_prob2 <- if (prob2_supplied) as.double(prob2)
                    else presmooth_prob2(gap1, event1, gap2, event2, presmooth, presmooth_data)
      r <- gap_c("JntSortKMPW", gap1 = gap1, gap2 = gap2, prob2 = used_prob2,
                 total = total, n = ni)
      r[c("gap1", "gap2", "prob2")]
    },
    ckm = {
      r <- gap_c("JntSortCKM", gap1 = gap1, event1 = event1, gap2 = gap2, event2 = event2,
                 n = ni)
      r[c("gap1", "event1", "gap2", "event2")]
    },
    ipcw1 = {
      r <- gap_c("JntSortIPCW1", gap1 = gap1, event1 = event1, gap2 = gap2,
                 event2 = event2, total = total, n = ni)
      r[c("gap1", "event1", "gap2", "event2", "total")]
    },
    ipcw2 = {
      r <- gap_c("JntSortIPCW2", gap1 = gap1, gap2 = gap2, total = total, n = ni)
      list(gap1 = r$gap1, csurv1 = eval_csurv(csurv1, r$gap1, "csurv1"),
           gap2 = r$gap2, total = r$total, csurv = eval_csurv(csurv, r$total, "csurv"))
    },
    stop(sprintf("unknown method \"%s\"", method), call. = FALSE)
  )
  if (warn && method %in% c("ipcw1", "ipcw2") && n_zero > 0L) {
    warning(sprintf("%d subject%s with an observed first gap and a second gap of 0 %s not enter the %s estimate",
                    n_zero, if (n_zero == 1L) "" else "s", if (n_zero == 1L) "does" else "do",
                    method), call. = FALSE)
  }
  structure(list(
    method = method,
    n = ni,
    data = data,
    prob2 = used_prob2,
    prob2_supplied = prob2_supplied,
    presmooth = if (method == "kmpw" && !prob2_supplied) presmooth else NULL,
    presmooth_data = if (method == "kmpw" && !prob2_supplied && !is.null(presmooth)) presmooth_data,
    csurv1 = if (method == "ipcw2") csurv1 else NULL,
    csurv = if (method == "ipcw2") csurv else NULL,
    n_zero_gap2 = n_zero,
    prepared = prepared,
    call = call
  ), class = "gapfit")
}
