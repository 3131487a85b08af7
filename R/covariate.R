# Estimates given a continuous covariate: F(x, y | Z = z) by kernel-weighted
# (Beran-type) Kaplan-Meier weights.
#
# Every estimator here is its unconditional twin with the mass 1/n of each
# subject replaced by a kernel weight B_i(z) (the weights add up to 1):
#   kmw    the Kaplan-Meier weights of the total time become the jumps of the
#          Beran estimator of the total time given Z = z: in the order of the
#          total times (events before censorings inside a tie), with R_i the
#          kernel mass at positions i and later,
#            b_i = delta_i B_i / R_i,  w_i = b_i S_i,  S_{i+1} = S_i (1 - b_i);
#          F(x, y | z) = sum of w_i over gap1 <= x, gap2 <= y.
#   ipcw1  the masses of the reported ipcw1 estimate (ipcw_masses()) with
#          B_i(z) in place of 1/n and Beran estimates at z of the censoring
#          survival of the first gap and of the total time.
#   ckm    the conditional Kaplan-Meier surface with Beran estimates, made
#          a distribution function by the transport of proper_grid().
#   first gap  the Beran estimate of P(T1 <= t | z) (conditional(),
#          joint_surv(), marginal(gap = 1)).
# With B_i = 1/n these are the unconditional estimators.
#
# The kernel weights: Gaussian kernel K(u) = exp(-u^2 / 2), u = (Z_i - z) / h.
# "constant" (Nadaraya-Watson): B_i proportional to K_i. "linear" (local
# linear, the default): B_i proportional to K_i (S2 - d_i S1), d_i = Z_i - z,
# S_k = sum K_j d_j^k, which removes the first-order bias that a one-sided
# window leaves at the edges of the covariate's range; its negative weights
# (far on the side away from an edge) are set to 0 so that the product-limit
# stays a probability. Where the window holds no spread of the covariate
# (S0 S2 - S1^2 vanishes, as for a binary covariate and a small bandwidth)
# the local-linear weights are those of Nadaraya-Watson.

cov_methods <- c("kmw", "kmpw", "ipcw1", "ckm")
cov_locals <- c("linear", "constant")

# The sample of a covariate fit, in its own canonical order: the order of
# the kmw preparation (total time ascending, events first) with the
# remaining values, the covariate last, as tie breakers, so that the fit is
# a function of the sample and not of the order of its rows. `o1` puts it in
# the order of the first gap (ties broken in the same canonical way).
cov_sample <- function(s, z, prob2 = NULL) {
  o <- if (is.null(prob2)) order(s$total, -s$event2, s$gap1, s$gap2, s$event1, z, method = "radix")
       else order(s$total, -prob2, s$gap1, s$gap2, s$event1, s$event2, z, method = "radix")
  out <- lapply(s[c("gap1", "event1", "gap2", "event2", "total")], `[`, o)
  out$z <- z[o]
  # what the Beran weights count as events: the indicators, or for kmpw the
  # presmoothed probabilities
  out$delta <- if (is.null(prob2)) as.double(out$event2) else as.double(prob2)[o]
  out$o1 <- order(out$gap1, seq_along(o), method = "radix")
  out$o2 <- order(out$gap2, seq_along(o), method = "radix")
  out
}

# The kernel weights B and the Beran weights w of the total time at the
# covariate value `at` (one number), by the compiled kernel: z and delta in
# the order of the total times (events first inside a tie). NULL when no
# subject carries kernel weight (every kernel value underflows). `drop` (a
# position, 1-based) leaves one subject out.
beran_weights <- function(z, delta, at, h, local, drop = NULL) {
  n <- length(z)
  r <- .C("GtBeranWeights", as.double(z), as.double(delta), as.integer(n), as.double(at),
          as.double(h), as.integer(local == "linear"),
          as.integer(if (is.null(drop)) -1L else drop - 1L), weight = double(n),
          jump = double(n), ok = integer(1L), NAOK = TRUE, PACKAGE = "gaptimes")
  if (r$ok != 1L) return(NULL)
  list(B = r$weight, w = r$jump)
}

# A product-limit estimate with kernel weights over ascending times t with
# indicators e, one factor per tie group: 1 - (weight of the group's events)
# / (weight at risk). Returns the estimate at every position (its own
# group's factor included). With e the censoring indicators it is the Beran
# estimate of the censoring survival.
beran_product <- function(t, e, B) {
  if (length(t) == 0L) return(numeric(0))
  km <- km_table(t, e, seq_along(t), weights = B)
  km$surv[km$group]
}

# The kernel and Beran weights of a fit at `at`, in the fit's sample order;
# NULL outside the covariate's observed range (nothing is extrapolated).
fit_weights <- function(fit, at) {
  s <- fit$sample
  if (is.na(at) || at < fit$covariate_range[1L] || at > fit$covariate_range[2L]) return(NULL)
  beran_weights(s$z, s$delta, at, fit$bandwidth, fit$local)
}

# P(T1 <= t | z) as a step function (distinct observed first gap times and
# the estimate from each on), from the kernel weights B in sample order.
first_gap_steps_at <- function(fit, B) {
  s <- fit$sample
  o <- s$o1
  t <- s$gap1[o]
  surv <- beran_product(t, s$event1[o], B[o])
  first <- c(TRUE, t[-1L] != t[-length(t)])
  # the steps are at the times where the estimate moves
  u <- t[first]
  v <- 1 - surv[first]
  prev <- c(0, v[-length(v)])
  jump <- v != prev
  data.frame(time = u[jump], prob = v[jump])
}

# The per-subject pieces of F(x, y | z) for one value of the covariate, from
# which any set of points is read: for kmw the weights w (sample order); for
# ipcw1 the kernel weights and the two censoring survivals; with first =
# TRUE (and always for ckm, which needs it) the first gap's step function.
cov_state <- function(fit, at, first = TRUE) {
  bw <- fit_weights(fit, at)
  if (is.null(bw)) return(NULL)
  B <- bw$B
  s <- fit$sample
  st <- list(B = B)
  if (first || fit$method == "ckm") st$first <- first_gap_steps_at(fit, B)
  if (fit$method %in% c("kmw", "kmpw")) {
    st$w <- bw$w
  } else if (fit$method == "ipcw1") {
    st$w <- cov_ipcw_masses(s, B)
  }
  st
}

# The masses of ipcw1 given z (sample order): those of ipcw_masses() with
# the kernel weight B_i in place of 1/n and Beran estimates of the two
# censoring survivals (events before censorings at a tied time), B_i /
# G1(gap1-) * G(gap1-) / G(total-) on each subject whose two gaps were
# observed, kept to a total of at most 1 by mass_at_most_one().
cov_ipcw_masses <- function(s, B) {
  w <- numeric(length(B))
  done <- which(s$event1 == 1L & s$event2 == 1L & B > 0)
  if (length(done)) {
    c1 <- ipcw_censoring_steps(s$gap1, s$event1, B)
    ct <- ipcw_censoring_steps(s$total, s$event2, B)
    g1 <- s$gap1[done]
    first <- ipcw_censoring_at(c1, g1, left = TRUE)
    start <- ipcw_censoring_at(ct, g1 - ipcw_reach(s$total), left = TRUE)
    end <- ipcw_censoring_at(ct, s$total[done], left = TRUE)
    ok <- first > 0 & end > 0
    w[done[ok]] <- B[done[ok]] * start[ok] / (first[ok] * end[ok])
  }
  mass_at_most_one(w, s$gap1, s$gap2)
}

# F(x, y | z) over the grid xs by ys (no NA) from one state: a matrix.
cov_grid_state <- function(fit, st, xs, ys) {
  s <- fit$sample
  o <- s$o1
  g1 <- s$gap1[o]
  g2 <- s$gap2[o]
  kx <- findInterval(xs, g1)
  out <- matrix(0, length(xs), length(ys))
  if (fit$method %in% c("kmw", "kmpw", "ipcw1")) {
    w <- st$w[o]
    for (j in seq_along(ys)) {
      cs <- c(0, cumsum(w * (g2 <= ys[j])))
      out[, j] <- cs[kx + 1L]
    }
  } else if (fit$method == "ckm") {
    # the conditional Kaplan-Meier surface made a distribution function as
    # the unconditional one is (proper_grid()): the raw surface on the grid
    # of the distinct observed first gaps and second gaps, transported
    obs <- s$event1 == 1L & st$B > 0
    ax <- list(x = thin_values(sort(unique(s$gap1[obs]))),
               y = thin_values(sort(unique(s$gap2[obs & s$event2 == 1L]))))
    if (length(ax$x) && length(ax$y)) {
      pg <- list(x = ax$x, y = ax$y,
                 F = transport_kernel(cov_ckm_raw(fit, st, ax$x, ax$y)))
      out[] <- read_proper_grid(pg, rep(xs, length(ys)), rep(ys, each = length(xs)))
    }
  }
  out
}

# The raw conditional Kaplan-Meier surface given z over xs by ys: P(T1 <= x |
# z) times the Beran estimate of the second gap among the subjects whose
# first gap is observed by x.
cov_ckm_raw <- function(fit, st, xs, ys) {
  s <- fit$sample
  out <- matrix(0, length(xs), length(ys))
  f1 <- read_steps(st$first, xs)
  o2 <- s$o2
  t2 <- s$gap2[o2]
  e2 <- s$event2[o2]
  ky <- findInterval(ys, t2)
  for (i in seq_along(xs)) {
    sel <- s$event1[o2] == 1L & s$gap1[o2] <= xs[i]
    if (!any(sel & st$B[o2] > 0)) next
    surv <- beran_product(t2, e2, st$B[o2] * sel)
    out[i, ] <- f1[i] * (1 - c(1, surv)[ky + 1L])
  }
  out
}

# Reads the pairs (x, y) off a state (no NA in x or y).
cov_points_state <- function(fit, st, x, y) {
  ux <- sort(unique(x))
  uy <- sort(unique(y))
  g <- cov_grid_state(fit, st, ux, uy)
  g[cbind(match(x, ux), match(y, uy))]
}

# Evaluates fun(state, rows) for each distinct value of `at`, filling a
# vector of length(at): rows are the positions of that value. NA (and a
# value outside the covariate's range, or without kernel weight) gives NA.
by_covariate <- function(fit, at, fun, first = TRUE) {
  out <- rep(NA_real_, length(at))
  ok <- !is.na(at)
  for (a in unique(at[ok])) {
    rows <- which(ok & at == a)
    st <- cov_state(fit, a, first)
    if (!is.null(st)) out[rows] <- fun(st, rows)
  }
  out
}

# F(x, y | at) at the triples, recycled; x, y, at checked.
cov_cdf <- function(fit, x, y, at) {
  p <- cov_triples(x, y, at)
  by_covariate(fit, p$at, function(st, rows) {
    out <- rep(NA_real_, length(rows))
    xo <- p$x[rows]
    yo <- p$y[rows]
    ok <- !is.na(xo) & !is.na(yo)
    neg <- ok & (xo < 0 | yo < 0)
    out[neg] <- 0
    ok <- ok & !neg
    if (any(ok)) out[ok] <- cov_points_state(fit, st, xo[ok], yo[ok])
    out
  }, first = FALSE)
}

cov_triples <- function(x, y, at, from = NULL) {
  x <- check_points(x, "x")
  y <- check_points(y, "y")
  at <- check_at(at)
  if (is.null(from)) recycle_args(x = x, y = y, at = at)
  else recycle_args(x = x, y = y, from = check_points(from, "from"), at = at)
}

check_at <- function(at) {
  if (is.null(at)) {
    gap_abort("this fit is given a covariate: say at which of its values with 'at'",
              "argument", arg = "at")
  }
  check_points(at, "at")
}

# The marginal of the second gap time given z at y.
cov_marginal2 <- function(fit, y, at) {
  p <- recycle_args(y = check_points(y, "y"), at = check_at(at))
  cov_cdf(fit, rep(Inf, length(p$y)), p$y, p$at)
}

# The first gap's distribution given z at t.
cov_marginal1 <- function(fit, t, at) {
  p <- recycle_args(t = check_points(t, "y"), at = check_at(at))
  by_covariate(fit, p$at, function(st, rows) {
    tt <- p$t[rows]
    out <- rep(NA_real_, length(rows))
    ok <- !is.na(tt)
    out[ok] <- read_steps(st$first, tt[ok])
    out
  })
}

# P(T2 <= y | from < T1 <= x, Z = z).
cov_conditional <- function(fit, x, y, from, at) {
  p <- cov_triples(x, y, at, from)
  by_covariate(fit, p$at, function(st, rows) {
    out <- rep(NA_real_, length(rows))
    ok <- !is.na(p$x[rows]) & !is.na(p$y[rows]) & !is.na(p$from[rows])
    if (!any(ok)) return(out)
    r <- rows[ok]
    joint <- function(a, b) {
      v <- numeric(length(a))
      pos <- a >= 0 & b >= 0
      if (any(pos)) v[pos] <- cov_points_state(fit, st, a[pos], b[pos])
      v
    }
    k <- length(r)
    f <- joint(c(p$x[r], p$from[r]), c(p$y[r], p$y[r]))
    out[ok] <- conditional_ratio(f[seq_len(k)], f[k + seq_len(k)], st$first, p$x[r], p$from[r])
    out
  })
}

# P(T1 > x, T2 > y | z).
cov_joint_surv <- function(fit, x, y, at) {
  p <- cov_triples(x, y, at)
  by_covariate(fit, p$at, function(st, rows) {
    out <- rep(NA_real_, length(rows))
    xo <- p$x[rows]
    yo <- p$y[rows]
    ok <- !is.na(xo) & !is.na(yo)
    if (!any(ok)) return(out)
    xo <- xo[ok]
    yo <- yo[ok]
    f <- numeric(length(xo))
    f2 <- numeric(length(xo))
    pos <- xo >= 0 & yo >= 0
    if (any(pos)) f[pos] <- cov_points_state(fit, st, xo[pos], yo[pos])
    posy <- yo >= 0
    if (any(posy)) f2[posy] <- cov_points_state(fit, st, rep(Inf, sum(posy)), yo[posy])
    out[ok] <- joint_surv_from(f2, f, st$first, xo)
    out
  })
}

# Quantiles given z: one number `at`.
cov_quantile <- function(fit, probs, gap, given, from, at) {
  at <- check_at(at)
  cand <- if (gap == 1L) sort(unique(c(0, fit$sample$gap1[fit$sample$event1 == 1L])))
          else sort(unique(fit$sample$gap2))
  one <- function(a) {
    v <- if (gap == 1L) cov_marginal1(fit, cand, a)
         else if (is.null(given)) cov_marginal2(fit, cand, a)
         else cov_conditional(fit, given, cand, from, a)
    first_reaching(cand, v, as.double(probs))
  }
  nm <- paste0(format(100 * probs, trim = TRUE, digits = 7), "%")
  if (length(at) == 1L) return(stats::setNames(one(at), nm))
  out <- t(vapply(at, one, numeric(length(probs))))
  dimnames(out) <- list(at = format(at, digits = 6), nm)
  out
}

# Bandwidth selection ---------------------------------------------------------
#
# Leave-one-out cross-validation of the integrated Brier score of the total
# time's distribution given the covariate (Graf et al. 1999): for a held-out
# subject i and times t_k (the deciles of the observed total times),
#   sum_k W_ik (1(Y_i <= t_k) - F_{-i}(t_k | Z_i))^2,
# with W_ik = delta_i 1(Y_i <= t_k) / G(Y_i-) + 1(Y_i > t_k) / G(t_k), G the
# Kaplan-Meier estimate of the censoring survival of the total time, and
# F_{-i} the Beran estimate without subject i. The criterion is averaged over
# the held-out subjects (all of them up to cv_subjects, else cv_subjects
# spread evenly over the ranks of the covariate) and minimised over a grid of
# bandwidths from 1/8 to 16 times the normal reference s n^(-1/5), s = min(sd, IQR /
# 1.349), in steps of a factor sqrt(2).

cv_subjects <- 2000L
cv_sample <- 5000L
cv_bins <- 4001L

cov_bandwidth_grid <- function(z) {
  s <- stats::sd(z)
  q <- stats::IQR(z) / 1.349
  if (q > 0) s <- min(s, q)
  s * length(z)^(-1 / 5) * 2^seq(-3, 4, by = 0.5)
}

cov_cv <- function(s, local, grid = cov_bandwidth_grid(s$z)) {
  n <- length(s$z)
  if (n > cv_sample) {
    # the criterion on cv_sample subjects spread evenly over the order of the
    # total times, on the scale of that sample size: the bandwidths it
    # compares are those of the full sample times (n / cv_sample)^(1/5)
    keep <- unique(round(seq(1, n, length.out = cv_sample)))
    f <- (n / length(keep))^(1 / 5)
    sub <- lapply(s[c("z", "total", "event2")], `[`, keep)
    out <- cov_cv(sub, local, grid * f)
    out$bandwidth <- grid
    attr(out, "subsample") <- length(keep)
    return(out)
  }
  y <- s$total
  delta <- s$event2
  obs <- y[delta == 1L]
  if (length(obs) < 2L) {
    gap_abort("choosing the bandwidth needs at least two observed total times (event2 = 1); give 'bandwidth'",
              "estimate", arg = "bandwidth")
  }
  tk <- unique(stats::quantile(obs, seq(0.1, 0.9, by = 0.1), names = FALSE, type = 1))
  # the censoring survival of the total time, just before each Y_i and at t_k
  G <- beran_product(y, 1 - delta, rep(1 / n, n))
  Gm <- c(1, G)[findInterval(y, y, left.open = TRUE) + 1L]
  Gt <- c(1, G)[findInterval(tk, y) + 1L]
  held <- if (n <= cv_subjects) seq_len(n)
          else order(s$z, seq_len(n), method = "radix")[unique(round(seq(1, n, length.out = cv_subjects)))]
  # the Brier weights W_ik and indicators 1(Y_i <= t_k) of the held-out rows
  Iik <- outer(y[held], tk, "<=") * 1
  gm <- Gm[held]
  Wik <- Iik * ifelse(delta[held] == 1L & gm > 0, 1 / gm, 0) +
    (1 - Iik) * rep(ifelse(Gt > 0, 1 / Gt, 0), each = length(held))
  # the covariate in cv_bins bins over its range, for the criterion only
  width <- diff(range(s$z)) / (cv_bins - 1L)
  zbin <- as.integer(round((s$z - min(s$z)) / width))
  scores <- vapply(grid, function(h) {
    sc <- .C("GtBeranBrier", zbin, as.double(width), as.integer(cv_bins), as.double(delta),
             as.double(y), as.integer(n), as.double(h), as.integer(local == "linear"),
             as.integer(held - 1L), as.integer(length(held)), as.double(tk),
             as.integer(length(tk)), as.double(Wik), as.double(Iik), double(cv_bins),
             double(n), double(n), score = double(length(held)), NAOK = TRUE,
             PACKAGE = "gaptimes")$score
    if (anyNA(sc)) rep(Inf, length(sc)) else sc / length(tk)
  }, numeric(length(held)))
  scores <- matrix(scores, length(held))
  out <- data.frame(bandwidth = grid, criterion = colMeans(scores))
  attr(out, "scores") <- scores
  out
}

# The fit -----------------------------------------------------------------------

check_covariate <- function(z, n) {
  if (!is.numeric(z) || is.factor(z)) {
    gap_abort(sprintf("'covariate' must be a numeric vector (or the name of a numeric column of 'data'), not %s",
                      type_name(z)), "argument", arg = "covariate")
  }
  if (length(z) != n) {
    gap_abort(sprintf("'covariate' must have one value per row (%d), not %d", n, length(z)),
              "argument", arg = "covariate")
  }
  z <- as.vector(as.double(z))
  bad <- which(!is.finite(z))
  if (length(bad)) {
    gap_abort(sprintf("'covariate' must be finite: %s has %s", row_label(bad[1L]),
                      show_value(z[bad[1L]])), "data", arg = "covariate", row = bad[1L])
  }
  if (length(unique(z)) < 2L) {
    gap_abort("'covariate' takes one value only: there is nothing to condition on", "data",
              arg = "covariate")
  }
  z + 0
}

check_bandwidth <- function(h) {
  if (is.null(h)) return(NULL)
  if (!is.numeric(h) || length(h) != 1L || !is.finite(h) || h <= 0) {
    gap_abort(sprintf("'bandwidth' must be NULL (chosen from the data) or one positive number, not %s",
                      show_scalar(h)), "argument", arg = "bandwidth")
  }
  as.double(h)
}

# The fit given a covariate, from a valid sample s (validate_sample()) and
# the checked covariate z; with bandwidth NULL it is chosen by cov_cv().
new_gapfit_cov <- function(s, z, method, bandwidth, local, name = "covariate", call = NULL,
                           prob2 = NULL, strict = TRUE) {
  if (!(method %in% cov_methods)) {
    gap_abort(sprintf("estimates given a covariate are available for method %s, not \"%s\"",
                      paste0("\"", cov_methods, "\"", collapse = ", "), method),
              "argument", arg = "method")
  }
  sm <- as_sample(s$gap1, s$event1, s$gap2, s$event2)
  prob2_supplied <- !is.null(prob2)
  if (method == "kmpw" && !prob2_supplied) prob2 <- cov_presmooth(sm, z, strict)
  smp <- cov_sample(sm, z, if (method == "kmpw") prob2)
  cv <- NULL
  if (is.null(bandwidth)) {
    cv <- cov_cv(smp, local)
    bandwidth <- cv$bandwidth[which.min(cv$criterion)]
  }
  data <- data.frame(gap1 = sm$gap1, event1 = sm$event1, gap2 = sm$gap2, event2 = sm$event2)
  data[[name]] <- z
  structure(list(
    method = method,
    prob2 = if (method == "kmpw") prob2,
    prob2_supplied = prob2_supplied,
    n = length(z),
    data = data,
    covariate = name,
    covariate_range = range(z),
    bandwidth = bandwidth,
    bandwidth_cv = cv,
    kernel = "gaussian",
    local = local,
    sample = smp,
    n_zero_gap2 = sum(sm$event1 == 1L & sm$gap2 == 0),
    call = call
  ), class = "gapfit_cov")
}

is_cov <- function(fit) inherits(fit, "gapfit_cov")

# Printing ----------------------------------------------------------------------

cov_local_label <- function(local) {
  if (local == "linear") "local-linear weights (negative ones set to 0)"
  else "Nadaraya-Watson weights"
}

cov_bandwidth_label <- function(fit) {
  h <- format(fit$bandwidth, digits = 4)
  if (is.null(fit$bandwidth_cv)) sprintf("%s (given)", h)
  else {
    cv <- fit$bandwidth_cv
    k <- which.min(cv$criterion)
    edge <- if (k == nrow(cv)) ", the largest candidate: the data ask for little localisation"
            else if (k == 1L) ", the smallest candidate"
            else ""
    sprintf("%s (chosen by leave-one-out cross-validation of the Brier score of the total time over %d bandwidths%s)",
            h, nrow(cv), edge)
  }
}

#' @export
print.gapfit_cov <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  check_dots("print.gapfit_cov", ...)
  if (!is.null(x$call)) {
    cat("Call:\n")
    print(x$call)
    cat("\n")
  }
  d <- x$data
  cat(sprintf("Method: %s, %s given a covariate\n", x$method, method_info(x$method)$label))
  cat(sprintf("Subjects: %d; first gaps observed: %d; second gaps observed: %d\n",
              x$n, sum(d$event1 == 1L), sum(d$event2 == 1L)))
  cat(sprintf("Covariate: %s, from %s to %s\n", x$covariate,
              format(x$covariate_range[1L], digits = 4), format(x$covariate_range[2L], digits = 4)))
  cat(sprintf("Kernel: Gaussian, %s; bandwidth %s\n", cov_local_label(x$local),
              cov_bandwidth_label(x)))
  qx <- stats::median(d$gap1[d$event1 == 1L])
  qy <- stats::median(d$gap2[d$event2 == 1L])
  qz <- stats::quantile(d[[x$covariate]], c(0.1, 0.25, 0.5, 0.75, 0.9), names = FALSE)
  if (is.finite(qx) && is.finite(qy)) {
    tab <- cbind(qz, cov_cdf(x, qx, qy, qz), cov_marginal1(x, qx, qz), cov_marginal2(x, qy, qz))
    colnames(tab) <- c(x$covariate, "F(x, y | z)", "P(T1 <= x | z)", "P(T2 <= y | z)")
    rownames(tab) <- c("10%", "25%", "50%", "75%", "90%")
    cat(sprintf("\nAt the median observed gap times x = %s, y = %s, and quantiles of %s:\n",
                format(qx, digits = 4), format(qy, digits = 4), x$covariate))
    print(tab, digits = digits)
  }
  invisible(x)
}

#' @export
summary.gapfit_cov <- function(object, ...) {
  check_dots("summary.gapfit_cov", ...)
  object
}

#' @export
nobs.gapfit_cov <- function(object, ...) {
  check_dots("nobs.gapfit_cov", ...)
  object$n
}

# The presmoothed probabilities P(event2 = 1 | gap1, gap2, total, z) of kmpw
# given the covariate: the default regression of event2 with a penalised
# cubic regression spline in the covariate added (a linear term when it
# takes fewer than four values among the subjects with an observed first
# gap; six basis functions: the covariate's effect on the censoring of the
# second gap is taken to be smooth), fitted over those subjects by gam()
# (bam() on more than presmooth_exact_max); the sample in the canonical order of
# kmpw, the probabilities returned in the sample's order.
cov_presmooth <- function(sm, z, strict) {
  o <- order(sm$total, sm$gap1, sm$gap2, sm$event1, sm$event2, z, method = "radix")
  at <- which(sm$event1[o] == 1L)
  k <- length(at)
  ev <- sum(sm$event2[o][at])
  if (strict && k > 0L && (ev == 0L || ev == k)) {
    gap_abort(sprintf("presmoothing for method \"kmpw\": %s of the %d subjects with an observed first gap %s an observed second gap, so there is nothing to presmooth; use method \"kmw\"",
                      if (ev == 0L) "none" else "all", k, if (ev == 0L) "has" else "have"),
              "estimate", arg = "method")
  }
  d <- data.frame(gap1 = sm$gap1[o][at], gap2 = sm$gap2[o][at], event2 = sm$event2[o][at],
                  .z = z[o][at])
  d$total <- d$gap1 + d$gap2
  p <- numeric(length(z))
  if (k == 0L) return(p)
  if (ev == 0L || ev == k || k < 20L) {
    p[o][at] <- if (ev == 0L || ev == k) ev / k
                else stats::glm.fit(cbind(1, d$gap1, d$total, d$.z), d$event2,
                                    family = stats::binomial())$fitted.values
    return(p)
  }
  term <- function(v) {
    u <- length(unique(d[[v]]))
    if (u >= 4L) sprintf("s(%s, bs = \"cr\", k = %d)", v, min(if (v == ".z") 6L else 10L, u - 1L))
    else if (u >= 2L) v
  }
  terms <- unlist(lapply(c("gap1", "gap2", "total", ".z"), term))
  fo <- stats::as.formula(paste("event2 ~", paste(c("1", terms), collapse = " + ")),
                          env = baseenv())
  q <- numeric(length(o))
  q[at] <- if (k > presmooth_exact_max) presmooth_bam(fo, d, discrete = TRUE)
           else presmooth_gam(fo, d)
  p[o] <- q
  p
}

# The exact fit of a presmoothing regression by mgcv::gam() (REML), which
# on a few thousand subjects and four smooths is several times faster than
# bam(); the notice of fitted values at 0 or 1 is no sign of trouble for a
# penalised fit.
presmooth_gam <- function(fo, d) {
  fit <- withCallingHandlers(
    mgcv::gam(fo, family = stats::binomial(), data = d, method = "REML"),
    warning = function(w) {
      if (grepl("fitted probabilities numerically 0 or 1", conditionMessage(w), fixed = TRUE)) {
        invokeRestart("muffleWarning")
      }
    })
  presmooth_fitted(fit, d)
}

# The name under which a covariate is shown: the column or variable it was
# given as, else "covariate".
covariate_name <- function(expr) if (is.symbol(expr)) as.character(expr) else "covariate"

# gapfit() given a covariate: the checks of what it takes, then the fit.
gapfit_given <- function(s, covariate, name, method, bandwidth, local, call, unused) {
  z <- check_covariate(covariate, length(s$gap1))
  local <- check_choice(local, cov_locals, "local")
  bandwidth <- check_bandwidth(bandwidth)
  prob2 <- NULL
  if (method == "kmpw" && !is.null(unused$prob2)) {
    prob2 <- validate_prob2(unused$prob2, length(s$gap1))
    unused$prob2 <- NULL
  }
  given <- names(unused)[!vapply(unused, is.null, TRUE)]
  if (length(given)) {
    gap_abort(sprintf("'%s' is not used by a fit given a covariate", given[1L]), "argument",
              arg = given[1L])
  }
  fit <- new_gapfit_cov(s, z, method, bandwidth, local, name, call, prob2)
  warn_fit(method, fit$n_zero_gap2)
  fit
}

#' Estimates given a continuous covariate
#'
#' `gapfit(..., covariate = z)` estimates the joint distribution of the two
#' gap times given the value of a continuous covariate,
#' \eqn{F(x, y \mid z) = P(T_1 \le x, T_2 \le y \mid Z = z)}{F(x, y | z) =
#' P(T1 <= x, T2 <= y | Z = z)}, by kernel-weighted (Beran-type) Kaplan-Meier
#' weights, for methods `"kmw"`, `"kmpw"`, `"ipcw1"` and `"ckm"`. Every function of a fit then
#' takes `at`, the covariate values to answer for: [cdf()], [marginal()]
#' (either gap), [conditional()], [joint_surv()], [quantile()], [cdf_ci()],
#' `plot()` and `autoplot()`.
#'
#' @section The estimators:
#' Each subject's mass 1/n is replaced by a kernel weight \eqn{B_i(z)}, the
#' weights adding up to 1. With `"kmw"`, the Kaplan-Meier weights of the total
#' time become the jumps of the Beran estimate of the total time given
#' \eqn{Z = z}: in the order of the total times (events before censorings at a
#' tie), with \eqn{R_i} the kernel mass of the subjects not before subject
#' \eqn{i}, \eqn{b_i = \delta_i B_i / R_i}, \eqn{w_i = b_i S_i} and
#' \eqn{S_{i+1} = S_i (1 - b_i)}; \eqn{F(x, y \mid z)}{F(x, y | z)} is the
#' sum of \eqn{w_i} over `gap1 <= x` and `gap2 <= y`. `"kmpw"` is the same
#' with presmoothed probabilities \eqn{P(\delta_2 = 1 \mid T_1, T_1 + T_2,
#' Z)}{P(event2 = 1 | gap1, total, Z)} in place of \eqn{\delta_i}: `prob2`
#' as given, or by default the presmoothing regression of [gapfit()] (a
#' penalised cubic regression spline in each of `gap1`, `gap2` and `total`)
#' with a spline in the covariate added (six basis functions; a linear term
#' when it takes fewer than four values), fitted again in every bootstrap
#' replicate (which makes its intervals slower than kmw's: a few tenths of a
#' second per replicate on a thousand subjects); a `presmooth` formula is not
#' taken. With `"ipcw1"`, each
#' subject whose two gaps were observed carries the mass of the reported
#' unconditional estimate (see [cdf()]) with \eqn{B_i(z)} in place of 1/n and
#' Beran estimates at \eqn{z} of the censoring survival of the first gap and
#' of the total time. With `"ckm"`, \eqn{F(x, y \mid z)}{F(x, y | z)} is the
#' Beran estimate of \eqn{P(T_1 \le x \mid z)}{P(T1 <= x | z)} times the
#' Beran estimate of the second gap among the subjects whose first gap is
#' observed by \eqn{x}, made a distribution function by the transport of mass
#' that the unconditional ckm surface takes (see [cdf()]). The distribution of
#' the first gap given \eqn{z}, which [conditional()], [joint_surv()] and
#' `marginal(gap = 1)` use, is the Beran estimate of `gap1`. With \eqn{B_i =
#' 1/n} all of them are the reported unconditional estimates.
#'
#' Censoring: the four estimators assume that the censoring time is
#' independent of the gap times given the covariate (it may depend on the
#' covariate), and localise their censoring estimates around \eqn{z}, as the
#' Beran estimator does (`"kmpw"` through its regression as well). `"ipcw2"`
#' is not offered given a covariate: the caller's censoring survival would
#' have to be given \eqn{z} as well.
#'
#' @section The kernel and the edges:
#' The kernel is the Gaussian \eqn{K(u) = \exp(-u^2/2)}{K(u) = exp(-u^2/2)},
#' \eqn{u = (Z_i - z)/h}: the bandwidth \eqn{h} is its standard deviation, in
#' the covariate's unit. `local = "constant"` takes Nadaraya-Watson weights
#' \eqn{B_i \propto K_i}{B_i proportional to K_i}. Near an edge of the
#' covariate's range their window is one-sided, so the covariate's mean under
#' the weights lies inside the range: a bias of order \eqn{h}. `local =
#' "linear"` (the default) takes local-linear weights, \eqn{B_i \propto K_i
#' (S_2 - d_i S_1)}{B_i proportional to K_i (S2 - d_i S1)}, \eqn{d_i = Z_i -
#' z}, \eqn{S_k = \sum_j K_j d_j^k}{S_k = sum of K_j d_j^k}, which centre the
#' window at \eqn{z}; their negative values (far on the side away from the
#' edge) are set to 0 before normalising, so that every estimate is a proper
#' distribution function, at the price of a part of the correction at the
#' very edge: in the validation study of the package sources
#' (`validation/covariate.R`, results in `validation/results/`), at n =
#' 50,000 and z = 0.03 or 0.97 of a uniform covariate, a bias of up to 0.016
#' was left with the cross-validated bandwidth (0.016 with Nadaraya-Watson
#' weights), against 0.002 at the centre; a smaller fixed bandwidth
#' leaves less at the edges, at a larger variance. Where the window holds one covariate value
#' only (a binary covariate and a small bandwidth), the local-linear weights
#' are those of Nadaraya-Watson. As \eqn{h} grows, Nadaraya-Watson weights
#' tend to 1/n (the unconditional estimate), and local-linear weights to
#' those of a linear regression on the covariate (the unconditional estimate
#' at the covariate's mean). At a value of `at` outside the observed range
#' of the covariate the estimate is `NA`: nothing is extrapolated.
#'
#' @section The bandwidth:
#' With `bandwidth = NULL` (the default) it is chosen by leave-one-out
#' cross-validation of the integrated Brier score of the total time's
#' distribution given the covariate (Graf et al. 1999): for a held-out subject
#' \eqn{i} and the deciles \eqn{t_k} of the observed total times, the score
#' is \eqn{\sum_k W_{ik} (1(Y_i \le t_k) - \hat F_{-i}(t_k \mid Z_i))^2}{sum
#' over k of W_ik (1(Y_i <= t_k) - F_{-i}(t_k | Z_i))^2}, with the
#' inverse-probability-of-censoring weights \eqn{W_{ik} = \delta_i 1(Y_i \le
#' t_k)/G(Y_i-) + 1(Y_i > t_k)/G(t_k)}{W_ik = delta_i 1(Y_i <= t_k) / G(Y_i-)
#' + 1(Y_i > t_k) / G(t_k)} (\eqn{G} the Kaplan-Meier estimate of the
#' censoring survival of the total time) and \eqn{\hat F_{-i}}{F_{-i}} the
#' Beran estimate without subject \eqn{i}. The mean score over the held-out
#' subjects (all of them up to 2,000, else 2,000 spread evenly over the ranks
#' of the covariate) is minimised over 15 bandwidths from 1/8 to 16 times the
#' normal reference \eqn{s n^{-1/5}}, \eqn{s = \min(sd, IQR/1.349)}, in steps
#' of \eqn{\sqrt 2}. For the criterion the covariate is rounded to 4,001
#' bins over its range, and on more than 5,000 subjects it is computed on
#' 5,000 of them spread evenly over the order of the total times, at the
#' bandwidths \eqn{(n/5000)^{1/5}}{(n / 5000)^(1/5)} times those compared
#' (the rate at which the best bandwidth shrinks with the sample size). The
#' criterion is flat near its minimum and the chosen bandwidth varies from
#' sample to sample by a factor of two or more (`validation/covariate.R`
#' reports its median); fix `bandwidth` where the question asks for it. The same bandwidth serves every quantity. `print()`
#' shows it and whether it was chosen or given; `fit$bandwidth_cv` holds the
#' criterion. `bandwidth =` fixes it.
#'
#' @section Intervals:
#' `cdf_ci(fit, x, y, at =, type =)` is the percentile bootstrap of
#' [cdf_ci()], with the same per-replicate streams and the same backends
#' (`cores`, `cl`). Each replicate keeps the bandwidth of the fit (it is not
#' chosen again) and the fit's range of the covariate. The interval therefore
#' shows the sampling variability of the estimate at that bandwidth; it does
#' not include the smoothing bias, nor the uncertainty of the choice of the
#' bandwidth, and it is least reliable at the edges, where the bias is
#' largest: in the validation study at n = 5,000 the 95 % intervals covered
#' 0.88-0.93 of the time at the centre and 0.81-0.90 at the edges.
#'
#' @section Pictures:
#' `plot(fit, type = "covariate", given = x, y = y)` draws the estimate of
#' `quantity` (`"cdf"`, `"conditional"` or `"joint_surv"`) at the point (x, y)
#' against the covariate, over `grid` values spanning its range, with a
#' pointwise bootstrap band when `ci = TRUE`, and the covariate's values as a
#' rug; several points draw several curves. In `plot()` the fit is the
#' argument `x`, so the first gap time is given as `given`;
#' `autoplot(fit, x = , y = )` takes it as `x`.
#'
#' @param fit,object a fit given a covariate (for `autoplot()`, `summary()`
#'   and `nobs()` it is `object`).
#' @param x,y gap times, recycled with `at` (and `from`); in `autoplot()`,
#'   the point whose estimate is drawn. For `quantile()`, `print()` and
#'   `plot()`, `x` is the fit (and `y`, in `plot()`, the second gap time of
#'   the point drawn).
#' @param at the covariate values; recycled with the points. `NA`, and values
#'   outside the observed range of the covariate, give `NA`.
#' @param gap,from,probs,given as for the fits without a covariate; in
#'   `plot()`, `given` is the first gap time of the point drawn.
#' @param B,conf.int,level,cores,cl,progress,type as in [cdf_ci()] (`level`
#'   is the former name of `conf.int`; in `plot()` and `autoplot()` the
#'   level of the band).
#' @param quantity the quantity drawn: `"cdf"`, `"conditional"` or
#'   `"joint_surv"`.
#' @param ci,grid draw a bootstrap band; the number of covariate values of
#'   the curve.
#' @param long for `cdf_grid()` (at one value of `at`): `FALSE` for the
#'   matrix, `TRUE` for a long data frame.
#' @param digits significant digits of the printed estimates.
#' @param ... further arguments are an error, except for `plot()`, where they
#'   go to the plotting functions (`main`, `sub`, `col`, `xlab`, ...; a name
#'   that no graphics function takes is an error).
#' @return `cdf_grid()`: the matrix (or long data frame) of [cdf_grid()] at
#'   one value of `at`. `cdf()`, `marginal()`, `conditional()` and `joint_surv()`: a
#'   numeric vector, one value per point. `quantile()`: a named vector for
#'   one value of `at`, a matrix with a row per value otherwise.
#'   `cdf_ci()`: the data frame of [cdf_ci()] with a column `at`, and an
#'   attribute `bandwidth`. The fit is a list of class `"gapfit_cov"` with
#'   `method`, `n`, `data` (the sample and the covariate, in the caller's
#'   order), `covariate` (its name), `covariate_range`, `bandwidth`,
#'   `bandwidth_cv` (`NULL` when the bandwidth was given), `kernel`, `local`,
#'   `sample` (the sample in the order of the total times) and `call`.
#' @references Beran, R. (1981). Nonparametric regression with randomly
#'   censored survival data. Technical report, University of California,
#'   Berkeley.
#'
#'   Graf, E., Schmoor, C., Sauerbrei, W. and Schumacher, M. (1999).
#'   Assessment and comparison of prognostic classification schemes for
#'   survival data. Statistics in Medicine 18, 2529-2545.
#' @examples
#' fit <- gapfit(gap1, event1, gap2, event2, data = colon_gaps, covariate = age)
#' fit
#' year <- 365.25
#' cdf(fit, 2 * year, year, at = c(40, 60, 75))
#' conditional(fit, 2 * year, year, at = c(40, 60, 75))
#' marginal(fit, year, gap = 1, at = c(40, 60, 75))
#' quantile(fit, gap = 1, at = 60)
#' set.seed(1)
#' cdf_ci(fit, 2 * year, year, at = c(40, 75), B = 100)
#' plot(fit, type = "covariate", given = 2 * year, y = year)
#' @name gapfit_cov
#' @md
NULL

# Methods -------------------------------------------------------------------------
#
# The generics' methods for a fit given a covariate: each takes `at`, the
# covariate value(s), recycled with the points.

cdf.gapfit_cov <- function(fit, x, y, at = NULL, ...) {
  check_dots("cdf.gapfit_cov", ...)
  cov_cdf(fit, x, y, at)
}

cdf_grid.gapfit_cov <- function(fit, x, y, at = NULL, long = FALSE, ...) {
  check_dots("cdf_grid.gapfit_cov", ...)
  at <- check_at(at)
  if (length(at) != 1L) {
    gap_abort(sprintf("cdf_grid() of a fit given a covariate takes one value of 'at', not %d (cdf() takes several)",
                      length(at)), "argument", arg = "at")
  }
  x <- check_points(x, "x")
  y <- check_points(y, "y")
  g <- expand.grid(x = x, y = y)
  v <- cov_cdf(fit, g$x, g$y, at)
  if (check_flag(long, "long")) return(data.frame(g, at = at, estimate = v))
  matrix(v, length(x), length(y), dimnames = list(as.character(x), as.character(y)))
}

marginal.gapfit_cov <- function(fit, y, gap = 2, at = NULL, ...) {
  check_dots("marginal.gapfit_cov", ...)
  if (check_gap(gap) == 1L) cov_marginal1(fit, y, at) else cov_marginal2(fit, y, at)
}

conditional.gapfit_cov <- function(fit, x, y, from = 0, at = NULL, ...) {
  check_dots("conditional.gapfit_cov", ...)
  cov_conditional(fit, x, y, from, at)
}

joint_surv.gapfit_cov <- function(fit, x, y, at = NULL, ...) {
  check_dots("joint_surv.gapfit_cov", ...)
  cov_joint_surv(fit, x, y, at)
}

quantile.gapfit_cov <- function(x, probs = c(0.25, 0.5, 0.75), gap = 2, given = NULL,
                                from = 0, at = NULL, ...) {
  check_dots("quantile.gapfit_cov", ...)
  gap <- check_gap(gap)
  if (!is.numeric(probs) || anyNA(probs) || any(probs < 0 | probs > 1)) {
    gap_abort("'probs' must be numeric probabilities in [0, 1], without NA", "argument",
              arg = "probs")
  }
  if (!is.null(given) && gap != 2L) {
    gap_abort("'given' conditions the second gap time on the first: it needs gap = 2",
              "argument", arg = "given")
  }
  cov_quantile(x, probs, gap, given, from, at)
}

# Intervals ------------------------------------------------------------------------
#
# The bootstrap of a fit given a covariate: replicate b draws n subjects with
# replacement from its own L'Ecuyer-CMRG stream (the engine of cdf_ci()),
# keeps the bandwidth of the fit (the selection is not redone) and the range
# of the covariate, refits and evaluates the quantities at their points.

cov_source <- function(fit) {
  s <- fit$sample
  list(gap1 = s$gap1, event1 = s$event1, gap2 = s$gap2, event2 = s$event2, z = s$z,
       prob2 = if (isTRUE(fit$prob2_supplied)) s$delta,
       method = fit$method, bandwidth = fit$bandwidth, local = fit$local,
       range = fit$covariate_range)
}

cov_refit <- function(src, idx) {
  s <- list(gap1 = src$gap1[idx], event1 = src$event1[idx], gap2 = src$gap2[idx],
            event2 = src$event2[idx])
  f <- new_gapfit_cov(s, src$z[idx], src$method, src$bandwidth, src$local,
                      prob2 = if (!is.null(src$prob2)) src$prob2[idx], strict = FALSE)
  f$covariate_range <- src$range
  f
}

# The values of the quantities `what$rows` (type, x, y, from, at) on a fit.
cov_quantities <- function(fit, rows) {
  out <- numeric(nrow(rows))
  for (ty in unique(rows$type)) {
    k <- rows$type == ty
    r <- rows[k, , drop = FALSE]
    out[k] <- switch(ty,
      cdf = cov_cdf(fit, r$x, r$y, r$at),
      conditional = cov_conditional(fit, r$x, r$y, r$from, r$at),
      joint_surv = cov_joint_surv(fit, r$x, r$y, r$at))
  }
  out
}

cov_boot_draw <- function(src, what, n) {
  idx <- sample.int(n, n, replace = TRUE)
  cov_quantities(cov_refit(src, idx), what$rows)
}

cdf_ci.gapfit_cov <- function(fit, x, y, at = NULL, B = 1000, conf.int = 0.95, cores = 1L,
                              cl = NULL, progress = interactive(), type = "cdf", from = 0,
                              level = NULL, ...) {
  check_dots("cdf_ci.gapfit_cov", ...)
  B <- check_replicates(B)
  level <- conf_level(conf.int, level)
  cores <- check_cores(cores)
  check_cluster(cl)
  progress <- check_flag(progress, "progress")
  type <- check_types(type)
  p <- cov_triples(x, y, at, from)
  len <- length(p$x)
  rows <- data.frame(type = rep(type, each = len), x = rep(p$x, length(type)),
                     y = rep(p$y, length(type)), from = rep(p$from, length(type)),
                     at = rep(p$at, length(type)), stringsAsFactors = FALSE)
  estimate <- cov_quantities(fit, rows)
  ok <- !is.na(estimate)
  reps <- replicate_matrix(B, nrow(rows))
  if (any(ok)) {
    what <- list(draw = "covariate", rows = rows[ok, , drop = FALSE], size = sum(ok))
    reps[, ok] <- boot_replicates(fit, what, B, cores, cl, progress, src = cov_source(fit))
  }
  s <- boot_summary(reps, ok, level)
  out <- data.frame(x = rows$x, y = rows$y, at = rows$at, estimate = estimate, se = s$se,
                    lower = pmin(s$lower, estimate), upper = pmax(s$upper, estimate))
  if (!identical(type, "cdf")) {
    out <- data.frame(type = rows$type, out[1:2], from = rows$from, out[-(1:2)],
                      stringsAsFactors = FALSE)
  }
  names(out)[names(out) == "at"] <- "at"
  attr(out, "bandwidth") <- fit$bandwidth
  ci_attributes(out, B, level, "bootstrap", reps)
}

# Pictures -------------------------------------------------------------------------

cov_quantity_labels <- c(cdf = "F(x, y | z)", conditional = "P(T2 <= y | from < T1 <= x, z)",
                         joint_surv = "P(T1 > x, T2 > y | z)")

# The estimate of `quantity` at the points (x[k], y[k]) as a function of the
# covariate over `grid` values spanning its observed range, with a pointwise
# bootstrap band when ci is TRUE: a data frame with columns at, x, y,
# estimate (lower, upper) and curve (a label of the point).
cov_plot_data <- function(fit, x, y, quantity = "cdf", from = 0, ci = FALSE, B = 200,
                          level = 0.95, grid = 50L) {
  quantity <- check_choice(quantity, names(cov_quantity_labels), "quantity")
  check_flag(ci, "ci")
  grid <- check_count(grid, "grid", 2, "a whole number of covariate values, at least 2")
  pts <- recycle_args(x = check_points(x, "x"), y = check_points(y, "y"))
  if (!length(pts$x)) gap_abort("give the point of the picture as 'x' and 'y'", "argument",
                                arg = "x")
  zs <- seq(fit$covariate_range[1L], fit$covariate_range[2L], length.out = grid)
  rows <- data.frame(at = rep(zs, length(pts$x)), x = rep(pts$x, each = grid),
                     y = rep(pts$y, each = grid))
  rows$curve <- factor(sprintf("x = %s, y = %s", format(rows$x, digits = 4),
                               format(rows$y, digits = 4)))
  if (ci) {
    r <- cdf_ci.gapfit_cov(fit, rows$x, rows$y, at = rows$at, B = B, conf.int = level,
                           type = quantity, from = from, progress = FALSE)
    rows$estimate <- r$estimate
    rows$lower <- r$lower
    rows$upper <- r$upper
  } else {
    rows$estimate <- cov_quantities(fit, data.frame(type = quantity, x = rows$x, y = rows$y,
                                                    from = from, at = rows$at,
                                                    stringsAsFactors = FALSE))
  }
  rows
}

plot.gapfit_cov <- function(x, y, type = "covariate", given = NULL, quantity = "cdf",
                            from = 0, ci = FALSE, B = 200, level = 0.95, grid = 50L, ...) {
  check_plot_dots("plot.gapfit_cov", ...)
  fit <- x
  type <- check_choice(type, "covariate", "type")
  if (missing(y) || is.null(given)) {
    gap_abort("plot(fit, type = \"covariate\") draws the estimate at one point (x, y) against the covariate: give the second gap time as 'y' and the first as 'given' (the name 'x' is the fit's in plot())",
              "argument", arg = if (missing(y)) "y" else "given")
  }
  d <- cov_plot_data(fit, given, y, quantity, from, ci, B, level, grid)
  dots <- list(...)
  curves <- levels(d$curve)
  cols <- strata_colours(length(curves))
  yl <- range(c(0, d$estimate, d$lower, d$upper, 1e-3), na.rm = TRUE)
  args <- utils::modifyList(list(x = range(d$at), y = yl, type = "n", las = 1,
                                 xlab = fit$covariate, ylab = cov_quantity_labels[[quantity]]),
                            dots[setdiff(names(dots), c("main", "sub", "col"))])
  op <- graphics::par(mar = c(5.1, 4.1, 4.6, 1.6))
  on.exit(graphics::par(op))
  do.call(graphics::plot, args)
  if (!is.null(dots$col)) cols <- rep_len(dots$col, length(curves))
  for (k in seq_along(curves)) {
    e <- d[d$curve == curves[k], ]
    if (ci) {
      ok <- !is.na(e$lower) & !is.na(e$upper)
      graphics::polygon(c(e$at[ok], rev(e$at[ok])), c(e$lower[ok], rev(e$upper[ok])),
                        col = with_alpha(cols[k], 48L), border = NA)
    }
    graphics::lines(e$at, e$estimate, col = cols[k], lwd = 2)
  }
  graphics::rug(fit$data[[fit$covariate]], col = "grey50")
  key <- list(bty = "n", lwd = 2, col = cols, inset = 0.02,
              legend = c(curves, if (ci) sprintf("shaded: %g%% pointwise bootstrap band (B = %d)",
                                                 100 * level, as.integer(B))),
              lty = c(rep(1, length(curves)), if (ci) 0))
  lo <- if (ci) d$lower else d$estimate
  hi <- if (ci) d$upper else d$estimate
  ink <- list(x = c(d$at, d$at), lo = c(lo, d$estimate), hi = c(hi, d$estimate))
  do.call(graphics::legend, c(list(legend_corner(ink$x, ink$lo, ink$hi, key)), key))
  main <- if ("main" %in% names(dots)) dots$main
          else sprintf("%s against %s", cov_quantity_labels[[quantity]], fit$covariate)
  sub <- if ("sub" %in% names(dots)) dots$sub
         else sprintf("%s: %s given %s, bandwidth %s", fit$method,
                      method_info(fit$method)$label, fit$covariate,
                      format(fit$bandwidth, digits = 3))
  draw_titles(main, sub)
  invisible(fit)
}

autoplot.gapfit_cov <- function(object, type = "covariate", x = NULL, y = NULL,
                                quantity = "cdf", from = 0, ci = FALSE, B = 200,
                                level = 0.95, grid = 50L, ...) {
  check_dots("autoplot.gapfit_cov", ...)
  if (!requireNamespace("ggplot2", quietly = TRUE)) {
    gap_abort("autoplot() needs the ggplot2 package: install.packages(\"ggplot2\"), or use plot()",
              "package")
  }
  check_choice(type, "covariate", "type")
  if (is.null(x) || is.null(y)) {
    gap_abort("autoplot(fit, type = \"covariate\") draws the estimate at a point against the covariate: give 'x' and 'y'",
              "argument", arg = if (is.null(x)) "x" else "y")
  }
  d <- cov_plot_data(object, x, y, quantity, from, ci, B, level, grid)
  aes <- ggplot2::aes
  p <- ggplot2::ggplot(d, aes(x = .data$at, y = .data$estimate, colour = .data$curve,
                              fill = .data$curve))
  if (ci) p <- p + ggplot2::geom_ribbon(aes(ymin = .data$lower, ymax = .data$upper),
                                        alpha = 0.2, colour = NA)
  p + ggplot2::geom_line(linewidth = 0.8) +
    ggplot2::geom_rug(data = data.frame(at = object$data[[object$covariate]]),
                      aes(x = .data$at), inherit.aes = FALSE, alpha = 0.3, sides = "b") +
    ggplot2::labs(x = object$covariate, y = cov_quantity_labels[[quantity]], colour = NULL,
                  fill = NULL,
                  title = sprintf("%s against %s", cov_quantity_labels[[quantity]],
                                  object$covariate),
                  subtitle = sprintf("%s: %s given %s, bandwidth %s", object$method,
                                     method_info(object$method)$label, object$covariate,
                                     format(object$bandwidth, digits = 3))) +
    ggplot2::theme_minimal()
}
