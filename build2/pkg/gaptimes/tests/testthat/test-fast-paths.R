# The native routines take faster roads than their definitions on inputs
# where the outputs are provably the same: the ascending sorts skip ordered
# keys and radix-sort the rest, the CKM grid sorts its selection once, the
# IPCW grids visit only contributing positions. These tests set up exactly
# those inputs (lengths past the radix cut-off of 64, ties, signed zeros,
# infinities, NaN) and compare with the definitions written in R, identical()
# to the last bit. (The fuzz driver runs every generated call through both.)

# The order the Shell sort leaves, applied to key and companions.
shell_sorted <- function(key, ...) {
  o <- ref_shell_order(key)
  c(list(key[o]), lapply(list(...), function(v) v[o]))
}

fast_keys <- function(n, seed) {
  set.seed(seed)
  list(distinct = runif(n),
       ordered = sort(runif(n)),
       tied = sample(c(-1, 0, 2.5, 7), n, replace = TRUE),
       zeros = sample(c(-0, 0, 1, -Inf, Inf), n, replace = TRUE),
       nan = replace(runif(n), c(5L, n - 3L), NaN),
       mostly = replace(runif(n), c(10L, 40L), 0.5))
}

test_that("sort kernels and preparations match the Shell sort on every kind of key", {
  for (n in c(63L, 64L, 300L)) {
    keys <- fast_keys(n, n)
    for (kind in names(keys)) {
      k <- keys[[kind]]
      v1 <- seq_len(n) + 0.5; v2 <- -as.double(seq_len(n))
      r <- call_sort_ddd(k, v1, v2)
      ref <- shell_sorted(k, v1, v2)
      expect_identical(unname(r), ref, label = paste("sort_ddd", kind, n))
      # Signed zeros keep their bits: compare them through 1 / x.
      expect_identical(1 / r$keys, 1 / ref[[1]], label = paste("signs", kind, n))
      e1 <- rep_len(c(1L, 0L, 1L), n); e2 <- rep_len(c(0L, 1L), n); g2 <- rev(v1)
      p <- gaptimes:::native_call("ckm", "sort", list(k, e1, g2, e2), n)
      expect_identical(p[1:4], shell_sorted(k, e1, g2, e2), label = paste("CKM", kind, n))
      p <- gaptimes:::native_call("ipcw1", "sort", list(k, e1, g2, e2, k), n)
      expect_identical(p[1:3], shell_sorted(k, e1, g2), label = paste("IPCW1", kind, n))
      if (!anyDuplicated(k) && !anyNA(k)) {
        # Distinct totals have one ascending order, whatever sort finds it.
        expect_identical(p[c(5, 4)], list(sort(k), e2[order(k)]), label = paste("total", kind))
        expect_identical(gaptimes:::native_call("ipcw2", "sort", list(k, g2, k), n)[[3]],
                         sort(k))
      }
    }
  }
})

test_that("KMW preparation sorts distinct and tied totals as the definition does", {
  n <- 200L
  set.seed(5)
  g1 <- runif(n); g2 <- runif(n); e2 <- rep_len(c(1L, 0L, 0L, 1L), n)
  for (total in list(g1 + g2, round(g1 + g2, 1))) {
    p <- gaptimes:::native_call("kmw", "sort", list(g1, g2, e2, total), n)
    ref <- shell_sorted(total, e2, g1, g2)  # key total; companions event2, gap1, gap2
    tt <- ref[[1]]; ev <- ref[[2]]; a <- ref[[3]]; b <- ref[[4]]
    d <- 1L
    while (d < n) {
      e <- d
      while (e < n && tt[e + 1L] == tt[d]) e <- e + 1L
      if (e > d) {
        o <- ref_shell_order(ev[d:e], decreasing = TRUE)
        ev[d:e] <- ev[d:e][o]; a[d:e] <- a[d:e][o]; b[d:e] <- b[d:e][o]
      }
      d <- e + 1L
    }
    expect_identical(p[1:4], list(a, b, ev, tt))
  }
})

# The CKM grid as defined: per x, the selection sorted, group products.
ref_ckm_grid <- function(gap1, event1, gap2, event2, xs, ys) {
  n <- length(gap1)
  prod_groups <- function(key, ind, from, to, base, p) {
    s <- from
    while (s <= to) {
      e <- s
      while (e < to && isTRUE(key[e + 1L] == key[e])) e <- e + 1L
      p <- p * (1 - sum(ind[s:e]) / (base - s + 1))
      s <- e + 1L
    }
    p
  }
  grid <- matrix(0, length(xs), length(ys))
  cnt1 <- 0L; surv1 <- 1
  for (i in seq_along(xs)) {
    c0 <- cnt1
    while (cnt1 < n && !isTRUE(gap1[cnt1 + 1L] > xs[i])) cnt1 <- cnt1 + 1L
    if (cnt1 > c0) surv1 <- prod_groups(gap1, event1, c0 + 1L, cnt1, n, surv1)
    sel <- seq_len(cnt1)[event1[seq_len(cnt1)] != 0L]
    o <- order(gap2[sel]); g <- gap2[sel][o]; d <- event2[sel][o]; m <- length(g)
    cnt2 <- 0L; surv2 <- 1
    for (j in seq_along(ys)) {
      c1 <- cnt2
      while (cnt2 < m && !isTRUE(g[cnt2 + 1L] > ys[j])) cnt2 <- cnt2 + 1L
      if (cnt2 > c1) surv2 <- prod_groups(g, d, c1 + 1L, cnt2, m, surv2)
      grid[i, j] <- (1 - surv2) * (1 - surv1)
    }
  }
  grid
}

test_that("the CKM grid with one sort per call gives the per-row cells", {
  n <- 150L
  set.seed(9)
  base <- list(gap1 = sort(round(rexp(n), 1)), event1 = rbinom(n, 1, 0.7),
               gap2 = round(rexp(n), 1), event2 = rbinom(n, 1, 0.6))
  cases <- list(ties = base,
                distinct = within(base, { gap1 <- sort(rexp(n)); gap2 <- rexp(n) }),
                zeros_inf = within(base, gap2[1:6] <- c(-0, 0, Inf, -Inf, 0, -0)),
                nan = within(base, { gap2[c(3L, 30L)] <- NaN; event1[c(3L, 30L)] <- 1L }))
  xs <- c(-1, quantile(base$gap1, c(0.1, 0.5, 0.9)), Inf)
  ys_sets <- list(c(0, 0.3, 1, 2, Inf), c(1, 0.3, NaN, 2), c(-Inf, 0.5))
  for (nm in names(cases)) for (ys in ys_sets) {
    s <- cases[[nm]]
    got <- gaptimes:::native_call("ckm", "grid", list(s$gap1, s$event1, s$gap2, s$event2),
                                  n, xs, ys, length(xs), length(ys),
                                  grid = double(length(xs) * length(ys)))$grid
    ref <- ref_ckm_grid(s$gap1, s$event1, s$gap2, s$event2, xs, ys)
    if (nm == "nan") {
      # Where the host sort puts NaN is its own; only the cells of rows
      # whose selection holds no NaN are fixed.
      sel_nan <- vapply(xs, function(x) {
        k <- seq_len(sum(!(s$gap1 > x)))
        any(is.nan(s$gap2[k][s$event1[k] != 0L]))
      }, logical(1))
      got <- matrix(got, length(xs))[!sel_nan, , drop = FALSE]
      ref <- ref[!sel_nan, , drop = FALSE]
    }
    expect_identical(as.vector(got), as.vector(ref), label = paste("CKM", nm, toString(ys)))
  }
})

# The IPCW2 grid as defined: col_est at every position, then the rows.
ref_ipcw_grid <- function(gap1, csurv1, gap2, total, csurv, xs, ys) {
  n <- length(gap1)
  first <- numeric(n); s1 <- 0
  for (k in seq_len(n)) {
    if (isTRUE(csurv1[k] > 0) && isTRUE(gap2[k] > 0)) s1 <- s1 + 1 / csurv1[k]
    first[k] <- s1
  }
  grid <- matrix(0, length(xs), length(ys))
  for (j in seq_along(ys)) {
    y <- ys[j]; c <- 1L; G <- 1; s2 <- 0; col <- numeric(n)
    for (k in seq_len(n)) {
      v <- gap1[k] + y
      if (isTRUE(v >= total[1])) {
        while (c < n && !isTRUE(total[c + 1L] > v)) c <- c + 1L
        G <- csurv[c]
      }
      if (isTRUE(G > 0) && isTRUE(gap2[k] > y)) s2 <- s2 + 1 / G
      col[k] <- (first[k] - s2) / n
    }
    c <- 1L; w <- 0
    for (i in seq_along(xs)) {
      if (isTRUE(xs[i] >= gap1[1])) {
        while (c < n && !isTRUE(gap1[c + 1L] > xs[i])) c <- c + 1L
        w <- col[c]
      }
      grid[i, j] <- w
    }
  }
  grid
}

test_that("the IPCW grids and marginals visiting only contributing positions give the defined values", {
  n <- 120L
  set.seed(21)
  g1 <- sort(rexp(n)); g2 <- rexp(n); g2[sample(n, 30)] <- 0
  tt <- sort(g1 + g2); cs1 <- seq(1, 0.2, length.out = n); cs <- seq(1, 0, length.out = n)
  cases <- list(distinct = list(g1, g2, tt),
                ties = list(round(g1, 1), round(g2, 1), sort(round(tt, 1))),
                inf = list(c(-Inf, g1[-1]), replace(g2, 5L, Inf), c(tt[-n], Inf)),
                unsorted = list(g1, g2, replace(tt, 10L, NaN)))
  xs <- c(-1, quantile(g1, c(0.2, 0.6)), 10)
  ys <- c(2, 0, 0.4, -Inf, 1, Inf, NaN, -0.5)
  for (nm in names(cases)) {
    a <- cases[[nm]]
    got <- gaptimes:::native_call("ipcw2", "grid", list(a[[1]], cs1, a[[2]], a[[3]], cs),
                                  n, xs, ys, length(xs), length(ys),
                                  grid = double(length(xs) * length(ys)))$grid
    ref <- ref_ipcw_grid(a[[1]], cs1, a[[2]], a[[3]], cs, xs, ys)
    expect_identical(got, as.vector(ref), label = paste("IPCW2", nm))
    # The marginal is the column value at the last position.
    marg <- gaptimes:::native_call("ipcw2", "marginal", list(a[[1]], cs1, a[[2]], a[[3]], cs),
                                   n, ys, out = double(length(ys)), length(ys))$out
    expect_identical(marg, as.vector(ref_ipcw_grid(a[[1]], cs1, a[[2]], a[[3]], cs, Inf, ys)),
                     label = paste("IPCW2 marginal", nm))
  }
})

test_that("the CKM point sorting only the second gaps up to y gives the defined value", {
  n <- 400L
  set.seed(13)
  s <- list(gap1 = sort(rexp(n)), event1 = rbinom(n, 1, 0.8), gap2 = rexp(n),
            event2 = rbinom(n, 1, 0.6))
  tied <- within(s, { gap1 <- sort(round(gap1, 1)); gap2 <- round(gap2, 1) })
  nan <- within(s, { gap2[7L] <- NaN; event1[7L] <- 1L })
  pts <- list(c(2, 0.8), c(1, 3), c(0.5, 0), c(Inf, Inf), c(1, -Inf), c(1, NaN), c(-1, 1))
  for (case in list(s, tied, nan)) for (pt in pts) {
    got <- gaptimes:::native_call("ckm", "point",
                                  list(case$gap1, case$event1, case$gap2, case$event2),
                                  n, pt[1], pt[2], result = 0)$result
    ref <- ref_ckm_grid(case$gap1, case$event1, case$gap2, case$event2, pt[1], pt[2])
    if (identical(case, nan) && !(pt[1] < case$gap1[7L])) next  # NaN's place is the host's
    expect_identical(got, ref[1, 1], label = paste("CKM point", toString(pt)))
  }
})
