# Simulation of censored gap times from models with dependent gaps, with the
# exact distribution of each model as a set of functions.

gap_models <- list(
  weibull_exp = c(shape1 = 1.5, scale1 = 1, rate2 = 3.75, dep = -1, cens_max = 2.2),
  lognormal_gamma = c(meanlog1 = 0, sdlog1 = 0.75, shape2 = 2, scale2 = 0.42, dep = -0.5,
                      cens_rate = 0.46),
  gamma_frailty = c(k = 3, theta = 1, rate1 = 1, rate = 1.5, cens_rate = 0.35)
)

#' Simulate censored gap times with dependent gaps and an exact truth
#'
#' Draws a right-censored sample of two successive gap times from one of two
#' models in which the second gap time depends on the first, and attaches the
#' exact distribution of the model, so that estimates (of [gapfit()] or any
#' other) can be compared with the truth.
#'
#' @section The models:
#' \describe{
#'   \item{`"gamma_frailty"`}{
#'     `k` successive gaps (parameter `k`, default 3): given a frailty
#'     \eqn{Z} drawn from a gamma distribution of mean 1 and variance `theta`,
#'     the gaps are independent exponentials of rates `rate1 * Z` (the first)
#'     and `rate * Z` (the later ones), so that every pair of gaps is
#'     positively dependent (Kendall's tau `theta / (theta + 2)`). The
#'     censoring time \eqn{C} of the follow-up from entry is exponential with
#'     rate `cens_rate`; gap \eqn{j} is observed when the \eqn{j}-th total
#'     time is at most \eqn{C}, is censored at \eqn{C} minus the
#'     \eqn{(j-1)}-th total time otherwise, and the later gaps are 0 with
#'     indicator 0. Defaults: `k = 3, theta = 1, rate1 = 1, rate = 1.5,
#'     cens_rate = 0.35`, which observe about 62, 47 and 37 % of the three
#'     gaps. The result has columns `gap1, event1, ..., gapk, eventk`, and
#'     its truth holds `cdf(x1, ..., xk)` (or `cdf(P)` of a matrix of
#'     points), exactly \eqn{\sum_S (-1)^{|S|} (1 + \theta \sum_{j \in S}
#'     r_j x_j)^{-1/\theta}}{sum over subsets S of (-1)^|S| (1 + theta
#'     sum_{j in S} r_j x_j)^(-1/theta)}; `marginal(t, gap)`; `cond(z, upper,
#'     lower)`, the distribution of the last gap given windows of the earlier
#'     ones; and `csurv(t)`.}
#'   \item{`"weibull_exp"`}{
#'     \eqn{T_1}{T1} is Weibull with shape `shape1` and scale `scale1`
#'     ([stats::rweibull()]). Given \eqn{T_1 = t}{T1 = t}, \eqn{T_2}{T2} is
#'     exponential with rate `rate2 * exp(dep * t)`: with `dep < 0` a long
#'     first gap is followed by a long second gap. The censoring time
#'     \eqn{C}{C} of the total time is uniform on `(0, cens_max)`. Defaults:
#'     `shape1 = 1.5, scale1 = 1, rate2 = 3.75, dep = -1, cens_max = 2.2`,
#'     which observe about 60 % of the first gaps and 40 % of the second gaps
#'     (`cens_max = 1.95`: about 55 % and 35 %).}
#'   \item{`"lognormal_gamma"`}{
#'     \eqn{T_1}{T1} is log-normal with `meanlog1` and `sdlog1`. Given
#'     \eqn{T_1 = t}{T1 = t}, \eqn{T_2}{T2} is gamma with shape `shape2` and
#'     scale `scale2 * t^dep`. \eqn{C}{C} is exponential with rate
#'     `cens_rate`. Defaults: `meanlog1 = 0, sdlog1 = 0.75, shape2 = 2,
#'     scale2 = 0.42, dep = -0.5, cens_rate = 0.46` (about 60 % and 40 %
#'     observed; `cens_rate = 0.55, scale2 = 0.39`: about 55 % and 35 %).}
#' }
#' In both, \eqn{C}{C} is independent of \eqn{(T_1, T_2)}{(T1, T2)}; the first
#' gap is observed when \eqn{T_1 \le C}{T1 <= C}, and then the second gap is
#' censored at \eqn{C - T_1}{C - T1}. A subject whose first gap is censored
#' has `gap1 = C`, `event1 = 0`, `gap2 = 0` and `event2 = 0`, as [gapfit()]
#' requires. Under the bounded censoring of `"weibull_exp"`, no total time
#' beyond `cens_max` is ever observed: \eqn{F(x, y)}{F(x, y)} can be estimated
#' consistently only where `x + y < cens_max`, and the marginal of
#' \eqn{T_2}{T2} not at all; under the exponential censoring of
#' `"lognormal_gamma"` both can. The draws are made in the order \eqn{T_1}{T1} (all subjects),
#' \eqn{T_2}{T2}, \eqn{C}{C}, so `set.seed()` reproduces a sample.
#'
#' @section The truth:
#' The attribute `"truth"` is a list of vectorised functions (their arguments
#' recycled to a common length) that give the model's exact distribution:
#' \describe{
#'   \item{`cdf(x, y)`}{\eqn{F(x, y) = P(T_1 \le x, T_2 \le y)}{F(x, y) = P(T1 <= x, T2 <= y)};}
#'   \item{`cond(x, y, from = 0)`}{\eqn{P(T_2 \le y \mid from < T_1 \le x)}{P(T2 <= y | from < T1 <= x)};}
#'   \item{`surv(x, y)`}{the joint survival \eqn{P(T_1 > x, T_2 > y)}{P(T1 > x, T2 > y)};}
#'   \item{`cdf1(x)`, `cdf2(y)`}{the marginal distribution functions of
#'     \eqn{T_1}{T1} and \eqn{T_2}{T2};}
#'   \item{`csurv(t)`}{the censoring survival \eqn{P(C > t)}{P(C > t)} (what
#'     [gapfit()] takes as `csurv1` and `csurv` for `"ipcw2"`);}
#'   \item{`prob2(gap1, total)`}{the probability that the second gap of a
#'     subject with an observed first gap `gap1` and total time `total` is
#'     observed, \eqn{P(\delta_2 = 1 \mid T_1, Z)}{P(event2 = 1 | gap1, total)},
#'     which is \eqn{h_2 / (h_2 + h_C)}{h2 / (h2 + hC)}: the hazard of
#'     \eqn{T_2}{T2} given \eqn{T_1}{T1} at `total - gap1` over that plus the
#'     censoring hazard at `total`;}
#' }
#' and `model` and `par` (the parameters used). The distribution functions
#' are integrals over the first gap of the conditional distribution of the
#' second, computed by adaptive quadrature ([stats::integrate()], relative
#' tolerance `1e-10`) on the probability scale of \eqn{T_1}{T1}, where the
#' integrand is bounded: \eqn{F(x, y) = \int_0^{F_1(x)} P(T_2 \le y \mid T_1 = F_1^{-1}(u))\,du}{F(x, y) = integral over u from 0 to F1(x) of P(T2 <= y | T1 = F1^{-1}(u))}.
#' No Monte Carlo is involved.
#'
#' @param n number of subjects.
#' @param model `"weibull_exp"` (the default), `"lognormal_gamma"`, or
#'   `"gamma_frailty"` for `k` successive gaps (see The models).
#' @param ... parameters of the model, by name (see The models); those not
#'   given take their defaults.
#' @param covariate `NULL`, or two numbers `c(b1, b2)`: a covariate `z`,
#'   uniform on (0, 1) and drawn after the censoring times, scales the first
#'   gap of the model by `exp(b1 * z)` and the second by `exp(b2 * z)`
#'   (censoring stays independent of it). The sample gains a column `z`, and
#'   every function of the truth (except `prob2`, then `NULL`) an argument `z`
#'   (default 0, the model itself): `cdf(x, y, z)`, `cond(x, y, from, z)`,
#'   `surv(x, y, z)`, `cdf1(x, z)`, `cdf2(y, z)`, the model's distribution at
#'   the rescaled times `x * exp(-b1 * z)` and `y * exp(-b2 * z)`.
#'
#' @return A data frame with columns `gap1`, `event1`, `gap2` and `event2`
#'   (indicators as integers), with attribute `"truth"` (see The truth).
#' @seealso [gapfit()]; `validation/` in the package sources holds a
#'   simulation study of the five estimators on these models.
#' @examples
#' set.seed(1)
#' d <- simulate_gaps(2000)
#' colMeans(d[c("event1", "event2")])     # about 0.6 and 0.4
#' truth <- attr(d, "truth")
#' truth$cdf(c(0.5, 1, 1.5), 0.5)
#' fit <- gapfit(gap1, event1, gap2, event2, data = d)
#' cdf(fit, c(0.5, 1, 1.5), 0.5)
#' # the second gap given a short and a long first gap
#' truth$cond(0.5, 0.5)
#' truth$cond(Inf, 0.5, from = 1.5)
#'
#' # the second model, with heavier censoring
#' d2 <- simulate_gaps(1000, model = "lognormal_gamma", cens_rate = 0.6)
#' colMeans(d2[c("event1", "event2")])
#' attr(d2, "truth")$cdf2(c(0.25, 0.5, 1))
#' @md
#' @export
simulate_gaps <- function(n, model = c("weibull_exp", "lognormal_gamma", "gamma_frailty"), ...,
                          covariate = NULL) {
  if (!is.numeric(n) || length(n) != 1L || !is.finite(n) || n < 1 || n != floor(n)) {
    gap_abort("'n' must be a whole number of subjects, at least 1", "argument", arg = "n")
  }
  model <- check_choice(model, names(gap_models), "model")
  if (model == "gamma_frailty") {
    if (!is.null(covariate)) {
      gap_abort("'covariate' is available for the models \"weibull_exp\" and \"lognormal_gamma\", not \"gamma_frailty\"",
                "argument", arg = "covariate")
    }
    return(simulate_frailty(n, sim_par(model, list(...))))
  }
  par <- sim_par(model, list(...))
  beta <- sim_covariate(covariate)
  m <- sim_model(model, par)
  draws <- sim_draws(model, par, list(...), function() {
    t1 <- m$r1(n)
    list(t1 = t1, t2 = m$r2(t1), cens = m$rc(n))
  })
  t1 <- draws$t1
  t2 <- draws$t2
  cens <- draws$cens
  if (!is.null(beta)) {
    z <- stats::runif(n)
    t1 <- t1 * exp(beta[1L] * z)
    t2 <- t2 * exp(beta[2L] * z)
  }
  event1 <- as.integer(t1 <= cens)
  obs <- event1 == 1L
  gap2 <- ifelse(obs, pmin(t2, cens - t1), 0)
  event2 <- as.integer(obs & t2 <= cens - t1)
  out <- data.frame(gap1 = pmin(t1, cens), event1 = event1, gap2 = gap2, event2 = event2)
  if (!is.null(beta)) out$z <- z
  attr(out, "truth") <- sim_truth(m, model, par, beta)
  out
}

# Runs draw(), the samplers of a model, and checks that every time drawn is
# a finite number: parameters of an extreme size (a scale of 1e308, a shape
# of 1e-300, a dependence of -1e6) make the samplers return NaN or Inf,
# which is an error naming the parameters the caller gave.
sim_draws <- function(model, par, given, draw) {
  warned <- NULL
  out <- withCallingHandlers(draw(), warning = function(w) {
    if (is.null(warned)) warned <<- conditionMessage(w)
    invokeRestart("muffleWarning")
  })
  bad <- vapply(out, function(v) !all(is.finite(v)), NA)
  if (!is.null(warned) || any(bad)) {
    what <- c(t1 = "first gap times", t2 = "second gap times", cens = "censoring times")
    set <- if (length(given)) {
      paste(sprintf("%s = %s", names(given), vapply(given, function(v) format(v), "")),
            collapse = ", ")
    } else {
      "the defaults"
    }
    gap_abort(sprintf("the parameters of model \"%s\" (%s) are out of range: they give %s%s; choose parameters of a moderate size",
                      model, set,
                      if (any(bad)) paste0(paste(what[names(out)[bad]], collapse = " and "),
                                           " that are not finite numbers")
                      else "draws that R warns of",
                      if (!is.null(warned)) sprintf(" (%s)", warned) else ""),
              "argument", arg = if (length(given)) names(given)[1L] else "...")
  }
  out
}

# The covariate argument: NULL, or two finite numbers (the log time ratios of
# the first and of the second gap per unit of the covariate).
sim_covariate <- function(covariate) {
  if (is.null(covariate)) return(NULL)
  if (!is.numeric(covariate) || length(covariate) != 2L || any(!is.finite(covariate))) {
    gap_abort("'covariate' must be NULL or two finite numbers: the log time ratios of the first and of the second gap per unit of the covariate",
              "argument", arg = "covariate")
  }
  as.double(covariate)
}

sim_par <- function(model, given) {
  par <- gap_models[[model]]
  if (length(given)) {
    nm <- names(given)
    if (is.null(nm) || any(!nzchar(nm))) {
      gap_abort("the model parameters in '...' must be named", "argument", arg = "...")
    }
    bad <- setdiff(nm, names(par))
    if (length(bad)) {
      gap_abort(sprintf("model \"%s\" has no parameter '%s'; its parameters are %s", model,
                        bad[1L], paste0("'", names(par), "'", collapse = ", ")), "argument",
                arg = bad[1L])
    }
    for (k in nm) {
      v <- given[[k]]
      if (!is.numeric(v) || length(v) != 1L || !is.finite(v)) {
        gap_abort(sprintf("parameter '%s' must be a finite number", k), "argument", arg = k)
      }
      par[[k]] <- as.double(v)
    }
  }
  positive <- setdiff(names(par), c("dep", "meanlog1"))
  bad <- positive[par[positive] <= 0]
  if (length(bad)) {
    gap_abort(sprintf("parameter '%s' must be positive", bad[1L]), "argument", arg = bad[1L])
  }
  par
}

# The pieces of a model: samplers, the marginal of T1 and its quantile, the
# conditional distribution and hazard of T2 given T1, and the censoring
# survival and hazard.
sim_model <- function(model, p) {
  p <- as.list(p)
  switch(model,
    weibull_exp = {
      rate <- function(t1) p$rate2 * exp(p$dep * t1)
      list(
        r1 = function(n) stats::rweibull(n, p$shape1, p$scale1),
        r2 = function(t1) stats::rexp(length(t1), rate(t1)),
        rc = function(n) stats::runif(n, 0, p$cens_max),
        p1 = function(x) stats::pweibull(x, p$shape1, p$scale1),
        q1 = function(u) stats::qweibull(u, p$shape1, p$scale1),
        p2 = function(y, t1) stats::pexp(y, rate(t1)),
        h2 = function(y, t1) rate(t1) + 0 * y,
        csurv = function(t) pmin(1, pmax(0, 1 - t / p$cens_max)),
        chaz = function(t) ifelse(t < p$cens_max, 1 / (p$cens_max - t), Inf)
      )
    },
    lognormal_gamma = {
      scale <- function(t1) p$scale2 * t1^p$dep
      list(
        r1 = function(n) stats::rlnorm(n, p$meanlog1, p$sdlog1),
        r2 = function(t1) stats::rgamma(length(t1), shape = p$shape2, scale = scale(t1)),
        rc = function(n) stats::rexp(n, p$cens_rate),
        p1 = function(x) stats::plnorm(x, p$meanlog1, p$sdlog1),
        q1 = function(u) stats::qlnorm(u, p$meanlog1, p$sdlog1),
        p2 = function(y, t1) stats::pgamma(y, shape = p$shape2, scale = scale(t1)),
        h2 = function(y, t1) {
          s <- scale(t1)
          exp(stats::dgamma(y, shape = p$shape2, scale = s, log = TRUE) -
                stats::pgamma(y, shape = p$shape2, scale = s, lower.tail = FALSE,
                              log.p = TRUE))
        },
        csurv = function(t) ifelse(t < 0, 1, exp(-p$cens_rate * pmax(t, 0))),
        chaz = function(t) p$cens_rate + 0 * t
      )
    })
}

# Integral over u in (a, b) of P(T2 <= y | T1 = q1(u)), for scalars.
sim_integral <- function(m, a, b, y) {
  if (!(b > a)) return(0)
  if (y <= 0) return(0)
  if (y == Inf) return(b - a)
  stats::integrate(function(u) m$p2(y, m$q1(u)), a, b, rel.tol = 1e-10,
                   abs.tol = 1e-13, subdivisions = 1000L)$value
}

sim_truth <- function(m, model, par, beta = NULL) {
  if (!is.null(beta)) return(sim_truth_given(sim_truth(m, model, par), beta))
  recycle <- function(...) {
    a <- list(...)
    len <- max(lengths(a))
    if (any(lengths(a) == 0L)) return(lapply(a, function(v) numeric(0)))
    lapply(a, function(v) rep_len(as.double(v), len))
  }
  cdf1 <- function(x) ifelse(x <= 0, 0, m$p1(pmax(x, 0)))
  cdf <- function(x, y) {
    a <- recycle(x, y)
    vapply(seq_along(a[[1L]]), function(i) {
      xi <- a[[1L]][i]; yi <- a[[2L]][i]
      if (is.na(xi) || is.na(yi)) return(NA_real_)
      sim_integral(m, 0, cdf1(xi), yi)
    }, numeric(1))
  }
  cond <- function(x, y, from = 0) {
    a <- recycle(x, y, from)
    vapply(seq_along(a[[1L]]), function(i) {
      lo <- cdf1(a[[3L]][i]); hi <- cdf1(a[[1L]][i]); yi <- a[[2L]][i]
      if (is.na(lo) || is.na(hi) || is.na(yi) || !(hi > lo)) return(NA_real_)
      sim_integral(m, lo, hi, yi) / (hi - lo)
    }, numeric(1))
  }
  surv <- function(x, y) {
    a <- recycle(x, y)
    vapply(seq_along(a[[1L]]), function(i) {
      xi <- a[[1L]][i]; yi <- a[[2L]][i]
      if (is.na(xi) || is.na(yi)) return(NA_real_)
      lo <- cdf1(xi)
      (1 - lo) - sim_integral(m, lo, 1, yi)
    }, numeric(1))
  }
  cdf2 <- function(y) cdf(Inf, y)
  prob2 <- function(gap1, total) {
    a <- recycle(gap1, total)
    h2 <- m$h2(a[[2L]] - a[[1L]], a[[1L]])
    hc <- m$chaz(a[[2L]])
    ifelse(is.infinite(hc), 0, h2 / (h2 + hc))
  }
  list(model = model, par = par, cdf = cdf, cond = cond, surv = surv, cdf1 = cdf1,
       cdf2 = cdf2, csurv = m$csurv, prob2 = prob2)
}

# The k-gap model: given a gamma frailty Z of mean 1 and variance theta, the
# gaps T1, ..., Tk are independent exponentials of rates rate1 * Z and
# rate * Z (the later gaps); C is exponential with rate cens_rate. The
# joint survival is P(T > x) = (1 + theta * sum_j rate_j x_j)^(-1 / theta),
# and F by inclusion-exclusion over the subsets of the gaps.
simulate_frailty <- function(n, par) {
  p <- as.list(par)
  k <- p$k
  if (k != floor(k) || k < 2 || k > 10) {
    gap_abort("parameter 'k' of model \"gamma_frailty\" must be a whole number of gaps from 2 to 10",
              "argument", arg = "k")
  }
  rates <- c(p$rate1, rep(p$rate, k - 1))
  z <- stats::rgamma(n, shape = 1 / p$theta, rate = 1 / p$theta)
  Tm <- vapply(seq_len(k), function(j) stats::rexp(n, rates[j] * z), numeric(n))
  Tm <- matrix(Tm, n, k)
  cens <- stats::rexp(n, p$cens_rate)
  out <- list()
  left <- cens                      # follow-up left at the start of each gap
  open <- rep(TRUE, n)
  for (j in seq_len(k)) {
    ev <- open & Tm[, j] <= left
    out[[paste0("gap", j)]] <- ifelse(open, pmin(Tm[, j], left), 0)
    out[[paste0("event", j)]] <- as.integer(ev)
    left <- left - Tm[, j]
    open <- ev
  }
  out <- as.data.frame(out)
  attr(out, "truth") <- frailty_truth(k, rates, p$theta, p$cens_rate, par)
  out
}

frailty_truth <- function(k, rates, theta, cens_rate, par) {
  subsets <- as.matrix(expand.grid(rep(list(0:1), k)))
  sgn <- (-1)^rowSums(subsets)
  joint_surv <- function(P) {
    s <- as.vector(P %*% rates)
    ifelse(is.infinite(s), 0, (1 + theta * s)^(-1 / theta))
  }
  as_block <- function(args) {
    if (length(args) == 1L && is.matrix(args[[1L]])) return(args[[1L]])
    len <- max(lengths(args))
    matrix(vapply(args, function(a) rep_len(as.double(a), len), numeric(len)), len, k)
  }
  cdf <- function(...) {
    P <- as_block(list(...))
    P[P < 0] <- 0
    out <- numeric(nrow(P))
    for (r in seq_len(nrow(subsets))) {
      Q <- P * rep(subsets[r, ], each = nrow(P))
      Q[is.nan(Q)] <- 0
      out <- out + sgn[r] * joint_surv(Q)
    }
    out
  }
  marginal <- function(t, gap) {
    ifelse(t <= 0, 0, 1 - (1 + theta * rates[gap] * t)^(-1 / theta))
  }
  cond <- function(z, upper, lower = rep(0, k - 1)) {
    p <- kgap_conditional_parts(function(P) cdf(P), k, z, upper, lower)
    p$num / p$den
  }
  list(model = "gamma_frailty", par = par, k = k, cdf = cdf, marginal = marginal, cond = cond,
       csurv = function(t) ifelse(t < 0, 1, exp(-cens_rate * pmax(t, 0))))
}

# The truth given the covariate: with T1 = T1' exp(b1 z) and T2 = T2' exp(b2 z),
# (T1', T2') from the model, every function of the truth takes z (default
# 0, the model itself) and reads the model at the rescaled times.
sim_truth_given <- function(base, beta) {
  s1 <- function(z) exp(-beta[1L] * z)
  s2 <- function(z) exp(-beta[2L] * z)
  rec <- function(...) {
    a <- list(...)
    len <- if (any(lengths(a) == 0L)) 0L else max(lengths(a))
    lapply(a, function(v) rep_len(as.double(v), len))
  }
  list(model = base$model, par = base$par, covariate = beta,
       cdf = function(x, y, z = 0) {
         a <- rec(x, y, z)
         base$cdf(a[[1L]] * s1(a[[3L]]), a[[2L]] * s2(a[[3L]]))
       },
       cond = function(x, y, from = 0, z = 0) {
         a <- rec(x, y, from, z)
         base$cond(a[[1L]] * s1(a[[4L]]), a[[2L]] * s2(a[[4L]]), a[[3L]] * s1(a[[4L]]))
       },
       surv = function(x, y, z = 0) {
         a <- rec(x, y, z)
         base$surv(a[[1L]] * s1(a[[3L]]), a[[2L]] * s2(a[[3L]]))
       },
       cdf1 = function(x, z = 0) {
         a <- rec(x, z)
         base$cdf1(a[[1L]] * s1(a[[2L]]))
       },
       cdf2 = function(y, z = 0) {
         a <- rec(y, z)
         base$cdf2(a[[1L]] * s2(a[[2L]]))
       },
       csurv = base$csurv,
       prob2 = NULL)
}
