# The table of methods and the calls it drives: preparation and canonical order.

# From the tests of robustness: their fixtures and helpers, then the tests.
# 60 subjects whose times lie on a 4 x 4 grid: long runs of tied totals (nine
# or more, where the Shell sort does not keep the order of equal keys), both
# kinds of censoring, and observed first gaps with a zero second gap.
tied <- local({
  set.seed(42)
  n <- 60
  event1 <- rbinom(n, 1, 0.85)
  gap2 <- ifelse(event1 == 1, sample(0:3, n, TRUE), 0)
  data.frame(gap1 = sample(1:4, n, TRUE), event1 = event1, gap2 = gap2,
             event2 = ifelse(event1 == 1 & gap2 > 0, rbinom(n, 1, 0.6), 0))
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

test_that("the preparation finds the sample in the order it sorts by", {
  for (m in c("kmw", "kmpw", "ckm", "ipcw1", "ipcw2")) {
    s <- gaptimes:::as_sample(tied$gap1, tied$event1, tied$gap2, tied$event2)
    if (m == "kmpw") s$prob2 <- round(seq(0, 1, length.out = nrow(tied)), 1)[nrow(tied):1]
    o <- gaptimes:::canonical_order(m, s)
    sc <- lapply(s, `[`, o)
    p <- gaptimes:::native_prepare(m, sc)
    key <- gaptimes:::gap_native[[m]]$sort_in[1L]
    # kmw and kmpw sort by the total, the others by gap1; companions unmoved
    if (m %in% c("kmw", "kmpw")) key <- "total"
    for (f in setdiff(names(p), if (m %in% c("ipcw1", "ipcw2")) c("total", "event2"))) {
      expect_identical(p[[f]], sc[[f]], info = paste(m, f))
    }
    expect_false(is.unsorted(sc[[key]]), info = m)
  }
})
