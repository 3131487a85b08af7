# The shared library exports exactly the entry points of gaptimes.h and the
# R layer's evaluation kernels, and the package's table of methods names
# exactly those.

# The four operations of each of the five methods.
entry_points <- paste0("Jnt", rep(c("Sort", "Dist", "Marginal", "Matrix"), 5L),
                       rep(c("KMW", "KMPW", "CKM", "IPCW1", "IPCW2"), each = 4L))

# The evaluation kernels of the R layer (src/common/kernels.h).
kernels <- c("GtWeightsKMW", "GtWeightsKMPW", "GtPointsWeighted", "GtPointsCKM", "GtProperCKM",
             # the weighted kernel over the sorted positive weights
             "GtPointsSorted",
             "GtTermsIPCW1", "GtTermsIPCW2", "GtPointsIPCW",
             # the masses of the reported IPCW estimates (src/ipcw/ipcw_masses.cpp)
             "GtMassesIPCW",
             # the passes of the proper estimates (src/common/proper.cpp)
             "GtTimeFix", "GtTransport",
             # the passes of a fit's construction (src/common/fit.cpp)
             "GtSortFix", "GtSortFixPair", "GtRefineOrder", "GtRankOrder",
             # the strata of a test between groups (src/kmw/kmw_groups.cpp)
             "GtGroupsKMW",
             # bootstrap replicates from the counts of a resample
             # (src/kmw/kmw_replicate.cpp, src/ipcw/ipcw_replicate.cpp)
             "GtReplicateWeighted", "GtReplicateIPCW1",
             # estimates given a covariate (src/beran/beran.h)
             "GtBeranWeights", "GtBeranBrier",
             # analytic standard errors (src/analytic/influence.h)
             "GtInfluenceSE")

test_that("gaptimes.so exports exactly the 22 entry points and the kernels", {
  nm <- Sys.which("nm")
  skip_if(!nzchar(nm), "nm is not available")
  so <- getLoadedDLLs()[["gaptimes"]][["path"]]
  out <- system2(nm, c("-D", "--defined-only", shQuote(so)), stdout = TRUE, stderr = TRUE)
  fields <- strsplit(trimws(out), "[[:space:]]+")
  text <- vapply(Filter(function(f) length(f) >= 3L && f[2L] == "T", fields),
                 function(f) f[3L], "")
  text <- setdiff(text, c("_init", "_fini"))
  expected <- c("sort_dd", "sort_ddd", entry_points)
  expect_length(expected, 22L)
  # the R layer's own kernels beside them, and those of the fits of k gaps
  kgap_kernels <- c("GtKgapWeights", "GtKgapPoints", "GtKgapIPCW", "GtKgapCKM")
  expect_setequal(text, c(expected, kernels, kgap_kernels))
  expect_false(anyDuplicated(text) > 0L)
})

test_that("the table of methods names each native entry point once", {
  entries <- unlist(lapply(gaptimes:::gap_native, `[[`, "entries"), use.names = FALSE)
  expect_setequal(entries, entry_points)
  expect_false(anyDuplicated(entries) > 0L)
  ops <- c(sort = "Sort", point = "Dist", grid = "Matrix", marginal = "Marginal")
  for (m in names(gaptimes:::gap_native)) {
    # each operation's entry point is the one of its own name and method
    expect_identical(gaptimes:::gap_native[[m]]$entries,
                     setNames(paste0("Jnt", ops, toupper(m)), names(ops)), info = m)
    expect_true(all(nzchar(vapply(gaptimes:::gap_native[[m]]$entries,
                                  function(e) getNativeSymbolInfo(e, "gaptimes")$name, ""))),
                info = m)
  }
})
