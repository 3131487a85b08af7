# The table of methods: for each estimator its label, its four compiled
# entry points, and the arrays of the prepared sample that each takes, in
# their argument order. Every call into the compiled library is built from
# this table, so that a method is one entry here rather than a branch in
# each caller.
#
# Fields of a method:
#   label         what the estimator is, for printing.
#   entries       the entry points: preparation ("sort"), F at one point
#                 ("point"), F over a grid ("grid") and the marginal of the
#                 second gap time ("marginal").
#   sort_in       the arrays the preparation takes (then n), all permuted by
#                 it in place.
#   prepared      the arrays of the prepared sample that the fit keeps.
#   fields        the prepared arrays that the point and grid routines take,
#                 in order (then n, the evaluation points and the output).
#   marginal_in   the prepared arrays that the marginal routine takes.
#   marginal      "steps": the routine lists the step function (times,
#                 probs, count); "points": it evaluates at given times.
#   run_key       kmw and kmpw: the array that orders subjects inside a run
#                 of tied total times (descending), which their weights
#                 depend on.
#   censoring     ipcw2: the censoring survival arrays, each evaluated at the
#                 prepared array named by its value.
#   y_in_weights  y enters the estimate through the censoring weight at
#                 gap1 + y, not through a count of second gap times: F is
#                 not a step function in y, and y cannot be snapped.
#   drops_zero_gap2  the estimator recognises an observed first gap by a
#                 positive second gap, so that an observed first gap with a
#                 zero second gap does not enter it.
#   major         the axis along which a grid costs a pass over the sample
#                 per distinct value ("x" for ckm, "y" otherwise).
#   canonical     the order into which the R layer puts the subjects before
#                 the preparation: sample arrays, "-" for descending, the
#                 first being the key that the preparation sorts by (so that
#                 its sort finds them in order). The keys cover every array
#                 of a subject: subjects that tie on all of them are equal,
#                 and the prepared sample is a function of the sample alone,
#                 not of the order of its rows.

gap_native <- list(
  kmw = list(
    label = "Kaplan-Meier weights",
    entries = c(sort = "JntSortKMW", point = "JntDistKMW", grid = "JntMatrixKMW",
                marginal = "JntMarginalKMW"),
    sort_in = c("gap1", "gap2", "event2", "total"),
    prepared = c("gap1", "gap2", "event2"),
    fields = c("gap1", "gap2", "event2"),
    marginal_in = c("gap2", "event2"),
    marginal = "steps",
    run_key = "event2",
    censoring = NULL,
    y_in_weights = FALSE,
    drops_zero_gap2 = FALSE,
    major = "y",
    canonical = c("total", "-event2", "gap1", "gap2", "event1")
  ),
  kmpw = list(
    label = "presmoothed Kaplan-Meier weights",
    entries = c(sort = "JntSortKMPW", point = "JntDistKMPW", grid = "JntMatrixKMPW",
                marginal = "JntMarginalKMPW"),
    sort_in = c("gap1", "gap2", "prob2", "total"),
    prepared = c("gap1", "gap2", "prob2"),
    fields = c("gap1", "gap2", "prob2"),
    marginal_in = c("gap2", "prob2"),
    marginal = "steps",
    run_key = "prob2",
    censoring = NULL,
    y_in_weights = FALSE,
    drops_zero_gap2 = FALSE,
    major = "y",
    canonical = c("total", "-prob2", "gap1", "gap2", "event1", "event2")
  ),
  ckm = list(
    label = "conditional Kaplan-Meier",
    entries = c(sort = "JntSortCKM", point = "JntDistCKM", grid = "JntMatrixCKM",
                marginal = "JntMarginalCKM"),
    sort_in = c("gap1", "event1", "gap2", "event2"),
    prepared = c("gap1", "event1", "gap2", "event2"),
    fields = c("gap1", "event1", "gap2", "event2"),
    marginal_in = c("gap1", "event1", "gap2", "event2"),
    marginal = "steps",
    run_key = NULL,
    censoring = NULL,
    y_in_weights = FALSE,
    drops_zero_gap2 = FALSE,
    major = "x",
    canonical = c("gap1", "event1", "gap2", "event2")
  ),
  ipcw1 = list(
    label = "inverse probability of censoring weighting, Kaplan-Meier censoring",
    entries = c(sort = "JntSortIPCW1", point = "JntDistIPCW1", grid = "JntMatrixIPCW1",
                marginal = "JntMarginalIPCW1"),
    sort_in = c("gap1", "event1", "gap2", "event2", "total"),
    prepared = c("gap1", "event1", "gap2", "event2", "total"),
    fields = c("gap1", "event1", "gap2", "event2", "total"),
    marginal_in = c("gap1", "event1", "gap2", "event2", "total"),
    marginal = "points",
    run_key = NULL,
    censoring = NULL,
    y_in_weights = TRUE,
    drops_zero_gap2 = TRUE,
    major = "y",
    canonical = c("gap1", "event1", "gap2", "event2")
  ),
  ipcw2 = list(
    label = "inverse probability of censoring weighting, supplied censoring",
    entries = c(sort = "JntSortIPCW2", point = "JntDistIPCW2", grid = "JntMatrixIPCW2",
                marginal = "JntMarginalIPCW2"),
    sort_in = c("gap1", "gap2", "total"),
    prepared = c("gap1", "csurv1", "gap2", "total", "csurv"),
    fields = c("gap1", "csurv1", "gap2", "total", "csurv"),
    marginal_in = c("gap1", "csurv1", "gap2", "total", "csurv"),
    marginal = "points",
    run_key = NULL,
    censoring = c(csurv1 = "gap1", csurv = "total"),
    y_in_weights = TRUE,
    drops_zero_gap2 = TRUE,
    major = "y",
    canonical = c("gap1", "gap2", "event1", "event2")
  )
)

gap_methods <- names(gap_native)

# The storage mode of each array a routine can take.
gap_field_modes <- c(gap1 = "double", event1 = "integer", gap2 = "double",
                     event2 = "integer", total = "double", prob2 = "double",
                     csurv1 = "double", csurv = "double")

method_spec <- function(method) gap_native[[method]]


# Calls operation `op` of `method` with the arrays `arrays` (a list, in the
# routine's order) followed by the further arguments in `...`.
native_call <- function(method, op, arrays, ...) {
  do.call(gap_c, c(list(gap_native[[method]]$entries[[op]]), unname(arrays), list(...)))
}

# Prepares a sample (a list holding at least the arrays of sort_in, of the
# right storage modes) for `method`: the prepared arrays of the table, in the
# estimator's order, without the censoring survival of ipcw2.
native_prepare <- function(method, s) {
  spec <- gap_native[[method]]
  r <- native_call(method, "sort", s[spec$sort_in], as.integer(length(s$gap1)))
  names(r)[seq_along(spec$sort_in)] <- spec$sort_in
  r[intersect(spec$prepared, spec$sort_in)]
}

# One grid call over xs by ys (ascending, no NA) on the prepared arrays p of
# n subjects: the nx x ny matrix.
native_grid_call <- function(method, p, n, xs, ys) {
  nx <- length(xs)
  ny <- length(ys)
  if (nx == 0L || ny == 0L) return(matrix(numeric(0), nx, ny))
  r <- native_call(method, "grid", p[gap_native[[method]]$fields], as.integer(n),
                   as.double(xs), as.double(ys), as.integer(nx), as.integer(ny),
                   grid = double(nx * ny))
  g <- r$grid
  dim(g) <- c(nx, ny)
  g
}

# The step function listed by a "steps" marginal: data.frame(time, prob).
native_marginal_steps <- function(method, p, n) {
  r <- native_call(method, "marginal", p[gap_native[[method]]$marginal_in], as.integer(n),
                   times = double(n), probs = double(n), count = integer(1))
  k <- seq_len(r$count)
  data.frame(time = r$times[k], prob = r$probs[k])
}

# A "points" marginal at the times ys (no NA), each computed on its own.
native_marginal_points <- function(method, p, n, ys) {
  ny <- length(ys)
  if (ny == 0L) return(numeric(0))
  r <- native_call(method, "marginal", p[gap_native[[method]]$marginal_in], as.integer(n),
                   as.double(ys), probs = double(ny), as.integer(ny))
  r$probs
}

# The canonical order of the subjects of a sample (a list of sample arrays)
# for `method`: the permutation by its canonical keys, those of the keys
# that the sample holds (prob2 is absent before presmoothing). radix order
# is stable and exact on doubles.
canonical_order <- function(method, s) {
  keys <- gap_native[[method]]$canonical
  dec <- startsWith(keys, "-")
  nm <- sub("^-", "", keys)
  have <- !vapply(nm, function(k) is.null(s[[k]]), TRUE)
  do.call(order, c(unname(s[nm[have]]), list(decreasing = dec[have], method = "radix")))
}
