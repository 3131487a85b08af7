# Fixtures that several test files share: a sample with long runs of tied
# times (the order of rows, the preparation, the checks of a fit), the first
# 150 patients of colon_gaps with the resamples a seed gives (intervals and
# resampling), and fits of each method on colon_gaps (derived estimates, the
# first-gap Kaplan-Meier, plots).

# 60 subjects whose times lie on a 4 x 4 grid: long runs of tied totals (nine
# or more, where the Shell sort does not keep the order of equal keys), both
# kinds of censoring, and observed first gaps with a zero second gap.
tied <- local({
  # drawn from its own seed; the session's generator is left as it was
  saved <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
  set.seed(42)
  n <- 60
  event1 <- rbinom(n, 1, 0.85)
  gap2 <- ifelse(event1 == 1, sample(0:3, n, TRUE), 0)
  out <- data.frame(gap1 = sample(1:4, n, TRUE), event1 = event1, gap2 = gap2,
                    event2 = ifelse(event1 == 1 & gap2 > 0, rbinom(n, 1, 0.6), 0))
  if (is.null(saved)) rm(".Random.seed", envir = globalenv())
  else assign(".Random.seed", saved, envir = globalenv())
  out
})
g_lin <- function(t) pmax(0.2, 1 - t / 10)

# The messages of the warnings that evaluating expr gives.
warnings_of <- function(expr) {
  w <- character(0)
  withCallingHandlers(expr, warning = function(c) {
    w <<- c(w, conditionMessage(c))
    invokeRestart("muffleWarning")
  })
  w
}

tied_fit <- function(d, method, prob2 = NULL) {
  suppressWarnings(gapfit(gap1, event1, gap2, event2, data = d, method = method,
                          prob2 = prob2, csurv1 = if (method == "ipcw2") g_lin,
                          csurv = if (method == "ipcw2") g_lin))
}

# The subjects drawn by replicates 1..B after set.seed(seed), derived as the
# documentation of cdf_ci() states: one draw from the session's generator
# seeds L'Ecuyer-CMRG, whose successive streams go to replicates 1..B, each
# drawing sample.int(n, n, replace = TRUE). Leaves the session's generator as
# it found it.
resamples <- function(n, B, seed) {
  genv <- globalenv()
  saved <- get0(".Random.seed", envir = genv, inherits = FALSE)
  kind <- RNGkind()
  on.exit({
    RNGkind(kind[1L], kind[2L], kind[3L])
    if (is.null(saved)) rm(".Random.seed", envir = genv)
    else assign(".Random.seed", saved, envir = genv)
  })
  set.seed(seed)
  iseed <- sample.int(.Machine$integer.max, 1L)
  RNGkind("L'Ecuyer-CMRG")
  set.seed(iseed)
  s <- .Random.seed
  out <- vector("list", B)
  for (b in seq_len(B)) {
    assign(".Random.seed", s, envir = genv)
    out[[b]] <- sample.int(n, n, replace = TRUE)
    s <- parallel::nextRNGStream(s)
  }
  out
}

# The first 150 patients of colon_gaps: real ties, both kinds of censoring.
small <- colon_gaps[1:150, c("gap1", "event1", "gap2", "event2")]

# Censoring survival functions for ipcw2, as a user would define them at top
# level (so that they travel to cluster workers without the test's frames).
csurv_lin <- function(t) pmax(0.05, 1 - t / 4000)
environment(csurv_lin) <- globalenv()

fit_small <- function(method, d = small, ...) {
  suppressWarnings(gapfit(gap1, event1, gap2, event2, data = d, method = method, ...))
}

cond_methods <- c("kmw", "kmpw", "ckm", "ipcw1", "ipcw2")

cond_fit <- function(m, d = colon_gaps) {
  g <- function(t) pmax(0.05, 1 - t / 4000)
  suppressWarnings(gapfit(gap1, event1, gap2, event2, data = d, method = m,
                          csurv1 = if (m == "ipcw2") g, csurv = if (m == "ipcw2") g))
}

# The smallest t of an integer grid whose value reaches p, or, where the
# value is p itself, the midpoint between it and the first day the value
# moves (the last day of the grid if it never does), as survfit reads a
# median: colon_gaps holds whole days, so every estimate is constant between
# whole numbers.
brute_quantile <- function(v, t, probs) {
  tol <- sqrt(.Machine$double.eps)
  vapply(probs, function(p) {
    k <- which(v >= p - tol)
    if (!length(k)) return(NA_real_)
    k <- min(k)
    if (p == 0 || abs(v[k] - p) > tol) return(t[k])
    j <- which(seq_along(v) > k & abs(v - v[k]) > tol)
    (t[k] + if (length(j)) t[min(j)] else max(t)) / 2
  }, 0)
}
