# Conditions: every error and warning the package signals is classed, so that
# callers (and tests) can catch one kind without matching its words.
#
# An error has classes c("gaptimes_error_<kind>", "gaptimes_error", "error",
# "condition"), a warning c("gaptimes_warning_<kind>", "gaptimes_warning",
# "warning", "condition"); fields given in `...` (arg = "B", row = 5L, ...)
# are kept in the condition object. The kinds:
#
#   errors    argument  an argument of the wrong type or value
#             unused    an argument the function does not take (also "argument")
#             data      a value of the sample, named by its row
#             fit       an object that is not (or no longer) a valid fit
#             estimate  a sample from which the estimate cannot be computed
#             limit     work or memory beyond the bounds the package sets
#             cluster   a parallel worker that failed or was lost
#             package   a package that is needed and not installed
#   warnings  ignored   an argument that has no effect here
#             argument  an argument taken, but likely not as meant (recycled)
#             data      values of the sample that the estimate leaves out
#             estimate  an estimate of doubtful value (small or empty strata,
#                       failed presmoothing fits)
#             replicates  bootstrap replicates or permutations not finite
#             platform  a backend not available on this platform
#
# Messages are short, say what was wrong with what (naming the argument, and
# the row of the caller's data), and end without a full stop.

condition_kinds <- list(
  error = c("argument", "unused", "data", "fit", "estimate", "limit", "cluster", "package"),
  warning = c("ignored", "argument", "data", "estimate", "replicates", "platform")
)

condition_class <- function(type, kind) {
  if (!is.character(kind) || length(kind) < 1L || !all(kind %in% condition_kinds[[type]])) {
    stop(sprintf("internal: unknown %s kind %s", type, paste(kind, collapse = ", ")))
  }
  c(paste0("gaptimes_", type, "_", kind), paste0("gaptimes_", type))
}

# Signals a classed error. `message` is pasted together (no separator);
# `class` names its kind (see above), or several from the most specific.
gap_abort <- function(message, class = "argument", ..., call = NULL) {
  if (identical(class, "unused")) class <- c("unused", "argument")
  stop(errorCondition(paste0(message, collapse = ""), ...,
                      class = condition_class("error", class), call = call))
}

# Signals a classed warning; returns its message invisibly.
gap_warn <- function(message, class = "data", ..., call = NULL) {
  msg <- paste0(message, collapse = "")
  warning(warningCondition(msg, ..., class = condition_class("warning", class), call = call))
  invisible(msg)
}

# Re-signals a condition caught from other code (a refit, a presmoothing
# model, a stratum) as one of ours, its message prefixed: errors keep their
# original as the field `parent`.
gap_rethrow <- function(cnd, prefix, class = "estimate", ...) {
  msg <- paste0(prefix, conditionMessage(cnd))
  if (inherits(cnd, "error")) {
    if (inherits(cnd, "gaptimes_error")) {
      cnd$message <- msg
      stop(cnd)
    }
    gap_abort(msg, class, parent = cnd, ...)
  }
  if (inherits(cnd, "gaptimes_warning")) {
    cnd$message <- msg
    warning(cnd)
  } else {
    gap_warn(msg, class, ...)
  }
}

# "row 5", or "row 5 (id 17)" when the caller's data has identifiers: how a
# message names one observation. `i` indexes the rows as the caller gave them.
row_label <- function(i, id = NULL) {
  if (is.null(id) || length(id) < i) return(sprintf("row %d", i))
  sprintf("row %d (id %s)", i, format(id[[i]]))
}

# The identifiers of the rows of a caller's data: its column `id`, if any.
row_ids <- function(data) {
  if (is.data.frame(data) && "id" %in% names(data) && is.atomic(data$id)) data$id
}

# Evaluates expr, so that a data error about "row i" of the sample it works
# on names the caller's row: rows[i] when `rows` maps the sample's rows to
# the caller's (a stratum's subjects), and the row's identifier id[[i]] when
# the caller's data has one. The condition keeps the caller's row as `row`.
with_rows <- function(expr, id = NULL, rows = NULL) {
  if (is.null(id) && is.null(rows)) return(expr)
  withCallingHandlers(expr, gaptimes_error_data = function(e) {
    i <- e$row
    if (!is.numeric(i) || length(i) != 1L || is.na(i)) return()
    from <- sprintf("row %d", i)
    j <- if (!is.null(rows) && i <= length(rows)) rows[[i]] else i
    to <- if (!is.null(id) && !isTRUE(e$has_id) && j <= length(id)) row_label(j, id)
          else sprintf("row %d", j)
    if (identical(from, to)) return()
    e$message <- sub(from, to, conditionMessage(e), fixed = TRUE)
    e$row <- j
    if (!is.null(id) && !isTRUE(e$has_id)) {
      e$id <- id[[j]]
      e$has_id <- TRUE
    }
    stop(e)
  })
}

# Rejects what reached `...` of the function `fn` (the name of a function of
# the package, as a string) and that it does not use: a misspelt argument
# must not be dropped in silence. `allow` lists names that may pass (those a
# generic hands to every method). The error names the argument, and the
# closest formal of `fn` when there is one.
#   f <- function(fit, level = 0.95, ...) { check_dots("f", ...); ... }
check_dots <- function(fn, ..., allow = character(0)) {
  if (...length() == 0L) return(invisible())
  nms <- names(substitute(list(...)))[-1L]
  if (is.null(nms)) nms <- rep("", ...length())
  bad <- which(!(nms %in% allow) | nms == "")
  if (!length(bad)) return(invisible())
  fun <- get0(fn, envir = asNamespace("gaptimes"), mode = "function")
  formals <- setdiff(names(formals(fun)), "...")
  # a method (or the worker a method hands its arguments to) is named as the
  # user calls it, by its generic
  fn <- sub("^print[.]summary[.].*$", "print", sub("^summary_at_times$", "summary", fn))
  fn <- sub("[.](gapfit(_strata|_k|_k_strata|_cov|_ci)?|gaptest|Gaps|default|formula|data[.]frame)$",
            "", fn)
  nm <- nms[bad[1L]]
  if (nm == "") {
    gap_abort(sprintf("%s() was given %d unnamed argument%s that it does not use",
                      fn, sum(nms[bad] == ""), if (sum(nms[bad] == "") > 1L) "s" else ""),
              "unused", arg = "")
  }
  # the function's own arguments first: `allow` may hold many short names
  # (graphical parameters) that would otherwise be taken as prefixes
  near <- closest_name(nm, formals)
  if (!length(near)) near <- closest_name(nm, allow)
  gap_abort(sprintf("%s() has no argument '%s'%s", fn, nm,
                    if (length(near)) sprintf(": did you mean '%s'?", near) else ""),
            "unused", arg = nm)
}

# The name among `candidates` that `nm` most likely misspells (a prefix or
# an ending, as "core" of "cores" or "conf.level" of "level", or an edit
# distance of at most a third of its length), or character(0).
closest_name <- function(nm, candidates) {
  candidates <- unique(candidates[nzchar(candidates)])
  if (!length(candidates)) return(character(0))
  pre <- candidates[startsWith(candidates, nm) | startsWith(nm, candidates) |
                      (nchar(candidates) >= 3L & endsWith(nm, candidates))]
  if (length(pre)) return(pre[1L])
  d <- drop(utils::adist(tolower(nm), tolower(candidates)))
  ok <- d <= max(1, floor(nchar(nm) / 3))
  if (!any(ok)) return(character(0))
  candidates[ok][which.min(d[ok])]
}
