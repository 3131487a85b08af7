# gapfit(): validation of the sample, evaluation in data, preparation for each
# estimator, presmoothing and the censoring survival of ipcw2.

small <- list(gap1 = c(1, 2, 3), event1 = c(1, 0, 1), gap2 = c(2, 0, 1), event2 = c(1, 0, 0))
g_cens <- function(t) pmax(0, 1 - t / 10)

fit_small <- function(...) {
  args <- utils::modifyList(small, list(...))
  do.call(gapfit, args)
}

test_that("with data, the four sample arguments are evaluated in it, as with() does", {
  d <- data.frame(a = c(10, 20, 30, 40), s = c(1, 1, 0, 1), b = c(5, 15, 0, 2), e = c(1, 0, 0, 1))
  scale <- 10
  f1 <- gapfit(a / scale, s, b / scale, e, data = d, method = "ckm")
  f2 <- gapfit(d$a / 10, d$s, d$b / 10, d$e, method = "ckm")
  expect_identical(f1$data, f2$data)
  expect_identical(f1$prepared, f2$prepared)
  expect_identical(f1$call$data, quote(d))
  expect_error(gapfit(a, s, nope, e, data = d), "object 'nope' not found")
  # a list works as data too
  f3 <- gapfit(a / scale, s, b / scale, e, data = as.list(d), method = "ckm")
  expect_identical(f3$prepared, f1$prepared)
})

test_that("the fit keeps the sample in the caller's order and its prepared arrays hold the same subjects", {
  set.seed(11)
  n <- 60
  d <- data.frame(gap1 = round(rexp(n) * 10), event1 = rbinom(n, 1, 0.7))
  d$gap2 <- ifelse(d$event1 == 1, round(rexp(n) * 10), 0)
  d$event2 <- ifelse(d$event1 == 1, rbinom(n, 1, 0.6), 0)
  key <- function(...) sort(do.call(paste, c(list(...), sep = "|")))
  total <- d$gap1 + d$gap2
  for (m in c("kmw", "kmpw", "ckm", "ipcw1", "ipcw2")) {
    fit <- suppressWarnings(gapfit(gap1, event1, gap2, event2, data = d, method = m,
                                   csurv1 = g_cens, csurv = g_cens))
    expect_s3_class(fit, "gapfit")
    expect_identical(fit$method, m)
    expect_identical(fit$n, as.integer(n))
    expect_identical(fit$data, data.frame(gap1 = d$gap1, event1 = as.integer(d$event1),
                                          gap2 = d$gap2, event2 = as.integer(d$event2)))
    p <- fit$prepared
    expect_named(p, switch(m,
      kmw = c("gap1", "gap2", "event2"), kmpw = c("gap1", "gap2", "prob2"),
      ckm = c("gap1", "event1", "gap2", "event2"),
      ipcw1 = c("gap1", "event1", "gap2", "event2", "total"),
      ipcw2 = c("gap1", "csurv1", "gap2", "total", "csurv")))
    if (m == "ckm") {
      expect_false(is.unsorted(p$gap1))
      expect_identical(key(p$gap1, p$event1, p$gap2, p$event2),
                      key(d$gap1, d$event1, d$gap2, d$event2))
    } else if (m == "kmw") {
      expect_false(is.unsorted(p$gap1 + p$gap2))
      expect_identical(key(p$gap1, p$gap2, p$event2), key(d$gap1, d$gap2, d$event2))
    } else if (m == "ipcw1") {
      expect_false(is.unsorted(p$gap1))
      expect_identical(p$total, sort(total))
      expect_identical(key(p$gap1, p$event1, p$gap2), key(d$gap1, d$event1, d$gap2))
      expect_identical(key(p$total, p$event2), key(total, d$event2))
    } else if (m == "ipcw2") {
      expect_identical(p$total, sort(total))
      expect_identical(p$csurv1, g_cens(p$gap1))
      expect_identical(p$csurv, g_cens(p$total))
      expect_identical(fit$csurv1, g_cens)
    }
    # the fit's arrays are what the preparation routine makes of the sample
    # in its canonical order: by total time, events first, then by gap1 and
    # gap2 (kmw), or by gap1, censorings first, then by gap2 (ckm)
    o <- switch(m, kmw = order(total, -d$event2, d$gap1, d$gap2, d$event1),
                ckm = order(d$gap1, d$event1, d$gap2, d$event2), NULL)
    if (!is.null(o)) {
      c <- d[o, ]
      raw <- nat_sort(m, c(as.list(c), list(total = total[o])), n = n)
      raw <- raw[gaptimes:::gap_native[[m]]$prepared]
      # ... which the preparation finds in order and leaves as it is
      as_raw <- Map(function(a, v) { storage.mode(v) <- typeof(a); v }, raw, c[names(raw)])
      expect_identical(raw, as_raw)
      expect_identical(p, raw, info = m)
    }
    # kmpw (with the probabilities the fit computed) and ipcw1: the preparation
    # of the sample in the method's canonical order
    if (m %in% c("kmpw", "ipcw1")) {
      s <- c(as.list(d), list(total = total, prob2 = fit$prob2))
      o <- gaptimes:::canonical_order(m, s)
      raw <- nat_sort(m, lapply(s, function(v) v[o]), n = n)
      raw <- raw[gaptimes:::gap_native[[m]]$prepared]
      if (m == "ipcw1") {
        # sorted by radix in R: event2 may stand in another order inside a
        # tie of total times, which changes no estimate of the routines
        expect_identical(p[c("gap1", "event1", "gap2", "total")],
                         raw[c("gap1", "event1", "gap2", "total")])
        expect_identical(tapply(p$event2, p$total, sum), tapply(raw$event2, raw$total, sum))
        xs <- sort(unique(c(0, d$gap1, Inf)))
        ys <- sort(unique(c(0, 0.5, d$gap2, Inf)))
        expect_identical(nat_grid(m, p, xs, ys), nat_grid(m, raw, xs, ys))
        expect_identical(nat_marginal_at(m, p, ys), nat_marginal_at(m, raw, ys))
        expect_identical(nat_dist_all(m, p, xs[1:5], ys[1:5]), nat_dist_all(m, raw, xs[1:5], ys[1:5]))
      } else {
        expect_identical(p, raw, info = m)
      }
    }
  }
})

test_that("a supplied prob2 travels with its subjects through the preparation", {
  set.seed(5)
  n <- 80
  # many ties in the total time, so that the runs are reordered by prob2
  gap1 <- sample(1:5, n, TRUE)
  gap2 <- sample(0:4, n, TRUE)
  event1 <- rep(1L, n)
  event2 <- rbinom(n, 1, 0.5)
  prob2 <- round(runif(n), 3)
  fit <- gapfit(gap1, event1, gap2, event2, method = "kmpw", prob2 = prob2)
  p <- fit$prepared
  expect_true(fit$prob2_supplied)
  expect_identical(fit$data$prob2, prob2)
  expect_identical(fit$prob2, prob2)
  expect_identical(sort(paste(p$gap1, p$gap2, p$prob2)), sort(paste(gap1, gap2, prob2)))
  tot <- p$gap1 + p$gap2
  expect_false(is.unsorted(tot))
  # inside each tie group of the total, prob2 descends
  expect_true(all(tapply(p$prob2, tot, function(v) !is.unsorted(rev(v)))))
})

test_that("kmpw without prob2 presmooths by the default model over the observed first gaps", {
  d <- colon_gaps
  fit <- gapfit(gap1, event1, gap2, event2, data = d, method = "kmpw")
  # fitted among the observed first gaps; a censored first gap censors the
  # total time, so its probability is 0 and it carries no weight
  obs <- d$event1 == 1
  # (computed on the subjects in their canonical order, see ?gapfit)
  o <- gaptimes:::canonical_order("kmpw", c(as.list(d[c("gap1", "event1", "gap2", "event2")]),
                                            list(total = d$gap1 + d$gap2)))
  ref <- numeric(nrow(d))
  ref[o] <- presmooth_prob2(d$gap1[o], d$event1[o], d$gap2[o], d$event2[o])
  expect_false(fit$prob2_supplied)
  expect_null(fit$data$prob2)
  expect_null(fit$presmooth)
  expect_identical(fit$prob2, ref)
  expect_identical(fit$prob2[!obs], numeric(sum(!obs)))
  # the same probabilities supplied give the same estimates, bit for bit
  sup <- gapfit(gap1, event1, gap2, event2, data = d, method = "kmpw", prob2 = fit$prob2)
  x <- c(100, 365, 1000, Inf)
  y <- c(50, 365, 2000, Inf)
  expect_identical(cdf_grid(sup, x, y), cdf_grid(fit, x, y))
  expect_identical(marginal(sup), marginal(fit))
})

test_that("ipcw: observed first gaps with a zero second gap enter the estimate as their first gap says", {
  d <- colon_gaps
  k <- sum(d$event1 == 1 & d$gap2 == 0)
  expect_gt(k, 1)
  expect_no_warning(fit <- gapfit(gap1, event1, gap2, event2, data = d, method = "ipcw1"))
  expect_identical(fit$n_zero_gap2, k)
  # without censoring: P(T2 = 0) = 1/2, every method alike; the compiled sums
  # leave the zero second gap out
  one <- list(gap1 = c(1, 2), event1 = c(1, 1), gap2 = c(0, 1), event2 = c(1, 1))
  for (m in c("kmw", "ckm", "ipcw1")) {
    f <- do.call(gapfit, c(one, method = m))
    expect_identical(cdf(f, c(Inf, 1, Inf), c(0, 0, 1)), c(0.5, 0.5, 1), info = m)
  }
  expect_identical(cdf(f, Inf, 0, raw = TRUE), 0)
  g_days <- function(t) pmax(0.1, 1 - t / 5000)
  f2 <- gapfit(gap1, event1, gap2, event2, data = d, method = "ipcw2", csurv1 = g_days,
               csurv = g_days)
  expect_gt(cdf(f2, Inf, 0), 0)
})

test_that("arguments of another method are not silently dropped", {
  expect_warning(fit_small(method = "ckm", prob2 = c(0.1, 0.2, 0.3)),
                 "'prob2' is used only by method \"kmpw\"")
  expect_warning(fit_small(method = "kmw", csurv1 = g_cens),
                 "used only by method \"ipcw2\"")
})

test_that("the first argument chooses the method, evaluated once among the data's columns", {
  d <- colon_gaps[1:200, ]
  ref <- gapfit(d$gap1, d$event1, d$gap2, d$event2)
  uncall <- function(f) { f$call <- NULL; f }
  g <- d[c("gap1", "event1", "gap2", "event2")]
  vec <- d$gap1
  cases <- list(
    columns = quote(gapfit(gap1, event1, gap2, event2, data = d)),
    vector_by_name = quote(gapfit(vec, event1, gap2, event2, data = d)),
    data_by_position = quote(gapfit(gap1, event1, gap2, event2, d)),
    named_first = quote(gapfit(gap1 = gap1, event1 = event1, gap2 = gap2, event2 = event2,
                               data = d)),
    frame = quote(gapfit(g)),
    formula = quote(gapfit(Gaps(gap1, event1, gap2, event2) ~ 1, data = d))
  )
  for (nm in names(cases)) {
    fit <- eval(cases[[nm]])
    expect_identical(uncall(fit), uncall(ref), info = nm)
    # the recorded call is the call, and makes the fit again
    expect_identical(eval(fit$call), fit, info = nm)
  }
  # the first argument's expression is evaluated in the data once
  n <- 0
  first <- function() { n <<- n + 1; d$gap1 }
  gapfit(first(), d$event1, d$gap2, d$event2)
  expect_identical(n, 1)
  expect_error(gapfit(gap1, event1, gap2, event2, data = 3), "'data' must be a data frame",
               class = "gaptimes_error_argument")
  expect_error(gapfit(g, method = "ckm", event1 = 1), "'event1' is not used",
               class = "gaptimes_error_argument")
})

test_that("every estimate is a function of the sample, not of the order of its rows", {
  expect_gte(max(table(tied$gap1 + tied$gap2)), 9L)
  xs <- c(-1, 0, 1, 1.5, 2, 3, 4, Inf)
  ys <- c(-Inf, 0, 0.5, 1, 2, 3, 5)
  px <- c(2, 3, 4, 1, Inf)
  py <- c(1, 2, 0, 3, 1)
  set.seed(9)
  p2 <- round(runif(nrow(tied)), 1)
  cases <- list(kmw = list("kmw"), kmpw = list("kmpw"), kmpw_supplied = list("kmpw", p2),
                ckm = list("ckm"), ipcw1 = list("ipcw1"), ipcw2 = list("ipcw2"))
  what <- function(fit) {
    set.seed(1)
    ci <- suppressWarnings(cdf_ci(fit, px, py, B = 4))
    list(grid = cdf_grid(fit, xs, ys), points = cdf(fit, px, py), marginal = marginal(fit),
         marginal_at = marginal(fit, ys), table = summary(fit)$table,
         prepared = fit$prepared, replicates = attr(ci, "replicates"), se = ci$se)
  }
  for (nm in names(cases)) {
    a <- cases[[nm]]
    p <- if (length(a) > 1L) a[[2]]
    fit <- tied_fit(tied, a[[1]], p)
    ref <- what(fit)
    for (k in 1:3) {
      set.seed(100 + k)
      perm <- sample(nrow(tied))
      pf <- tied_fit(tied[perm, ], a[[1]], if (!is.null(p)) p[perm])
      expect_identical(what(pf), ref, info = paste(nm, k))
      # the fit keeps the caller's rows, and prob2 stays aligned with them
      expect_identical(pf$data$gap1, as.double(tied$gap1[perm]), info = nm)
      expect_identical(pf$prob2, fit$prob2[perm], info = nm)
    }
  }
})

test_that("prob2 is looked up in data like the sample arguments", {
  d <- tied
  d$p <- round(seq(0.1, 0.9, length.out = nrow(d)), 2)
  fit <- gapfit(gap1, event1, gap2, event2, data = d, method = "kmpw", prob2 = p)
  expect_identical(fit$prob2, d$p)
  q <- rev(d$p)
  fit2 <- gapfit(gap1, event1, gap2, event2, data = d, method = "kmpw", prob2 = q)
  expect_identical(fit2$prob2, q)
})

test_that("a fit holds its cache, and a fit without it is read alike", {
  for (m in gap_methods) {
    fit <- tied_fit(tied, m, if (m == "kmpw") rep(0.5, nrow(tied)))
    expect_identical(names(fit$cache), names(cache_makers), info = m)
    bare <- fit
    bare$cache <- NULL
    for (nm in names(cache_makers)) {
      expect_identical(cached(bare, nm), cached(fit, nm), info = paste(m, nm))
    }
  }
})

# The fit's sample, prepared arrays and terms by their definition: each array
# made one time per time within rounding by time_fix(), the canonical order
# by order() over every key, the compiled preparation (or, for the ipcw
# methods, the total times sorted by order()) and the terms from the
# prepared arrays alone.
fit_by_definition <- function(d, method, prob2 = NULL, csurv1 = NULL, csurv = NULL) {
  ns <- asNamespace("gaptimes")
  s <- list(gap1 = ns$time_fix(as.double(d$gap1) + 0), event1 = as.integer(d$event1),
            gap2 = ns$time_fix(as.double(d$gap2) + 0), event2 = as.integer(d$event2))
  s$total <- ns$time_fix(s$gap1 + s$gap2)
  if (!is.null(prob2)) s$prob2 <- as.double(prob2)
  o <- ns$canonical_order(method, s)
  sc <- lapply(s, `[`, o)
  p <- if (ns$method_info(method)$kernel == "ipcw") {
    ns$prepare_sample(method, sc, csurv1, csurv, FALSE)
  } else {
    ns$native_prepare(method, sc)
  }
  list(data = s[c("gap1", "event1", "gap2", "event2")], prepared = p,
       terms = ns$fit_terms(method, p, length(o)))
}

test_that("the fit's sorts, reused, give the fit of the definition bit for bit", {
  set.seed(24)
  n <- 400
  sample_of <- function(g1, g2, e1 = rbinom(n, 1, 0.8), e2 = rbinom(n, 1, 0.7)) {
    data.frame(gap1 = g1, event1 = e1, gap2 = ifelse(e1 == 1, g2, 0),
               event2 = ifelse(e1 == 1, e2, 0))
  }
  samples <- list(
    continuous = sample_of(rexp(n), rexp(n)),
    days = sample_of(round(rexp(n) * 300), round(rexp(n) * 300)),
    # totals equal in thirtieths, apart in the last bits
    thirtieths = sample_of(sample(1:40, n, TRUE) / 30, sample(1:40, n, TRUE) / 30),
    all_equal = sample_of(rep(2, n), rep(1, n)),
    signed_zeros = sample_of(sample(c(0, -0, 1, 2), n, TRUE), sample(c(0, -0, 1), n, TRUE)),
    # chains of times within rounding of each other
    near_equal = sample_of(1 + sample(0:3, n, TRUE) * 1e-10, 1 + sample(0:3, n, TRUE) * 3e-9),
    # a total that overflows to Inf
    overflow = sample_of(c(1.5e308, rexp(n - 1)), c(1e308, rexp(n - 1)),
                         c(1, rbinom(n - 1, 1, 0.8)), c(1, rbinom(n - 1, 1, 0.7))),
    one = sample_of(3, 1, 1, 1)[1, ]
  )
  g <- function(t) pmax(0.05, 1 - t / 1e4)
  for (nm in names(samples)) {
    d <- samples[[nm]]
    for (m in gap_methods) {
      if (m == "kmpw" && nm == "overflow") next
      p2 <- if (m == "kmpw") round(seq(0.1, 0.9, length.out = nrow(d)), 1)
      cs <- if (m == "ipcw2") g
      fit <- suppressWarnings(gapfit(gap1, event1, gap2, event2, data = d, method = m,
                                     prob2 = p2, csurv1 = cs, csurv = cs))
      ref <- suppressWarnings(fit_by_definition(d, m, p2, cs, cs))
      info <- paste(nm, m)
      expect_true(identical(as.list(fit$data)[1:4], ref$data, num.eq = FALSE), info = info)
      expect_true(identical(fit$prepared, ref$prepared, num.eq = FALSE), info = info)
      expect_true(identical(fit$terms, ref$terms, num.eq = FALSE), info = info)
    }
  }
})

test_that("one sort makes times one within rounding and orders them, as time_fix() and order()", {
  ns <- asNamespace("gaptimes")
  cases <- list(c(3, 1, 2, 1, -0, 0, 5), c(1 / 30 + 5 / 30, 2 / 30 + 4 / 30, 0.2, 7),
                c(Inf, 2, -Inf, 2 + 1e-12, -0, 1), rep(4, 5), numeric(0), 1,
                c(1e308, 1.7e308, Inf, 1e308 * (1 + 1e-15)),
                sample(c(1e-3 * (1:50), 1e-3 * (1:50) * (1 + 1e-12))))
  for (v in cases) {
    r <- ns$time_sort(v, TRUE)
    fixed <- ns$time_fix(v + 0)
    expect_true(identical(r$v, fixed, num.eq = FALSE), info = deparse(v))
    o <- order(v + 0, method = "radix")
    expect_identical(r$sort$order, o, info = deparse(v))
    expect_true(identical(r$sort$sorted, fixed[o], num.eq = FALSE), info = deparse(v))
    expect_true(identical(ns$time_sort(v)$v, fixed, num.eq = FALSE))
  }
  # two arrays at once, on one thread or two: each as alone
  v1 <- cases[[2L]][c(1, 2, 3, 4)]
  v2 <- c(Inf, 3, 3 + 1e-12, -0)
  for (th in c(1L, 2L)) {
    old <- options(gaptimes.threads = th)
    r <- ns$time_sort_pair(v1, v2, c(TRUE, FALSE))
    options(old)
    expect_identical(r, list(ns$time_sort(v1, TRUE), ns$time_sort(v2)), info = th)
  }
  # a NaN leaves the sort to time_fix() alone
  r <- ns$time_sort(c(2, NaN, 1), TRUE)
  expect_identical(r$v, ns$time_fix(c(2, NaN, 1)))
  expect_null(r$sort)
})

test_that("the sorts a fit hands to its cache order the prepared sample as they say", {
  ns <- asNamespace("gaptimes")
  d <- tied
  for (m in c("kmw", "kmpw", "ipcw1", "ipcw2")) {
    s <- ns$as_sample(d$gap1, d$event1, d$gap2, d$event2, m)
    if (m == "kmpw") s$prob2 <- rep(0.5, nrow(d))
    sc <- ns$canonical_by_orders(m, s, NULL, NULL)
    sorts <- attr(sc, "sorts")
    fit <- tied_fit(d, m, if (m == "kmpw") rep(0.5, nrow(d)))
    p <- fit$prepared
    expect_identical(fit$data$gap1[sorts$order], p$gap1, info = m)
    expect_identical(fit$data$gap2[sorts$order], p$gap2, info = m)
    if (m %in% c("kmw", "kmpw")) {
      if (!is.null(sorts$gap1)) {
        expect_identical(sorts$gap1, order(p$gap1, method = "radix"), info = m)
      }
    } else {
      expect_identical(sorts$total, order(ns$time_fix(p$gap1 + p$gap2), method = "radix"),
                       info = m)
    }
  }
})
