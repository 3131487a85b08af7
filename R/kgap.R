# Three or more successive gap times: the fit of k gaps (class "gapfit_k"),
# its evaluation at points (an m x k block), the marginal of each gap, the
# conditional distribution of the last gap given windows of the earlier
# ones, bootstrap intervals on the package's streams and backends, long
# output and plots of two gaps.
#
# The estimators extend those of two gaps:
#   kmw    Kaplan-Meier weights of the k-th total time T1 + ... + Tk: every
#          subject whose k-th gap is observed carries the jump of the
#          Kaplan-Meier estimate of that total time at its own position;
#          F(x) is the sum of the weights of the subjects with every gap
#          within x.
#   kmpw   the same with the event indicators of the k-th gap replaced by
#          probabilities of a logistic additive model in the gaps and the
#          total time, fitted over the subjects whose (k-1)-th gap is seen.
#   ipcw1  inverse probability of censoring weighting. Reported: a sum of
#          non-negative masses, one per subject whose k gaps were all
#          observed, the inverse probability of that observation
#          (kgap_ipcw_masses()). The estimator's own difference form,
#          F(x) = P(T1 <= x1) - sum_j P(T1 <= x1, ..., T_{j-1} <= x_{j-1},
#          T_j > x_j), each term counting the subjects seen to be in it,
#          weighted by the inverse Kaplan-Meier censoring survival at the time
#          the event became visible (the first gap time, or the start of gap
#          j plus x_j, on the censoring of the j-th total time), is raw = TRUE.
#   ckm    the conditional Kaplan-Meier product: the Kaplan-Meier
#          distribution of the first gap, times that of gap j among the
#          subjects whose gaps 1..j-1 were observed within x, for each j.

kgap_methods <- c("kmw", "kmpw", "ipcw1", "ckm")

# A fit of k > 2 gaps takes only `method`: an argument of the fits of two
# gaps is said to be one, any other is an argument gapfit() does not have.
kgap_extra_args <- function(extra, k) {
  if (!length(extra)) return(invisible())
  known <- setdiff(names(formals(gapfit.default)), "...")
  other <- extra[!(extra %in% known)]
  if (length(other)) {
    do.call(check_dots, c(list("gapfit.default"), stats::setNames(as.list(seq_along(other)), other)))
  }
  gap_abort(sprintf("a fit of %d gaps takes only 'method'; '%s' is for fits of two gaps", k,
                    extra[1L]), class = "argument")
}

# gapfit() given a data frame with k >= 3 pairs of gap columns.
gapfit_k_frame <- function(d, k, mc, env) {
  method <- if (is.null(mc$method)) "kmw" else eval(mc$method, env)
  extra <- setdiff(names(mc)[-1L], c("gap1", "method", ""))
  kgap_extra_args(extra, k)
  g <- d[paste0("gap", seq_len(k))]
  e <- d[paste0("event", seq_len(k))]
  fit <- gapfit_k(g, e, method = method)
  fit$gaps <- if (!is.null(attr(d, "gaps"))) attr(d, "gaps") else seq_len(k)
  fit$call <- mc
  fit
}

# The fit of k >= 2 gaps from lists (or data frames) of k gap vectors and k
# indicator vectors.
gapfit_k <- function(g, e, method = "kmw") {
  if (identical(method, gap_methods)) method <- "kmw"
  if (!is.character(method) || length(method) != 1L || !(method %in% kgap_methods)) {
    gap_abort(sprintf("'method' must be one of %s for three or more gaps, not %s",
                      paste0("\"", kgap_methods, "\"", collapse = ", "),
                      if (is.character(method) && length(method) == 1L) sprintf("\"%s\"", method)
                      else type_name(method)), class = "argument")
  }
  s <- validate_gaps_k(g, e)
  new_gapfit_k(s$gaps, s$events, method)
}

# The sum of the columns of a block, added one column after the other (the
# total time as the sum of its gaps, free of rowSums()'s wider accumulator).
col_sums_seq <- function(G, upto = ncol(G)) {
  out <- G[, 1L]
  for (j in seq_len(upto)[-1L]) out <- out + G[, j]
  out
}

# A fit from valid n x k blocks of gaps G and indicators E (0 after a
# censored gap). The subjects are put into a canonical order first (every
# gap, then every indicator), so that the fit does not depend on the order
# of the rows; the prepared block is sorted by the first gap, the order in
# which the point kernels read it.
new_gapfit_k <- function(G, E, method, support = TRUE) {
  n <- nrow(G)
  k <- ncol(G)
  # times equal to within rounding are one time (idempotent: a refit of a
  # resample of fixed gaps leaves them as they are)
  for (j in seq_len(k)) G[, j] <- time_fix(G[, j])
  keys <- c(lapply(seq_len(k), function(j) G[, j]), lapply(seq_len(k), function(j) E[, j]))
  o <- do.call(order, c(keys, list(method = "radix")))
  G <- G[o, , drop = FALSE]
  E <- E[o, , drop = FALSE]
  p <- switch(method,
              kmw = kgap_prepare_weights(G, E, as.double(E[, k])),
              kmpw = kgap_prepare_weights(G, E, kgap_presmooth(G, E)),
              ipcw1 = kgap_prepare_ipcw(G, E),
              ckm = list(gaps = G, events = E,
                         order = vapply(seq_len(k), function(j) order(G[, j], method = "radix") - 1L,
                                        integer(n))))
  colnames(G) <- paste0("gap", seq_len(k))
  colnames(E) <- paste0("event", seq_len(k))
  data <- as.data.frame(cbind(G, E)[, as.vector(rbind(seq_len(k), k + seq_len(k))), drop = FALSE])
  for (j in seq_len(k)) data[[paste0("event", j)]] <- as.integer(data[[paste0("event", j)]])
  structure(list(method = method, n = n, k = k, gaps = seq_len(k), data = data,
                 prepared = p, call = NULL),
            class = "gapfit_k")
}

# Kaplan-Meier weights of the k-th total time from delta (indicators or
# probabilities, one per subject): the weights are formed in the order of
# the total time (larger delta first within a tie, then the canonical
# order), then the block is sorted by the first gap with its weights.
kgap_prepare_weights <- function(G, E, delta) {
  n <- nrow(G)
  total <- time_fix(col_sums_seq(G))
  o <- order(total, -delta, method = "radix")
  w <- numeric(n)
  w[o] <- .C("GtKgapWeights", as.double(delta[o]), as.integer(n), weight = double(n),
             NAOK = TRUE, PACKAGE = "gaptimes")$weight
  b <- order(G[, 1L], method = "radix")
  list(gaps = G[b, , drop = FALSE], weight = w[b], delta = delta)
}

# The presmoothed probabilities of the k-th gap's indicator: a logistic
# additive model (penalised regression splines, mgcv) in each gap and in the
# total time, fitted over the subjects whose (k-1)-th gap is observed; 0 for
# the others, who cannot have an observed k-th gap.
kgap_presmooth <- function(G, E) {
  k <- ncol(G)
  at_risk <- E[, k - 1L] == 1L
  y <- E[at_risk, k]
  if (!any(at_risk) || all(y == 0L)) {
    gap_abort(sprintf("presmoothing for method \"kmpw\": no subject has an observed gap %d, so every probability would be 0; use another method", k),
              class = "estimate")
  }
  if (all(y == 1L)) {
    gap_abort(sprintf("presmoothing for method \"kmpw\": every subject whose gap %d begins has it observed, so there is no censoring to presmooth; method \"kmw\" gives the estimate", k),
              class = "estimate")
  }
  d <- as.data.frame(G[at_risk, , drop = FALSE])
  names(d) <- paste0("gap", seq_len(k))
  d$total <- col_sums_seq(G[at_risk, , drop = FALSE])
  d$y <- y
  # a basis of up to 10 per term, fewer on small samples (at most about
  # half as many coefficients as subjects), a linear term below 3
  room <- floor(nrow(d) / (2 * (k + 1)))
  terms <- vapply(c(names(d)[seq_len(k)], "total"), function(v) {
    kb <- min(10L, length(unique(d[[v]])) - 1L, room)
    if (kb >= 3L) sprintf("s(%s, bs = \"cr\", k = %d)", v, kb) else v
  }, "")
  f <- stats::as.formula(paste("y ~", paste(terms, collapse = " + ")))
  # the exact REML fit on moderate samples, the fast discretised one beyond
  big <- nrow(d) > 6000L
  fit <- withCallingHandlers(
    if (big) mgcv::bam(f, family = stats::binomial(), data = d, method = "fREML",
                       discrete = TRUE)
    else mgcv::gam(f, family = stats::binomial(), data = d, method = "REML"),
    warning = function(w) {
      gap_warn(sprintf("presmoothing for method \"kmpw\": the regression of event%d warned: %s",
                       k, conditionMessage(w)), class = "estimate")
      invokeRestart("muffleWarning")
    })
  prob <- numeric(nrow(G))
  prob[at_risk] <- as.vector(stats::fitted(fit))
  prob
}

# The censoring survival of a time t with indicators e (1 event, 0
# censoring) by the product-limit rule over tie groups, each value including
# the censorings of its own group: the distinct times ascending and the
# survival from each on.
censoring_steps <- function(t, e) {
  km <- km_table(t, 1L - e, order(t, method = "radix"))
  list(time = km$time, surv = km$surv)
}

# The IPCW pieces: the block sorted by the first gap with the masses of the
# reported estimate (`weight`, kgap_ipcw_masses()), and for the estimator's
# own difference form (raw = TRUE) its indicators, the start of each gap
# (the sum of the earlier gaps), the first-gap terms event1 / G1(gap1), and
# the censoring survival of the j-th total time for j = 2..k as one
# concatenated step function with offsets.
kgap_prepare_ipcw <- function(G, E) {
  n <- nrow(G)
  k <- ncol(G)
  w <- kgap_ipcw_masses(G, E)
  b <- order(G[, 1L], method = "radix")
  G <- G[b, , drop = FALSE]
  E <- E[b, , drop = FALSE]
  before <- matrix(0, n, k)
  for (j in seq_len(k)[-1L]) before[, j] <- before[, j - 1L] + G[, j - 1L]
  c1 <- censoring_steps(G[, 1L], E[, 1L])
  g1 <- c1$surv[match(G[, 1L], c1$time)]
  first_w <- ifelse(E[, 1L] == 1L & g1 > 0, 1 / g1, 0)
  steps <- lapply(seq_len(k)[-1L], function(j) censoring_steps(before[, j] + G[, j], E[, j]))
  list(gaps = G, events = E, before = before, first_w = first_w, weight = w[b],
       ctimes = unlist(lapply(steps, `[[`, "time")), csurv = unlist(lapply(steps, `[[`, "surv")),
       coff = as.integer(cumsum(c(0L, vapply(steps, function(s) length(s$time), 1L)))))
}

# The masses of the reported ipcw1 estimate of k gaps, one per row of the
# blocks G, E: the k-gap form of the two-gap masses (ipcw_masses()). With
# t_j the j-th total time (the sum of the first j gaps, time-fixed) and G_j
# the product-limit censoring survival of the j-th total times of the whole
# sample (a subject censored in an earlier gap is censored at its total
# there; events before censorings at a tied time), a subject whose k gaps
# were all observed gets
#   w = 1 / (n G_1(t_1-)) * prod_{j = 2..k} G_j(t_{j-1}-) / G_j(t_j-),
# the first gap's inverse censoring weight times, for each later gap, the
# inverse conditional probability that the gap, begun at t_{j-1}, was
# followed to its end; the others get 0. Under one censoring time
# independent of the gaps, the k gaps of a subject are all observed with
# probability G(t_k-) given them, and the product estimates 1 / G(t_k-) (the
# factors telescope): the sum of w over the subjects with every gap within
# x estimates F(x), and as the masses are not negative it is a distribution
# function in every argument. The first gap's factor is the estimator's own
# weight (summed over the first gaps up to x_1 it is the Kaplan-Meier
# estimate of the first gap), the others are read where the gap began and
# ended on the censoring of its own total time. A total
# equal to t_{j-1} up to rounding (an observed gap of 0) is at t_{j-1}, not
# before it (ipcw_reach()). A weight that would divide by 0 is 0; masses
# adding up to more than 1 are taken in the order of the k-th total time up
# to 1 (kgap_mass_at_most_one()). At k = 2 this is ipcw_masses() of ipcw1.
kgap_ipcw_masses <- function(G, E) {
  n <- nrow(G)
  k <- ncol(G)
  w <- numeric(n)
  done <- which(rowSums(E == 1L) == k)
  if (!length(done)) return(w)
  tot <- G[, 1L]
  c1 <- ipcw_censoring_steps(tot, E[, 1L])
  first <- ipcw_censoring_at(c1, tot[done], left = TRUE)
  num <- 1
  den <- n * first
  ok <- first > 0 & is.finite(first)
  for (j in seq_len(k)[-1L]) {
    prev <- tot
    tot <- time_fix(col_sums_seq(G, j))
    cj <- ipcw_censoring_steps(tot, E[, j])
    start <- ipcw_censoring_at(cj, prev[done] - ipcw_reach(tot), left = TRUE)
    end <- ipcw_censoring_at(cj, tot[done], left = TRUE)
    num <- num * start
    den <- den * end
    ok <- ok & end > 0 & is.finite(end) & is.finite(start)
  }
  w[done[ok]] <- num[ok] / den[ok]
  kgap_mass_at_most_one(w, G)
}

# Masses w of the rows of G that add up to at most 1, as mass_at_most_one()
# keeps those of two gaps: where they add up to more, they are taken in the
# order of the k-th total time (then the gaps in turn) up to a total of 1,
# the rest dropped. Rows tied on every gap carry the same mass, so the order
# inside a tie changes no estimate.
kgap_mass_at_most_one <- function(w, G) {
  if (!(sum(w) > 1)) return(w)
  keys <- c(list(col_sums_seq(G)), lapply(seq_len(ncol(G) - 1L), function(j) G[, j]))
  masses_up_to_one(w, do.call(order, c(keys, list(method = "radix"))))
}

# Points per native call: about 4e7 comparisons (a few tenths of a second),
# so that an interrupt is seen between calls.
kgap_chunk <- function(n, k) max(1L, as.integer(floor(4e7 / (as.double(n) * k))))

# F at the rows of the m x k block P (finite or infinite, no NA, none
# negative) for a fit.
kgap_eval <- function(fit, P, raw = FALSE) {
  m <- nrow(P)
  if (m == 0L) return(numeric(0))
  p <- fit$prepared
  n <- fit$n
  k <- fit$k
  out <- numeric(m)
  step <- kgap_chunk(n, k)
  for (s in seq(1L, m, by = step)) {
    idx <- s:min(m, s + step - 1L)
    pts <- P[idx, , drop = FALSE]
    out[idx] <- if (fit$method == "ckm") {
      .C("GtKgapCKM", as.double(p$gaps), as.integer(p$events), as.integer(p$order),
         as.integer(n), as.integer(k), as.double(pts), as.integer(length(idx)),
         out = double(length(idx)), sel = integer(n), NAOK = TRUE, PACKAGE = "gaptimes")$out
    } else if (fit$method == "ipcw1" && raw) {
      .C("GtKgapIPCW", as.double(p$gaps), as.integer(p$events), as.double(p$before),
         as.double(p$first_w), as.double(p$ctimes), as.double(p$csurv), as.integer(p$coff),
         as.integer(n), as.integer(k), as.double(pts), as.integer(length(idx)),
         out = double(length(idx)), NAOK = TRUE, PACKAGE = "gaptimes")$out
    } else {
      .C("GtKgapPoints", as.double(p$gaps), as.double(p$weight), as.integer(n),
         as.integer(k), as.double(pts), as.integer(length(idx)), out = double(length(idx)),
         NAOK = TRUE, PACKAGE = "gaptimes")$out
    }
  }
  out
}

# The Kaplan-Meier distribution P(T <= x) of times t with indicators e at
# the points x (tie groups one factor 1 - d / r).
km_cdf_at <- function(t, e, x) {
  if (!length(t)) return(rep(0, length(x)))
  st <- first_gap_steps_of(t, e)
  read_steps(st, x)
}

# The points of a call as an m x k block: a matrix (one column a gap) or k
# vectors, recycled. NA stays NA.
kgap_points <- function(fit, args) {
  k <- fit$k
  if (length(args) == 1L && is.matrix(args[[1L]])) {
    P <- args[[1L]]
    if (ncol(P) != k) {
      gap_abort(sprintf("a matrix of points needs one column per gap, %d, not %d", k, ncol(P)),
                class = "argument")
    }
    storage.mode(P) <- "double"
    return(unname(P))
  }
  if (length(args) != k) {
    gap_abort(sprintf("a fit of %d gaps is evaluated at %d coordinates (one vector per gap, or a matrix with %d columns), not %d",
                      k, k, k, length(args)), class = "argument")
  }
  nm <- paste0("x", seq_len(k))
  args <- Map(check_points, args, nm)
  lens <- lengths(args)
  len <- if (any(lens == 0L)) 0L else max(lens)
  bad <- which(len %% lens != 0L)
  if (len > 0L && length(bad)) {
    gap_abort(sprintf("the coordinates have lengths %s: each must divide the longest",
                      paste(lens, collapse = ", ")), class = "argument")
  }
  P <- vapply(args, function(a) rep_len(a, len), numeric(len))
  matrix(P, len, k)
}

# F at the rows of P, with NA for a row with a missing coordinate and 0 for
# a row with a negative one. The reported estimate is a sum of non-negative
# masses for kmw, kmpw and ipcw1, kept at most 1 (exact sums of weights
# that add up to 1 can pass it in the last bit), and the conditional
# Kaplan-Meier product for ckm; raw = TRUE gives the estimators' own sums
# (for ipcw1 its difference form, which can leave [0, 1]).
kgap_cdf_block <- function(fit, P, raw = FALSE) {
  out <- rep(NA_real_, nrow(P))
  ok <- rowSums(is.na(P)) == 0L
  neg <- ok & rowSums(P < 0, na.rm = TRUE) > 0L
  out[neg] <- 0
  ok <- ok & !neg
  if (any(ok)) {
    v <- kgap_eval(fit, P[ok, , drop = FALSE], raw = raw)
    out[ok] <- if (raw) v else pmin(1, pmax(0, v))
  }
  out
}

# The user documentation of the fits of k gaps (class "gapfit_k") is
# man/gapfit_k.Rd, kept by hand beside the code below.

# cdf() of a k-gap fit: the points given as k vectors or one matrix.


# marginal() of a k-gap fit: gap 1 by Kaplan-Meier of the first gap, gap j
# by the joint with every other gap unbounded.
kgap_marginal <- function(fit, t, gap = 2, raw = FALSE) {
  gap <- check_kgap_index(fit, gap, "gap")
  t <- check_points(t, "t")
  out <- rep(NA_real_, length(t))
  ok <- !is.na(t)
  if (gap == 1L) {
    out[ok] <- km_cdf_at(fit$data$gap1, fit$data$event1, t[ok])
    out[ok & t < 0] <- 0
    return(out)
  }
  # gap j from the first j gaps: every subject whose j-th gap is seen counts,
  # with the Kaplan-Meier weights of the j-th total time (presmoothed for
  # kmpw), or with the ipcw1 masses of the first j gaps for ipcw1 (so that
  # the marginal of the last gap is F(Inf, ..., Inf, t) of the reported
  # surface). The conditional Kaplan-Meier form at (Inf, ..., Inf, t) is not
  # used: it is the Kaplan-Meier estimate of gap j among those who reach it,
  # biased by the dependent censoring of the later gaps; nor the IPCW
  # difference form (but with raw = TRUE), which leaves out the terms whose
  # censoring survival is 0 far in the tail of the (j-1)-th total time and
  # is biased upwards there.
  m <- switch(fit$method, ckm = "kmw", fit$method)
  sub <- if (gap == fit$k && m == fit$method) fit else kgap_subfit(fit, gap, m)
  P <- matrix(Inf, length(t), gap)
  P[, gap] <- t
  kgap_cdf_block(sub, P, raw = raw && m == "ipcw1")
}

# The fit of the first j gaps of a k-gap fit, by `method`.
kgap_subfit <- function(fit, j, method = fit$method) {
  d <- fit$data
  new_gapfit_k(as.matrix(d[paste0("gap", seq_len(j))]), as.matrix(d[paste0("event", seq_len(j))]),
               method)
}

check_kgap_index <- function(fit, gap, name) {
  if (!is.numeric(gap) || length(gap) != 1L || is.na(gap) || gap != floor(gap) || gap < 1 ||
      gap > fit$k) {
    gap_abort(sprintf("'%s' must be one gap of the fit, a whole number from 1 to %d, not %s",
                      name, fit$k, show_scalar(gap)), class = "argument")
  }
  as.integer(gap)
}

# The pieces of P(T_k <= z | lower_j < T_j <= upper_j, j < k): box
# probabilities of the joint by inclusion-exclusion over the 2^(k-1) corners
# of the window, at each z and at z = Inf. `joint` evaluates F at the rows of
# a block. A lower end at or below 0 includes 0 (the corner is dropped).
kgap_conditional_parts <- function(joint, k, z, upper, lower, raw = FALSE) {
  len <- length(z)
  q <- k - 1L
  corners <- as.matrix(expand.grid(rep(list(0:1), q)))   # 1: the lower end
  blocks <- list()
  signs <- numeric(0)
  for (c in seq_len(nrow(corners))) {
    use_low <- corners[c, ] == 1L
    if (any(use_low & !(lower > 0))) next
    X <- matrix(rep(ifelse(use_low, lower, upper), each = len), len, q)
    blocks[[length(blocks) + 1L]] <- rbind(cbind(X, z), cbind(X, Inf))
    signs <- c(signs, (-1)^sum(use_low))
  }
  f <- joint(do.call(rbind, blocks))
  f <- matrix(f, 2L * len, length(signs))
  box <- as.vector(f %*% signs)
  num <- box[seq_len(len)]
  den <- box[len + seq_len(len)]
  est <- if (raw) num / den else pmin(1, pmax(0, num / den))
  est[!(den > 0)] <- NA_real_
  list(num = num, den = den, estimate = est)
}

kgap_windows <- function(fit, upper, lower) {
  q <- fit$k - 1L
  upper <- check_points(upper, "upper")
  lower <- check_points(lower, "lower")
  if (length(lower) == 1L) lower <- rep(lower, q)
  if (length(upper) != q || length(lower) != q || anyNA(upper) || anyNA(lower)) {
    gap_abort(sprintf("'upper' and 'lower' must give one end for each of the %d earlier gaps, without NA",
                      q), class = "argument")
  }
  list(upper = upper, lower = lower)
}

# conditional() of a k-gap fit, with one window of the earlier gaps. The
# reported estimate is the box mass of the window up to z in the reported
# joint, over the window's probability estimated from the first k - 1 gaps
# (kgap_window_joint()), capped at 1: as the masses are not negative it is a
# distribution function in z, and its denominator needs no subject to have
# completed its k-th gap, as the two-gap conditional divides by the first
# gap's Kaplan-Meier probability. (The ratio of the two box masses of the
# k-gap surface, at z and at Inf, divides by the mass of the subjects whose
# every gap was observed, the far tail of the k-th total included; in the
# study it had 1.1 to 3.2 times this estimate's RMSE.) raw = TRUE: that
# ratio of the estimator's own values, unbounded.
kgap_conditional <- function(fit, z, upper, lower = 0, raw = FALSE) {
  z <- check_points(z, "z")
  w <- kgap_windows(fit, upper, lower)
  out <- rep(NA_real_, length(z))
  ok <- !is.na(z)
  if (!any(ok)) return(out)
  k <- fit$k
  parts <- kgap_conditional_parts(function(P) kgap_cdf_block(fit, P, raw = raw), k, z[ok],
                                  w$upper, w$lower, raw = raw)
  if (raw) {
    out[ok] <- parts$estimate
    return(out)
  }
  win <- kgap_window_joint(fit)
  den <- kgap_conditional_parts(function(P) win(P[, -k, drop = FALSE]), k, 0, w$upper,
                                w$lower)$den
  v <- pmin(1, pmax(0, parts$num / den))
  v[!(den > 0)] <- NA_real_
  # a distribution function of z: non-decreasing (up to rounding already)
  o <- order(z[ok])
  v[o] <- cummax(ifelse(is.na(v[o]), -Inf, v[o]))
  v[is.infinite(v)] <- NA_real_
  out[ok] <- v
  out
}

# F of the first k - 1 gaps of a fit, at the rows of a block of k - 1
# columns: the window probabilities of conditional(). The Kaplan-Meier
# estimate of the first gap when k - 1 is 1; else the fit of the first k - 1
# gaps by the same method (kmw for kmpw, so that the presmoothing regression
# is fitted once).
kgap_window_joint <- function(fit) {
  k <- fit$k
  if (k == 2L) {
    d <- fit$data
    return(function(P) {
      out <- km_cdf_at(d$gap1, d$event1, P[, 1L])
      out[P[, 1L] < 0] <- 0
      out
    })
  }
  sub <- kgap_subfit(fit, k - 1L, if (fit$method == "kmpw") "kmw" else fit$method)
  function(P) kgap_cdf_block(sub, P)
}

# The estimate on every combination of the values in `values` (a list, one
# vector per gap), as a long data frame: columns gap1..gapk (the first
# varying fastest) and estimate.
kgap_grid <- function(fit, values, raw = FALSE) {
  if (!is.list(values) || length(values) != fit$k) {
    gap_abort(sprintf("a grid of a fit of %d gaps takes a list of %d vectors, one per gap",
                      fit$k, fit$k), class = "argument")
  }
  values <- Map(check_points, values, paste0("gap", seq_len(fit$k)))
  g <- expand.grid(stats::setNames(values, paste0("gap", seq_len(fit$k))),
                   KEEP.OUT.ATTRS = FALSE)
  g$estimate <- kgap_cdf_block(fit, as.matrix(g[paste0("gap", seq_len(fit$k))]), raw = raw)
  g
}

# ---------------------------------------------------------------- bootstrap

# What a replicate draws from: the canonical sample and the method.
kgap_source <- function(fit) {
  d <- fit$data
  k <- fit$k
  list(gap1 = d$gap1, G = as.matrix(d[paste0("gap", seq_len(k))]),
       E = as.matrix(d[paste0("event", seq_len(k))]), method = fit$method, kgap = TRUE)
}

# One replicate: n subjects drawn with replacement, refitted, evaluated.
kgap_draw <- function(src, what, n) {
  idx <- sample.int(n, n, replace = TRUE)
  rf <- new_gapfit_k(src$G[idx, , drop = FALSE], src$E[idx, , drop = FALSE], src$method)
  kgap_statistic(rf, what)
}

kgap_statistic <- function(fit, what) {
  switch(what$kind,
         cdf = kgap_cdf_block(fit, what$P),
         marginal = kgap_marginal(fit, what$t, what$gap),
         conditional = kgap_conditional(fit, what$z, what$upper, what$lower))
}

# Bootstrap intervals of a k-gap fit: kind "cdf" at the rows of P,
# "marginal" of gap `gap` at t, "conditional" at z given the window.
kgap_ci <- function(fit, what, B, level, cores, cl, progress) {
  B <- check_replicates(B)
  level <- check_level(level)
  cores <- check_cores(cores)
  check_cluster(cl)
  progress <- check_flag(progress, "progress")
  what$draw <- "kgap"
  estimate <- kgap_statistic(fit, what)
  what$size <- length(estimate)
  ok <- !is.na(estimate)
  reps <- boot_replicates(fit, what, B, cores, cl, progress, src = kgap_source(fit))
  s <- boot_summary(reps, ok, level)
  lower <- pmin(s$lower, estimate)
  upper <- pmax(s$upper, estimate)
  out <- data.frame(estimate = estimate, se = s$se, lower = lower, upper = upper)
  ci_attributes(out, B, level, "bootstrap", reps)
}

# ---------------------------------------------------------------- methods

#' @export
print.gapfit_k <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  check_dots("print.gapfit_k", ...)
  if (!is.null(x$call)) {
    cat("Call:\n")
    print(x$call)
    cat("\n")
  }
  d <- x$data
  cat(sprintf("Method: %s, %s, %d successive gaps%s\n", x$method, method_info(x$method)$label,
              x$k, if (!identical(x$gaps, seq_len(x$k)))
                sprintf(" (episodes %s)", paste(x$gaps, collapse = ", ")) else ""))
  obs <- vapply(seq_len(x$k), function(j) sum(d[[paste0("event", j)]] == 1L), 1L)
  cat(sprintf("Subjects: %d; gaps observed: %s\n", x$n,
              paste(sprintf("%d (gap %d)", obs, seq_len(x$k)), collapse = ", ")))
  q <- vapply(seq_len(x$k), function(j) {
    v <- d[[paste0("gap", j)]][d[[paste0("event", j)]] == 1L]
    if (length(v)) stats::median(v) else NA_real_
  }, 0)
  if (!anyNA(q)) {
    cat(sprintf("\nF at the medians of the observed gap times (%s): %s\n",
                paste(format(q, digits = 4), collapse = ", "),
                format(kgap_cdf_block(x, matrix(q, 1L)), digits = digits)))
  }
  invisible(x)
}

#' @export
summary.gapfit_k <- function(object, ...) {
  check_dots("summary.gapfit_k", ...)
  object
}

#' @export
nobs.gapfit_k <- function(object, ...) {
  check_dots("nobs.gapfit_k", ...)
  as.integer(object$n)
}

# The bivariate surface of gaps a and b, the others unbounded or held in a
# window: P(T_a <= u, T_b <= v, T_others in window) / P(T_others in window).
kgap_surface <- function(fit, gaps = c(1L, 2L), window = NULL, n_grid = 40L) {
  gaps <- vapply(gaps, function(g) check_kgap_index(fit, g, "gaps"), 1L)
  if (length(gaps) != 2L || gaps[1L] == gaps[2L]) {
    gap_abort("'gaps' must name two different gaps of the fit", class = "argument")
  }
  d <- fit$data
  range_of <- function(j) {
    m <- max(d[[paste0("gap", j)]])
    seq(0, if (m > 0) m else 1, length.out = n_grid)
  }
  u <- range_of(gaps[1L])
  v <- range_of(gaps[2L])
  others <- setdiff(seq_len(fit$k), gaps)
  lo <- rep(-1, fit$k)
  hi <- rep(Inf, fit$k)
  if (!is.null(window)) {
    for (nm in names(window)) {
      j <- check_kgap_index(fit, as.integer(sub("^gap", "", nm)), "window")
      if (!(j %in% others)) gap_abort("'window' holds gaps other than those drawn", class = "argument")
      lo[j] <- window[[nm]][1L]
      hi[j] <- window[[nm]][2L]
    }
  }
  g <- expand.grid(u = u, v = v)
  box <- function(a, b) {
    # P(T_a <= a, T_b <= b, T_j in (lo_j, hi_j] for the others)
    held <- others[lo[others] > 0]
    corners <- as.matrix(expand.grid(rep(list(0:1), length(held))))
    total <- 0
    for (c in seq_len(max(1L, nrow(corners)))) {
      P <- matrix(rep(hi, each = length(a)), length(a), fit$k)
      P[, gaps[1L]] <- a
      P[, gaps[2L]] <- b
      s <- 1
      if (length(held)) {
        low <- corners[c, ] == 1L
        P[, held[low]] <- rep(lo[held[low]], each = length(a))
        s <- (-1)^sum(low)
      }
      total <- total + s * kgap_cdf_block(fit, P)
    }
    total
  }
  z <- box(g$u, g$v)
  if (!is.null(window)) {
    den <- box(Inf, Inf)
    z <- if (den > 0) pmin(1, pmax(0, z / den)) else rep(NA_real_, length(z))
  }
  list(u = u, v = v, z = matrix(z, length(u), length(v)), gaps = gaps)
}

#' @export
plot.gapfit_k <- function(x, gaps = c(1, 2), window = NULL, ...) {
  check_plot_dots("plot.gapfit_k", ...)
  s <- kgap_surface(x, gaps, window)
  graphics::filled.contour(s$u, s$v, s$z, zlim = c(0, 1),
                           xlab = sprintf("gap %d", s$gaps[1L]),
                           ylab = sprintf("gap %d", s$gaps[2L]),
                           main = sprintf("F of gaps %d and %d%s", s$gaps[1L], s$gaps[2L],
                                          if (is.null(window)) ", the others unbounded"
                                          else ", the others in a window"), ...)
  invisible(s)
}

# cdf_ci() of a k-gap fit: type "cdf" at the rows of the matrix x (or at
# the point x, one value per gap); "conditional" of the last gap at y given
# the window (from, x] of the earlier gaps.
kgap_cdf_ci <- function(fit, x, y, B, level, cores, cl, progress, type, from) {
  if (is.null(y) && type != "cdf") gap_abort("argument 'y' is missing, with no default", class = "argument")
  type <- check_choice(type, c("cdf", "conditional"), "type")
  if (type == "cdf") {
    P <- if (is.matrix(x)) kgap_points(fit, list(x)) else kgap_points(fit, as.list(x))
    r <- kgap_ci(fit, list(kind = "cdf", P = P), B, level, cores, cl, progress)
    pts <- as.data.frame(stats::setNames(as.data.frame(P), paste0("x", seq_len(fit$k))))
    return(kgap_ci_frame(pts, r))
  }
  w <- kgap_windows(fit, x, from)
  z <- check_points(y, "y")
  r <- kgap_ci(fit, list(kind = "conditional", z = z, upper = w$upper, lower = w$lower), B,
               level, cores, cl, progress)
  kgap_ci_frame(data.frame(y = z), r)
}

# A stratum (or the whole sample) of a formula whose response holds k > 2
# pairs: the fit of its rows r of the response.
fit_rows_k <- function(r, args) {
  kgap_extra_args(setdiff(names(args), "method"), ncol(r) %/% 2L)
  k <- ncol(r) %/% 2L
  gapfit_k(lapply(seq_len(k), function(j) r[, 2L * j - 1L]),
           lapply(seq_len(k), function(j) r[, 2L * j]),
           method = if (is.null(args$method)) "kmw" else args$method)
}

# A stratified fit of k gaps, stratum by stratum.
print_strata_k <- function(x, digits) {
  for (nm in names(x)) {
    cat(sprintf("Stratum %s:\n", nm))
    f <- x[[nm]]
    f$call <- NULL
    print(f, digits = digits)
    cat("\n")
  }
  invisible(x)
}

# ---------------------------------------------------------------- generics

#' @export
cdf.gapfit_k <- function(fit, ..., raw = FALSE) {
  args <- list(...)
  # the coordinates come unnamed, or as x, y or x1, ..., xk; any other name
  # is an argument cdf() does not have
  nms <- names(args) %||% character(length(args))
  bad <- nzchar(nms) & !(nms %in% c("x", "y", paste0("x", seq_len(fit$k))))
  if (any(bad)) do.call(check_dots, c(list("cdf.gapfit_k"), args[bad]))
  kgap_cdf_block(fit, kgap_points(fit, args), raw = check_flag(raw, "raw"))
}

#' @export
cdf_grid.gapfit_k <- function(fit, x, ..., raw = FALSE) {
  check_dots("cdf_grid.gapfit_k", ...)
  kgap_grid(fit, x, raw = check_flag(raw, "raw"))
}

#' @export
marginal.gapfit_k <- function(fit, y, gap = 2, ..., raw = FALSE) {
  check_dots("marginal.gapfit_k", ...)
  kgap_marginal(fit, y, gap, raw = check_flag(raw, "raw"))
}

#' @export
conditional.gapfit_k <- function(fit, x, y, from = 0, ..., raw = FALSE) {
  check_dots("conditional.gapfit_k", ...)
  kgap_conditional(fit, y, upper = x, lower = from, raw = check_flag(raw, "raw"))
}

#' @export
cdf_ci.gapfit_k <- function(fit, x, y = NULL, B = 1000, conf.int = 0.95, cores = 1L,
                            cl = NULL, progress = interactive(), type = "cdf", from = 0,
                            level = NULL, ...) {
  check_dots("cdf_ci.gapfit_k", ...)
  kgap_cdf_ci(fit, x, y, B, conf_level(conf.int, level), cores, cl, progress, type, from)
}

# The points of an interval data frame beside its estimates, the attributes
# (B, level, replicates) and the class kept.
kgap_ci_frame <- function(pts, r) {
  out <- cbind(pts, as.data.frame(unclass(r))[c("estimate", "se", "lower", "upper")])
  ci_attributes(out, attr(r, "B"), attr(r, "level"), "bootstrap", attr(r, "replicates"))
}

#' @export
marginal_ci.gapfit_k <- function(fit, times, gap = 2, B = 200, conf.int = 0.95, cores = 1L,
                                 cl = NULL, progress = interactive(), level = NULL, ...) {
  check_dots("marginal_ci.gapfit_k", ...)
  gap <- check_kgap_index(fit, gap, "gap")
  times <- check_points(times, "times")
  r <- kgap_ci(fit, list(kind = "marginal", t = times, gap = gap), B,
               conf_level(conf.int, level), cores, cl, progress)
  kgap_ci_frame(data.frame(time = times), r)
}

# A function of one k-gap fit, stratum by stratum, bound as for two gaps.
kgap_strata_apply <- function(fit, FUN) strata_bind(lapply(strata_fits(fit), FUN))

#' @export
cdf.gapfit_k_strata <- function(fit, ..., raw = FALSE) {
  kgap_strata_apply(fit, function(f) cdf.gapfit_k(f, ..., raw = raw))
}

#' @export
marginal.gapfit_k_strata <- function(fit, y, gap = 2, ..., raw = FALSE) {
  check_dots("marginal.gapfit_k_strata", ...)
  raw <- check_flag(raw, "raw")
  kgap_strata_apply(fit, function(f) kgap_marginal(f, y, gap, raw = raw))
}

#' @export
conditional.gapfit_k_strata <- function(fit, x, y, from = 0, ..., raw = FALSE) {
  check_dots("conditional.gapfit_k_strata", ...)
  raw <- check_flag(raw, "raw")
  kgap_strata_apply(fit, function(f) kgap_conditional(f, y, upper = x, lower = from, raw = raw))
}

#' @export
cdf_grid.gapfit_k_strata <- function(fit, x, ..., raw = FALSE) {
  check_dots("cdf_grid.gapfit_k_strata", ...)
  raw <- check_flag(raw, "raw")
  kgap_strata_apply(fit, function(f) kgap_grid(f, x, raw = raw))
}

#' @export
print.gapfit_k_strata <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  check_dots("print.gapfit_k_strata", ...)
  print_strata_k(x, digits)
}

# ---------------------------------------------------------------- tidy

#' @export
tidy.gapfit_k <- function(x, type = c("marginal", "cdf"), times = NULL, ...) {
  check_dots("tidy.gapfit_k", ...)
  type <- check_choice(type, c("marginal", "cdf"), "type")
  d <- x$data
  observed <- function(j) {
    v <- d[[paste0("gap", j)]][d[[paste0("event", j)]] == 1L]
    sort(unique(v))
  }
  if (type == "marginal") {
    parts <- lapply(seq_len(x$k), function(j) {
      t <- if (is.null(times)) observed(j) else check_points(times, "times")
      data.frame(gap = rep(j, length(t)), time = t, estimate = kgap_marginal(x, t, j))
    })
    return(do.call(rbind, parts))
  }
  # the joint at every combination of the quartiles of the observed gaps
  q <- lapply(seq_len(x$k), function(j) {
    v <- observed(j)
    if (length(v)) unique(stats::quantile(v, c(0.25, 0.5, 0.75), names = FALSE)) else numeric(0)
  })
  kgap_grid(x, if (is.null(times)) q else rep(list(check_points(times, "times")), x$k))
}

#' @export
glance.gapfit_k <- function(x, ...) {
  check_dots("glance.gapfit_k", ...)
  d <- x$data
  ev <- vapply(seq_len(x$k), function(j) sum(d[[paste0("event", j)]] == 1L), 1L)
  out <- data.frame(method = x$method, nobs = as.integer(x$n), gaps = x$k,
                    stringsAsFactors = FALSE)
  for (j in seq_len(x$k)) out[[paste0("n.event", j)]] <- ev[j]
  out
}

#' @export
cdf_ci.gapfit_k_strata <- function(fit, x, y = NULL, B = 1000, conf.int = 0.95, cores = 1L,
                                   cl = NULL, progress = interactive(), type = "cdf",
                                   from = 0, level = NULL, ...) {
  check_dots("cdf_ci.gapfit_k_strata", ...)
  level <- conf_level(conf.int, level)
  kgap_strata_apply(fit, function(f) kgap_cdf_ci(f, x, y, B, level, cores, cl, progress,
                                                 type, from))
}

#' @export
marginal_ci.gapfit_k_strata <- function(fit, times, gap = 2, B = 200, conf.int = 0.95,
                                        cores = 1L, cl = NULL, progress = interactive(),
                                        level = NULL, ...) {
  check_dots("marginal_ci.gapfit_k_strata", ...)
  level <- conf_level(conf.int, level)
  kgap_strata_apply(fit, function(f) marginal_ci.gapfit_k(f, times, gap, B, level = level,
                                                          cores = cores, cl = cl,
                                                          progress = progress))
}

# ---------------------------------------------------------------- ggplot2

# The surface of two gaps as a long data frame: columns u, v (the values of
# the two gaps) and estimate.
kgap_surface_long <- function(s) {
  data.frame(u = rep(s$u, times = length(s$v)), v = rep(s$v, each = length(s$u)),
             estimate = as.vector(s$z))
}

#' @exportS3Method ggplot2::fortify
fortify.gapfit_k <- function(model, data, gaps = c(1, 2), window = NULL, ...) {
  check_dots("fortify.gapfit_k", ...)
  kgap_surface_long(kgap_surface(model, gaps, window))
}

#' @exportS3Method ggplot2::autoplot
autoplot.gapfit_k <- function(object, gaps = c(1, 2), window = NULL, scale = 1, unit = NULL,
                              ...) {
  check_dots("autoplot.gapfit_k", ...)
  if (!requireNamespace("ggplot2", quietly = TRUE)) {
    gap_abort("autoplot() needs the ggplot2 package: install.packages(\"ggplot2\")", "package")
  }
  if (!is.numeric(scale) || length(scale) != 1L || !is.finite(scale) || scale <= 0) {
    gap_abort(sprintf("'scale' must be a positive number, not %s", show_scalar(scale)),
              "argument", arg = "scale")
  }
  s <- kgap_surface(object, gaps, window)
  d <- kgap_surface_long(s)
  d$u <- d$u / scale
  d$v <- d$v / scale
  lab <- function(j) if (is.null(unit)) sprintf("gap %d", j) else sprintf("gap %d (%s)", j, unit)
  aes <- ggplot2::aes
  ggplot2::ggplot(d, aes(x = .data$u, y = .data$v, z = .data$estimate)) +
    ggplot2::geom_contour_filled(breaks = seq(0, 1, by = 0.05)) +
    ggplot2::labs(x = lab(s$gaps[1L]), y = lab(s$gaps[2L]), fill = "F",
                  title = sprintf("Joint distribution of gaps %d and %d", s$gaps[1L], s$gaps[2L]),
                  subtitle = sprintf("%s: %s; %s", object$method,
                                     method_info(object$method)$label,
                                     if (is.null(window)) "the other gaps unbounded"
                                     else "the other gaps in their windows")) +
    ggplot2::theme_minimal()
}
