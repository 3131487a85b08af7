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
#   kernel        the evaluation kernel of the R layer (evaluate.R):
#                 "weighted" (a sum of weights over a quadrant), "ckm" (one
#                 walk per x) or "ipcw" (one pass per y).
#   terms         the kernel routine that forms the fit's terms, which
#                 depend on the sample only (weights, inverse censoring
#                 weights), from the prepared arrays terms_in.
#   major         the axis along which a grid costs a pass over the sample
#                 per distinct value ("x" for ckm, "y" otherwise).
#   cost          the model of the time a grid call takes (see grid_cost).
#   canonical     the order into which the R layer puts the subjects before
#                 the preparation: sample arrays, "-" for descending, the
#                 first being the key that the preparation sorts by (so that
#                 its sort finds them in order). The keys cover every array
#                 of a subject: subjects that tie on all of them are equal,
#                 and the prepared sample is a function of the sample alone,
#                 not of the order of its rows.

# The time of one native grid call, in seconds, as a linear model of n, nx
# and ny: `call` per subject once per call (the copies and the sort of the
# sample the routine makes; for ckm the sort of the selection), `major` per
# subject for each value of the major axis (a pass over the sample, or over
# the sorted selection, per value) and `cell` per cell. Measured at n = 10^6
# on one core (bench/interrupt.R times the calls; the ipcw column cost is that of
# small y, where most second gaps exceed y, about twice that of large y);
# retune here when the routines change. The R layer cuts grids and point
# sets into native calls of at most grid_budget seconds by this model, so
# that an interrupt is seen between calls (a call that cannot be cut, such as
# one of a single major value, or a call whose fixed part alone exceeds the
# budget, may take longer: a call's variable part may always be as large as
# its fixed part, so that the fixed part costs at most half the time).
grid_cost <- list(
  kmw = c(call = 2.5e-7, major = 6e-10, cell = 1e-8),
  ckm = c(call = 5e-8, major = 7e-10, cell = 5e-9),
  ipcw = c(call = 3e-8, major = 1.8e-9, cell = 2e-9)
)

# Seconds of work that one native call should not exceed.
grid_budget <- 0.4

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
    kernel = "weighted",
    terms = "GtWeightsKMW",
    terms_in = "event2",
    major = "y",
    cost = grid_cost$kmw,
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
    kernel = "weighted",
    terms = "GtWeightsKMPW",
    terms_in = "prob2",
    major = "y",
    cost = grid_cost$kmw,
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
    kernel = "ckm",
    terms = NULL,
    terms_in = NULL,
    major = "x",
    cost = grid_cost$ckm,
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
    kernel = "ipcw",
    terms = "GtTermsIPCW1",
    terms_in = c("gap1", "event1", "gap2", "event2", "total"),
    major = "y",
    cost = grid_cost$ipcw,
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
    kernel = "ipcw",
    terms = "GtTermsIPCW2",
    terms_in = c("csurv1", "gap2", "csurv"),
    major = "y",
    cost = grid_cost$ipcw,
    canonical = c("gap1", "gap2", "event1", "event2")
  )
)

gap_methods <- names(gap_native)

# The storage mode of each array a routine can take.
gap_field_modes <- c(gap1 = "double", event1 = "integer", gap2 = "double",
                     event2 = "integer", total = "double", prob2 = "double",
                     csurv1 = "double", csurv = "double")

method_info <- function(method) gap_native[[method]]


# Calls operation `op` of `method` with the arrays `arrays` (a list, in the
# routine's order) followed by the further arguments in `...`.
native_call <- function(method, op, arrays, ...) {
  do.call(gap_c, c(list(gap_native[[method]]$entries[[op]]), unname(arrays), list(...)))
}

# Prepares a sample (a list holding at least the arrays of sort_in, of the
# right storage modes) for `method`: the prepared arrays of the table, in the
# estimator's order, without the censoring survival of ipcw2.
native_prepare <- function(method, s) {
  info <- gap_native[[method]]
  r <- native_call(method, "sort", s[info$sort_in], as.integer(length(s$gap1)))
  names(r)[seq_along(info$sort_in)] <- info$sort_in
  r[intersect(info$prepared, info$sort_in)]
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
# that the sample holds (prob2 is absent before presmoothing), then by the
# columns of `extra` (the covariates of a presmoothing formula, a row per
# subject), so that subjects tied on every time but not on a covariate
# still have one order. radix order is stable and exact on doubles, and
# orders strings bytewise whatever the locale.
canonical_order <- function(method, s, extra = NULL) {
  keys <- gap_native[[method]]$canonical
  dec <- startsWith(keys, "-")
  nm <- sub("^-", "", keys)
  have <- !vapply(nm, function(k) is.null(s[[k]]), TRUE)
  more <- order_keys(extra)
  do.call(order, c(unname(s[nm[have]]), more,
                   list(decreasing = c(dec[have], rep(FALSE, length(more))),
                        method = "radix")))
}

# The columns of a data frame as vectors that order() sorts by value: a
# matrix column gives one key a column, a factor its codes (its levels do
# not depend on the order of the rows), any other class its xtfrm().
order_keys <- function(d) {
  if (is.null(d) || !length(d)) return(list())
  keys <- list()
  for (v in d) {
    if (is.matrix(v)) {
      keys <- c(keys, order_keys(as.data.frame(unclass(v))))
    } else if (is.factor(v)) {
      keys <- c(keys, list(as.integer(v)))
    } else if (is.numeric(v) || is.character(v) || is.logical(v)) {
      keys <- c(keys, list(as.vector(unclass(v))))
    } else {
      keys <- c(keys, list(xtfrm(v)))
    }
  }
  unname(keys)
}

# The modelled seconds of one grid call of `method` over nx x ny values on n
# subjects.
grid_call_cost <- function(method, n, nx, ny) {
  info <- gap_native[[method]]
  k <- info$cost
  n_major <- if (info$major == "x") nx else ny
  n * k[["call"]] + n * k[["major"]] * n_major + k[["cell"]] * nx * ny
}

# The seconds a grid call of `method` on n subjects may take: the budget, or
# twice the call's fixed part when that is larger.
grid_call_limit <- function(method, n) {
  max(grid_budget, 2 * n * gap_native[[method]]$cost[["call"]])
}

# Whether a grid call of `method` on n subjects over m major by q minor
# values keeps within the time limit and the cell bound max_cells.
grid_call_fits <- function(method, n, m, q, max_cells) {
  major_x <- gap_native[[method]]$major == "x"
  cost <- if (major_x) grid_call_cost(method, n, m, q) else grid_call_cost(method, n, q, m)
  m * q <= max_cells && cost <= grid_call_limit(method, n)
}

# The largest k in 1..hi for which ok(k) holds (ok decreasing in k), or 1.
largest_fitting <- function(ok, hi) {
  if (hi <= 1 || !ok(1)) return(1L)
  lo <- 1
  while (lo < hi && ok(min(hi, 2 * lo))) lo <- min(hi, 2 * lo)
  if (lo == hi) return(as.integer(hi))
  up <- min(hi, 2 * lo)
  while (up - lo > 1) {
    mid <- floor((lo + up) / 2)
    if (ok(mid)) lo <- mid else up <- mid
  }
  as.integer(lo)
}

# Calls a native entry point the way R's .C does, NaN and Inf passed through.
gap_c <- function(.entry, ...) .C(.entry, ..., NAOK = TRUE, PACKAGE = "gaptimes")
