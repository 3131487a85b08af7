# The table of methods and the calls it drives: preparation and canonical order.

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
