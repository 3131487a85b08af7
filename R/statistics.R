# The table of statistics: what the interval functions and gaptest() can
# resample, one entry each, as the table of methods drives the estimators.
#
# A statistic of one fit is asked for at rows of points (x, y, from; a
# marginal takes its time in x for the first gap and in y for the second).
# Its entry says
#   estimate(fit, x, y, from)    the value of the public function, the
#                                estimate column of an interval;
#   joint(x, y, from)            the pairs (a, b) at which it needs F, as
#                                list(a, b), or NULL when it needs none;
#   value(f, x, y, from, ctx)    its value on a fit (a replicate's refit)
#                                from f, F at those pairs in their order, and
#                                ctx: the fit and its first-gap step function
#                                `first`; identical to `estimate`;
#   influence(inf, x, y, from, est)  its influence values as a linear form
#                                over the rows: inf$combine(forms, scales)
#                                of inf$F(a, b) (the influence values of F at
#                                the pairs) and inf$first(t) (those of the
#                                Kaplan-Meier estimate of the first gap),
#                                each scaled row by row (analytic.R), or NULL
#                                when it has no analytic errors;
#   uses_from                    whether `from` enters it;
#   first_at(x, y, from)         the times at which `value` reads the first
#                                gap's estimate (ctx$first), or absent;
#   marginal_at(x, y, from)      the times at which it reads the second
#                                gap's marginal (ctx$marginal2(y)), or absent.
# A replicate evaluates every row on one refit, with F at all the pairs
# read from one grid (statistic_values()), or, for the methods with a
# replicate kernel, from the counts of its resample without a refit
# (replicate_values()). To add a statistic, add its entry here; cdf_ci(),
# marginal_ci() and the analytic errors then take it as a kind of row.
gap_statistics <- list(
  cdf = list(
    estimate = function(fit, x, y, from) cdf(fit, x, y),
    joint = function(x, y, from) list(x, y),
    value = function(f, x, y, from, ctx) f,
    influence = function(inf, x, y, from, est) inf$F(x, y)
  ),
  # the strip's mass over its Kaplan-Meier probability, capped at 1
  # (conditional_ratio(), the formula of conditional())
  conditional = list(
    estimate = function(fit, x, y, from) conditional(fit, x, y, from),
    joint = function(x, y, from) list(c(x, from), c(y, y)),
    value = function(f, x, y, from, ctx) {
      i <- seq_along(x)
      conditional_ratio(f[i], f[length(x) + i], ctx$first, x, from)
    },
    influence = function(inf, x, y, from, est) {
      st <- first_gap_steps(inf$fit)
      den <- read_steps(st, x) - read_steps(st, from)
      # (num - est dd) / den: num = F(x, y) - F(from, y), dd the strip's
      # Kaplan-Meier probability den (where the estimate is capped at 1 the
      # boundary intervals take over)
      e <- ifelse(is.na(est), 0, est)
      s <- 1 / ifelse(den > 0, den, NA_real_)
      es <- e * s
      inf$combine(list(inf$F(x, y), inf$F(from, y), inf$first(x), inf$first(from)),
                  list(s, -s, -es, es))
    },
    uses_from = TRUE,
    first_at = function(x, y, from) c(x, from)
  ),
  # the Kaplan-Meier probability of T1 > x less the surface's mass beyond x
  # up to y (joint_surv_from(), the formula of joint_surv())
  joint_surv = list(
    estimate = function(fit, x, y, from) joint_surv(fit, x, y),
    joint = function(x, y, from) list(c(rep(Inf, length(x)), x), c(y, y)),
    value = function(f, x, y, from, ctx) {
      i <- seq_along(x)
      joint_surv_from(f[i], f[length(x) + i], ctx$first, x)
    },
    influence = function(inf, x, y, from, est) {
      inf$combine(list(inf$F(x, y), inf$first(x), inf$F(rep(Inf, length(y)), y)),
                  list(1, -1, -1))
    },
    first_at = function(x, y, from) x
  ),
  marginal1 = list(
    estimate = function(fit, x, y, from) marginal(fit, x, gap = 1),
    value = function(f, x, y, from, ctx) read_steps(ctx$first, x),
    influence = function(inf, x, y, from, est) inf$first(x),
    first_at = function(x, y, from) x
  ),
  marginal2 = list(
    estimate = function(fit, x, y, from) marginal(fit, y),
    value = function(f, x, y, from, ctx) ctx$marginal2(y),
    influence = function(inf, x, y, from, est) inf$F(rep(Inf, length(y)), y),
    marginal_at = function(x, y, from) y
  )
)

# Rows of a statistic table: the kind of each row (a name of
# gap_statistics) and its point.
statistic_rows <- function(kind, x, y, from = rep(0, length(kind))) {
  list(kind = kind, x = x, y = y, from = from)
}

# The rows whose point is complete (from only where the statistic uses it).
rows_complete <- function(rows) {
  uses <- vapply(gap_statistics, function(s) isTRUE(s$uses_from), NA)[rows$kind]
  !is.na(rows$x) & !is.na(rows$y) & (!uses | !is.na(rows$from))
}

rows_subset <- function(rows, i) lapply(rows, `[`, i)

# The rows' indices by kind, in the order the kinds first appear.
rows_by_kind <- function(rows) split(seq_along(rows$kind), factor(rows$kind, unique(rows$kind)))

# The estimates of the rows by the public functions.
statistic_estimates <- function(fit, rows) {
  out <- rep(NA_real_, length(rows$kind))
  for (k in names(by <- rows_by_kind(rows))) {
    i <- by[[k]]
    out[i] <- gap_statistics[[k]]$estimate(fit, rows$x[i], rows$y[i], rows$from[i])
  }
  out
}

# What evaluating the rows (complete) needs, the same for every replicate:
# the rows by kind, the pairs at which each kind needs F (need, and all of
# them in a and b), and the times at which the rows read the first gap's
# estimate (t1, sorted, distinct) and the second gap's marginal (t2).
rows_plan <- function(rows) {
  by <- rows_by_kind(rows)
  need <- lapply(names(by), function(k) {
    j <- gap_statistics[[k]]$joint
    i <- by[[k]]
    if (is.null(j)) list(numeric(0), numeric(0)) else j(rows$x[i], rows$y[i], rows$from[i])
  })
  times_at <- function(field) {
    t <- unlist(lapply(names(by), function(k) {
      f <- gap_statistics[[k]][[field]]
      i <- by[[k]]
      if (!is.null(f)) f(rows$x[i], rows$y[i], rows$from[i])
    }))
    sort(unique(as.double(t)), method = "radix")
  }
  list(rows = rows, by = by, need = need, a = unlist(lapply(need, `[[`, 1L)),
       b = unlist(lapply(need, `[[`, 2L)), t1 = times_at("first_at"),
       t2 = times_at("marginal_at"))
}

# The values of the rows (complete) on a fit: every F any row needs read
# from one grid, then each statistic from its share.
statistic_values <- function(fit, rows) {
  if (!length(rows$kind)) return(numeric(0))
  plan <- rows_plan(rows)
  f <- replicate_joint(fit)(plan$a, plan$b)
  # the first gap's step function only for the statistics that read it
  ctx <- new.env(parent = emptyenv())
  ctx$fit <- fit
  delayedAssign("first", first_gap_steps(fit), assign.env = ctx)
  ctx$marginal2 <- function(y) marginal(fit, y)
  rows_values(plan, f, ctx)
}

# The rows' values from F at the plan's pairs (f) and ctx: `first`, the
# first gap's step function (or its values at the plan's times t1, as
# list(time, prob)), and marginal2(y), the second gap's marginal.
rows_values <- function(plan, f, ctx) {
  rows <- plan$rows
  out <- rep(NA_real_, length(rows$kind))
  at <- 0L
  for (m in seq_along(plan$by)) {
    i <- plan$by[[m]]
    len <- length(plan$need[[m]][[1L]])
    out[i] <- gap_statistics[[names(plan$by)[m]]]$value(f[at + seq_len(len)], rows$x[i],
                                                        rows$y[i], rows$from[i], ctx)
    at <- at + len
  }
  out
}

# F at pairs as a replicate computes it: proper_joint(), which cdf() at the
# same pairs is bit for bit (the work that does not depend on the points
# done once), formed at the first pairs asked (none for a first-gap
# marginal) and without cdf()'s checks.
replicate_joint <- function(fit) {
  f <- NULL
  function(a, b) {
    if (!length(a)) return(numeric(0))
    if (is.null(f)) f <<- proper_joint(fit)
    f(a, b)
  }
}

# F at pairs read from one grid over the distinct values: identical to cdf()
# at the same pairs.
grid_joint <- function(fit) {
  function(a, b) {
    if (length(a) == 0L) return(numeric(0))
    ua <- unique(a)
    ub <- unique(b)
    g <- cdf_grid(fit, ua, ub)
    as.vector(g[cbind(match(a, ua), match(b, ub))])
  }
}

# The statistics that compare the strata of a stratified fit (gaptest()):
# part(d, d1, size, what) gives the strata's shares of the two partial
# statistics, a 2 x strata matrix (rows "first" and "joint"): "first" from
# d1, the differences between the strata's Kaplan-Meier estimates of
# P(T1 <= x) and the pooled one over the grid's first-gap values, and
# "joint" from d, those between their estimates of F and the pooled one over
# the grid's cells (a column a stratum, 0 where not finite); `size` holds
# the strata's numbers of subjects and `what` the cells' weights (see
# contrast_weights()). combine() makes the two partial statistics of the
# parts; `symbol` names them.
group_statistics <- list(
  cvm = list(symbol = "W",
             part = function(d, d1, size, what) {
               rbind(first = size * colMeans(d1^2) / what$var1,
                     joint = size * colSums(what$weight * d^2) / what$cells)
             },
             combine = function(parts) c(first = sum(parts[1L, ]), joint = sum(parts[2L, ]))),
  sup = list(symbol = "D",
             part = function(d, d1, size, what) {
               col_max <- function(m) apply(m, 2L, max)
               rbind(first = sqrt(size) * col_max(abs(d1)) / sqrt(what$var1),
                     joint = sqrt(size) * col_max(sqrt(what$weight) * abs(d)))
             },
             combine = function(parts) c(first = max(parts[1L, ]), joint = max(parts[2L, ])))
)

# How a replicate draws its sample and evaluates its statistic: `what$draw`
# names the entry; what$size is the number of values a replicate gives.
#   bootstrap       n subjects drawn with replacement, refitted, and the
#                   statistic rows what$rows evaluated on the refit;
#   permutation     gaptest(): the stratum labels permuted (two values: the
#                   partial statistics);
#   exact           gaptest(B = "exact"): replicate b is assignment b of the
#                   labels (assignment_at()), drawing no random number
#                   (what$seeded FALSE);
#   null_bootstrap  gaptest(): a sample drawn under its null hypothesis;
#   kgap            a fit of three or more gaps: n subjects drawn with
#                   replacement, refitted and evaluated (kgap_draw());
#   covariate       a fit given a covariate: the same, with the bandwidth
#                   held (cov_boot_draw()).
gap_draws <- list(
  bootstrap = function(src, what, n) {
    idx <- sample.int(n, n, replace = TRUE)
    if (!is.null(what$fast)) {
      v <- replicate_values(src, tabulate(idx, n), what$fast)
      if (!is.null(v)) return(v)
    }
    statistic_values(boot_refit(src, idx), what$rows)
  },
  permutation = function(src, what, n) permutation_statistic(src, what, sample.int(n)),
  exact = function(src, what, n) {
    labelled_statistic(src, what, assignment_at(what$index, what$sizes))
  },
  null_bootstrap = function(src, what, n) null_bootstrap_statistic(src, what),
  kgap = function(src, what, n) kgap_draw(src, what, n),
  covariate = function(src, what, n) cov_boot_draw(src, what, n)
)

# What a draw prepares once for all the replicates of a chunk (what then
# holds it): the bootstrap's plan for the replicate kernels.
gap_draw_setup <- list(
  bootstrap = function(src, what) {
    what$fast <- replicate_plan(src, what$rows)
    what
  }
)
