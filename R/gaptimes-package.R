#' gaptimes: the joint distribution of two successive gap times
#'
#' Nonparametric estimation of the bivariate distribution function
#' \deqn{F(x, y) = P(T_1 \le x, T_2 \le y)}{F(x, y) = P(T1 <= x, T2 <= y)}
#' of two successive gap times of the same subjects, for instance the time
#' from surgery to a recurrence (\eqn{T_1}{T1}) and the time from that
#' recurrence to death (\eqn{T_2}{T2}), from right-censored data. One
#' censoring time \eqn{C}{C} runs from the start: the first gap is censored
#' when \eqn{C < T_1}{C < T1}; when it is observed, the second gap is censored
#' at \eqn{C - T_1}{C - T1}, so that the second gap is seen only through the
#' total time \eqn{T_1 + T_2}{T1 + T2}. Because \eqn{C - T_1}{C - T1} depends
#' on \eqn{T_1}{T1}, and \eqn{T_1}{T1} and \eqn{T_2}{T2} are usually
#' dependent, the second gap is subject to dependent censoring and its plain
#' Kaplan-Meier estimate is biased in general.
#'
#' A fit is made by [gapfit()] and evaluated by [cdf()] (at points),
#' [cdf_grid()] (over a grid), [marginal()] (the distribution function of the
#' second gap time), summarised by `print()` and `summary()`, and drawn by
#' [plot.gapfit()] as a contour, a perspective or the marginal. [cdf_ci()]
#' gives bootstrap standard errors and percentile intervals, on several cores
#' or a cluster if wanted.
#' [conditional()] gives the distribution of the second gap given the first
#' (P(T2 <= y | from < T1 <= x)), [joint_surv()] the bivariate survival
#' function, [marginal()] with `gap = 1` the first gap's distribution and
#' [quantile.gapfit()] the quantiles of either; [cdf_ci()] (`type`, `se =
#' "analytic"`) and [marginal_ci()] give their intervals.
#' The estimators are computed by a compiled core, so large samples and fine
#' grids are quick. The data set [colon_gaps] serves for the examples.
#'
#' @section The five estimators:
#' \describe{
#'   \item{`"ckm"`, conditional Kaplan-Meier}{
#'     \eqn{F(x, y) = \hat P(T_1 \le x)\,\hat P(T_2 \le y \mid T_1 \le x)}{F(x, y) = P(T1 <= x) P(T2 <= y | T1 <= x)}:
#'     the Kaplan-Meier distribution of the first gap at \eqn{x} times the
#'     Kaplan-Meier distribution of the second gap computed from the subjects
#'     whose first gap was observed by \eqn{x}. Simple and intuitive, and
#'     sound when the second gap's censoring does not depend on it within
#'     \eqn{T_1 \le x}{T1 <= x} (for small \eqn{x}, or nearly independent
#'     gaps); otherwise it inherits the dependent censoring described above.}
#'   \item{`"kmw"`, Kaplan-Meier weights}{
#'     Each subject carries the jump of the Kaplan-Meier estimate of the total
#'     time at its own total time, and \eqn{F(x, y)} is the sum of the weights
#'     of the subjects with first gap \eqn{\le x}{<= x} and second gap
#'     \eqn{\le y}{<= y}. Consistent under independent censoring, with no
#'     model to choose; the default choice. When the largest total time is
#'     censored, its Kaplan-Meier mass is assigned to no subject and the
#'     estimate never reaches 1.}
#'   \item{`"kmpw"`, presmoothed Kaplan-Meier weights}{
#'     As `"kmw"`, with the censoring indicators of the total time replaced by
#'     estimated probabilities
#'     \eqn{P(\delta_2 = 1 \mid T_1, T_1 + T_2)}{P(event2 = 1 | gap1, total)},
#'     by default from a logistic generalised additive model in the first gap,
#'     the second gap and the total time ([presmooth_prob2()]), or from a
#'     model of your own (`presmooth =`), or supplied by the caller (`prob2 =`).
#'     Censored subjects then receive weight too, which lowers the variance;
#'     the estimate is sound when the model for that probability is, and a
#'     model in the total time alone is not when the gaps are dependent.}
#'   \item{`"ipcw1"`, inverse probability of censoring weighting}{
#'     Subjects are counted with the inverse of the estimated probability of
#'     being still uncensored when the quantity counted became observable; the
#'     censoring survival is estimated by Kaplan-Meier from the sample.
#'     Requires censoring independent of the gap times. The estimate is a
#'     difference of two weighted counts, so it is not forced into
#'     \eqn{[0, 1]}, nor to be monotone, and it is unstable where the
#'     censoring survival is small. An observed first gap is recognised by a
#'     positive second gap; subjects with a zero second gap are left out (with a
#'     warning).}
#'   \item{`"ipcw2"`, IPCW with a censoring model of your own}{
#'     The same weighting, with the censoring survival of the first gap and of
#'     the total time supplied by the caller (`csurv1`, `csurv`: functions of
#'     time or `survfit` objects), for instance a parametric or smoothed
#'     censoring model, or a covariate-adjusted model averaged over the
#'     sample. The choice when a better censoring model than the plain
#'     Kaplan-Meier is at hand; the estimate is as good as that model.}
#' }
#'
#' @section Which one to choose:
#' The advice follows the simulation study kept in the package sources
#' (`validation/`, rerun by `make validate`; its table and plot are in
#' `validation/results/`), on \gapvalModels{} models with dependent gaps and
#' an exact truth (positive and negative dependence, moderate and heavy
#' censoring, a Clayton copula, and that copula's times on a grid of 1/30;
#' [simulate_gaps()] and `validation/models.R`) at \gapvalNs{}, on the
#' estimates as reported:
#' \itemize{
#'   \item `"kmpw"` with its default presmoothing had the smallest error of
#'     F at the 3 x 3 grid of quartiles: RMSE \gapvalKmpwRmseSmall{} times kmw's at n = \gapvalSmallN{}
#'     and \gapvalKmpwRmseMid{} times at n = \gapvalMidN{} (\gapvalKmpwRmseTiny{} at n = \gapvalTinyN{}), its gain largest
#'     under heavy censoring and next to nothing on the copula models; a bias
#'     close to kmw's (largest \eqn{|bias|}{|bias|} \gapvalKmpwBiasMid{} at n = \gapvalMidN{} over the
#'     models, against \gapvalKmwBiasMid{} for kmw; \gapvalKmpwBiasBig{} at n = \gapvalBigN{}). Its gain fades as n
#'     grows: at n = \gapvalBigN{} its RMSE was \gapvalKmpwRmseBig{} times kmw's, as the fitted regression's
#'     own error then weighs as much as the variance it saves (with the true
#'     probabilities kmpw kept its gain there). Its presmoothing regression (splines in both gaps and
#'     the total time, and an interaction of the gaps whose basis grows with
#'     the sample) keeps it consistent where the second gap depends on the
#'     first in a way that is not additive on the logit scale; an additive
#'     model was biased there at every n (`validation/results/presmooth.md`).
#'     Prefer it under heavy censoring. Its bootstrap percentile intervals
#'     (the regression refitted in every replicate) covered \gapvalKmpwCoverSmall{} of the
#'     time at n = \gapvalSmallN{} (models A and K). A presmoothing model in the total time
#'     alone was biased by \gapvalTotalBias{} at every n.
#'   \item `"kmw"` needs no model at all and was as consistent, with an RMSE
#'     a few per cent higher: the choice when the fit of a regression is
#'     unwanted or the sample is tiny. Its bootstrap percentile intervals
#'     covered \gapvalKmwCoverSmall{} at n = \gapvalSmallN{} and \gapvalKmwCoverMid{} at n = \gapvalMidN{}.
#'   \item `"ipcw1"` and `"ipcw2"` were consistent, with an RMSE \gapvalIpcwRmse{} and
#'     \gapvalIpcwTwoRmse{} times kmw's at n = \gapvalMidN{} (ipcw2 with the true censoring survival); their
#'     estimates of the marginal of the second gap were about as accurate as kmw's (ipcw1) or a
#'     little less (ipcw2).
#'   \item `"ckm"` is biased when the gaps are dependent, and its bias grows
#'     with x (at n = \gapvalBigN{} its largest bias is at most \gapvalCkmBiasXone{} at the first
#'     quartile of the first gap, \gapvalCkmBiasXtwo{} at the median and \gapvalCkmBiasXthree{}
#'     at the third quartile); its intervals then miss, the more so the larger
#'     n, as they shrink around a biased value (coverage \gapvalCkmCoverMid{} at
#'     n = \gapvalMidN{}, \gapvalCkmCoverMidMin{} at the worst point; as low as \gapvalCkmCoverMin{} at
#'     n = \gapvalSmallN{}). Use it only as a reference for small x.
#'   \item Near 0 or 1, in small samples, every method's estimate is biased
#'     towards the inside, as a proper estimate cannot pass the boundary (a
#'     conditional of 0.98 was estimated at \gapvalCondBoundaryMean{} on average at
#'     n = \gapvalBoundaryN{}), and the analytic intervals, Wald intervals on the
#'     logit scale, are unreliable where the standard error is not small
#'     beside the distance to the boundary: there they were wide (mean width
#'     \gapvalCondAnalyticWidth{}) and covered \gapvalCondAnalyticCover{}, against \gapvalCondBootCover{} for the
#'     bootstrap percentile intervals (width \gapvalCondBootWidth{}). Prefer the bootstrap
#'     there.
#' }
#'
#' @section Threads:
#' The compiled evaluations of a fit ([cdf()], [cdf_grid()], [marginal()],
#' [conditional()], [joint_surv()], [quantile()][quantile.gapfit()], the
#' intervals of [cdf_ci()] and [marginal_ci()], and the surfaces of [plot()]
#' and [autoplot()][autoplot.gapfit()]) run on `threads` threads, an argument
#' of each of these functions whose default is the option
#' `gaptimes.threads`. The values do not depend on it: every number is the
#' same, bit for bit, on one thread and on many. When the package is loaded
#' and the option is not set, it is set to the environment variable
#' `GAPTIMES_THREADS` if that holds a whole number, else to 2 (at most the
#' machine's cores and `OMP_THREAD_LIMIT`): a share that suits a machine used
#' by others, as a server or a package check (which may use two cores). On a
#' machine of your own, `options(gaptimes.threads = parallel::detectCores())`
#' uses all of it; a 200 x 200 grid of `"kmw"` over 10^6 subjects runs
#' about twice as fast on four threads as on one, the estimators' own
#' `"ipcw1"` grid four times (`bench/results/threads.md`). Bootstrap
#' replicates run in `cores` processes that each use `threads` threads.
#'
#' @examples
#' fit <- gapfit(gap1, event1, gap2, event2, data = colon_gaps, method = "kmw")
#' fit
#' # P(recurrence within 2 years and death within 1 year of it)
#' cdf(fit, 2 * 365.25, 365.25)
#'
#' @references
#' Lin, D. Y., Sun, W. and Ying, Z. (1999). Nonparametric estimation of the
#' gap time distributions for serial events with censored data.
#' *Biometrika*, 86, 59--70.
#'
#' de Uña-Álvarez, J. and Meira-Machado, L. (2008). A simple estimator of the
#' bivariate distribution function for censored gap times.
#' *Statistics & Probability Letters*, 78, 2440--2445.
#'
#' de Uña-Álvarez, J. and Amorim, A. P. (2011). A semiparametric estimator of
#' the bivariate distribution function for censored gap times.
#' *Biometrical Journal*, 53, 113--127.
#'
#' @md
#' @useDynLib gaptimes
"_PACKAGE"
