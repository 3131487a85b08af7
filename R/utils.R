# Helpers shared by the R layer: how values appear in messages, and the
# checks of arguments that several functions take.

# A value of one subject as it appears in a message.
show_value <- function(v) {
  if (is.na(v)) return(if (is.nan(v)) "NaN" else "NA")
  format(v, digits = 15)
}

type_name <- function(v) {
  if (is.null(v)) "NULL" else if (is.factor(v)) "a factor"
  else paste0("of type ", typeof(v), if (is.object(v)) paste0(" (class \"", class(v)[1L], "\")"))
}

# What a scalar argument was given, for "'arg' must be ..., not <this>": the
# number itself when it is one number, else its type.
show_scalar <- function(v) {
  if (is.numeric(v) && length(v) == 1L) show_value(v) else type_name(v)
}

# One of `choices`, as match.arg() picks it: the whole vector of choices (the
# formal's default) gives the first; otherwise one exact element, or an error
# naming the argument and the choices.
check_choice <- function(value, choices, name) {
  if (identical(value, choices)) return(choices[[1L]])
  if (!is.character(value) || length(value) != 1L || is.na(value) ||
      !(value %in% choices)) {
    got <- if (is.character(value) && length(value) == 1L) sprintf("\"%s\"", value)
           else paste0("an object of class \"", class(value)[1L], "\" and length ",
                       length(value))
    stop(sprintf("'%s' must be one of %s, not %s", name,
                 paste0("\"", choices, "\"", collapse = ", "), got), call. = FALSE)
  }
  value
}

check_method <- function(method) check_choice(method, gap_methods, "method")

check_flag <- function(v, name) {
  if (!is.logical(v) || length(v) != 1L || is.na(v)) {
    stop(sprintf("'%s' must be TRUE or FALSE", name), call. = FALSE)
  }
  v
}

check_fit <- function(fit) {
  if (is_strata(fit)) stop_strata()
  if (!inherits(fit, "gapfit")) {
    stop("'fit' must be a \"gapfit\" object, as made by gapfit()", call. = FALSE)
  }
  invisible(fit)
}

check_points <- function(v, name) {
  if (!(is.numeric(v) || (is.logical(v) && all(is.na(v))))) {
    stop(sprintf("'%s' must be numeric, not %s", name, type_name(v)), call. = FALSE)
  }
  as.vector(as.double(v))
}

# Whole numbers: one finite whole number in [lower, integer max].
check_count <- function(v, name, lower, what) {
  if (!is.numeric(v) || length(v) != 1L || !is.finite(v) || v < lower || v != floor(v) ||
      v > .Machine$integer.max) {
    stop(sprintf("'%s' must be %s, not %s", name, what, show_scalar(v)), call. = FALSE)
  }
  as.integer(v)
}

check_replicates <- function(B) check_count(B, "B", 2, "a whole number of replicates, at least 2")

check_cores <- function(cores) check_count(cores, "cores", 1, "a whole number, at least 1")

check_level <- function(level) {
  if (!is.numeric(level) || length(level) != 1L || is.na(level) || level <= 0 ||
      level >= 1) {
    stop(sprintf("'level' must be a number strictly between 0 and 1, not %s",
                 show_scalar(level)), call. = FALSE)
  }
  as.double(level)
}

check_cluster <- function(cl) {
  if (!is.null(cl) && (!inherits(cl, "cluster") || length(cl) == 0L)) {
    stop(sprintf("'cl' must be NULL or a cluster made by parallel::makeCluster(), not %s",
                 if (inherits(cl, "cluster")) "an empty cluster" else type_name(cl)),
         call. = FALSE)
  }
  invisible(cl)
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


# Calls a native entry point the way R's .C does, NaN and Inf passed through.
gap_c <- function(.entry, ...) .C(.entry, ..., NAOK = TRUE, PACKAGE = "gaptimes")
