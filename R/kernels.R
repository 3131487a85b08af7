# The evaluation kernels: F at many points of a fit in one native call.
#
# Every method's estimate at a point is read off the prepared sample and a
# few terms that depend on the sample alone (the fit's `terms`, formed once):
#   weighted (kmw, kmpw)  the Kaplan-Meier weights; F is the sum of the
#                         weights over the quadrant gap1 <= x, gap2 <= y,
#                         summed exactly, so that a value is a function of
#                         the point alone: O((n + m) log n) for m points;
#   ckm                   the second gaps of the subjects with an observed
#                         first gap, ascending, with their positions and
#                         event2; one walk per distinct x, each value
#                         the native point routine's, bit for bit;
#   ipcw (ipcw1, ipcw2)   the running sum of the first terms and the inverse
#                         censoring weights of the total time; one pass per
#                         distinct y, each value the native grid's cell (and
#                         the marginal's at x = Inf), bit for bit.
# The points reach a kernel as the ascending distinct values ux, uy and the
# indices of each point's values in them. A value does not depend on the
# other points of a call, on how the points are cut into calls, nor on the
# number of threads, so the R layer may cut and spread as it likes.
#
# The kernels cannot be interrupted: the points are cut into calls of
# bounded modelled time (kernel_cost seconds per subject for each distinct
# value of the major axis, spread over the threads), so that an interrupt is
# honoured between two calls.

# Modelled seconds per subject and distinct major value (one thread): the
# ckm walk per x, the ipcw pass per y; the weighted kernel costs one pass
# over the sample per call whatever the points.
kernel_cost <- c(ckm = 2e-9, ipcw = 2.5e-9)

# Upper bound on the points of one kernel call.
kernel_points <- 2^20

# The number of threads the evaluation functions use by default: the option
# gaptimes.threads, else 2.
default_threads <- function() getOption("gaptimes.threads", 2L)

# The option gaptimes.threads when the package loads, unless it is set: the
# environment variable GAPTIMES_THREADS when it holds a whole number of at
# least 1, else 2, a share that suits a machine used by others (and the two
# cores a package check may use), and never more than OMP_THREAD_LIMIT or
# the machine's cores.
load_threads <- function(env = Sys.getenv(c("GAPTIMES_THREADS", "OMP_THREAD_LIMIT")),
                         cores = parallel::detectCores()) {
  whole <- function(v) {
    v <- suppressWarnings(as.numeric(v))
    if (length(v) == 1L && !is.na(v) && v >= 1 && v == round(v)) min(v, 64) else NA
  }
  n <- whole(env[[1L]])
  if (is.na(n)) n <- min(2, whole(env[[2L]]), whole(cores), na.rm = TRUE)
  as.integer(n)
}

.onLoad <- function(libname, pkgname) {
  if (is.null(getOption("gaptimes.threads"))) options(gaptimes.threads = load_threads())
}

# `code` evaluated with the option gaptimes.threads set to the checked
# `threads`, so that every compiled evaluation inside it (the kernels, the
# proper grids, the analytic errors) runs on that many threads.
with_threads <- function(threads, code) {
  old <- options(gaptimes.threads = check_threads(threads))
  on.exit(options(old))
  code
}

check_threads <- function(threads) {
  if (!is.numeric(threads) || length(threads) != 1L || is.na(threads) || threads < 1 ||
      threads != round(threads)) {
    stop(sprintf("'threads' must be a whole number of threads, at least 1, not %s",
                 if (is.numeric(threads) && length(threads) == 1L) format(threads)
                 else type_name(threads)), call. = FALSE)
  }
  as.integer(min(threads, 64))
}

# The terms of a fit, from the fit when it holds them.
terms_of <- function(fit) {
  if (is.null(fit$terms)) fit_terms(fit$method, fit$prepared, fit$n) else fit$terms
}

# The terms of a prepared sample p of n subjects for `method`. For ckm,
# `ordered` may give the observed first gaps already in order (their second
# gaps `key`, ascending, ties in prepared order; their prepared positions
# `at`; their `event2`), as a fit's sorts give them.
fit_terms <- function(method, p, n, ordered = NULL) {
  info <- method_info(method)
  n <- as.integer(n)
  switch(info$kernel,
    weighted = {
      key <- p[[info$terms_in]]
      storage.mode(key) <- gap_field_modes[[info$terms_in]]
      list(w = gap_c(info$terms, key, n, w = double(n))$w)
    },
    ckm = {
      if (is.null(ordered)) {
        e <- which(p$event1 != 0L)
        e <- e[order(p$gap2[e], method = "radix")]
        ordered <- list(key = p$gap2[e], at = e, event2 = p$event2[e])
      }
      code <- ordered$at - 1L
      ev <- ordered$event2 == 1L
      code[ev] <- -code[ev] - 1L
      list(key = ordered$key, code = code)
    },
    ipcw = {
      r <- do.call(gap_c, c(list(info$terms), unname(p[info$terms_in]), list(n),
                            list(first_cum = double(n), inv = double(n))))
      list(first_cum = r$first_cum, inv = r$inv)
    })
}

# A sum of weights over quadrants as the sorted kernel reads it: the
# subjects of positive weight (the others add nothing) in ascending gap1,
# list(x = gap1, y = gap2, w). o1, when given, is an order of gap1 (ties in
# any order), else one radix order of the positive-weight subjects is taken.
weighted_surface <- function(gap1, gap2, w, o1 = NULL) {
  k <- if (is.null(o1)) {
    k <- which(w > 0)
    k[order(gap1[k], method = "radix")]
  } else {
    o1[w[o1] > 0]
  }
  list(x = gap1[k], y = gap2[k], w = w[k])
}

# The weighted element of a fit's cache (kmw, kmpw): its weights as a sorted
# surface, so that an evaluation neither copies nor searches the whole
# sample; NULL for other methods. sorts$gap1, when the fit's construction
# has it, orders the prepared positions by gap1 (else one radix order).
weighted_fit_cache <- function(fit, sorts = NULL) {
  if (method_info(fit$method)$kernel != "weighted" || is.null(fit$terms$w)) return(NULL)
  weighted_surface(fit$prepared$gap1, fit$prepared$gap2, fit$terms$w, sorts$gap1)
}

# One kernel call: F at the points (ux[qx + 1], uy[qy + 1]); ux and uy
# ascending, without NA; qx and qy 0-based integer indices. A weighted fit
# whose cache holds its sorted surface is read through it (the same bits).
kernel_call <- function(fit, terms, ux, uy, qx, qy, threads) {
  p <- fit$prepared
  n <- as.integer(fit$n)
  m <- length(qx)
  ux <- as.double(ux)
  uy <- as.double(uy)
  nx <- length(ux)
  ny <- length(uy)
  kind <- method_info(fit$method)$kernel
  ws <- if (kind == "weighted") fit$cache$weighted
  if (!is.null(ws)) {
    return(gap_c("GtPointsSorted", ws$y, ws$w, length(ws$w), findInterval(ux, ws$x), nx, uy,
                 ny, qx, qy, m, threads, out = double(m))$out)
  }
  r <- switch(kind,
    weighted = gap_c("GtPointsWeighted", p$gap1, p$gap2, terms$w, n, ux, nx, uy, ny, qx, qy,
                     m, threads, out = double(m)),
    ckm = gap_c("GtPointsCKM", p$gap1, p$event1, n, terms$key, terms$code,
                length(terms$key), ux, nx, uy, ny, qx, qy, m, threads, out = double(m)),
    ipcw = gap_c("GtPointsIPCW", p$gap1, p$gap2, p$total, terms$first_cum, terms$inv, n, ux,
                 nx, uy, ny, qx, qy, m, threads, out = double(m)))
  r$out
}

# The number of distinct major values one call may take on n subjects and
# `threads` threads.
kernel_major_step <- function(method, n, threads) {
  kind <- method_info(method)$kernel
  if (kind == "weighted") return(.Machine$integer.max)
  per <- n * kernel_cost[[kind]]
  max(1L, as.integer(min(.Machine$integer.max, floor(grid_budget * threads / per))))
}

# The blocks of points of the kernel calls: runs of at most `step`
# consecutive distinct major values, cut further to at most max_points
# points. Returns a list of index vectors (NULL for one block of all).
kernel_blocks <- function(major, n_major, step, max_points = kernel_points) {
  m <- length(major)
  if (n_major <= step && m <= max_points) return(NULL)
  o <- order(major, method = "radix")
  run <- major[o] %/% step
  cut <- run * ceiling(m / max_points) + (seq_len(m) - 1L) %/% max_points
  unname(split(o, cut))
}

# F at the points (ux[qx + 1], uy[qy + 1]), cut into calls of bounded time.
kernel_eval <- function(fit, ux, uy, qx, qy, threads = default_threads()) {
  m <- length(qx)
  out <- numeric(m)
  if (m == 0L) return(out)
  terms <- terms_of(fit)
  major_x <- method_info(fit$method)$major == "x"
  major <- if (major_x) qx else qy
  step <- kernel_major_step(fit$method, fit$n, threads)
  blocks <- kernel_blocks(major, if (major_x) length(ux) else length(uy), step)
  if (is.null(blocks)) return(kernel_call(fit, terms, ux, uy, qx, qy, threads))
  for (b in blocks) out[b] <- kernel_call(fit, terms, ux, uy, qx[b], qy[b], threads)
  out
}

# The points (x, y) (no NA) as distinct sorted values and indices.
kernel_points_of <- function(x, y) {
  a <- distinct_of(x)
  b <- distinct_of(y)
  list(ux = a$u, uy = b$u, qx = a$q, qy = b$q)
}

# The distinct values of v (no NA) ascending, and the 0-based index of each
# element's value among them: sort(unique(v)) and match(v, u) - 1L, by one
# radix order (equal values, 0 and -0 among them, are one value).
distinct_of <- function(v) {
  len <- length(v)
  if (len == 0L) return(list(u = double(0), q = integer(0)))
  o <- order(v, method = "radix")
  sv <- v[o]
  new <- c(TRUE, sv[-1L] != sv[-len])
  q <- integer(len)
  q[o] <- cumsum(new) - 1L
  list(u = sv[new], q = q)
}

# proper_transport() of the raw surface Fr (nx x ny) by the native column
# loop (GtTransport), bit for bit; surfaces with values that are not finite
# go through the R loop, whose NaN handling the native one does not copy.
transport_kernel <- function(Fr) {
  nx <- nrow(Fr)
  ny <- ncol(Fr)
  if (nx == 0L || ny == 0L || !all(is.finite(Fr))) return(proper_transport(Fr))
  storage.mode(Fr) <- "double"
  r <- gap_c("GtTransport", Fr, nx, ny, work = double(4 * ny), out = double(nx * ny))
  matrix(r$out, nx, ny)
}
