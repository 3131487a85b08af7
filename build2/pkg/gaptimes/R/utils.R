# Helpers shared by the R layer: how values appear in messages, the checks
# of arguments that several functions take, and the recycling of points.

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
  if (is.numeric(v) && length(v) == 1L) return(show_value(v))
  if (is.logical(v) && length(v) == 1L && !is.object(v)) return(as.character(v))
  type_name(v)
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
    gap_abort(sprintf("'%s' must be one of %s, not %s", name,
                      paste0("\"", choices, "\"", collapse = ", "), got), arg = name)
  }
  value
}

check_method <- function(method) check_choice(method, gap_methods, "method")

check_flag <- function(v, name) {
  if (!is.logical(v) || length(v) != 1L || is.na(v)) {
    gap_abort(sprintf("'%s' must be TRUE or FALSE, not %s", name, show_scalar(v)), arg = name)
  }
  v
}

# A fit whose arrays can be passed to the compiled routines: a known method,
# n one positive integer, and every prepared array of that method present,
# of its storage mode and of length n. O(1): the values are not read.
check_fit <- function(fit) {
  if (is_strata(fit)) stop_strata()
  if (!inherits(fit, "gapfit")) {
    gap_abort("'fit' must be a \"gapfit\" object, as made by gapfit()", "fit", arg = "fit")
  }
  damaged <- function(what) {
    gap_abort(sprintf("'fit' is not a valid \"gapfit\" object: %s (was it edited? refit it with gapfit())",
                      what), "fit", arg = "fit")
  }
  m <- fit$method
  if (!is.character(m) || length(m) != 1L || is.na(m) || !(m %in% gap_methods)) {
    damaged(sprintf("its method must be one of %s", paste0("\"", gap_methods, "\"", collapse = ", ")))
  }
  n <- fit$n
  if (!is.integer(n) || length(n) != 1L || is.na(n) || n < 1L) {
    damaged(sprintf("its n must be one positive integer, not %s", show_scalar(n)))
  }
  p <- fit$prepared
  if (!is.list(p)) damaged("it holds no prepared sample")
  for (nm in gap_native[[m]]$prepared) {
    v <- p[[nm]]
    if (is.null(v)) damaged(sprintf("its prepared sample lacks '%s'", nm))
    if (typeof(v) != gap_field_modes[[nm]]) {
      damaged(sprintf("its prepared '%s' must be of type %s, not %s", nm, gap_field_modes[[nm]],
                      typeof(v)))
    }
    if (length(v) != n) {
      damaged(sprintf("its prepared '%s' has length %.0f, not n = %d", nm, as.double(length(v)), n))
    }
  }
  invisible(fit)
}

check_points <- function(v, name) {
  if (!(is.numeric(v) || (is.logical(v) && all(is.na(v))))) {
    gap_abort(sprintf("'%s' must be numeric, not %s", name, type_name(v)), arg = name)
  }
  as.vector(as.double(v))
}

# Whole numbers: one finite whole number in [lower, integer max].
check_count <- function(v, name, lower, what) {
  if (!is.numeric(v) || length(v) != 1L || !is.finite(v) || v < lower || v != floor(v) ||
      v > .Machine$integer.max) {
    gap_abort(sprintf("'%s' must be %s, not %s", name, what, show_scalar(v)), arg = name)
  }
  as.integer(v)
}

check_replicates <- function(B) {
  B <- check_count(B, "B", 2, "a whole number of replicates, at least 2")
  if (B > max_replicates) {
    gap_abort(sprintf("'B' = %s is more replicates than an interval draws (at most %s)",
                      format(B, big.mark = ","), format(max_replicates, big.mark = ",")),
              "limit", arg = "B")
  }
  B
}

# Bounds on what resampling may hold, checked before anything is allocated:
# each replicate has a stream seed, and the B x points matrix of replicate
# estimates is returned with the interval.
max_replicates <- 1e6L
max_replicate_values <- 1e8

# An empty B x k matrix for replicate estimates, within the bound.
replicate_matrix <- function(B, k) {
  check_replicate_values(B, k)
  matrix(NA_real_, B, k)
}

check_replicate_values <- function(B, k) {
  if (as.double(B) * k > max_replicate_values) {
    gap_abort(sprintf("%s replicates at %s points would hold %s estimates (%.1f GB), more than the %s allowed: ask fewer points or fewer replicates 'B'",
                      format(B, big.mark = ","), format(k, big.mark = ","),
                      format(as.double(B) * k, big.mark = ",", scientific = FALSE),
                      as.double(B) * k * 8 / 2^30,
                      format(max_replicate_values, big.mark = ",", scientific = FALSE)),
              "limit", arg = "B")
  }
  invisible()
}

# A positive whole number of any size (capped later to what can be used).
check_cores <- function(cores) {
  if (!is.numeric(cores) || length(cores) != 1L || !is.finite(cores) || cores < 1 ||
      cores != floor(cores)) {
    gap_abort(sprintf("'cores' must be a whole number, at least 1, not %s", show_scalar(cores)),
              arg = "cores")
  }
  as.double(cores)
}

check_level <- function(level) {
  if (!is.numeric(level) || length(level) != 1L || is.na(level) || level <= 0 ||
      level >= 1) {
    gap_abort(sprintf("'level' must be a number strictly between 0 and 1, not %s",
                      show_scalar(level)), arg = "level")
  }
  as.double(level)
}

# A cluster, "future" (the futureverse, through future.apply), or NULL.
check_cluster <- function(cl) {
  if (identical(cl, "future")) {
    if (!requireNamespace("future.apply", quietly = TRUE)) {
      gap_abort("'cl = \"future\"' runs the replicates through the future.apply package, which is not installed: install.packages(\"future.apply\")",
                "package", arg = "cl")
    }
    return(invisible(cl))
  }
  if (!is.null(cl) && (!inherits(cl, "cluster") || length(cl) == 0L)) {
    gap_abort(sprintf("'cl' must be NULL or a cluster made by parallel::makeCluster() (or \"future\"), not %s",
                 if (inherits(cl, "cluster")) "an empty cluster"
                 else if (is.character(cl) && length(cl) == 1L) sprintf("\"%s\"", cl)
                 else type_name(cl)),
              arg = "cl")
  }
  invisible(cl)
}

# How to turn times of a date or duration class into numbers.
time_hint <- function(v, name) {
  if (inherits(v, "difftime")) {
    sprintf(": give the times as numbers in one unit, as as.numeric(%s, units = \"%s\") does",
            name, units(v))
  } else if (inherits(v, c("Date", "POSIXt"))) {
    sprintf(": a gap time is a duration; give it as numbers, as as.numeric(end - start, units = \"days\") does for dates")
  } else {
    ""
  }
}

# The gap argument: 1 or 2.
check_gap <- function(gap) {
  if (!is.numeric(gap) || length(gap) != 1L || is.na(gap) || !(gap %in% c(1, 2))) {
    gap_abort(sprintf("'gap' must be 1 (the first gap time) or 2 (the second), not %s",
                      show_scalar(gap)), "argument", arg = "gap")
  }
  as.integer(gap)
}

# The named vectors in `...` recycled to the longest, as base R's arithmetic
# does (with its warning when the lengths do not fit); empty when any is
# empty.
recycle_args <- function(...) {
  args <- list(...)
  lens <- lengths(args)
  len <- if (any(lens == 0L)) 0L else max(lens)
  if (len > 0L && any(len %% lens != 0L)) {
    nm <- sprintf("'%s'", names(args))
    k <- length(nm)
    gap_warn(if (k == 2L) {
               sprintf("the longer of %s and %s is not a multiple of the length of the shorter",
                       nm[1L], nm[2L])
             } else {
               sprintf("the longest of %s and %s is not a multiple of the length of the others",
                       paste(nm[-k], collapse = ", "), nm[k])
             }, "argument")
  }
  lapply(args, rep_len, len)
}

recycle_pairs <- function(x, y) recycle_args(x = x, y = y)
