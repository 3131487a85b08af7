# The shared library exports exactly the entry points of gaptimes.h.

test_that("gaptimes.so exports exactly the 22 entry points", {
  nm <- Sys.which("nm")
  skip_if(!nzchar(nm), "nm is not available")
  so <- getLoadedDLLs()[["gaptimes"]][["path"]]
  out <- system2(nm, c("-D", "--defined-only", shQuote(so)), stdout = TRUE, stderr = TRUE)
  fields <- strsplit(trimws(out), "[[:space:]]+")
  text <- vapply(Filter(function(f) length(f) >= 3L && f[2L] == "T", fields),
                 function(f) f[3L], "")
  text <- setdiff(text, c("_init", "_fini"))
  expected <- c(
    "sort_dd", "sort_ddd",
    paste0("Jnt", rep(c("Sort", "Dist", "Marginal", "Matrix"), 5L),
           rep(c("KMW", "KMPW", "CKM", "IPCW1", "IPCW2"), each = 4L)))
  expect_length(expected, 22L)
  expect_setequal(text, expected)
  expect_false(anyDuplicated(text) > 0L)
})
