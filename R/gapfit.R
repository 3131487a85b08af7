# Fitting: the gapfit() generic and its method for the vectors of a sample,
# the preparation of the sample for one of the five estimators, and the
# "gapfit" object. The checks of the sample are in sample.R, the formula
# method in strata.R, the data frame method in as_gaps.R.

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
#' spline in each of `gap1`, `gap2` and `total` and the tensor-product
#' interaction of the two gaps ([mgcv::bam()], fast REML, on their mid-ranks),
#' fitted over the subjects whose first gap is observed; a subject whose first
#' gap is censored cannot have an observed second gap, and its probability is
#' 0. Under censoring of the total time independent of the gaps, the logit of
#' the probability is a surface in the two gaps plus a curve in the total time,
#' which this model follows ever more closely as the sample grows (the
#' interaction's basis grows with the number of observed first gaps), so that
#' the estimate stays consistent; an additive model without the interaction was
#' biased at every n on a copula model (see [presmooth_prob2()]). In the
#' simulation study in `validation/` of the package sources (results in
#' `validation/results/`), on models with dependent gaps of both signs, heavy
#' censoring, a copula and tied times, the
#' default's largest bias of F at the 3 x 3 grid of quartiles was
#' \gapvalKmpwBiasMid{} at n = \gapvalMidN{} and \gapvalKmpwBiasBig{} at n =
#' \gapvalBigN{} (kmw's \gapvalKmwBiasMid{} at n = \gapvalMidN{}), its RMSE
#' \gapvalKmpwRmseSmall{} times kmw's at n = \gapvalSmallN{} and
#' \gapvalKmpwRmseMid{} times at n = \gapvalMidN{}; it gains most over kmw
#' under heavy censoring, and next to nothing on the copula models. The
#' fit takes about 1 s at n = 5,000, 3.5 s at n = 10^5 and 40 s at n = 10^6.
#' A regression on the total time alone, a linear logistic model in gap1 and
#' total, unpenalised spline bases and the additive model were either biased
#' or less efficient there.
#' `presmooth` takes a formula of your own for that regression instead (for
#' instance `~ s(gap1) + s(total) + age`, with `age` a column of `data`),
#' refitted like the default in every bootstrap replicate of [cdf_ci()].
#' Otherwise `prob2` gives one probability per subject, in the order of the
#' sample, used as it is.
#'
#' Presmoothing fits wherever `"kmw"` fits: when no subject with an observed
#' first gap has an observed second gap, or all of them have one, the
#' probabilities are the indicators and the estimate that of `"kmw"`, said in
#' one message; on a small sample the spline bases shrink, and should the
#' additive model still fail, the logistic regression on `gap1` and `total`
#' is fitted, and failing that the indicators are used, said in one message
#' (see [presmooth_prob2()]). `gapfit()` stops when a total time overflows to
#' `Inf`, and warns, in its own words, when the regression separates the
#' censored from the observed total times.
#'
#' With `method = "ipcw2"` the censoring survival is the caller's:
#' `csurv1(t)` is the probability that the censoring time exceeds the first
#' gap time `t`, and `csurv(t)` that it exceeds the total time `t`. Each is a
#' vectorised function of time, or a single-curve `survfit` object (as from
#' `survival::survfit()`), read as its right-continuous step function (1
#' before its first time). They are evaluated once, at the distinct first gap
#' times and total times of the sample. Their values must lie in \[0, 1\]
#' and must not increase with time (otherwise `gapfit()` stops, naming the
#' argument and the first time at fault). Where a value is 0 the inverse
#' weight that a subject needs cannot be formed and the subject is left out
#' of that sum: `gapfit()` warns with the number of subjects concerned.
#' Given the true censoring survival, the reported estimate (a sum of masses,
#' see [cdf()]) and the estimator's own difference form (`raw = TRUE`) are
#' both unbiased where it is positive, but neither is the more precise
#' everywhere: the ratio of
#' their RMSEs of F over the 3 x 3 quartile points was 0.78 to 0.98 on three
#' models and 1.01 to 1.04 on a copula model (0.50 to 1.16 point by point;
#' `validation/results/ipcw2.md`: large-sample figures by integration, and
#' 400 samples at n = 5,000 and 50,000). `"ipcw1"`, which estimates the
#' censoring survival from the sample, had 0.80 to 1.03 times ipcw2's RMSE in
#' the study of `validation/results/proper.md`: the caller's censoring
#' survival is for censoring that depends on what the sample's product-limit
#' estimate does not see.
#'
#' @section Given a covariate:
#' With `covariate =` a numeric column (age, a biomarker), the fit estimates
#' \eqn{F(x, y \mid Z = z)}{F(x, y | Z = z)} at any `z` asked for with `at`
#' (`cdf(fit, x, y, at = 60)`), by kernel-weighted (Beran-type) Kaplan-Meier
#' weights: a Gaussian kernel, local-linear weights by default (so that the
#' window stays centred at the edges of the covariate's range), and a
#' bandwidth chosen by leave-one-out cross-validation of the Brier score of
#' the total time unless `bandwidth` fixes it. Methods `"kmw"`, `"kmpw"`,
#' `"ipcw1"` and `"ckm"` are offered. They assume that the censoring is independent of
#' the gap times given the covariate (it may depend on the covariate) and
#' localise their censoring estimates around `z` as well: `"kmw"` through the
#' Beran estimate of the total time, `"ipcw1"` through Beran estimates of the
#' censoring survival of the first gap and of the total time, `"ckm"`
#' through Beran estimates of the first gap and of the second. See
#' [gapfit_cov] for the estimators, the edges, the bandwidth and the
#' intervals.
#'
#' @section Order of the subjects:
#' The estimate is a function of the sample, not of the order of its rows:
#' before anything is computed from it (presmoothing included),
#' `gapfit()` puts the subjects into one canonical order, which any
#' permutation of the rows gives alike, so that every result (`cdf()`,
#' `cdf_grid()`, `marginal()`, `summary()`, and the replicates of `cdf_ci()`
#' for a given seed) is identical for every order of the rows. The canonical
#' order sorts by the key that the estimator's preparation sorts by, then
#' breaks its ties by the remaining values of a subject:
#' * `"kmw"`: total time ascending, then `event2` descending (events first),
#'   then `gap1`, `gap2` and `event1` ascending;
#' * `"kmpw"`: total time ascending, then `prob2` descending, then `gap1`,
#'   `gap2`, `event1` and `event2` ascending (the presmoothing regression is
#'   fitted on the subjects ordered by total time, `gap1`, `gap2`, `event1`
#'   and `event2`);
#' * `"ckm"` and `"ipcw1"`: `gap1`, `event1`, `gap2`, `event2` ascending;
#' * `"ipcw2"`: `gap1`, `gap2`, `event1`, `event2` ascending.
#'
#' Subjects that tie on all of these are equal, so their order does not
#' matter. The preparation finds the sample already ordered by the key it
#' sorts by, and moves nothing (the IPCW estimators order their total times
#' apart, as their preparation does). The fit keeps `data` and `prob2` in the caller's order;
#' `prepared` holds the arrays in the estimator's order.
#'
#' @details
#' The reported IPCW estimates are sums of non-negative masses, one on each
#' subject whose two gaps were observed, a second gap of 0 among them (see
#' [cdf()]; the compiled sums, which `raw = TRUE` gives, recognise an observed
#' first gap by a positive second gap and leave such a subject out). Times equal to within rounding are one time, as
#' `survival::survfit()` takes them: gap times, and total times, that differ
#' by less than `sqrt(.Machine$double.eps)` times the largest are set to the
#' smallest of them, so that a change of the unit of time (days to months)
#' changes no estimate. A censoring survival supplied for ipcw2 that is below
#' 1 at time 0, or below 1/n where subjects remain under observation (one
#' subject's inverse weight would exceed the whole probability), gets a
#' warning naming the time; such values are then raised to 1/n, so that no
#' subject weighs more than the whole sample.
#'
#' @param gap1 numeric vector: first gap times (observed or censored); or a
#'   formula `Gaps(gap1, event1, gap2, event2) ~ groups` (see Formula
#'   interface and strata; `Gaps(start, stop, event, id = id) ~ groups`
#'   shapes rows of intervals by [as_gaps()]); or a data frame with columns
#'   `gap1`, `event1`, `gap2`, `event2` (then `gap3`, `event3`, ... for more
#'   gaps), as [as_gaps()] makes it, whose columns are found by name (the
#'   other arguments may name its columns too).
#' @param event1 first-gap indicators: 1 (or `TRUE`) when the first gap is
#'   observed, 0 (or `FALSE`) when it is censored.
#' @param gap2 numeric vector: second gap times, 0 (or `NA`) where the first gap
#'   is censored.
#' @param event2 second-gap indicators: 1 when the second gap (and so the
#'   total time) is observed, 0 when it is censored; 0 (or `NA`) where the
#'   first gap is censored.
#' @param data optional data frame (or list, or environment): when given,
#'   `gap1`, `event1`, `gap2`, `event2` and `prob2` are evaluated in it, as
#'   [with()] does.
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
#' @param covariate `NULL`, or a numeric covariate (a column of `data`, or a
#'   vector with one value per row) to estimate given: the fit is then one of
#'   class `"gapfit_cov"` (see [gapfit_cov]), for methods `"kmw"`,
#'   `"kmpw"`, `"ipcw1"` and `"ckm"`.
#' @param bandwidth with `covariate`: `NULL` to choose the bandwidth of the
#'   Gaussian kernel by cross-validation, or one positive number (in the
#'   covariate's unit).
#' @param local with `covariate`: `"linear"` (local-linear kernel weights,
#'   the default) or `"constant"` (Nadaraya-Watson weights).
#' @param csurv1,csurv for `"ipcw2"`: the censoring survival functions of the
#'   first gap time and of the total time (functions of time, or `survfit`
#'   objects).
#' @param subset optional: the rows to fit, a logical vector (`NA` counts as
#'   `FALSE`) or row numbers, evaluated among the columns of `data` as
#'   [lm()] and `survfit()` evaluate it.
#' @param weights optional case weights, one per row, evaluated among the
#'   columns of `data`: whole numbers, not negative, each the number of
#'   subjects that the row stands for (frequency weights). Every method
#'   admits them, as the fit of a sample with each row repeated that many
#'   times, which it equals bit for bit (and `nobs()` is their sum);
#'   fractional weights are an error, as the estimators and their bootstrap
#'   are sums over subjects.
#' @param na.action `NULL` (the default: a missing value is an error naming
#'   its row, and nothing is dropped silently), or [na.fail], [na.omit] or
#'   [na.exclude] (a function or its name): with the last two, a row with a
#'   missing `gap1` or `event1`, a missing `gap2` or `event2` after an
#'   observed first gap, or a missing per-row `prob2`, covariate or weight is
#'   dropped, with a message giving how many; the fit records their numbers
#'   in `na.action`.
#'
#' @return An object of class `"gapfit"`: a list with components `method`;
#'   `n`, the number of subjects; `data`, the validated sample in the caller's
#'   order (`gap1`, `event1`, `gap2`, `event2`, and `prob2` when it was
#'   supplied); `prob2`, the probabilities used by `"kmpw"` (supplied or
#'   presmoothed, in the caller's order, aligned with `data`; `NULL` for
#'   other methods);
#'   `prob2_supplied`; `presmooth`, the presmoothing formula (`NULL` for the
#'   default model or supplied probabilities) and `presmooth_data`, a data
#'   frame of the other columns that formula uses, one row per subject in the
#'   caller's order (`NULL` without a formula), which a bootstrap refit
#'   passes to [presmooth_prob2()] with the resampled rows; `csurv1` and
#'   `csurv` as given for `"ipcw2"` (else
#'   `NULL`); `n_zero_gap2`, the number of subjects with an observed first gap
#'   and a zero second gap; `prepared`, the sample arrays in the estimator's
#'   own order; `terms` and `cache`, what the evaluations read off the fit
#'   alone, formed once (internal); and `call`; with `na.action`, `na.action` (the rows
#'   dropped, of class `"omit"` or `"exclude"`, or `NULL`), and with `weights`,
#'   `weights`.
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
gapfit <- function(gap1, ...) {
  # The first argument chooses the method: a formula, a data frame, or the
  # vectors. Given `data`, it is evaluated among the columns of the data, as
  # the vector method evaluates it; otherwise as it stands.
  data <- dispatch_data(...)
  if (missing(gap1) || is.null(data)) UseMethod("gapfit")
  if (!is.list(data) && !is.environment(data)) {
    gap_abort("'data' must be a data frame, a list or an environment", "argument", arg = "data")
  }
  UseMethod("gapfit", eval(substitute(gap1), data, parent.frame()))
}

# The argument `data` among the arguments after the first of a call to
# gapfit(), matched as the vector method matches them (by name, or fifth by
# position), evaluated (it is the same promise that the method then
# receives), or NULL. The other arguments are not evaluated.
dispatch_data <- function(event1, gap2, event2, data = NULL, ...) data

#' @rdname gapfit
#' @param ... for the generic, the arguments of a method; further arguments
#'   are an error.
#' @export
gapfit.default <- function(gap1, event1, gap2, event2, data = NULL,
                           method = c("kmw", "kmpw", "ckm", "ipcw1", "ipcw2"),
                           prob2 = NULL, csurv1 = NULL, csurv = NULL, presmooth = NULL,
                           covariate = NULL, bandwidth = NULL,
                           local = c("linear", "constant"), subset, weights = NULL,
                           na.action = NULL, ...) {
  check_dots("gapfit.default", ...)
  cl <- match.call()
  cl[[1L]] <- as.name("gapfit")
  if (!missing(subset) || !missing(weights) || !missing(na.action)) {
    return(gapfit_select(cl, parent.frame()))
  }
  absent <- c(gap1 = missing(gap1), event1 = missing(event1), gap2 = missing(gap2),
              event2 = missing(event2))
  if (any(absent)) {
    gap_abort(sprintf("argument '%s' is missing, with no default", names(absent)[absent][1L]),
              "argument", arg = names(absent)[absent][1L])
  }
  method <- check_method(method)
  if (!is.null(data)) {
    if (!is.list(data) && !is.environment(data)) {
      gap_abort("'data' must be a data frame, a list or an environment", "argument", arg = "data")
    }
    env <- parent.frame()
    gap1 <- eval(substitute(gap1), data, env)
    event1 <- eval(substitute(event1), data, env)
    gap2 <- eval(substitute(gap2), data, env)
    event2 <- eval(substitute(event2), data, env)
    prob2 <- eval(substitute(prob2), data, env)
  }
  # a fault of one row names it as the caller's data does, with its id
  ids <- row_ids(data)
  cov_name <- covariate_name(substitute(covariate))
  if (!is.null(data)) covariate <- eval(substitute(covariate), data, parent.frame())
  s <- with_rows(validate_sample(gap1, event1, gap2, event2), ids)
  if (!is.null(covariate)) {
    return(with_rows(gapfit_given(s, covariate, cov_name, method, bandwidth, local, cl,
                                  list(prob2 = prob2, csurv1 = csurv1, csurv = csurv,
                                       presmooth = presmooth)), ids))
  }
  presmooth_data <- NULL
  if (method == "kmpw") {
    if (!is.null(prob2)) prob2 <- with_rows(validate_prob2(prob2, length(s$gap1)), ids)
    if (!is.null(presmooth)) {
      if (!is.null(prob2)) {
        gap_abort("give either 'prob2' or 'presmooth', not both", "argument", arg = "presmooth")
      }
      presmooth_data <- with_rows(presmooth_check(presmooth, length(s$gap1), data,
                                                  parent.frame(), s$event1), ids)
    }
  } else if (!is.null(presmooth)) {
    gap_warn("'presmooth' is used only by method \"kmpw\" and is ignored", "ignored", arg = "presmooth")
    presmooth <- NULL
  }
  if (method != "kmpw" && !is.null(prob2)) {
    gap_warn("'prob2' is used only by method \"kmpw\" and is ignored", "ignored", arg = "prob2")
    prob2 <- NULL
  }
  if (method == "ipcw2") {
    check_csurv(csurv1, "csurv1", "the first gap time")
    check_csurv(csurv, "csurv", "the total time")
  } else if (!is.null(csurv1) || !is.null(csurv)) {
    gap_warn("'csurv1' and 'csurv' are used only by method \"ipcw2\" and are ignored",
             "ignored", arg = "csurv")
    csurv1 <- csurv <- NULL
  }
  with_rows(new_gapfit(s$gap1, s$event1, s$gap2, s$event2, method, prob2 = prob2,
                       csurv1 = csurv1, csurv = csurv, warn = TRUE, call = cl,
                       presmooth = presmooth, presmooth_data = presmooth_data), ids)
}

# Builds a "gapfit" object from a sample that is already valid: gap1 and gap2
# numeric, event1 and event2 0/1 (0 for the second gap of a censored first
# gap). Used by gapfit() and, for quick refits of resamples, by the
# bootstrap, which asks for no warnings, and which passes the censoring
# survival of ipcw2 as values per subject (csurv1 at gap1, csurv at the total
# time) rather than as functions.
#
# The subjects are put into the method's canonical order before anything is
# computed from them (presmoothing and preparation alike), so that the fit is
# a function of the sample and not of the order of its rows; the fit keeps
# the data, and prob2, in the caller's order.
new_gapfit <- function(gap1, event1, gap2, event2, method, prob2 = NULL,
                       csurv1 = NULL, csurv = NULL, warn = TRUE, call = NULL,
                       presmooth = NULL, presmooth_data = NULL) {
  gapfit_of_sample(as_sample(gap1, event1, gap2, event2, method), method, prob2, csurv1, csurv,
                   warn, call, presmooth, presmooth_data)
}

# new_gapfit() of a sample s as as_sample() makes it. `o`, when given, is a
# permutation that puts s in the method's canonical order, and `sc`, when
# given, the arrays canonical_arrays() takes from s in that order (the
# bootstrap knows both for its resamples); neither is used where presmoothed
# probabilities, one of the keys, are formed here.
gapfit_of_sample <- function(s, method, prob2 = NULL, csurv1 = NULL, csurv = NULL, warn = TRUE,
                             call = NULL, presmooth = NULL, presmooth_data = NULL, o = NULL,
                             sc = NULL) {
  prob2_supplied <- !is.null(prob2)
  if (method == "kmpw") {
    if (!prob2_supplied) o <- sc <- NULL
    s$prob2 <- if (prob2_supplied) as.double(prob2)
               else presmooth_sample(s, presmooth, presmooth_data, strict = warn)
  }
  if (is.null(sc)) {
    # the sorts that time_fix() made, reused where the sample holds them
    if (is.null(o) && is.null(presmooth_data)) sc <- canonical_by_orders(method, s, csurv1, csurv)
    if (is.null(sc)) {
      if (is.null(o)) o <- canonical_order(method, s, presmooth_data)
      sc <- canonical_arrays(method, s, csurv1, csurv, o)
    }
  }
  s$orders <- NULL
  release_memory(length(s$gap1))
  prepared <- prepare_sample(method, sc, csurv1, csurv, warn)
  ckm_key <- attr(sc, "ckm_key")
  sorts <- attr(sc, "sorts")
  if (is.null(sorts) && !is.null(o)) sorts <- list(order = o)
  sc <- NULL
  release_memory(length(s$gap1))
  n_zero <- sum(s$event1 == 1L & s$gap2 == 0)
  # (no warn_fit(): the reported estimates count the zero second gaps)
  if (warn) warn_thin_sample(length(s$gap1), sum(s$event1))
  # the data frame data.frame() would build, without its checks (a bootstrap
  # replicate builds one per fit)
  data <- structure(list(gap1 = s$gap1, event1 = s$event1, gap2 = s$gap2, event2 = s$event2),
                    class = "data.frame", row.names = .set_row_names(length(s$gap1)))
  if (prob2_supplied) data$prob2 <- s$prob2
  ipcw2 <- !is.null(method_info(method)$censoring)
  keep <- function(f) if (ipcw2 && !is.numeric(f)) f
  fit <- structure(list(
    method = method,
    n = length(s$gap1),
    data = data,
    prob2 = s$prob2,
    prob2_supplied = prob2_supplied,
    presmooth = if (method == "kmpw" && !prob2_supplied) presmooth,
    presmooth_data = if (method == "kmpw" && !prob2_supplied && !is.null(presmooth))
      presmooth_data,
    csurv1 = keep(csurv1),
    csurv = keep(csurv),
    n_zero_gap2 = n_zero,
    prepared = prepared,
    terms = fit_terms(method, prepared, length(s$gap1), ckm_key),
    call = call
  ), class = "gapfit")
  # what the evaluations need of the fit alone, formed once (cache.R)
  fit$cache <- fit_cache(fit, sorts)
  fit
}

# Only the arrays the preparation takes are put in canonical order (the
# permutation o), the total time with them (time-fixed as as_sample() made
# it), and the censoring survival of ipcw2 given as values per subject.
canonical_arrays <- function(method, s, csurv1, csurv, o) {
  info <- method_info(method)
  sc <- lapply(s[intersect(union(info$sort_in, c("gap1", "gap2", "total", "event1")), names(s))],
               `[`, o)
  if (is.numeric(csurv1)) sc$csurv1 <- as.double(csurv1)[o]
  if (is.numeric(csurv)) sc$csurv <- as.double(csurv)[o]
  sc
}

# The canonical arrays of a sample from the sorts that as_sample() kept
# (s$orders): the order that sorts the first canonical key, refined inside
# its ties by the other keys (refine_order()), is canonical_order(); the
# first key in that order is the kept sorted values, the other arrays are
# gathered. The ipcw methods' total times sorted with event2, and ckm's
# observed second gaps in order (the terms' key), are taken from the kept
# sorts of total and gap2 in the same way, as attributes "ipcw_total" and
# "ckm_key" of the result; NULL when the sample holds no sorts.
canonical_by_orders <- function(method, s, csurv1, csurv) {
  kept <- s$orders
  info <- method_info(method)
  keys <- info$canonical
  first <- keys[1L]
  if (is.null(kept) || is.null(kept[[first]])) return(NULL)
  # (ipcw2's checks of its censoring survival read the sample too)
  want <- union(info$sort_in, if (!is.null(info$censoring)) c("gap1", "gap2", "total", "event1"))
  rest <- setdiff(want, first)
  r <- refine_order(kept[[first]], s, keys[-1L], rest)
  o <- r$order
  sc <- list()
  # (ipcw1's total times are sorted apart, below; ipcw2 reads its
  # censoring survival along the canonical totals)
  skip <- if (info$kernel == "ipcw" && is.null(info$censoring)) "total"
  for (k in setdiff(want, skip)) {
    sc[[k]] <- if (k == first) kept[[first]]$sorted
               else if (!is.null(r$arrays[[k]])) r$arrays[[k]] else s[[k]][o]
  }
  rm(r)
  if (is.numeric(csurv1)) sc$csurv1 <- as.double(csurv1)[o]
  if (is.numeric(csurv)) sc$csurv <- as.double(csurv)[o]
  sorts <- list(order = o)
  if (info$kernel == "weighted" && !is.null(kept$gap1)) {
    sorts$gap1 <- canonical_rank_order(kept$gap1, o)
  }
  if (info$kernel == "ipcw") {
    # the total times ascending, ties in canonical order (the stable order
    # of the canonical arrays' totals), and event2 with them
    sorts$total <- canonical_rank_order(kept$total, o)
    attr(sc, "ipcw_total") <- list(
      total = kept$total$sorted,
      event2 = if ("event2" %in% info$sort_in) sc$event2[sorts$total])
  }
  attr(sc, "sorts") <- sorts
  if (info$kernel == "ckm") {
    # the observed first gaps by their second gap, ties in canonical order,
    # at their canonical positions
    at <- canonical_rank_order(kept$gap2, o)
    obs <- sc$event1[at] != 0L
    at <- at[obs]
    attr(sc, "ckm_key") <- list(key = kept$gap2$sorted[obs], at = at, event2 = sc$event2[at])
  }
  sc
}

# The canonical positions (ranks in the canonical order o) listed by the
# array that the kept sort k sorts, ties by canonical position
# (GtRankOrder, native).
canonical_rank_order <- function(k, o) {
  n <- length(o)
  gap_c("GtRankOrder", k$sorted, k$order, n, o, out = integer(n))$out
}

# The order kept by time_sort() (k$order sorts an array, k$sorted the
# array in that order) refined inside each run of equal values by the
# sample arrays `by` ("-" for descending), then by position: R's
# order(array, by..., method = "radix") (GtRefineOrder, native). Returns
# list(order = , arrays = ): the arrays of s named by `by` and `also`, in
# that order.
refine_order <- function(k, s, by, also = character(0)) {
  codes <- c(gap1 = 1L, gap2 = 2L, prob2 = 3L, event1 = 4L, event2 = 5L)
  nm <- sub("^-", "", by)
  key_codes <- codes[nm] * ifelse(startsWith(by, "-"), -1L, 1L)
  given <- intersect(names(codes), c(nm, also))
  arg <- function(key) if (key %in% given) s[[key]] else if (codes[[key]] <= 3L) double(0) else integer(0)
  r <- gap_c("GtRefineOrder", k$sorted, order = k$order, length(k$order), gap1 = arg("gap1"),
             gap2 = arg("gap2"), prob2 = arg("prob2"), event1 = arg("event1"),
             event2 = arg("event2"), as.integer(key_codes), length(key_codes),
             as.integer(sum(2L^(codes[given] - 1L))))
  list(order = r$order, arrays = r[given])
}

# The sample as the compiled routines take it: doubles (a negative zero made
# 0, so that equal times are the same bits), integer indicators, and the
# total time. Each array is made one time per time within rounding by one
# sort (time_sort()); given `method`, the sorts that its canonical order and
# preparation can reuse are kept in `orders` (see canonical_by_orders()),
# and a total time that the method does not read is not formed (ckm).
as_sample <- function(gap1, event1, gap2, event2, method = NULL) {
  keep <- if (is.null(method)) character(0) else sorts_kept[[method]]
  f <- time_sort_pair(as.double(gap1), as.double(gap2), c("gap1", "gap2") %in% keep)
  f1 <- f[[1L]]
  f2 <- f[[2L]]
  rm(f)
  s <- list(gap1 = f1$v, event1 = as.integer(event1), gap2 = f2$v, event2 = as.integer(event2))
  orders <- list(gap1 = f1$sort, gap2 = f2$sort)
  rm(f1, f2)
  if (is.null(method) || method != "ckm") {
    ft <- time_sort(s$gap1 + s$gap2, "total" %in% keep)
    s$total <- ft$v
    orders$total <- ft$sort
  }
  if (length(keep)) s$orders <- orders
  release_memory(length(s$gap1))
  s
}

# A fit of millions of subjects hands its temporaries (the copies of the
# compiled passes) back between its passes, so that its peak memory stays
# near what it keeps: a garbage collection (some 0.05-0.1 s), when the
# sample is so large that its passes cost seconds.
release_memory <- function(n) if (n >= 5e6) invisible(gc(FALSE)) else invisible()

# The arrays whose sort (order and sorted values) a method's fit reuses:
# the canonical order's first key, and the arrays that the preparation or
# the terms sort again. (kmw's order of gap1 is not kept for the cache: its
# order and values, 12 bytes a subject, and mapping it to prepared
# positions cost about what a sort of the positive weights alone costs.)
sorts_kept <- list(kmw = "total", kmpw = "total", ckm = c("gap1", "gap2"),
                   ipcw1 = c("gap1", "total"), ipcw2 = c("gap1", "total"))

# time_sort() of two arrays of one length, v1 and v2 (keep of length 2), on
# two threads when the option gaptimes.threads allows (GtSortFixPair): the
# same results on any number.
time_sort_pair <- function(v1, v2, keep) {
  n <- length(v1)
  k <- ifelse(keep, n, 0L)
  r <- gap_c("GtSortFixPair", v1 = v1, v2 = v2, n, time_tolerance, order1 = integer(k[1L]),
             sorted1 = double(k[1L]), as.integer(k[1L]), order2 = integer(k[2L]),
             sorted2 = double(k[2L]), as.integer(k[2L]), as.integer(default_threads()),
             status = integer(2))
  one <- function(j) {
    if (r$status[j] == 2L) return(list(v = time_fix(list(v1, v2)[[j]] + 0), sort = NULL))
    list(v = r[[paste0("v", j)]],
         sort = if (keep[j]) list(order = r[[paste0("order", j)]], sorted = r[[paste0("sorted", j)]]))
  }
  list(one(1L), one(2L))
}

# time_fix(v + 0) as list(v = , sort = ): with keep, sort holds the order
# that sorts v + 0 (order(v + 0, method = "radix")) and the fixed values in
# that order, from the one sort (GtSortFix, native); else NULL, as it is
# for an array with NaN (time_fix() and no order).
time_sort <- function(v, keep = FALSE) {
  n <- length(v)
  k <- if (keep) n else 0L
  r <- gap_c("GtSortFix", v = v, n, time_tolerance, order = integer(k), sorted = double(k),
             as.integer(k), status = 0L)
  if (r$status == 2L) return(list(v = time_fix(v + 0), sort = NULL))
  list(v = r$v, sort = if (keep) list(order = r$order, sorted = r$sorted))
}

# The preparation of an ipcw method by radix sorts: the sample in canonical
# order has gap1 ascending already, which the compiled preparation would
# leave as it is; the total time is sorted with event2 (ipcw1) by a stable
# radix order. The compiled routine's Shell sort leaves event2 in another
# order inside a tie of total times, on which no estimate depends (a tie
# group enters through its number of censorings).
prepare_ipcw <- function(method, s) {
  info <- method_info(method)
  p <- s[intersect(info$sort_in, names(s))]
  tot <- attr(s, "ipcw_total")
  if (!is.null(tot)) {
    p$total <- tot$total
    if ("event2" %in% info$sort_in) p$event2 <- tot$event2
  } else {
    o <- order(s$total, method = "radix")
    p$total <- s$total[o]
    if ("event2" %in% info$sort_in) p$event2 <- s$event2[o]
  }
  p[intersect(info$prepared, info$sort_in)]
}

# The prepared sample of a method from the sample in canonical order: the
# compiled preparation, then for ipcw2 the censoring survival at the
# prepared times, from the functions (evaluated once at each distinct time
# and checked) or from the values per subject that the sample carries.
prepare_sample <- function(method, s, csurv1, csurv, warn = TRUE) {
  info <- method_info(method)
  # the compiled preparations of kmw, kmpw and ckm sort by the canonical
  # order's first key (kmw and kmpw then their run key descending inside
  # ties, the canonical order's second): they move nothing in the sample
  # in canonical order, which is therefore its own preparation
  p <- if (info$kernel == "ipcw") prepare_ipcw(method, s) else s[intersect(info$prepared, info$sort_in)]
  if (!is.null(info$censoring)) {
    fns <- list(csurv1 = csurv1, csurv = csurv)
    for (nm in names(info$censoring)) {
      at <- info$censoring[[nm]]
      t <- p[[at]]
      if (is.numeric(fns[[nm]])) {
        p[[nm]] <- s[[nm]][match(t, s[[at]])]
      } else {
        # t ascends: its distinct values, and the run each position is in
        first <- c(TRUE, t[-1L] != t[-length(t)])
        u <- t[first]
        v <- eval_csurv(fns[[nm]], u, nm)
        p[[nm]] <- v[cumsum(first)]
        if (warn) {
          warn_csurv_zero(nm, u, v, s)
          warn_csurv_implausible(nm, fns[[nm]], u, v, s)
        }
      }
    }
  }
  p[info$prepared]
}

# The compiled IPCW sums recognise an observed first gap by a positive second
# gap, and so leave out an observed first gap with a zero second gap: said
# where an estimate is made of those sums (estimates given a covariate). The
# estimates of a plain fit count every observed first gap (see
# ipcw_masses()).
warn_fit <- function(method, n_zero) {
  if (method_info(method)$drops_zero_gap2 && n_zero > 0L) {
    gap_warn(sprintf("%d subject%s with an observed first gap and a second gap of 0 %s not enter the %s estimate",
                     n_zero, if (n_zero == 1L) "" else "s", if (n_zero == 1L) "does" else "do",
                     method), "data")
  }
}

# The sorted distinct second gap times of a fit (quantiles and the IPCW
# marginal's times read them), formed when asked: a ckm fit holds the
# observed first gaps' second gaps in order, the others sort them.
support_of <- function(fit) {
  g2 <- if (method_info(fit$method)$kernel == "ckm") {
    key <- terms_of(fit)$key
    c(if (any(fit$prepared$event1 == 0L)) 0, key)
  } else {
    sort(fit$prepared$gap2, method = "radix")
  }
  list(gap2 = g2[c(TRUE, g2[-1L] != g2[-length(g2)])])
}
