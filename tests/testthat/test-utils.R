# The shared argument checks: a fit that can be passed to the compiled routines.

test_that("an edited fit is refused before any native call", {
  skip_if_not_installed("callr")
  # in a child process, so that a crash shows as a failure here
  res <- callr::r(function(lib) {
    library(gaptimes, lib.loc = lib)
    d <- colon_gaps
    fits <- lapply(c(kmw = "kmw", ckm = "ckm", ipcw1 = "ipcw1"), function(m) {
      suppressWarnings(gapfit(gap1, event1, gap2, event2, data = d, method = m))
    })
    edit <- list(
      n_large = list("kmw", function(f) { f$n <- 1000L * f$n; f }),
      n_double = list("kmw", function(f) { f$n <- as.double(f$n); f }),
      n_na = list("ckm", function(f) { f$n <- NA_integer_; f }),
      n_zero = list("ckm", function(f) { f$n <- 0L; f }),
      n_two = list("kmw", function(f) { f$n <- c(f$n, f$n); f }),
      short_gap1 = list("ckm", function(f) { f$prepared$gap1 <- f$prepared$gap1[-1]; f }),
      integer_gap1 = list("kmw", function(f) { f$prepared$gap1 <- as.integer(f$prepared$gap1); f }),
      double_event1 = list("ckm", function(f) { f$prepared$event1 <- as.double(f$prepared$event1); f }),
      no_total = list("ipcw1", function(f) { f$prepared$total <- NULL; f }),
      no_prepared = list("kmw", function(f) { f$prepared <- NULL; f }),
      method = list("kmw", function(f) { f$method <- "km"; f }),
      method_na = list("kmw", function(f) { f$method <- NA_character_; f }),
      other_method = list("kmw", function(f) { f$method <- "ipcw1"; f })
    )
    ops <- list(cdf = function(f) cdf(f, 365, 365), grid = function(f) cdf_grid(f, 365, 1:3),
                marginal = function(f) marginal(f), marginal_at = function(f) marginal(f, 365),
                print = function(f) utils::capture.output(print(f)),
                ci = function(f) cdf_ci(f, 365, 365, B = 2))
    out <- list()
    for (e in names(edit)) {
      f <- edit[[e]][[2]](fits[[edit[[e]][[1]]]])
      for (o in names(ops)) {
        out[[paste(e, o)]] <- tryCatch({ ops[[o]](f); "no error" },
                                       error = function(c) conditionMessage(c))
      }
    }
    out
  }, args = list(lib = dirname(system.file(package = "gaptimes"))))
  want <- c(n_large = "its prepared 'gap1' has length 929, not n = 929000",
            n_double = "its n must be one positive integer, not 929",
            n_na = "its n must be one positive integer, not NA",
            n_zero = "its n must be one positive integer, not 0",
            n_two = "its n must be one positive integer, not of type integer",
            short_gap1 = "its prepared 'gap1' has length 928, not n = 929",
            integer_gap1 = "its prepared 'gap1' must be of type double, not integer",
            double_event1 = "its prepared 'event1' must be of type integer, not double",
            no_total = "its prepared sample lacks 'total'",
            no_prepared = "it holds no prepared sample",
            method = "its method must be one of \"kmw\"",
            method_na = "its method must be one of \"kmw\"",
            other_method = "its prepared sample lacks 'event1'")
  for (nm in names(res)) {
    e <- sub(" .*", "", nm)
    expect_match(res[[nm]], "^'fit' is not a valid \"gapfit\" object: ", info = nm)
    expect_match(res[[nm]], want[[e]], fixed = TRUE, info = nm)
  }
  expect_length(res, length(want) * 6L)
})
