# Checks of a sample of gap times: the types and values of the times and
# indicators, the supplied probabilities of kmpw and the censoring survival
# functions of ipcw2. Errors name the argument and the first row at fault;
# warnings say when a sample or a censoring survival holds little.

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
    gap_abort(sprintf("'gap1', 'event1', 'gap2' and 'event2' must have the same length, not %s; row %d is the first not given in all four",
                      paste(sprintf("%s %d", names(lens), lens), collapse = ", "),
                      min(lens) + 1L), "data", row = min(lens) + 1L)
  }
  n <- lens[[1L]]
  if (n == 0L) gap_abort("the sample is empty: 'gap1', 'event1', 'gap2' and 'event2' have length 0",
                         "data")
  if (n > .Machine$integer.max) gap_abort("the sample has more subjects than an int can count",
                                          "limit")
  event1 <- check_indicator_values(event1, "event1")
  check_time_values(gap1, "gap1")
  cens <- event1 == 0L
  if (anyNA(gap2)) gap2[cens & is.na(gap2)] <- 0
  event2 <- as.vector(event2)
  if (anyNA(event2)) event2[cens & is.na(event2)] <- 0L
  check_time_values(gap2, "gap2",
                    na_hint = " (a missing second gap is accepted only where event1 = 0)")
  event2 <- check_indicator_values(event2, "event2")
  bad <- which(cens & (gap2 != 0 | event2 == 1L))
  if (length(bad)) {
    i <- bad[1L]
    what <- if (gap2[i] != 0) sprintf("'gap2' = %s", show_value(gap2[i])) else "'event2' = 1"
    gap_abort(sprintf("row %d has a censored first gap (event1 = 0) but %s: a second gap after a censored first gap is not observed, so it must have gap2 = 0 (or NA) and event2 = 0",
                      i, what), "data", arg = "gap2", row = i)
  }
  list(gap1 = as.vector(gap1), event1 = as.vector(event1),
       gap2 = as.vector(gap2), event2 = as.vector(event2))
}

validate_prob2 <- function(prob2, n) {
  if (!is.numeric(prob2)) {
    gap_abort(sprintf("'prob2' must be a numeric vector of probabilities, not %s",
                      type_name(prob2)), "argument", arg = "prob2")
  }
  if (length(prob2) != n) {
    gap_abort(sprintf("'prob2' must have one probability per subject (%d), not %d",
                      n, length(prob2)), "argument", arg = "prob2")
  }
  prob2 <- as.vector(as.double(prob2))
  bad <- which(is.na(prob2))
  if (length(bad)) {
    gap_abort(sprintf("'prob2' must not be missing: row %d has %s", bad[1L],
                      show_value(prob2[bad[1L]])), "data", arg = "prob2", row = bad[1L])
  }
  bad <- which(prob2 < 0 | prob2 > 1)
  if (length(bad)) {
    gap_abort(sprintf("'prob2' must lie in [0, 1]: row %d has %s", bad[1L],
                      show_value(prob2[bad[1L]])), "data", arg = "prob2", row = bad[1L])
  }
  prob2
}

check_csurv <- function(f, name, what) {
  if (is.null(f)) {
    gap_abort(sprintf("method \"ipcw2\" needs '%s', the censoring survival function of %s",
                      name, what), "argument", arg = name)
  }
  if (!is.function(f) && !inherits(f, "survfit")) {
    gap_abort(sprintf("'%s' must be a function of time or a survfit object, not %s",
                      name, type_name(f)), "argument", arg = name)
  }
  if (inherits(f, "survfit")) check_single_curve(f, name)
  invisible(f)
}

# The survival curve of a single-curve survfit object as a right-continuous
# step function of time: 1 before the first time, surv[k] from time[k] on.
survfit_stepfun <- function(sf, name) {
  check_single_curve(sf, name)
  tt <- as.double(sf$time)
  ss <- as.double(sf$surv)
  if (length(tt) == 0L) return(function(t) rep(1, length(t)))
  stats::stepfun(tt, c(1, ss))
}

check_single_curve <- function(sf, name) {
  if (!is.null(sf$strata) || (is.matrix(sf$surv) && ncol(sf$surv) != 1L)) {
    gap_abort(sprintf("'%s' must be a single survival curve; this survfit object holds several",
                      name), "argument", arg = name)
  }
}

# Censoring survival values of an ipcw2 fit at the ascending distinct times
# t: numbers in [0, 1], not increasing in time.
eval_csurv <- function(f, t, name) {
  fun <- if (inherits(f, "survfit")) survfit_stepfun(f, name) else f
  v <- fun(t)
  if (!is.numeric(v) || length(v) != length(t)) {
    gap_abort(sprintf("'%s' must return one number per time: it gave %s of length %d for %d times",
                      name, if (is.numeric(v)) "numbers" else type_name(v), length(v), length(t)),
              "argument", arg = name)
  }
  v <- as.vector(as.double(v))
  bad <- which(is.na(v))
  if (length(bad)) {
    gap_abort(sprintf("'%s' returned %s at time %s", name, show_value(v[bad[1L]]),
                      show_value(t[bad[1L]])), "argument", arg = name)
  }
  bad <- which(v < 0 | v > 1)
  if (length(bad)) {
    gap_abort(sprintf("'%s' must give censoring survival probabilities in [0, 1]: it gave %s at time %s",
                      name, show_value(v[bad[1L]]), show_value(t[bad[1L]])), "argument", arg = name)
  }
  bad <- which(v[-1L] > v[-length(v)])
  if (length(bad)) {
    k <- bad[1L]
    gap_abort(sprintf("'%s' must not increase in time, as a survival function: it gave %s at time %s and %s at time %s",
                      name, show_value(v[k]), show_value(t[k]), show_value(v[k + 1L]),
                      show_value(t[k + 1L])), "argument", arg = name)
  }
  v
}

# Times: plain numbers (integer or double). A vector of NAs only (as R types a
# bare NA) is read as missing numbers, so that gap2 = NA for an all-censored
# sample reaches the checks below.
check_time_type <- function(v, name) {
  ok <- (is.numeric(v) && !inherits(v, "difftime")) ||
    (is.logical(v) && length(v) > 0L && all(is.na(v)))
  if (!ok) {
    gap_abort(sprintf("'%s' must be a numeric vector, not %s%s", name, type_name(v),
                      time_hint(v, name)), arg = name)
  }
  as.double(v)
}

check_indicator_type <- function(v, name) {
  ok <- is.numeric(v) || is.logical(v)
  if (!ok) {
    gap_abort(sprintf("'%s' must be a vector of 0/1 (or logical) indicators, not %s",
                      name, type_name(v)), arg = name)
  }
  v
}

# Indicator values: exactly 0 or 1; returns them as integer.
check_indicator_values <- function(v, name) {
  # the common case without temporaries of the sample's length: no NA and
  # every value 0 or 1
  if (length(v) && !anyNA(v) && min(v) >= 0 && max(v) <= 1) {
    iv <- as.integer(v)
    if (!is.double(v) || all(iv == v)) return(iv)
  }
  bad <- which(is.na(v) | (v != 0 & v != 1))
  if (length(bad)) {
    i <- bad[1L]
    # status coded 1/2, as Surv() also accepts it
    coded12 <- !anyNA(v) && all(v == 1 | v == 2)
    gap_abort(sprintf("'%s' must be 0 or 1 (or FALSE/TRUE): row %d has %s%s",
                      name, i, show_value(v[i]),
                      if (coded12) sprintf(" (coded 1/2 as for Surv()? give %s - 1)", name) else ""),
              "data", arg = name, row = i)
  }
  as.integer(v)
}

check_time_values <- function(v, name, na_hint = "") {
  # the common case in two passes without temporaries: a finite sum has no
  # NA, NaN or infinite term
  if (is.double(v) && length(v) && is.finite(sum(v)) && min(v) >= 0) return(invisible(v))
  bad <- which(!is.finite(v))
  if (length(bad)) {
    i <- bad[1L]
    gap_abort(sprintf("'%s' must hold finite times: row %d has %s%s", name, i,
                      show_value(v[i]), if (is.na(v[i])) na_hint else ""), "data",
              arg = name, row = i)
  }
  bad <- which(v < 0)
  if (length(bad)) {
    i <- bad[1L]
    gap_abort(sprintf("'%s' must not be negative: row %d has %s", name, i,
                      show_value(v[i])), "data", arg = name, row = i)
  }
  invisible(v)
}

# Samples whose estimate holds little: one subject, or no observed first gap
# (where F is 0 with no spread, and every interval the binomial one of 0 in n).
warn_thin_sample <- function(n, n_event1) {
  if (n == 1L) {
    gap_warn("the sample has a single subject: each estimate is 0 or 1, and an interval or a test of it says nothing",
             "estimate")
  } else if (n_event1 == 0L) {
    gap_warn(sprintf("no first gap is observed (event1 = 0 for all %d subjects): F(x, y) is 0 wherever it is estimated, with standard error 0, and its intervals are those of a proportion seen at 0 in %d subjects, [0, %.3g]",
                     n, n, 1 - 0.025^(1 / n)), "estimate")
  }
}

# Where the censoring survival is 0 an inverse weight cannot be formed and
# the subjects that need it are left out: the mass (and the raw first term)
# of an observed first gap where csurv1 is 0 at its gap1; the mass of a
# subject whose total time reaches the first total time at which csurv is 0,
# and the raw second term of one whose second gap has not ended by gap1 + y
# there. Warns with the number of subjects concerned.
warn_csurv_zero <- function(name, u, v, s) {
  z <- which(v == 0)
  if (!length(z)) return(invisible())
  t0 <- u[z[1L]]
  counted <- s$gap2 > 0
  if (name == "csurv1") {
    k <- sum(counted & s$gap1 >= t0)
    if (k > 0L) {
      gap_warn(sprintf("'csurv1' is 0 from time %s on: %d subject%s with an observed first gap from then on %s left out of the estimates, which need 1/csurv1 at the first gap time",
                       show_value(t0), k, if (k == 1L) "" else "s",
                       if (k == 1L) "is" else "are"), "data", arg = "csurv1")
    }
  } else {
    k <- sum(counted & s$total > t0)
    if (k > 0L) {
      gap_warn(sprintf("'csurv' is 0 from time %s on: %d subject%s whose total time exceeds it %s left out where the estimates need 1/csurv (the masses of the reported estimate, and the raw count of second gaps longer than y wherever gap1 + y reaches it)",
                       show_value(t0), k, if (k == 1L) "" else "s",
                       if (k == 1L) "is" else "are"), "data", arg = "csurv")
    }
  }
  invisible()
}

# A censoring survival function is 1 at time 0 (nobody is censored before
# time passes), and where subjects remain under observation it cannot be
# below 1/n: the weight 1/(n G) of one subject would then exceed the whole
# probability. Either is a sign of a function that does not belong to the
# sample (a wrong unit of time, a survival of the event instead of the
# censoring): warns, naming the time. The estimates then take no weight
# above 1 (see ipcw_masses()).
warn_csurv_implausible <- function(name, f, u, v, s) {
  at0 <- eval_csurv(f, 0, name)
  if (at0 < 1) {
    gap_warn(sprintf("'%s' is %s at time 0, where a censoring survival function is 1: is it the censoring survival of this sample, on its time scale?",
                     name, show_value(at0)), "data")
  }
  n <- length(s$gap1)
  need <- if (name == "csurv1") u %in% s$gap1[s$event1 == 1L] else u < max(s$total)
  low <- which(need & v > 0 & v < 1 / n)
  if (length(low)) {
    k <- low[1L]
    gap_warn(sprintf("'%s' is %s at time %s, where subjects remain under observation: below 1/n = %s, one subject's inverse weight 1/(n %s) would exceed 1 (such weights are taken as 1)",
                     name, show_value(v[k]), show_value(u[k]), show_value(1 / n), name), "data")
  }
  invisible()
}
