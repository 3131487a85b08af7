# Groups of subjects: the formula method of gapfit(), the stratified fit
# (class "gapfit_strata", a named list of one "gapfit" per stratum) and
# strata_apply(), which every "gapfit_strata" method calls with the worker
# of its "gapfit" method.

#' @section Formula interface and strata:
#' `gapfit(Gaps(gap1, event1, gap2, event2) ~ rx, data = colon_gaps)` takes
#' the sample from the response [Gaps()] and fits each stratum, as
#' `survival::survfit()` forms them: the strata are the combinations of the
#' values of the right-hand-side variables that occur (`~ rx + sex` crosses
#' the two; `~ 1` is one group and gives a plain `"gapfit"` object). The
#' first argument is then the formula, and `data` (named, or second by
#' position) the data frame in which it is evaluated. The result is a
#' stratified fit ([gapfit_strata]): one `"gapfit"` per stratum, each exactly
#' what `gapfit()` gives on that stratum's subset of the data.
#' `gapfit()` is a generic: its first argument (evaluated among the columns
#' of `data` when `data` is given) chooses the method: the formula method
#' for a formula, the data frame method for a frame of gap columns (as
#' [as_gaps()] makes it) and the default method for the vectors of a sample.
#'
#' Every other argument is as for the vectors, evaluated among the columns
#' of `data`, and applies within each stratum: a presmoothing regression
#' (`"kmpw"`) and the Kaplan-Meier censoring survival of `"ipcw1"` are fitted
#' within each stratum, and a vector with one value per row of the data (such
#' as `prob2`) is split with the subjects; functions (`csurv1`, `csurv`) are
#' shared. The response is checked on every row. A row whose stratum
#' variable is missing is dropped, with a message giving how many (as
#' `na.action = na.omit` does for `survfit()`), and the count is shown by
#' `print`. Errors and warnings raised by a stratum's fit name the stratum;
#' a subject number in them counts within the stratum.
#' @rdname gapfit
#' @name gapfit
NULL

#' @rdname gapfit
#' @export
gapfit.formula <- function(gap1, data = NULL, ...) {
  formula <- gap1
  mc <- match.call()
  env <- parent.frame()
  used <- intersect(c("event1", "gap2", "event2"), names(mc))
  if (length(used)) {
    gap_abort(sprintf("with a formula the gap times go inside Gaps() on its left-hand side; '%s' is not used",
                      used[1L]), "argument")
  }
  if (!is.null(data)) {
    if (!is.list(data)) {
      gap_abort(sprintf("with a formula, 'data' must be a data frame, not %s", type_name(data)),
                "argument", arg = "data")
    }
    data <- as.data.frame(data)
  }
  if (length(formula) != 3L) {
    gap_abort("the formula must have a response: Gaps(gap1, event1, gap2, event2) ~ groups",
              "argument", arg = "formula")
  }
  fenv <- environment(formula)
  if (is.null(fenv)) fenv <- env
  counting <- counting_response(formula[[2L]])
  if (!is.null(counting)) {
    cf <- counting_formula(formula, counting, data, fenv)
    formula <- cf$formula
    data <- cf$data
  }
  mf <- stats::model.frame(formula, data = if (is.null(data)) fenv else data,
                           na.action = stats::na.pass)
  resp <- stats::model.response(mf)
  if (!inherits(resp, "Gaps")) {
    gap_abort("the response of the formula must be Gaps(gap1, event1, gap2, event2)",
              "argument", arg = "formula")
  }
  n_all <- nrow(resp)
  vars <- mf[-1L]
  keep <- if (length(vars)) stats::complete.cases(vars) else rep(TRUE, n_all)
  rows <- which(keep)
  n_dropped <- n_all - length(rows)
  if (n_dropped > 0L) {
    message(sprintf("gapfit: %d subject%s with a missing stratum variable dropped",
                    n_dropped, if (n_dropped == 1L) "" else "s"))
  }
  if (!length(rows)) gap_abort("every subject has a missing stratum variable", "data")
  # Every other argument is evaluated with the columns of the data in scope,
  # as the vector method evaluates its arguments, and given to each
  # stratum's fit.
  extra <- as.list(mc)[-1L]
  extra <- extra[!(names(extra) %in% c("gap1", "data"))]
  if (any(names(extra) == "")) {
    gap_abort("with a formula, the arguments after 'data' must be named", "argument")
  }
  args <- lapply(extra, function(e) eval(e, if (is.null(data)) NULL else data, env))
  src <- list(response = resp[rows], data = if (!is.null(data)) data[rows, , drop = FALSE],
              args = lapply(args, function(a) if (is_per_subject(a, n_all)) a[rows] else a),
              n = length(rows))
  # the call as it reads, with the formula first
  mc[[1L]] <- as.name("gapfit")
  names(mc)[2L] <- ""
  if (!length(vars)) {
    fit <- fit_rows(src, seq_len(src$n))
    fit$call <- mc
    return(fit)
  }
  labels <- strata_labels(vars[rows, , drop = FALSE])
  fits <- lapply(stats::setNames(levels(labels), levels(labels)), function(s) {
    in_stratum(s, fit_rows(src, which(labels == s)), rows[labels == s])
  })
  structure(fits, class = c(if (inherits(fits[[1L]], "gapfit_k")) "gapfit_k_strata",
                            "gapfit_strata"), call = mc, formula = formula,
            method = fits[[1L]]$method, strata_vars = names(vars), strata = labels,
            n_dropped = n_dropped, source = src)
}

# A value with one element per subject, to be split with the subjects.
is_per_subject <- function(a, n) is.atomic(a) && !is.null(a) && length(a) == n && n > 1L

# The stratum of each subject: the combinations of the values of the
# variables that occur, in the order of their levels (the first variable
# varying slowest), named as survival::survfit() names them: each variable's
# name and value joined by "=", several joined by ", " ("rx=Obs, sex=male").
strata_labels <- function(vars) {
  f <- Map(function(v, nm) {
    v <- if (is.factor(v)) droplevels(v) else factor(v)
    levels(v) <- paste0(nm, "=", levels(v))
    v
  }, vars, names(vars))
  if (length(f) == 1L) return(f[[1L]])
  interaction(f, sep = ", ", lex.order = TRUE, drop = TRUE)
}

# The names of strata picked by `i` (names, numbers or logicals): a name is a
# stratum's name ("rx=Obs") or, where that names a single stratum, its
# values alone ("Obs", "Obs, male"), as strata were named before; NA where
# nothing matches.
strata_pick <- function(nm, i) {
  if (!is.character(i)) return(nm[i])
  bare <- gsub("(^|, )[^=,]*=", "\\1", nm)
  k <- match(i, nm)
  alt <- match(i, bare)
  dup <- bare[duplicated(bare)]
  alt[i %in% dup] <- NA_integer_
  k[is.na(k)] <- alt[is.na(k)]
  nm[k]
}

# The fit of the subjects idx of a formula's source, as gapfit() makes it
# from their rows of the response, of the data and of the per-subject
# arguments.
fit_rows <- function(src, idx) {
  r <- unclass(src$response)[idx, , drop = FALSE]
  if (ncol(r) > 4L) return(fit_rows_k(r, src$args))
  args <- lapply(src$args, function(a) if (is_per_subject(a, src$n)) a[idx] else a)
  fit <- do.call(gapfit.default, c(list(gap1 = r[, "gap1"], event1 = as.integer(r[, "event1"]),
                                gap2 = r[, "gap2"], event2 = as.integer(r[, "event2"]),
                                data = if (!is.null(src$data)) src$data[idx, , drop = FALSE]),
                           args))
  fit$call <- NULL
  fit
}

# Runs expr (a stratum's fit) with its errors and warnings naming the stratum,
# and a fault of its i-th subject naming the caller's row rows[i].
in_stratum <- function(s, expr, rows = NULL) {
  withCallingHandlers(
    tryCatch(with_rows(expr, rows = rows),
             error = function(e) gap_rethrow(e, sprintf("stratum \"%s\": ", s), stratum = s)),
    warning = function(w) {
      gap_rethrow(w, sprintf("stratum \"%s\": ", s), stratum = s)
      invokeRestart("muffleWarning")
    })
}

#' Stratified fits
#'
#' `gapfit(Gaps(gap1, event1, gap2, event2) ~ groups, data)` fits each
#' stratum on its own and returns an object of class `"gapfit_strata"`: a
#' named list of `"gapfit"` objects, one per stratum, so that
#' `fit[["Lev+5FU"]]` (or `fit$Obs`) is the fit of one stratum and
#' `fit[c("Obs", "Lev")]` a stratified fit of some of them. [cdf()],
#' [cdf_grid()], [marginal()], [cdf_ci()], `print`, `summary` and `plot`
#' accept it and give one result per stratum.
#'
#' @section Results by stratum:
#' A function that gives a data frame for one fit gives, for a stratified
#' fit, the strata's data frames bound by rows with a first column `strata`
#' (a factor whose levels are the strata in their order); an attribute that
#' differs between strata becomes a named list of the strata's values. A
#' function that gives a number gives a named vector, one number per stratum,
#' and one that gives a vector (as [cdf()] and [marginal()] at points) gives
#' a matrix with a column per stratum. Any other result (the matrix of
#' [cdf_grid()]) comes as a named list, one element per stratum.
#'
#' @param x,object a `"gapfit_strata"` object.
#' @param i strata to keep: names, numbers or a logical vector.
#' @param times for `summary()`: `NULL`, or times at which to give the
#'   estimates with their intervals of each stratum, as [summary.gapfit()]
#'   gives them, bound in one table with a first column `strata`.
#' @param digits significant digits of the printed estimates.
#' @param ... any argument given here is an error that names it.
#' @return `[` returns a `"gapfit_strata"` object of the strata selected;
#'   `summary()` a list of class `"summary.gapfit_strata"` holding the
#'   `"summary.gapfit"` of each stratum; `print` methods return their
#'   argument invisibly.
#' @seealso [gapfit()], [gaptest()] for a test that the strata share one
#'   distribution, [plot.gapfit_strata()].
#' @examples
#' fit <- gapfit(Gaps(gap1, event1, gap2, event2) ~ rx, data = colon_gaps)
#' fit
#' cdf(fit, x = 730, y = 365)
#' head(marginal(fit))
#' fit[["Lev+5FU"]]
#' @name gapfit_strata
#' @md
NULL

is_strata <- function(fit) inherits(fit, "gapfit_strata")

# The strata of a stratified fit as a plain named list of "gapfit" objects.
strata_fits <- function(fit) {
  a <- attributes(fit)
  out <- unclass(fit)
  attributes(out) <- list(names = a$names)
  out
}

#' @rdname gapfit_strata
#' @export
"[.gapfit_strata" <- function(x, i, ...) {
  check_dots("[.gapfit_strata", ...)
  nm <- names(x)
  keep <- strata_pick(nm, i)
  if (anyNA(keep) || !length(keep)) {
    gap_abort("the strata to keep must name, number or select strata of the fit", "argument", arg = "i")
  }
  keep <- unique(keep)
  a <- attributes(x)
  labels <- a$strata
  sel <- which(labels %in% keep)
  src <- a$source
  src$args <- lapply(src$args, function(v) if (is_per_subject(v, src$n)) v[sel] else v)
  src$response <- src$response[sel]
  if (!is.null(src$data)) src$data <- src$data[sel, , drop = FALSE]
  src$n <- length(sel)
  out <- strata_fits(x)[keep]
  attributes(out) <- c(list(names = keep), a[setdiff(names(a), "names")])
  attr(out, "strata") <- factor(labels[sel], levels = keep)
  attr(out, "source") <- src
  out
}

# A function of one fit evaluated stratum by stratum: FUN(fit[[s]], ...) for
# each stratum s, the results bound as the help of gapfit_strata describes.
# This is the body of every "gapfit_strata" method: the method checks its
# arguments once, then hands the worker that its "gapfit" method calls to
# strata_apply(), with the checked arguments.
strata_apply <- function(fit, FUN, ...) {
  res <- lapply(strata_fits(fit), function(f) FUN(check_fit(f), ...))
  strata_bind(res)
}

strata_bind <- function(res) {
  nm <- names(res)
  if (all(vapply(res, is.data.frame, NA))) {
    rows <- vapply(res, nrow, 1L)
    out <- do.call(rbind, unname(res))
    out <- cbind(data.frame(strata = factor(rep(nm, rows), levels = nm)), out)
    rownames(out) <- NULL
    class(out) <- class(res[[1L]])
    extra <- setdiff(names(attributes(res[[1L]])), c("names", "row.names", "class"))
    for (a in extra) {
      vals <- lapply(res, attr, a, exact = TRUE)
      same <- all(vapply(vals, identical, NA, vals[[1L]]))
      attr(out, a) <- if (same) vals[[1L]] else vals
    }
    return(out)
  }
  plain <- vapply(res, function(r) is.atomic(r) && is.null(dim(r)) && !is.null(r), NA)
  lens <- lengths(res)
  if (all(plain) && all(lens == lens[1L])) {
    if (lens[1L] == 1L) return(stats::setNames(unlist(res, use.names = FALSE), nm))
    out <- do.call(cbind, unname(res))
    dimnames(out) <- list(names(res[[1L]]), nm)
    return(out)
  }
  res
}

#' @rdname gapfit_strata
#' @param name a stratum's name, or its values alone.
#' @export
"[[.gapfit_strata" <- function(x, i, ...) {
  check_dots("[[.gapfit_strata", ..., allow = "exact")
  if (is.character(i) && length(i) == 1L) {
    k <- strata_pick(names(x), i)
    if (!is.na(k)) i <- k
  }
  strata_fits(x)[[i]]
}

#' @rdname gapfit_strata
#' @export
"$.gapfit_strata" <- function(x, name) {
  k <- strata_pick(names(x), name)
  if (is.na(k)) NULL else strata_fits(x)[[k]]
}

# The fit of all the subjects of a stratified fit together, by the same
# estimator with the same settings.
pooled_fit <- function(fit) {
  src <- attr(fit, "source")
  fit_rows(src, seq_len(src$n))
}

# The results by stratum of a function of points: a matrix (a row a point,
# a column a stratum) gets the points as its row names, so that every
# matrix returned is labelled both ways.
label_points <- function(out, labels) {
  if (is.matrix(out) && is.null(rownames(out)) && nrow(out) == length(labels)) {
    rownames(out) <- labels
  }
  out
}

# A stratified fit given to a function that takes one fit.
stop_strata <- function() {
  gap_abort("'fit' is a stratified fit: this function takes one stratum's fit, as fit[[\"name\"]] gives it",
            "fit", arg = "fit")
}
