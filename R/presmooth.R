# Presmoothing of the second-gap indicators for the "kmpw" estimator.
#
# The presmoothed weights replace the indicator event2 of a subject whose
# first gap is observed by an estimate of its conditional expectation given
# what the estimate integrates over. F(x, y) integrates over the first gap as
# well as over the total time, so the probability must be
# P(event2 = 1 | gap1, total, event1 = 1); a model in the total time alone is
# misspecified whenever the second gap depends on the first. Writing h2 for
# the hazard of the second gap given the first and hC for the censoring
# hazard, that probability is h2(gap2 | gap1) / (h2(gap2 | gap1) + hC(total)),
# whose logit is log h2(gap2 | gap1) - log hC(total): a surface in (gap1,
# gap2) plus a curve in total = gap1 + gap2. The default regression is that
# logistic model: a penalised cubic regression spline in each of gap1, gap2
# and total and their tensor-product interaction ti(gap1, gap2) (mgcv::bam,
# fast REML), so that it shrinks towards an additive model of a few degrees
# of freedom on small samples, and follows any such surface on large ones,
# its interaction's basis growing with the sample. An additive model alone
# is misspecified when the dependence of the second gap on the first is not
# additive on the logit scale (a copula, for instance), and its estimate is
# then biased however large the sample.

# Variables that a presmoothing formula can use besides the caller's columns.
presmooth_own <- c("gap1", "gap2", "total", "event1", "event2")

#' Presmoothed probabilities of an observed second gap
#'
#' The probabilities that [gapfit()] uses in place of the indicators `event2`
#' with `method = "kmpw"`: for each subject whose first gap is observed, the
#' fitted \eqn{P(\delta_2 = 1 \mid T_1, T_1 + T_2)}{P(event2 = 1 | gap1, total)}
#' of a binary regression fitted on those subjects; 0 for the subjects whose
#' first gap is censored (their total time is censored with certainty). The
#' bootstrap of [cdf_ci()] calls it on every resample, so that the regression
#' is refitted as the original fit was.
#'
#' With `presmooth = NULL`, the regression is the logistic generalised
#' additive model `event2 ~ s(gap1, bs = "cr") + s(gap2, bs = "cr") +
#' s(total, bs = "cr") + ti(gap1, gap2, bs = "cr")` ([mgcv::bam()], `method =
#' "fREML"`, `discrete = TRUE`): a penalised cubic regression spline (10 knots
#' at quantiles) in the first gap, the second gap and the total time, and the
#' tensor-product interaction of the two gaps, the smoothness of each chosen by
#' REML. When the censoring of the total time is independent of the gaps, the
#' logit of the probability is \eqn{\log h_2(T_2 \mid T_1) - \log
#' h_C(T_1 + T_2)}{log h2(gap2 | gap1) - log hC(total)}, with \eqn{h_2}{h2} the
#' hazard of the second gap given the first and \eqn{h_C}{hC} the censoring
#' hazard: a surface in the two gaps plus a curve in the total time, which this
#' model can follow. An additive model alone cannot when the dependence of the
#' second gap on the first is not additive on that scale (a copula, for
#' instance), and its estimate is then biased at every n (see
#' `validation/results/presmooth.md` in the package sources). The
#' interaction's basis grows with the number of observed first gaps (5 knots a
#' margin up to 1,000 of them, 6 at 3,000, 8 at 10,000, 10 from 30,000 on), so
#' that the model follows the surface more closely as the sample grows, while
#' its penalty shrinks it towards the additive model where the data do not ask
#' for more. The three variables enter through their mid-ranks (scaled to (0,
#' 1)), so that the fit is the same in any unit of time and the discretisation
#' keeps the resolution of every part of the sample without blurring the short
#' second gaps, where the probability changes fastest; the fit takes about
#' 0.8 s for 3,000 observed first gaps, 2.3 s for 30,000 and 22 s
#' for 300,000. Should the iterations of `bam()` not converge on a sample of
#' at most 6,000 (heavily tied data can do that), the model is fitted by
#' [mgcv::gam()] instead. See [gapfit()] for why the first gap must enter. A
#' term whose variable has fewer distinct values than a spline needs gets fewer
#' knots, or enters linearly, or is left out, and the interaction enters only
#' where both gaps enter by splines; with fewer than 20 observed first gaps the
#' model is a logistic regression on `gap1` and `total` ([stats::glm.fit()]);
#' when all or none of their second gaps are observed, the probabilities are 1
#' or 0. The bases allow at most one coefficient per four observed first gaps
#' (the interaction's basis shrinks first, and is left out below about 150 of
#' them), so that the model fits small strata and resamples; should it fail
#' all the same, the logistic regression on `gap1` and `total` is fitted, and
#' should that fail or not converge, the probabilities are the indicators (the
#' estimate of `"kmw"`); `gapfit()` says which in one message.
#'
#' With a formula, the regression is the caller's: its right-hand side may use
#' `gap1`, `gap2`, `total`, `event1` and the columns of `data`; its response,
#' when given, must be `event2`. A formula with [mgcv::s()], [mgcv::te()],
#' [mgcv::ti()] or [mgcv::t2()] terms is fitted by [mgcv::bam()] (`method =
#' "fREML"`; `discrete = TRUE`, on the variables as they are, beyond 6,000
#' observed first gaps), any other by binomial [stats::glm()].
#'
#' @param gap1,event1,gap2,event2 the validated sample (or a resample of it).
#' @param presmooth `NULL` for the default model, or a formula (see Details).
#' @param data `NULL`, or a data frame with the other variables the formula
#'   uses, one row per subject, in the order of the sample.
#' @param ... any argument given here is an error that names it.
#' @return The probabilities, one per subject, in the order of the sample.
#' @seealso [gapfit()], whose fits store `presmooth` (the formula, or `NULL`)
#'   and `presmooth_data` (the columns of `data` the formula uses, in the
#'   caller's row order) for such refits.
#' @examples
#' set.seed(1)
#' d <- simulate_gaps(500)
#' p <- presmooth_prob2(d$gap1, d$event1, d$gap2, d$event2)
#' summary(p[d$event1 == 1])
#' # a model of your own, here linear on the logit scale
#' q <- presmooth_prob2(d$gap1, d$event1, d$gap2, d$event2,
#'                      presmooth = ~ gap1 + total)
#' cor(p, q)
#' @md
#' @export
presmooth_prob2 <- function(gap1, event1, gap2, event2, presmooth = NULL, data = NULL, ...) {
  check_dots("presmooth_prob2", ...)
  ids <- row_ids(data)
  s <- with_rows(validate_sample(gap1, event1, gap2, event2), ids)
  n <- length(s$gap1)
  if (!is.null(data) && !is.data.frame(data)) {
    gap_abort(sprintf("'data' must be NULL or a data frame, not %s", type_name(data)),
              "argument", arg = "data")
  }
  if (!is.null(data) && nrow(data) != n) {
    gap_abort(sprintf("'data' must have one row per subject (%d), not %d", n, nrow(data)),
              "argument", arg = "data")
  }
  cols <- NULL
  if (!is.null(presmooth)) {
    cols <- with_rows(presmooth_check(presmooth, n, data, parent.frame(), s$event1), ids)
  }
  s <- as_sample(s$gap1, s$event1, s$gap2, s$event2)
  o <- canonical_order("kmpw", s, cols)
  prob2 <- numeric(n)
  prob2[o] <- presmooth_fit(s$gap1[o], s$event1[o], s$gap2[o], s$event2[o], presmooth,
                            if (!is.null(cols)) cols[o, , drop = FALSE])
  prob2
}

# The probabilities of presmooth_prob2() for a sample that is already
# checked, in its order; `data` holds the caller's columns the formula uses.
presmooth_fit <- function(gap1, event1, gap2, event2, presmooth = NULL, data = NULL) {
  n <- length(gap1)
  prob2 <- numeric(n)
  at <- which(event1 == 1L)
  if (!length(at)) return(prob2)
  d <- data.frame(gap1 = as.double(gap1[at]), gap2 = as.double(gap2[at]),
                  event1 = as.integer(event1[at]), event2 = as.double(event2[at]))
  # the total times as the estimate takes them (equal to within rounding, one)
  d$total <- time_fix(as.double(gap1) + as.double(gap2))[at]
  if (is.null(presmooth)) {
    p <- presmooth_fit_default(d)
    prob2[at] <- p
    attr(prob2, "fallback") <- attr(p, "fallback")
  } else {
    if (!is.null(data) && ncol(data)) {
      extra <- data[at, setdiff(names(data), names(d)), drop = FALSE]
      d <- cbind(d, extra)
    }
    prob2[at] <- presmooth_fit_formula(presmooth, d)
  }
  prob2
}

# Fitted probabilities of the default model on the subjects d (all with an
# observed first gap).
#
# The regression is fitted on the mid-ranks of gap1, gap2 and total (scaled
# to (0, 1)): the fit is then the same in any unit of time, and the
# discretisation of bam(discrete = TRUE) keeps the resolution of every part of
# the sample (on the time scale it would blur the short second gaps, where the
# probability changes fastest). The interaction's basis grows with the number
# m of observed first gaps (presmooth_bases()), so that the model, whose
# logit is any smooth surface in (gap1, gap2) plus any smooth curve in total
# (the form of the true logit, log h2(gap2 | gap1) - log hC(total), see the
# top of this file), follows the true surface ever more closely as m grows.
#
# The fit never fails: the bases shrink with the sample (at most one
# coefficient per four observed first gaps in all, a term with fewer than
# three knots entering linearly, the interaction only where the budget holds
# it), and should the additive model still fail, the logistic regression on
# gap1 and total is fitted, and failing that the probabilities are the
# indicators themselves (the estimate of kmw). A fallback is named in the
# attribute "fallback" of the result.
presmooth_fit_default <- function(d) {
  m <- nrow(d)
  ev <- sum(d$event2)
  if (ev == 0 || ev == m) return(rep(ev / m, m))
  glm_step <- function(reason) {
    p <- tryCatch(presmooth_glm_checked(d), error = function(e) NULL)
    if (is.null(p)) {
      p <- as.double(d$event2)
      attr(p, "fallback") <- sprintf("%s, and so did the logistic regression on gap1 and total: the probabilities are the indicators event2 (the estimate of method \"kmw\")", reason)
    } else {
      attr(p, "fallback") <- sprintf("%s: fitted the logistic regression on gap1 and total instead", reason)
    }
    p
  }
  if (m < 20L) {
    p <- tryCatch(presmooth_glm_checked(d), error = function(e) NULL)
    if (is.null(p)) {
      p <- as.double(d$event2)
      attr(p, "fallback") <- "the logistic regression on gap1 and total (the model of fewer than 20 observed first gaps) failed: the probabilities are the indicators event2 (the estimate of method \"kmw\")"
    }
    return(p)
  }
  terms <- presmooth_terms(d)
  if (!any(grepl("^(s|ti)\\(", terms))) {
    p <- tryCatch(presmooth_glm_checked(d, terms), error = function(e) NULL)
    return(if (is.null(p)) glm_step("the linear logistic model failed") else p)
  }
  fo <- stats::as.formula(paste("event2 ~", paste(terms, collapse = " + ")),
                          env = baseenv())
  r <- d
  for (v in c("gap1", "gap2", "total")) r[[v]] <- (rank(d[[v]]) - 0.5) / m
  p <- tryCatch(presmooth_bam(fo, r, discrete = TRUE, exact = m <= presmooth_exact_max),
                error = function(e) e)
  if (inherits(p, "error")) {
    return(glm_step(sprintf("the additive model failed (%s)", conditionMessage(p))))
  }
  p
}

# The terms of the default model for the subjects d: a penalised cubic
# regression spline in each of gap1, gap2 and total with presmooth_bases()
# knots (fewer where a variable has fewer distinct values; a linear term
# where it has two or three; none where it is constant), and, where both
# gaps enter by splines and the budget of one coefficient per four subjects
# holds it, their tensor-product interaction ti(gap1, gap2). The variables
# are read as they are (the fit takes their mid-ranks, which have the same
# number of distinct values).
presmooth_terms <- function(d) {
  m <- nrow(d)
  vars <- c("gap1", "gap2", "total")
  # with a constant gap1 or gap2, the total time is a shift of the other gap
  if (length(unique(d$gap1)) < 2L || length(unique(d$gap2)) < 2L) vars <- vars[1:2]
  b <- presmooth_bases(m)
  k_max <- max(2L, min(b[["main"]], floor(m / (4 * length(vars)))))
  terms <- character(0)
  ks <- integer(0)
  for (v in vars) {
    u <- length(unique(d[[v]]))
    k <- min(k_max, u - 1L)
    if (k >= 3L) {
      terms <- c(terms, sprintf("s(%s, bs = \"cr\", k = %d)", v, k))
      ks[[v]] <- k
    } else if (u >= 2L) {
      terms <- c(terms, v)
    }
  }
  if (!length(terms)) return("1")
  if (all(c("gap1", "gap2") %in% names(ks))) {
    # coefficients so far: the intercept, k - 1 for a spline, 1 for a line
    used <- 1 + sum(ks - 1L) + sum(!grepl("^s\\(", terms))
    ki <- min(b[["interaction"]], ks[["gap1"]], ks[["gap2"]])
    while (ki >= 3L && used + (ki - 1)^2 > m / 4) ki <- ki - 1L
    if (ki >= 3L) {
      terms <- c(terms, sprintf("ti(gap1, gap2, bs = \"cr\", k = c(%d, %d))", ki, ki))
    }
  }
  terms
}

# The basis sizes of the default model for m observed first gaps: knots of
# each main-effect spline (10) and of each margin of the interaction, which
# grows with m as m^(1/5) (the rate at which a penalised cubic spline's basis
# must grow to keep its approximation error below its sampling error): 5
# knots up to m = 1,000, 6 at 3,000, 8 at 10,000, 10 from 30,000 on (where
# the fit costs about two seconds).
presmooth_bases <- function(m) {
  g <- max(1, m / 1000)^(1 / 5)
  c(main = 10L, interaction = as.integer(min(10L, max(5L, round(5 * g)))))
}

# Up to this many observed first gaps a fit of the default model whose fast
# iterations do not converge is redone by gam() (heavily tied samples can
# stall bam()).
presmooth_exact_max <- 6000L

# presmooth_glm() that fails where the iterations do not converge or the
# probabilities are not finite.
presmooth_glm_checked <- function(d, terms = c("gap1", "total")) {
  p <- withCallingHandlers(presmooth_glm(d, terms), warning = function(w) {
    if (grepl("converge", conditionMessage(w))) stop(conditionMessage(w), call. = FALSE)
  })
  if (!all(is.finite(p))) stop("probabilities that are not finite", call. = FALSE)
  p
}

presmooth_glm <- function(d, terms = c("gap1", "total")) {
  keep <- terms[vapply(terms, function(v) v == "1" || length(unique(d[[v]])) > 1L,
                       logical(1))]
  X <- cbind("(Intercept)" = 1, as.matrix(d[setdiff(keep, "1")]))
  stats::glm.fit(X, d$event2, family = stats::binomial())$fitted.values
}

presmooth_bam <- function(fo, d, discrete = TRUE, exact = !discrete) {
  # A penalised fit keeps its coefficients finite where the data separate, so
  # the iterations' notice of fitted values at 0 or 1 is no sign of trouble.
  # When the fast iterations of bam() do not converge (heavily tied samples
  # can do that) and `exact` holds, the model is fitted by gam() instead.
  stalled <- FALSE
  quiet <- function(expr) withCallingHandlers(expr, warning = function(w) {
    msg <- conditionMessage(w)
    if (grepl("fitted probabilities numerically 0 or 1", msg, fixed = TRUE)) {
      invokeRestart("muffleWarning")
    }
    if (exact && grepl("did not converge", msg, fixed = TRUE)) {
      stalled <<- TRUE
      invokeRestart("muffleWarning")
    }
  })
  fit <- quiet(mgcv::bam(fo, family = stats::binomial(), data = d, method = "fREML",
                         discrete = discrete, nthreads = 1L))
  if (stalled) {
    fit <- quiet(mgcv::gam(fo, family = stats::binomial(), data = d, method = "REML"))
  }
  presmooth_fitted(fit, d)
}

# The fitted probabilities of a presmoothing model, one for each row of d:
# a model that left out rows (missing values the checks did not see) gives
# no probabilities, rather than others' recycled into their place.
presmooth_fitted <- function(fit, d) {
  p <- as.vector(stats::fitted(fit))
  if (length(p) != nrow(d)) {
    gap_abort(sprintf("the presmoothing regression left out %d of the %d subjects with an observed first gap (missing values?): 'presmooth' needs complete data for each of them",
                      nrow(d) - length(p), nrow(d)), "data", arg = "presmooth")
  }
  p
}

presmooth_is_gam <- function(fo) {
  any(c("s", "te", "ti", "t2") %in% all.names(fo))
}

presmooth_fit_formula <- function(fo, d) {
  fo <- presmooth_response(fo)
  environment(fo) <- list2env(list(), parent = environment(fo) %||% baseenv())
  if (presmooth_is_gam(fo)) {
    return(presmooth_bam(fo, d, discrete = nrow(d) > presmooth_exact_max))
  }
  presmooth_fitted(stats::glm(fo, family = stats::binomial(), data = d), d)
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# The formula with event2 as its response (added to a one-sided formula).
presmooth_response <- function(fo) {
  if (length(fo) == 2L) {
    fo <- stats::as.formula(call("~", as.name("event2"), fo[[2L]]), env = environment(fo))
  }
  fo
}

# Checks a presmoothing formula and gathers the caller's variables it uses:
# returns the data frame of those columns (n rows, possibly no columns). A
# variable must be known (not missing, and finite when numeric) for every
# subject whose first gap is observed (event1 = 1), the subjects the
# regression is fitted on; the others' values are not used.
presmooth_check <- function(presmooth, n, data, env, event1) {
  if (!inherits(presmooth, "formula")) {
    gap_abort(sprintf("'presmooth' must be NULL or a formula, not %s", type_name(presmooth)),
              "argument", arg = "presmooth")
  }
  if (length(presmooth) == 3L && !identical(presmooth[[2L]], as.name("event2"))) {
    gap_abort(sprintf("the response of 'presmooth' must be event2, not %s",
                      deparse(presmooth[[2L]])), "argument", arg = "presmooth")
  }
  rhs <- presmooth[[length(presmooth)]]
  vars <- setdiff(all.vars(rhs), presmooth_own)
  fenv <- environment(presmooth) %||% env
  out <- data.frame(row.names = seq_len(n))
  for (v in vars) {
    val <- if (!is.null(data) && (if (is.environment(data)) exists(v, envir = data)
                                  else v %in% names(data))) {
      if (is.environment(data)) get(v, envir = data) else data[[v]]
    } else if (exists(v, envir = fenv)) {
      get(v, envir = fenv)
    } else {
      gap_abort(sprintf("'presmooth' uses '%s', which is neither a column of 'data' nor gap1, gap2, total or event1",
                        v), "argument", arg = "presmooth")
    }
    if (is.function(val)) next
    if (NROW(val) != n) {
      gap_abort(sprintf("'presmooth' uses '%s', which has %d values for %d subjects", v,
                        NROW(val), n), "argument", arg = "presmooth")
    }
    bad <- which(event1 == 1L & presmooth_missing(val))
    if (length(bad)) {
      i <- bad[1L]
      gap_abort(sprintf("'presmooth' uses '%s', which is %s in row %d, whose first gap is observed: the presmoothing regression needs it for every such row",
                        v, presmooth_show(val, i), i), "data", arg = "presmooth", row = i)
    }
    out[[v]] <- val
  }
  out
}

# Which rows of a covariate are unusable in a regression: missing, or not
# finite when numeric (a matrix row with any such value).
presmooth_missing <- function(v) {
  bad <- if (is.numeric(v)) !is.finite(v) else is.na(v)
  if (is.matrix(bad)) rowSums(bad) > 0 else as.vector(bad)
}

presmooth_show <- function(v, i) {
  x <- if (is.matrix(v)) v[i, ][presmooth_missing(v[i, ])][1L] else v[[i]]
  if (is.numeric(x)) show_value(x) else "NA"
}

# How print() describes the presmoothing of a kmpw fit.
presmooth_label <- function(fit) {
  if (isTRUE(fit$prob2_supplied)) return("probabilities supplied")
  if (is.null(fit$presmooth)) {
    return("presmoothed by a logistic model of splines in gap1, gap2, total and ti(gap1, gap2)")
  }
  paste("presmoothed by", paste(deparse(presmooth_response(fit$presmooth)), collapse = " "))
}

# The presmoothed probabilities of a sample (in its order), computed on the
# sample in a canonical order, which the regression's last bits depend on;
# `data` holds the further columns a presmoothing formula uses, a row per
# subject in the sample's order.
presmooth_sample <- function(s, presmooth, data, strict) {
  o <- canonical_order("kmpw", s, data)
  prob2 <- numeric(length(o))
  so <- lapply(s, `[`, o)
  prob2[o] <- presmooth_checked(so, presmooth, if (!is.null(data)) data[o, , drop = FALSE],
                                o, strict)
  prob2
}

# presmooth_prob2() with the cases where the regression cannot be fitted
# told in the package's terms. `subject` numbers the subjects as the caller
# does. With strict = FALSE (refits of bootstrap resamples, which cannot
# change the sample's times) a sample without any observed second gap gets
# the regression's limit, probability 0, with a warning; gapfit() refuses it.
presmooth_checked <- function(s, presmooth, data, subject, strict) {
  event2 <- s$event2
  total <- s$total
  at_risk <- s$event1 == 1L
  k <- sum(at_risk)
  model <- if (is.null(presmooth)) "the presmoothing regression of event2 on gap1, gap2 and the total time"
           else "the presmoothing regression 'presmooth'"
  bad <- which(at_risk & !is.finite(total))
  if (length(bad)) {
    i <- bad[which.min(subject[bad])]
    gap_abort(sprintf("presmoothing for method \"kmpw\" regresses event2 on the total time gap1 + gap2, which is %s for row %d (the sum overflows): rescale the times (for instance to years) or supply 'prob2'",
                      show_value(total[i]), subject[i]), "data", arg = "gap2", row = subject[i])
  }
  if (k > 0L && all(event2[at_risk] == 0L)) {
    msg <- sprintf("presmoothing for method \"kmpw\": none of the %d subject%s with an observed first gap has an observed second gap (event2 = 1), so %s has no event to fit and every probability, and every estimate, would be 0",
                   k, if (k == 1L) "" else "s", model)
    # kmw's estimate, 0 everywhere, as kmw gives it
    if (strict) message(msg, ", as method \"kmw\" gives it") else gap_warn(msg, "estimate")
    return(numeric(length(event2)))
  }
  if (k > 0L && all(event2[at_risk] == 1L)) {
    if (strict) {
      message(sprintf("presmoothing for method \"kmpw\": all %d subject%s with an observed first gap %s an observed second gap (event2 = 1), so there is no censoring to presmooth: the probabilities are 1 and the estimate that of method \"kmw\"",
                      k, if (k == 1L) "" else "s", if (k == 1L) "has" else "have"))
    }
    return(as.double(event2))
  }
  p <- withCallingHandlers(
    presmooth_fit(s$gap1, s$event1, s$gap2, event2, presmooth, data),
    warning = function(w) {
      m <- conditionMessage(w)
      sep <- grepl("converge|numerically 0 or 1", m)
      what <- if (grepl("converge", m)) "did not converge"
              else if (sep) "gave probabilities numerically 0 or 1"
              else sprintf("warned: %s", m)
      gap_warn(sprintf("presmoothing for method \"kmpw\": %s over the %d subjects with an observed first gap %s%s",
                       model, k, what,
                       if (sep) "; the total time (nearly) separates the censored from the observed second gaps, so the probabilities are (nearly) the indicators themselves and the estimate (nearly) that of method \"kmw\" (supply 'prob2' to use other probabilities)"
                       else ""), "estimate")
      invokeRestart("muffleWarning")
    },
    error = function(e) {
      gap_abort(sprintf("presmoothing for method \"kmpw\": %s over the %d subjects with an observed first gap failed (%s); supply 'prob2'",
                        model, k, conditionMessage(e)), "estimate", parent = e)
    })
  fb <- attr(p, "fallback")
  if (strict && !is.null(fb)) {
    message(sprintf("presmoothing for method \"kmpw\" over the %d subjects with an observed first gap: %s", k, fb))
  }
  attr(p, "fallback") <- NULL
  p
}
