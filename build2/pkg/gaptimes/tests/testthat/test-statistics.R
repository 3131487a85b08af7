# The table of statistics that every resampling evaluates.

# From the tests of ci: their fixtures and helpers, then the tests.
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

test_that("each statistic's replicate value is its public estimate, for every method", {
  # a replicate evaluates every row on one refit from one grid of F; on the
  # fit itself that must give the public functions' values, bit for bit
  x <- c(730, 180, Inf, 0, 400, 1500, 2000)
  y <- c(365, 90, 200, Inf, -1, 365, 100)
  from <- c(0, 0, 365, 0, 100, 730, 2500)
  kinds <- names(gaptimes:::gap_statistics)
  rows <- gaptimes:::statistic_rows(rep(kinds, each = length(x)), rep(x, length(kinds)),
                                   rep(y, length(kinds)), rep(from, length(kinds)))
  for (m in c("kmw", "kmpw", "ckm", "ipcw1", "ipcw2")) {
    fit <- fit_small(m, csurv1 = if (m == "ipcw2") csurv_lin, csurv = if (m == "ipcw2") csurv_lin)
    est <- gaptimes:::statistic_estimates(fit, rows)
    expect_identical(gaptimes:::statistic_values(fit, rows), est, info = m)
    # and the estimates are the public functions'
    expect_identical(est[rows$kind == "joint_surv"], joint_surv(fit, x, y), info = m)
    expect_identical(est[rows$kind == "conditional"], conditional(fit, x, y, from), info = m)
    expect_identical(est[rows$kind == "marginal1"], marginal(fit, x, gap = 1), info = m)
  }
})
