# gaptest(): a permutation test that the strata of a stratified fit share one
# joint distribution of the two gap times.

#' Test that groups share one joint distribution of the gap times
#'
#' A permutation test of \eqn{H_0}: every stratum of a stratified fit has the
#' same joint distribution function \eqn{F(x, y) = P(T_1 \le x, T_2 \le
#' y)}{F(x, y) = P(T1 <= x, T2 <= y)}, against differences anywhere in the
#' plane.
#'
#' @section The statistic:
#' Let \eqn{\hat F_k}{F_k} be the estimate of stratum \eqn{k} (of
#' \eqn{n_k} subjects) and \eqn{\hat F}{F} the estimate of all the subjects
#' together, by the estimator and settings of `fit`. They are compared over
#' the grid of the `ngrid` quantiles (of orders \eqn{1/m, \dots, 1}{1/m, ...,
#' 1}, `type = 1`) of the observed first gap times by those of the observed
#' second gap times of the pooled sample, so the grid follows the data and
#' reaches its largest observed times. With `statistic = "cvm"` (the default,
#' a Cramer-von Mises type statistic) \deqn{W = \sum_k n_k \,
#' \mathrm{mean}_{grid} (\hat F_k - \hat F)^2,}{W = sum_k n_k mean over the
#' grid of (F_k - F)^2,} with `"sup"` (Kolmogorov-Smirnov type)
#' \eqn{D = \max_k \sqrt{n_k} \max_{grid} |\hat F_k - \hat F|}{D = max_k
#' sqrt(n_k) max over the grid of |F_k - F|}. Cells where an estimate is not
#' finite are left out.
#'
#' @section The null distribution and its assumption:
#' The statistic is recomputed after permuting the stratum labels among the
#' subjects: each permutation refits every stratum from the subjects that it
#' labels (presmoothing, `"ipcw1"` censoring and the like are redone within
#' each stratum, as in the fit; `prob2` travels with the subjects), while the
#' pooled estimate stays as it is. With `B` random permutations the p-value is
#' \eqn{(1 + \#\{T_b \ge T_{obs}\}) / (B + 1)}{(1 + #{T_b >= T_obs}) / (B +
#' 1)}; with `B = "exact"` every distinct assignment of the labels (with the
#' strata sizes kept) is enumerated and the p-value is the proportion of them
#' whose statistic is at least the observed one. Statistics within a relative
#' `sqrt(.Machine$double.eps)` of the observed one count as ties.
#'
#' The labels are exchangeable under \eqn{H_0} only when the subjects'
#' observations, censoring included, have the same distribution in every
#' group: **the test assumes that the censoring distribution is the same in
#' every stratum**, as in a randomised trial with administrative censoring
#' (the same accrual and end of study for every arm). The test is then exact
#' at any sample size. When the censoring differs between the groups (for
#' instance a group recruited earlier, or more dropout in one arm), a
#' difference in censoring alone can make the test reject although the
#' distributions of the gap times agree. Check the censoring first (e.g.
#' `survival::survdiff()` of the reverse Kaplan-Meier of the total time by
#' group); if it differs, do not read the p-value as a test of \eqn{F}: test
#' within strata of comparable follow-up (for instance truncate every subject's
#' follow-up at a time all groups reach and refit), or compare the groups by
#' [cdf_ci()] at a few points of interest.
#'
#' @section Random numbers, cores and clusters:
#' As in [cdf_ci()]: one number is drawn from the session's generator, from
#' which permutation `b` gets its own L'Ecuyer-CMRG stream and draws its
#' labels with `sample.int(n)`; the p-value is the same on one core, on
#' `cores` forked processes and on any cluster `cl`. `B = "exact"` draws no
#' random number and runs in the calling process.
#'
#' @param fit a stratified fit, from `gapfit(Gaps(...) ~ groups, data)`, with
#'   at least two strata.
#' @param B the number of random permutations (at least 1), or `"exact"` to
#'   enumerate all of them (at most `max_exact`).
#' @param statistic `"cvm"` (integrated squared difference) or `"sup"`
#'   (largest absolute difference); see Details.
#' @param ngrid the number of quantiles of each gap time that form the grid.
#' @param cores,cl,progress as in [cdf_ci()].
#' @param max_exact the largest number of assignments that `B = "exact"`
#'   enumerates.
#' @return An object of class `"htest"`: `statistic` (`W` or `D`),
#'   `parameter` (the number of strata), `p.value`, `method`, `data.name` and
#'   `alternative`, with `permutations` (the number of permutations, or of
#'   assignments when exact), `replicates` (their statistics, permutation `b`
#'   from stream `b`), `contributions` (each stratum's share of the observed
#'   statistic) and `grid` (the `x` and `y` of the grid).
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
gaptest <- function(fit, B = 1000, statistic = c("cvm", "sup"), ngrid = 20, cores = 1L,
                    cl = NULL, progress = interactive(), max_exact = 1e5) {
  if (!is_strata(fit)) {
    stop("'fit' must be a stratified fit, as gapfit(Gaps(gap1, event1, gap2, event2) ~ groups, data) makes it",
         call. = FALSE)
  }
  if (length(fit) < 2L) stop("'fit' has a single stratum: there is nothing to compare", call. = FALSE)
  exact <- identical(B, "exact")
  if (!exact) B <- check_count(B, "B", 1, "a whole number of permutations, at least 1, or \"exact\"")
  statistic <- check_choice(statistic, c("cvm", "sup"), "statistic")
  ngrid <- check_count(ngrid, "ngrid", 1, "a whole number, at least 1")
  cores <- check_cores(cores)
  check_cluster(cl)
  progress <- check_flag(progress, "progress")
  pooled <- pooled_fit(fit)
  what <- permutation_setup(pooled, attr(fit, "strata"), statistic, ngrid)
  fits <- strata_fits(fit)
  parts <- strata_contributions(lapply(fits, cdf_grid, what$x, what$y), what)
  obs <- combine_contributions(parts, statistic)
  tol <- sqrt(.Machine$double.eps) * abs(obs)
  if (exact) {
    assignments <- label_assignments(what$labels, max_exact)
    src <- boot_source(pooled)
    reps <- vapply(assignments, function(lab) labelled_statistic(src, what, lab), 0)
    p <- mean(reps >= obs - tol)
    count <- length(reps)
  } else {
    reps <- withCallingHandlers(
      boot_replicates(pooled, what, B, cores, cl, progress)[, 1L],
      warning = function(w) {
        msg <- conditionMessage(w)
        if (startsWith(msg, "refitting gave warnings")) {
          warning(sub("bootstrap replicates", "permutations", msg, fixed = TRUE),
                  call. = FALSE)
          invokeRestart("muffleWarning")
        }
      })
    p <- (1 + sum(reps >= obs - tol, na.rm = TRUE)) / (B + 1)
    count <- B
  }
  structure(list(
    statistic = stats::setNames(obs, if (statistic == "cvm") "W" else "D"),
    parameter = c(strata = length(fits)),
    p.value = p,
    method = sprintf("%s permutation test of equal joint distributions of two gap times (%s, %s %s)",
                     if (exact) "Exact" else "Monte Carlo", attr(fit, "method"),
                     format(count, big.mark = ","),
                     if (exact) "assignments" else "permutations"),
    data.name = strata_data_name(fit),
    alternative = "the joint distribution of the gap times differs between strata",
    permutations = count,
    replicates = reps,
    contributions = stats::setNames(parts, names(fits)),
    grid = list(x = what$x, y = what$y)
  ), class = "htest")
}

strata_data_name <- function(fit) {
  call <- attr(fit, "call")
  f <- paste(deparse(attr(fit, "formula"), width.cutoff = 500L), collapse = " ")
  if (!is.null(call$data)) {
    f <- paste0(f, ", data = ", paste(deparse(call$data, width.cutoff = 500L), collapse = " "))
  }
  f
}

# What a permutation needs besides the pooled sample: the stratum of each
# subject (integer codes, in the pooled order), the grid, the pooled estimate
# over it and the statistic.
permutation_setup <- function(pooled, strata, statistic, ngrid) {
  d <- pooled$data
  o1 <- d$gap1[d$event1 == 1L]
  o2 <- d$gap2[d$event2 == 1L]
  if (!length(o1) || !length(o2)) {
    stop("the pooled sample has no observed second gap: the distributions cannot be compared",
         call. = FALSE)
  }
  probs <- seq_len(ngrid) / ngrid
  gx <- unique(stats::quantile(o1, probs, type = 1, names = FALSE))
  gy <- unique(stats::quantile(o2, probs, type = 1, names = FALSE))
  list(type = "permutation", labels = as.integer(strata), k = nlevels(strata),
       sizes = tabulate(as.integer(strata), nlevels(strata)), statistic = statistic,
       x = gx, y = gy, pooled = unname(cdf_grid(pooled, gx, gy)))
}

# Each stratum's part of the statistic from the strata's grids:
# n_k mean (F_k - F)^2, or sqrt(n_k) max |F_k - F|, over the finite cells.
strata_contributions <- function(grids, what) {
  vapply(seq_along(grids), function(k) {
    d <- unname(grids[[k]]) - what$pooled
    d <- d[is.finite(d)]
    if (!length(d)) return(0)
    if (what$statistic == "cvm") what$sizes[k] * sum(d^2) / length(what$pooled)
    else sqrt(what$sizes[k]) * max(abs(d))
  }, 0)
}

combine_contributions <- function(parts, statistic) {
  if (statistic == "cvm") sum(parts) else max(parts)
}

# The statistic when the subjects of the pooled source carry the stratum
# codes `lab`: every stratum refitted from its subjects.
labelled_statistic <- function(src, what, lab) {
  grids <- lapply(seq_len(what$k), function(k) {
    cdf_grid(boot_refit(src, which(lab == k)), what$x, what$y)
  })
  combine_contributions(strata_contributions(grids, what), what$statistic)
}

# A replicate of the permutation test: the labels permuted by `perm`.
permutation_statistic <- function(src, what, perm) {
  labelled_statistic(src, what, what$labels[perm])
}

# Every distinct assignment of the stratum codes `lab` to the subjects that
# keeps the strata sizes (the first is `lab` itself's multiset in the order
# combn() lists it); an error when there are more than `max_exact`.
label_assignments <- function(lab, max_exact) {
  n <- length(lab)
  sizes <- tabulate(lab)
  count <- exp(lfactorial(n) - sum(lfactorial(sizes)))
  if (count > max_exact * (1 + 1e-9)) {
    stop(sprintf("B = \"exact\" would enumerate %s assignments of the labels, more than 'max_exact' (%s): use a number of random permutations",
                 format(round(count), big.mark = ",", scientific = FALSE),
                 format(max_exact, big.mark = ",", scientific = FALSE)), call. = FALSE)
  }
  fill <- function(free, k) {
    if (k == length(sizes)) {
      out <- integer(n)
      out[free] <- k
      return(list(out))
    }
    picks <- utils::combn(length(free), sizes[k], simplify = FALSE)
    unlist(lapply(picks, function(p) {
      lapply(fill(free[-p], k + 1L), function(a) {
        a[free[p]] <- k
        a
      })
    }), recursive = FALSE)
  }
  fill(seq_len(n), 1L)
}
