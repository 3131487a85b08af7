# The rows a fit is made of: subset, missing values and case weights, as
# lm() and survfit() take them. gapfit() hands its call here when any of the
# three is given; the rows chosen are passed on to the fit itself, with the
# data frame's other columns (which a presmoothing formula may use) cut
# alike.

# The argument na.action: NULL (missing values are errors, naming the row),
# or a function (or its name) among na.fail, na.omit and na.exclude.
check_na_action <- function(na.action) {
  if (is.null(na.action)) return(NULL)
  if (is.character(na.action) && length(na.action) == 1L && !is.na(na.action)) {
    na.action <- get0(na.action, envir = asNamespace("stats"), mode = "function")
  }
  for (nm in c("na.fail", "na.omit", "na.exclude")) {
    if (identical(na.action, get(nm, envir = asNamespace("stats")))) return(nm)
  }
  gap_abort("'na.action' must be NULL, na.fail, na.omit or na.exclude (as a function or its name)",
            "argument", arg = "na.action")
}

# The row numbers of a subset argument over n rows: a logical vector (NA
# taken as FALSE, as subset() takes it) or row numbers.
subset_rows <- function(sub, n) {
  if (is.logical(sub)) {
    if (length(sub) != n) {
      gap_abort(sprintf("a logical 'subset' must have one value per row (%d), not %d", n,
                        length(sub)), "argument", arg = "subset")
    }
    return(which(sub %in% TRUE))
  }
  if (is.numeric(sub) && !anyNA(sub) && all(sub == floor(sub)) && all(sub >= 1 & sub <= n)) {
    return(as.integer(sub))
  }
  gap_abort(sprintf("'subset' must be a logical vector or row numbers between 1 and %d", n),
            "argument", arg = "subset")
}

# Case weights: whole numbers, not negative, one per row; each row counts
# as that many subjects.
check_case_weights <- function(w, n) {
  if (!is.numeric(w) || length(w) != n || anyNA(w) || any(!is.finite(w)) || any(w < 0)) {
    gap_abort(sprintf("'weights' must be %d finite, non-negative numbers, one per row", n),
              "argument", arg = "weights")
  }
  bad <- which(w != floor(w))
  if (length(bad)) {
    gap_abort(sprintf("'weights' must be whole numbers (each row counts as that many subjects): row %d has %s; the estimators are sums over subjects and take no fractional case weights",
                      bad[1L], show_value(w[bad[1L]])), "argument", arg = "weights", row = bad[1L])
  }
  if (sum(w) > .Machine$integer.max) {
    gap_abort("the weights sum to more subjects than an int can count", "limit", arg = "weights")
  }
  as.integer(w)
}

# gapfit() with subset, na.action or weights: `call` is the matched call of
# gapfit.default(), `env` its caller's frame. The vectors are evaluated as
# gapfit() evaluates them (among the columns of data), the rows chosen, and
# gapfit() called again on them.
gapfit_select <- function(call, env) {
  data <- if (!is.null(call$data)) eval(call$data, env)
  if (!is.null(data) && !is.data.frame(data)) {
    gap_abort("with 'subset', 'na.action' or 'weights', 'data' must be a data frame",
              "argument", arg = "data")
  }
  ev <- function(e) if (!is.null(e)) eval(e, data, env)
  v <- list(gap1 = ev(call$gap1), event1 = ev(call$event1), gap2 = ev(call$gap2),
            event2 = ev(call$event2))
  n <- length(v$gap1)
  per_row <- function(e) {
    a <- ev(e)
    if (is.atomic(a) && length(a) == n && n > 1L) a else NULL
  }
  p2 <- per_row(call$prob2)
  cv <- per_row(call$covariate)
  rows <- seq_len(n)
  if (!is.null(call$subset)) rows <- subset_rows(ev(call$subset), n)
  na <- check_na_action(eval(call$na.action, env))
  w <- if (!is.null(call$weights)) check_case_weights(ev(call$weights), n)
  dropped <- integer(0)
  if (!is.null(na)) {
    miss <- function(a) if (is.null(a)) rep(FALSE, n) else is.na(a)
    e1 <- suppressWarnings(as.integer(v$event1))
    bad <- miss(v$gap1) | miss(v$event1) |
      (!is.na(e1) & e1 == 1L & (miss(v$gap2) | miss(v$event2))) |
      miss(p2) | miss(cv) | (if (is.null(w)) FALSE else is.na(w))
    hit <- rows[bad[rows]]
    if (length(hit) && na == "na.fail") {
      gap_abort(sprintf("row %d has a missing value, and na.action is na.fail", hit[1L]), "data",
                row = hit[1L])
    }
    dropped <- hit
    rows <- setdiff(rows, hit)
    if (length(hit)) {
      message(sprintf("gapfit: %d row%s with a missing value dropped (%s)", length(hit),
                      if (length(hit) == 1L) "" else "s", na))
    }
  }
  if (!is.null(w)) rows <- rep(rows, w[rows])
  if (!length(rows)) gap_abort("no rows are left to fit", "data")
  args <- as.list(call)[-1L]
  args$subset <- args$weights <- args$na.action <- NULL
  pick <- function(a) if (is.null(a)) NULL else a[rows]
  .gap1 <- v$gap1[rows]
  .event1 <- v$event1[rows]
  .gap2 <- v$gap2[rows]
  .event2 <- v$event2[rows]
  .prob2 <- pick(p2)
  .covariate <- pick(cv)
  args$gap1 <- quote(.gap1)
  args$event1 <- quote(.event1)
  args$gap2 <- quote(.gap2)
  args$event2 <- quote(.event2)
  if (!is.null(p2)) args$prob2 <- quote(.prob2)
  if (!is.null(cv)) args$covariate <- quote(.covariate)
  if (!is.null(data)) args$data <- data[rows, , drop = FALSE]
  # the other arguments as the caller gave them, evaluated in the caller's frame
  keep <- setdiff(names(args), c("gap1", "event1", "gap2", "event2", "data",
                                 if (!is.null(p2)) "prob2", if (!is.null(cv)) "covariate"))
  for (nm in keep) args[nm] <- list(ev(args[[nm]]))
  fit <- do.call(gapfit.default, args)
  fit$call <- call
  fit$na.action <- if (!is.null(na) && length(dropped)) {
    structure(dropped, class = if (na == "na.exclude") "exclude" else "omit")
  }
  fit$weights <- w
  fit
}
