# gaptest(): a permutation test that the strata of a stratified fit share one
# joint distribution of the two gap times.

#' Test that groups share one joint distribution of the gap times
#'
#' A permutation test of \eqn{H_0}: every stratum of a stratified fit has the
#' same joint distribution function \eqn{F(x, y) = P(T_1 \le x, T_2 \le
#' y)}{F(x, y) = P(T1 <= x, T2 <= y)}, by two partial tests combined: one of
#' the first gap's distribution, one of the joint distribution over the region
#' where the data estimate it.
#'
#' @section The statistic:
#' Each stratum's estimates are compared with those of all the subjects
#' together (by the estimator and settings of `fit`) over the grid of the
#' `ngrid` quantiles (of orders \eqn{1/m, \dots, 1}{1/m, ..., 1}, `type = 1`)
#' of the observed first gap times (\eqn{x}) by those of the observed second
#' gap times (\eqn{y}) of the pooled sample; the grid follows the data and
#' reaches the largest observed times of both gaps. Two partial statistics
#' are formed, \eqn{n_k} being the size of stratum \eqn{k}:
#' \itemize{
#'   \item the first gap: \eqn{W_1 = \sum_k n_k\, \mathrm{mean}_x (\hat
#'   F_{1k}(x) - \hat F_1(x))^2 / \bar v_1}{W1 = sum_k n_k mean over x of
#'   (F1_k(x) - F1(x))^2 / v1}, the Kaplan-Meier estimates of \eqn{P(T_1 \le
#'   x)}{P(T1 <= x)} at the grid's \eqn{x}, scaled by \eqn{\bar v_1}{v1}, the
#'   mean over them of \eqn{n} times Greenwood's variance of the pooled
#'   estimate. It sees the first gap's distribution whatever the follow-up of
#'   the second gap.
#'   \item the joint distribution: \eqn{W_{12} = \sum_k n_k\,
#'   \mathrm{mean}_{x, y} (\hat F_k(x, y) - \hat F(x, y))^2 / v(x, y)}{W12 =
#'   sum_k n_k mean over the cells of (F_k(x, y) - F(x, y))^2 / v(x, y)},
#'   \eqn{v} being \eqn{n} times the variance of the pooled \eqn{\hat F}{F}
#'   at the cell (from its influence values, as `cdf_ci(se = "analytic")`
#'   has them; those of `"kmw"` for `"kmpw"`). Under \eqn{H_0} each cell's
#'   term is then about a chi-squared variable with (strata - 1) degrees of
#'   freedom, so that every part of the plane counts alike whatever its
#'   precision; cells where the pooled estimate does not vary (\eqn{v = 0})
#'   are left out, and variances below a thousandth of the largest are
#'   raised to it.
#' }
#' With `statistic = "sup"` the means are maxima and the squares absolute
#' values: \eqn{D_1 = \max_k \sqrt{n_k} \max_x |\hat F_{1k} - \hat F_1| /
#' \sqrt{\bar v_1}}{D1 = max_k sqrt(n_k) max over x of |F1_k - F1| /
#' sqrt(v1)} and \eqn{D_{12} = \max_k \sqrt{n_k} \max_{x, y} |\hat F_k -
#' \hat F| / \sqrt{v}}{D12 = max_k sqrt(n_k) max over the cells of |F_k - F|
#' / sqrt(v)}. Cells where an estimate is not finite are left out.
#'
#' The two are combined by Tippett's rule: each partial statistic's p-value
#' is the share of the null replicates (the observed value among them) at
#' least as large as its observed value, and the test statistic
#' \eqn{P}{P} is the smaller of the two. Its null distribution is that of the
#' smaller partial p-value of every replicate over the same replicates, so
#' the p-value allows for taking the smaller of two: it is the share of the
#' replicates (the observed one among them) whose smaller partial p-value is
#' at most \eqn{P}{P}. Values within a relative `sqrt(.Machine$double.eps)`
#' count as ties. `partial` gives both statistics and their own p-values.
#'
#' @section What it sees:
#' In the study of `bench/results/gaptest-power.md` (two groups of 200, Weibull
#' gaps joined by a Gaussian copula, uniform censoring of the total time,
#' level 0.05) the permutation test keeps its level (0.047 with `"cvm"`, 0.040
#' with `"sup"`; 1,000 samples) and rejects
#' \itemize{
#'   \item a change of the first gap's distribution alone, with few second
#'   gaps observed (9 \%): 0.70 with `"cvm"` against 0.825 for the log-rank test
#'   of the first gap (85 \% of its power; the first-gap part alone 0.76), 0.54
#'   with `"sup"`. The joint part alone barely sees it there (0.10): where few
#'   second gaps are observed, \eqn{F} changes little;
#'   \item a change of the dependence alone (both margins equal; copula
#'   correlation 0 against 0.6): 0.55 (`"cvm"`), 0.36 (`"sup"`), where the
#'   log-rank test has none;
#'   \item a change of the second gap's distribution alone (its scale x 1.4):
#'   0.25 (`"cvm"`), 0.21 (`"sup"`): what it is least sensitive to, because
#'   the second gap is observed only after the first and is censored the
#'   sooner.
#' }
#' It is most sensitive to the first gap's distribution, then to the
#' dependence, least to the second gap's distribution. `"cvm"` is more
#' powerful than `"sup"` against each of these alternatives. A test that
#' concerns the first gap only is better made by the log-rank test (its power
#' is larger there); this one guards against differences that it does not
#' see.
#'
#' @section The null distribution and its assumption:
#' The partial statistics are recomputed after permuting the stratum labels
#' among the subjects: each permutation refits every stratum from the
#' subjects that it labels (presmoothing, `"ipcw1"` censoring and the like
#' are redone within each stratum, as in the fit; `prob2` travels with the
#' subjects), while the pooled estimate stays as it is. With `B` random
#' permutations the observed labels count among the \eqn{B + 1}{B + 1}
#' replicates of the combination (so the p-value is at least
#' \eqn{1 / (B + 1)}{1 / (B + 1)}); with `B = "exact"` every distinct
#' assignment of the labels (with the strata sizes kept) is enumerated, the
#' observed one among them.
#'
#' The labels are exchangeable under \eqn{H_0} only when the subjects'
#' observations, censoring included, have the same distribution in every
#' group: **the test assumes that the censoring distribution is the same in
#' every stratum**, as in a randomised trial with administrative censoring
#' (the same accrual and end of study for every arm). The test is then exact
#' at any sample size. When the censoring differs between the groups (for
#' instance a group recruited earlier, or more dropout in one arm), a
#' difference in censoring alone can make the test reject although the
#' distributions of the gap times agree (0.22 with `"cvm"`, 0.96 with
#' `"sup"` in the study above, one group followed to 1.5 instead of 2.5).
#' Check the censoring first (e.g. `survival::survdiff()` of the reverse
#' Kaplan-Meier of the total time by group); if it differs, use
#' `null = "bootstrap"`.
#'
#' @section A bootstrap under the null hypothesis:
#' With `null = "bootstrap"` each of `B` resamples draws new subjects under
#' \eqn{H_0} while keeping each group's own censoring: every subject's first
#' gap is drawn from the pooled Kaplan-Meier estimate of the first gap (the
#' mass left beyond its last event never observed); its second gap from the
#' pooled Kaplan-Meier estimate of the second gap among the subjects whose
#' observed first gap falls in the same bin (up to five bins of the observed
#' first gaps, of at least 20 each, cut at their quantiles: so the
#' dependence is kept between the bins); and its censoring time from the
#' reverse Kaplan-Meier estimate of the censoring of the total time in its
#' own group (the mass left beyond the last censoring time put at the end of
#' the pooled follow-up). The first gap is observed when \eqn{T_1 \le C}{T1
#' <= C}, the second when \eqn{T_1 + T_2 \le C}{T1 + T2 <= C}. The strata and
#' the pooled sample are refitted by the estimator of `fit`, and the two
#' partial statistics combined as above, the observed one among the \eqn{B +
#' 1}{B + 1}. The test is approximate (it treats the estimates as the truth)
#' and assumes censoring independent of the gap times within each group; it
#' is the choice when the groups were followed differently (level 0.033
#' with unequal censoring in the study above, 0.050 with equal
#' censoring). Probabilities supplied as `prob2` cannot go with drawn
#' subjects, and are refused.
#'
#' @section Random numbers, cores and clusters:
#' As in [cdf_ci()]: one number is drawn from the session's generator, from
#' which permutation `b` gets its own L'Ecuyer-CMRG stream and draws its
#' permutation `sample.int(n)` of the labels of the subjects listed stratum
#' after stratum, each stratum in the canonical order of its fit (a resample
#' of `null = "bootstrap"` draws its subjects from its stream); the p-value
#' is the same on one core, on `cores` forked processes, on any cluster `cl`
#' and on a future plan. `B = "exact"` draws no random number: assignment `b`
#' of the enumeration (the subjects of the first stratum running through the
#' combinations of all subjects in the order of [utils::combn()], for each
#' those of the second through the combinations of the rest, and so on) is
#' replicate `b`, formed from its index alone, on the same processes and with
#' the same progress bar.
#'
#' @param fit a stratified fit, from `gapfit(Gaps(...) ~ groups, data)`, with
#'   at least two strata.
#' @param B the number of random permutations (at least 1), or `"exact"` to
#'   enumerate all of them (at most `max_exact`).
#' @param statistic `"cvm"` (mean squared standardised differences) or
#'   `"sup"` (largest absolute standardised difference); see the statistic's
#'   section.
#' @param ngrid the number of quantiles of each gap time that form the grid.
#' @param null how the null distribution is obtained: `"permutation"` of the
#'   stratum labels (the default; exact under equal censoring) or
#'   `"bootstrap"` under \eqn{H_0} with each group's censoring (see the
#'   sections below).
#' @param cores,cl,progress as in [cdf_ci()].
#' @param max_exact the largest number of assignments that `B = "exact"`
#'   enumerates (a whole number up to 1,000,000); a sample with more is an
#'   error that advises random permutations. At the default, 20,000, an exact
#'   test takes about 3 s with `"kmw"` (0.16 ms an assignment on a small
#'   sample) and 1.5 to 2 minutes with `"ckm"` or `"ipcw1"`, which refit
#'   every stratum (4 to 6 ms an assignment), on one core of a loaded machine
#'   (`bench/results/gaptest-cost.md`); `"kmpw"`, which presmooths every
#'   stratum anew, takes far longer. `cores` and `cl` share the work.
#' @param ... any argument given here is an error that names it.
#' @return An object of class `c("gaptest", "htest")` (printed as
#'   [stats::t.test()] results are; [tidy()] gives it as one row): `statistic`
#'   (`P`, the smaller partial p-value), `parameter` (the number of strata),
#'   `p.value`, `method`, `data.name` and `alternative`, with `partial` (a
#'   data frame of the two parts, `"first gap"` and `"joint"`: their observed
#'   `statistic`, \eqn{W_1}{W1} and \eqn{W_{12}}{W12} or \eqn{D_1}{D1} and
#'   \eqn{D_{12}}{D12}, and their own `p.value`), `permutations` (the number of
#'   permutations, or of assignments when exact), `replicates` (a matrix of the
#'   two partial statistics, a row a replicate: permutation `b` from stream
#'   `b`, or assignment `b`), `contributions` (each stratum's share of the
#'   observed partial statistics, a row a part) and `grid` (the `x` and `y`
#'   of the grid).
#' @seealso [gapfit()] for stratified fits, [cdf_ci()].
#' @examples
#' fit <- gapfit(Gaps(gap1, event1, gap2, event2) ~ rx, data = colon_gaps)
#' set.seed(1)
#' gaptest(fit, B = 200)
#'
#' # an exact test on a small sample
#' small <- gapfit(Gaps(gap1, event1, gap2, event2) ~ sex,
#'                 data = colon_gaps[1:10, ])
#' gaptest(small, B = "exact")
#' @md
#' @export
gaptest <- function(fit, B = 1000, statistic = c("cvm", "sup"), ngrid = 20,
                    null = c("permutation", "bootstrap"), cores = 1L, cl = NULL,
                    progress = interactive(), max_exact = 2e4, ...) {
  check_dots("gaptest", ...)
  if (!is_strata(fit)) {
    gap_abort("'fit' must be a stratified fit, as gapfit(Gaps(gap1, event1, gap2, event2) ~ groups, data) makes it",
              "fit", arg = "fit")
  }
  if (length(fit) < 2L) gap_abort("'fit' has a single stratum: there is nothing to compare", "estimate", arg = "fit")
  exact <- identical(B, "exact")
  if (!exact) {
    B <- check_count(B, "B", 1, "a whole number of permutations, at least 1, or \"exact\"")
    if (B > max_replicates) {
      gap_abort(sprintf("'B' = %s is more permutations than a test draws (at most %s)",
                        format(B, big.mark = ","), format(max_replicates, big.mark = ",")),
                "limit", arg = "B")
    }
  }
  max_exact <- check_count(max_exact, "max_exact", 1,
                           sprintf("a whole number of assignments from 1 to %s",
                                   format(max_replicates, big.mark = ",")))
  if (max_exact > max_replicates) {
    gap_abort(sprintf("'max_exact' = %s is more assignments than a test enumerates (at most %s)",
                      format(max_exact, big.mark = ","), format(max_replicates, big.mark = ",")),
              "limit", arg = "max_exact")
  }
  statistic <- check_choice(statistic, names(group_statistics), "statistic")
  null <- check_choice(null, c("permutation", "bootstrap"), "null")
  if (exact && null == "bootstrap") {
    gap_abort("B = \"exact\" enumerates permutations: give a number of resamples with null = \"bootstrap\"",
              "argument", arg = "B")
  }
  ngrid <- check_count(ngrid, "ngrid", 1, "a whole number, at least 1")
  if (ngrid > max_ngrid) {
    gap_abort(sprintf("'ngrid' = %s would evaluate each stratum on %s points for every permutation; at most %d quantiles of each gap time",
                      format(ngrid, big.mark = ","), format(as.double(ngrid)^2, big.mark = ","),
                      max_ngrid), "limit", arg = "ngrid")
  }
  cores <- check_cores(cores)
  check_cluster(cl)
  progress <- check_flag(progress, "progress")
  pooled <- pooled_fit(fit)
  fits <- strata_fits(fit)
  warn_thin_strata(fits)
  src <- strata_source(fits)
  what <- permutation_setup(pooled, src, statistic, ngrid)
  if (null == "bootstrap") what <- null_bootstrap_setup(fits, src, what)
  parts <- strata_contributions(labelled_estimates(src, what, what$labels), what)
  obs <- combine_contributions(parts, statistic)
  if (exact) {
    count <- exact_count(what$sizes, max_exact)
    what$draw <- "exact"
    what$seeded <- FALSE
    B <- count
  }
  reps <- withCallingHandlers(
    boot_replicates(pooled, what, B, cores, cl, progress, src = src,
                    tasks = if (exact) as.list(seq_len(count))),
    warning = function(w) {
      msg <- conditionMessage(w)
      if (startsWith(msg, "refitting gave warnings") && null == "permutation") {
        gap_warn(sub("bootstrap replicates", if (exact) "assignments" else "permutations", msg,
                     fixed = TRUE), "replicates")
        invokeRestart("muffleWarning")
      }
    })
  count <- B
  colnames(reps) <- names(obs)
  comb <- tippett_combination(obs, reps, exact)
  structure(list(
    statistic = c(P = comb$statistic),
    parameter = c(strata = length(fits)),
    p.value = comb$p.value,
    method = if (null == "bootstrap")
      sprintf("Bootstrap test under H0 of equal joint distributions of two gap times (%s, %s resamples, censoring by stratum)",
              attr(fit, "method"), format(count, big.mark = ","))
    else sprintf("%s permutation test of equal joint distributions of two gap times (%s, %s %s)",
                 if (exact) "Exact" else "Monte Carlo", attr(fit, "method"),
                 format(count, big.mark = ","),
                 if (exact) "assignments" else "permutations"),
    data.name = strata_data_name(fit),
    alternative = "the joint distribution of the gap times differs between strata",
    permutations = count,
    partial = data.frame(part = c("first gap", "joint"),
                         statistic = unname(obs), p.value = comb$partial,
                         stringsAsFactors = FALSE),
    replicates = reps,
    contributions = matrix(parts, 2L, dimnames = list(c("first", "joint"), names(fits))),
    grid = list(x = what$x, y = what$y)
  ), class = c("gaptest", "htest"))
}

# Tippett's combination of the two partial tests: each part's p-value is
# the share of the values (the observed one among them, for random
# permutations and resamples; the enumerated assignments, for the exact
# test) at least as large as its own, and the test statistic is the smaller
# of the observed parts' p-values; its p-value is the share of the values
# whose smaller partial p-value is at most the observed one. Values within
# a relative sqrt(.Machine$double.eps) count as ties; a value that is not
# finite is below every other.
tippett_combination <- function(obs, reps, exact) {
  all <- if (exact) reps else rbind(obs, reps)
  partial <- vapply(seq_along(obs), function(j) share_at_least(all[, j], obs[j]), 0)
  each <- vapply(seq_along(obs), function(j) share_at_least(all[, j], all[, j]),
                 numeric(nrow(all)))
  m <- apply(matrix(each, nrow(all)), 1L, min)
  stat <- min(partial)
  list(statistic = stat, p.value = mean(m <= stat + 0.5 / nrow(all)), partial = partial)
}

# The share of `values` at least `at` (each element of it), ties within a
# relative sqrt(.Machine$double.eps) included.
share_at_least <- function(values, at) {
  v <- values
  v[!is.finite(v)] <- -Inf
  s <- sort(v)
  thr <- at - sqrt(.Machine$double.eps) * abs(at)
  thr[!is.finite(at)] <- -Inf
  (length(s) - findInterval(thr, s, left.open = TRUE)) / length(s)
}

strata_data_name <- function(fit) {
  call <- attr(fit, "call")
  f <- paste(deparse(attr(fit, "formula"), width.cutoff = 500L), collapse = " ")
  if (!is.null(call$data)) {
    f <- paste0(f, ", data = ", paste(deparse(call$data, width.cutoff = 500L), collapse = " "))
  }
  f
}

# What the replicates draw from: the sources of the strata's fits (as the
# bootstrap refits them) end to end, stratum after stratum, with the stratum
# of each subject. A field with one value per subject in every stratum (the
# sample, supplied probabilities, any other per-subject value) is joined; the
# settings (method, censoring functions, ...) are the same in every stratum
# and kept once.
strata_source <- function(fits) {
  srcs <- lapply(fits, boot_source)
  sizes <- vapply(fits, function(f) f$n, 1L)
  out <- srcs[[1L]]
  joined <- character(0)
  for (nm in setdiff(names(out), "method")) {
    vals <- lapply(srcs, `[[`, nm)
    per <- all(vapply(seq_along(vals), function(k) {
      v <- vals[[k]]
      !is.null(v) && (is.atomic(v) || is.data.frame(v)) && NROW(v) == sizes[[k]]
    }, NA))
    if (per) {
      out[[nm]] <- if (is.data.frame(vals[[1L]])) do.call(rbind, unname(vals))
                   else unlist(vals, use.names = FALSE)
      joined <- c(joined, nm)
    }
  }
  attr(out, "per_subject") <- joined
  attr(out, "strata") <- rep(seq_along(fits), sizes)
  attr(out, "sizes") <- unname(sizes)
  out
}

# What a permutation needs besides the joined source: the stratum of each
# subject (integer codes, in the order of the source), the grid, the pooled
# estimates over it (F on the grid, P(T1 <= x) on its first-gap values), the
# weights of the cells and the statistic.
permutation_setup <- function(pooled, src, statistic, ngrid) {
  d <- pooled$data
  o1 <- d$gap1[d$event1 == 1L]
  o2 <- d$gap2[d$event2 == 1L]
  if (!length(o1) || !length(o2)) {
    gap_abort("the pooled sample has no observed second gap: the distributions cannot be compared",
              "estimate")
  }
  probs <- seq_len(ngrid) / ngrid
  gx <- unique(stats::quantile(o1, probs, type = 1, names = FALSE))
  gy <- unique(stats::quantile(o2, probs, type = 1, names = FALSE))
  sizes <- attr(src, "sizes")
  what <- list(draw = "permutation", size = 2L, labels = attr(src, "strata"), k = length(sizes),
               sizes = sizes, statistic = statistic, x = gx, y = gy,
               pooled = as.vector(cdf_grid(pooled, gx, gy)),
               pooled1 = first_gap_grid(d$gap1, d$event1, gx))
  what <- c(what, contrast_weights(pooled, src, what))
  what$groups <- groups_setup(src, gx, gy, sizes)
  what$masses <- masses_setup(src, gx, gy)
  what
}

# P(T1 <= x) at the ascending grid values x by the Kaplan-Meier estimate
# of the first gap (the values of marginal(fit, x, gap = 1)).
first_gap_grid <- function(gap1, event1, x) {
  km <- km_table(gap1, event1)
  keep <- km$n.event > 0L
  c(0, 1 - km$surv[keep])[findInterval(x, km$time[keep]) + 1L]
}

# The scales of the two partial statistics, from the variances of the
# pooled estimates (times n, from their influence values): the joint part
# weighs each cell by one over the variance there, so that under H0 each
# cell's sum_k n_k (F_k - F)^2 weight is about a chi-squared variable with
# (strata - 1) degrees of freedom whatever the censoring makes of the
# estimate's precision there; cells where the pooled estimate does not vary
# (F = 0 below the first observed pair, 1 beyond the last) are left out
# (weight 0), and variances below a thousandth of the largest are raised to
# it, so that no cell of a near-degenerate estimate dominates. The first-gap
# part weighs its values alike and is scaled by the mean over them of the
# Kaplan-Meier estimate's variance (Greenwood's, times n: var1). Both depend on the pooled sample
# only, which the permutations leave as it is. KMPW's presmoothing has no
# influence values here: its cells take those of KMW on the same sample, the
# estimator it smooths.
contrast_weights <- function(pooled, src, what) {
  vf <- if (pooled$method == "kmpw") {
    new_gapfit(src$gap1, src$event1, src$gap2, src$event2, "kmw", warn = FALSE)
  } else {
    pooled
  }
  n <- vf$n
  nx <- length(what$x)
  cx <- rep(what$x, length(what$y))
  cy <- rep(what$y, each = nx)
  v <- n * analytic_se(vf, rep("cdf", length(cx)), cx, cy, numeric(length(cx)), what$pooled)^2
  v1 <- n * greenwood_first(vf, what$x)^2
  weigh <- function(v) {
    ok <- is.finite(v) & v > 0
    w <- numeric(length(v))
    if (any(ok)) w[ok] <- 1 / pmax(v[ok], max(v[ok]) / 1000)
    w
  }
  w <- weigh(v)
  ok1 <- is.finite(v1) & v1 > 0
  list(weight = w, cells = max(1L, sum(w > 0)),
       var1 = if (any(ok1)) mean(v1[ok1]) else 1)
}

# Each stratum's part of the statistic (the entry of group_statistics) from
# the strata's estimates `est` (est$joint: F over the grid, a column a
# stratum; est$first: P(T1 <= x) over the grid's x, likewise) and the pooled
# ones; cells where an estimate is not finite are left out.
strata_contributions <- function(est, what) {
  dj <- est$joint - what$pooled
  d1 <- est$first - what$pooled1
  dj[!is.finite(dj)] <- 0
  d1[!is.finite(d1)] <- 0
  group_statistics[[what$statistic]]$part(dj, d1, what$sizes, what)
}

combine_contributions <- function(parts, statistic) group_statistics[[statistic]]$combine(parts)

# The strata's estimates when the subjects of the pooled source carry the
# stratum codes `lab`: every stratum refitted from its subjects (or, for
# KMW, all of them at once from the labels, groups_estimates()).
labelled_estimates <- function(src, what, lab) {
  if (!is.null(what$groups)) return(groups_estimates(what$groups, lab, what))
  if (!is.null(what$masses)) return(masses_estimates(src, what$masses, lab, what))
  fits <- lapply(seq_len(what$k), function(k) boot_refit(src, which(lab == k)))
  list(joint = vapply(fits, stratum_grid, numeric(length(what$pooled)), what = what),
       first = vapply(fits, stratum_first, numeric(length(what$x)), what = what))
}

# A stratum's refit evaluated as the test reads it: F over the grid, and
# P(T1 <= x) over its first-gap values.
stratum_grid <- function(f, what) as.vector(cdf_grid(f, what$x, what$y))
stratum_first <- function(f, what) first_gap_grid(f$data$gap1, f$data$event1, what$x)

# What GtReplicateIPCW1 needs to give the strata's reported ipcw1 estimates
# over the grid gx by gy from the labels, or NULL for other methods. A
# stratum's refit is the fit of its subjects, whose masses, censoring
# estimates and first-gap estimate depend on its time-fixed times alone
# (their tie groups, and where they fall among the grid's values): the
# kernel reads them with each subject counted once. Where time_fix()
# changes none of the pooled source's times it changes none of a stratum's
# either, and the pooled source, coded once, serves every stratum with its
# subjects counted once and the others not at all; otherwise each stratum's
# times are fixed as its refit fixes them (as_sample()) and coded anew.
masses_setup <- function(src, gx, gy) {
  if (src$method != "ipcw1") return(NULL)
  total <- src$gap1 + src$gap2
  fixed <- identical(time_fix(src$gap1), src$gap1) && identical(time_fix(src$gap2), src$gap2) &&
    identical(time_fix(total), total)
  list(gx = gx, gy = gy,
       pooled = if (fixed) masses_codes(src$gap1, src$event1, src$gap2, src$event2, total,
                                        gx, gy))
}

# The kernel's codes of a sample (its times fixed) for the grid gx by gy.
masses_codes <- function(gap1, event1, gap2, event2, total, gx, gy) {
  nx <- length(gx)
  ny <- length(gy)
  g1 <- tie_codes(gap1, event1)
  gt <- tie_codes(total, event2)
  list(n = length(total), code = cell_codes(gap1, gap2, gx, gy),
       dims = as.integer(c(nx, ny, nx * ny, nx, length(g1$time), length(gt$time))),
       cells = seq_len(nx * ny) - 1L, group1 = g1$group, time1 = g1$time,
       groupt = gt$group, timet = gt$time, k1 = findInterval(gx, g1$time))
}

# The strata's reported ipcw1 estimates over the grid from the labels `lab`,
# one kernel call a stratum (a stratum whose masses add up to about 1 or
# more, which its fit cuts, is refitted).
masses_estimates <- function(src, g, lab, what) {
  cells <- length(g$gx) * length(g$gy)
  joint <- matrix(0, cells, what$k)
  first <- matrix(0, length(g$gx), what$k)
  for (k in seq_len(what$k)) {
    if (!is.null(g$pooled)) {
      cd <- g$pooled
      count <- as.integer(lab == k)
    } else {
      i <- which(lab == k)
      s <- as_sample(src$gap1[i], src$event1[i], src$gap2[i], src$event2[i])
      cd <- masses_codes(s$gap1, s$event1, s$gap2, s$event2, s$total, g$gx, g$gy)
      count <- rep(1L, length(i))
    }
    r <- gap_c("GtReplicateIPCW1", count, cd$n, cd$code, cd$dims, cd$cells, cd$group1,
               cd$time1, cd$groupt, cd$timet, cd$k1, time_tolerance,
               out_f = double(cells), out_first = double(length(g$gx)), status = 0L)
    if (r$status == 0L) {
      joint[, k] <- pmin(r$out_f, 1)
      first[, k] <- r$out_first
    } else {
      f <- boot_refit(src, which(lab == k))
      joint[, k] <- stratum_grid(f, what)
      first[, k] <- stratum_first(f, what)
    }
  }
  list(joint = joint, first = first)
}

# The statistic when the subjects of the pooled source carry the stratum
# codes `lab`.
labelled_statistic <- function(src, what, lab) {
  combine_contributions(strata_contributions(labelled_estimates(src, what, lab), what),
                        what$statistic)
}

# A replicate of the permutation test: the labels permuted by `perm`.
permutation_statistic <- function(src, what, perm) {
  labelled_statistic(src, what, what$labels[perm])
}

# What GtGroupsKMW needs of the pooled source, or NULL where the strata's
# estimates are not its weighted sums: methods other than KMW (KMPW's
# fractional deltas make the weights of subjects tied on the total and the
# probability depend on the positions that its preparation's sort gives
# them), or totals that a stratum's refit could make tie otherwise than the
# pooled sample does. time_fix() joins totals equal to
# within rounding over the pooled sample; a stratum's refit judges them on
# its own largest time, which is at least the min(sizes)-th smallest total:
# the ties agree when no joined run spans more than that tolerance.
groups_setup <- function(src, gx, gy, sizes) {
  if (src$method != "kmw") return(NULL)
  raw <- src$gap1 + src$gap2
  total <- time_fix(raw)
  if (!identical(total, raw)) {
    o <- order(total, raw)
    ts <- total[o]
    rs <- raw[o]
    m <- length(ts)
    first <- c(TRUE, ts[-1L] != ts[-m])
    last <- c(ts[-1L] != ts[-m], TRUE)
    spread <- max(rs[last] - rs[first])
    smallest_max <- sort(abs(raw), partial = min(sizes))[min(sizes)]
    if (!(spread <= time_tolerance * smallest_max)) return(NULL)
  }
  delta <- as.double(src$event2)
  o1 <- order(src$gap1)
  g1 <- src$gap1[o1]
  n <- length(total)
  bx <- findInterval(src$gap1, gx, left.open = TRUE)
  list(delta = delta,
       index = c(order(total, -delta) - 1L, bx, findInterval(src$gap2, gy, left.open = TRUE),
                 o1 - 1L, as.integer(c(TRUE, g1[-1L] != g1[-n])), as.integer(src$event1)),
       n = n, nx = length(gx), ny = length(gy))
}

# The strata's KMW estimates over the grid from the labels `lab`, in one
# native call: the same as refitting every stratum (to the last bits of the
# weights; see kmw_groups.cpp).
groups_estimates <- function(g, lab, what) {
  k <- what$k
  cells <- g$nx * g$ny
  r <- gap_c("GtGroupsKMW", as.integer(lab), as.integer(what$sizes),
             c(k, g$n, g$nx, g$ny), g$delta, g$index, out = double(k * (cells + g$nx)))$out
  list(joint = matrix(r[seq_len(k * cells)], ncol = k),
       first = matrix(r[k * cells + seq_len(k * g$nx)], ncol = k))
}

# Strata that the test compares in name only: a single subject, or no
# observed first gap (where F is 0).
warn_thin_strata <- function(fits) {
  one <- vapply(fits, function(f) f$n < 2L, NA)
  none <- vapply(fits, function(f) !any(f$data$event1 == 1L), NA) & !one
  say <- function(k, what) {
    sprintf("stratum%s %s %s", if (sum(k) > 1L) "s" else "",
            paste0("\"", names(fits)[k], "\"", collapse = ", "), what)
  }
  parts <- c(if (any(one)) say(one, if (sum(one) > 1L) "have a single subject each" else "has a single subject"),
             if (any(none)) say(none, if (sum(none) > 1L) "have no observed first gap" else "has no observed first gap"))
  if (length(parts)) {
    gap_warn(sprintf("%s: the test compares little there", paste(parts, collapse = "; ")),
             "estimate")
  }
}

# The largest grid of quantiles of each gap time that the test statistic is
# evaluated on (each permutation evaluates every stratum on it).
max_ngrid <- 200L

# The number of distinct assignments of stratum codes to the subjects that
# keep the strata sizes (a multinomial coefficient); an error when there are
# more than `max_exact`.
exact_count <- function(sizes, max_exact) {
  count <- exp(lfactorial(sum(sizes)) - sum(lfactorial(sizes)))
  if (count > max_exact * (1 + 1e-9)) {
    gap_abort(sprintf("B = \"exact\" would enumerate %s assignments of the labels, more than 'max_exact' (%s): use a number of random permutations",
                      format(round(count), big.mark = ",", scientific = FALSE),
                      format(max_exact, big.mark = ",", scientific = FALSE)), "limit", arg = "max_exact")
  }
  as.integer(round(count))
}

# Assignment b (1-based) of the stratum codes 1..k with the strata sizes
# `sizes` to the subjects 1..n, in the order of this enumeration: the
# subjects of stratum 1 run through the combinations of all n in the order
# of utils::combn(); for each, those of stratum 2 through the combinations
# of the subjects left, and so on. So any replicate can be formed on its own
# (in whichever process runs it) from its index.
assignment_at <- function(b, sizes) {
  n <- sum(sizes)
  free <- seq_len(n)
  out <- integer(n)
  i <- b - 1
  k <- length(sizes)
  for (j in seq_len(k - 1L)) {
    m <- length(free)
    # the number of ways to place the strata after j on the subjects left
    rest <- 1
    left <- m - sizes[j]
    for (h in seq.int(j + 1L, length.out = k - j)) {
      rest <- rest * choose(left, sizes[h])
      left <- left - sizes[h]
    }
    pick <- combination_at(i %/% rest, m, sizes[j])
    i <- i %% rest
    out[free[pick]] <- j
    free <- free[-pick]
  }
  out[free] <- k
  out
}

# Combination i (0-based) of r of 1..m, in the (lexicographic) order of
# utils::combn(m, r).
combination_at <- function(i, m, r) {
  out <- integer(r)
  x <- 1L
  for (j in seq_len(r)) {
    repeat {
      # the combinations whose j-th element is x
      c <- choose(m - x, r - j)
      if (i < c) break
      i <- i - c
      x <- x + 1L
    }
    out[j] <- x
    x <- x + 1L
  }
  out
}

# The Kaplan-Meier estimate of `time` with events `status`: its distinct
# event times, the mass at each, the mass left after the last one, and each
# event subject's share of the mass at its time (0 for the others).
km_masses <- function(time, status) {
  km <- km_table(time, status)
  ev <- km$n.event > 0L
  share <- numeric(length(time))
  if (!any(ev)) return(list(time = numeric(0), mass = numeric(0), leftover = 1, share = share))
  # each event subject's group, in the caller's order
  g <- integer(length(time))
  g[km$order] <- km$group
  is_ev <- status == 1L
  share[is_ev] <- (km$before / km$n.risk)[g[is_ev]]
  list(time = km$time[ev], mass = km$before[ev] * km$n.event[ev] / km$n.risk[ev],
       leftover = km$surv[length(km$surv)], share = share)
}

# What the bootstrap under H0 draws from: the pooled Kaplan-Meier estimate
# of the first gap, the pooled Kaplan-Meier estimates of the second gap
# given the first gap in each of a few bins of the observed first gaps (up
# to 5, of at least 20 observed first gaps each, cut at their quantiles), and
# each stratum's reverse Kaplan-Meier distribution of the censoring of the
# total time. The first gap's distribution is so the estimate the test
# compares (a weighting by the total time would put the mass beyond the
# last observed total, which holds first gaps too, at infinity), and the
# dependence is kept between the bins.
null_bootstrap_setup <- function(fits, src, what) {
  if (any(vapply(fits, function(f) isTRUE(f$prob2_supplied), NA))) {
    gap_abort("null = \"bootstrap\" draws new subjects, for whom the supplied probabilities 'prob2' are unknown: presmooth instead (prob2 = NULL) or use null = \"permutation\"",
              "argument", arg = "null")
  }
  other <- setdiff(attr(src, "per_subject"), c("gap1", "event1", "gap2", "event2"))
  if (length(other)) {
    gap_abort(sprintf("null = \"bootstrap\" draws new subjects, for whom the fit's per-subject '%s' is unknown: use null = \"permutation\"",
                      other[1L]), "argument", arg = "null")
  }
  d <- src[c("gap1", "event1", "gap2", "event2")]
  total <- d$gap1 + d$gap2
  obs1 <- which(d$event1 == 1L)
  bins <- max(1L, min(5L, length(obs1) %/% 20L))
  cuts <- unique(stats::quantile(d$gap1[obs1], seq_len(bins - 1L) / bins, type = 1,
                                 names = FALSE))
  bin_of <- function(t) findInterval(t, cuts, left.open = TRUE) + 1L
  first <- km_masses(d$gap1, d$event1)[c("time", "mass", "leftover")]
  in_bin <- bin_of(d$gap1[obs1])
  second <- lapply(seq_len(length(cuts) + 1L), function(b) {
    j <- obs1[in_bin == b]
    km_masses(d$gap2[j], d$event2[j])[c("time", "mass", "leftover")]
  })
  cens <- lapply(seq_len(what$k), function(k) {
    in_k <- what$labels == k
    km_masses(total[in_k], 1L - d$event2[in_k])[c("time", "mass", "leftover")]
  })
  what$draw <- "null_bootstrap"
  what$first <- c(first, list(bin = bin_of(first$time)))
  what$second <- second
  what$censoring <- cens
  what$tau <- max(total)
  what
}

# One draw of `size` values from Kaplan-Meier masses: their times, the mass
# left beyond the last one at `beyond`.
draw_masses <- function(g, size, beyond) {
  i <- sample.int(length(g$mass) + 1L, size, replace = TRUE, prob = c(g$mass, max(0, g$leftover)))
  c(g$time, beyond)[i]
}

# A sample drawn under H0: the strata sizes kept, the gap times from the
# pooled distributions, the censoring from each stratum's own.
null_bootstrap_sample <- function(what) {
  lab <- rep(seq_len(what$k), what$sizes)
  n <- length(lab)
  f <- what$first
  j <- sample.int(length(f$mass) + 1L, n, replace = TRUE, prob = c(f$mass, max(0, f$leftover)))
  t1 <- c(f$time, Inf)[j]
  bin <- c(f$bin, NA_integer_)[j]
  t2 <- rep(Inf, n)
  for (b in seq_along(what$second)) {
    at <- which(bin == b)
    if (length(at)) t2[at] <- draw_masses(what$second[[b]], length(at), Inf)
  }
  cens <- numeric(n)
  for (k in seq_len(what$k)) {
    at <- which(lab == k)
    cens[at] <- draw_masses(what$censoring[[k]], length(at), what$tau)
  }
  o1 <- t1 <= cens
  o2 <- o1 & t1 + t2 <= cens
  list(gap1 = ifelse(o1, t1, cens), event1 = as.integer(o1),
       gap2 = ifelse(o2, t2, ifelse(o1, cens - t1, 0)), event2 = as.integer(o2), lab = lab)
}

# A replicate of the bootstrap under H0: the statistic of a drawn sample,
# its strata and its pooled sample refitted by the estimator of the fit.
null_bootstrap_statistic <- function(src, what) {
  s <- null_bootstrap_sample(what)
  # the drawn times made one where equal to within rounding, over the whole
  # drawn sample (as its pooled fit does), so that every stratum's refit
  # takes them as they are
  fixed <- as_sample(s$gap1, s$event1, s$gap2, s$event2)
  src[c("gap1", "event1", "gap2", "event2")] <- fixed[c("gap1", "event1", "gap2", "event2")]
  src["prob2"] <- list(NULL)
  n <- length(s$lab)
  what$masses <- NULL
  what$groups <- groups_setup(src, what$x, what$y, c(n, what$sizes))
  if (!is.null(what$groups)) {
    pooled <- groups_estimates(what$groups, rep(1L, n), list(k = 1L, sizes = n))
    what$pooled <- as.vector(pooled$joint)
    what$pooled1 <- as.vector(pooled$first)
  } else {
    pooled <- boot_refit(src, seq_len(n))
    what$pooled <- as.vector(cdf_grid(pooled, what$x, what$y))
    what$pooled1 <- first_gap_grid(pooled$data$gap1, pooled$data$event1, what$x)
  }
  combine_contributions(strata_contributions(labelled_estimates(src, what, s$lab), what),
                        what$statistic)
}
