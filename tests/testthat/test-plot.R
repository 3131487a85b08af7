# Base graphics of fits and stratified fits.

test_that("the conditional and first-gap plots draw, with their bands", {
  f <- tempfile(fileext = ".png")
  grDevices::png(f, width = 640, height = 480)
  on.exit({ grDevices::dev.off(); unlink(f) }, add = TRUE)
  for (m in c("kmw", "ipcw1")) {
    fit <- cond_fit(m)
    expect_identical(withVisible(plot(fit, type = "conditional"))$visible, FALSE)
    expect_no_error(plot(fit, type = "conditional", given = c(365, 730, 1826), from = 0))
    expect_no_error(plot(fit, type = "marginal", gap = 1))
  }
  fit <- cond_fit("kmw")
  set.seed(3)
  expect_no_error(plot(fit, type = "conditional", given = c(365, 1461), from = 100, ci = TRUE,
                       B = 10))
  set.seed(4)
  expect_no_error(plot(fit, type = "marginal", gap = 1, ci = TRUE, B = 10))
  expect_error(plot(fit, type = "conditional", given = NA), "'given' must hold one or more")
  expect_error(plot(fit, type = "marginal", gap = 3), "'gap' must be 1")
  # the curves drawn are conditional() at 0 and the distinct second gap times
  ys <- gaptimes:::plot_gap2_times(fit)
  expect_identical(ys, sort(unique(c(0, fit$data$gap2))))
  expect_identical(length(gaptimes:::plot_gap2_times(cond_fit("ipcw1"), max_times = 40)), 40L)
})

methods_fit <- function(m) {
  g <- function(t) pmax(0, 1 - t / 4000)
  suppressWarnings(gapfit(gap1, event1, gap2, event2, data = colon_gaps, method = m,
                          csurv1 = if (m == "ipcw2") g, csurv = if (m == "ipcw2") g))
}

test_that("the plot types draw into a png device and return the fit invisibly", {
  f <- tempfile(fileext = ".png")
  png(f, width = 640, height = 480)
  on.exit({ dev.off(); unlink(f) }, add = TRUE)
  for (m in c("kmw", "ckm", "ipcw1")) {
    fit <- methods_fit(m)
    for (type in c("contour", "persp", "marginal")) {
      res <- withVisible(plot(fit, type = type))
      expect_false(res$visible)
      expect_identical(res$value, fit)
    }
  }
  # the defaults can be overridden through ...
  expect_no_error(plot(fit, type = "marginal", main = "own title", col = "red"))
  expect_no_error(plot(fit, type = "persp", theta = 10))
  expect_error(plot(fit, type = "cube"),
               "'type' must be one of \"contour\", \"persp\", \"marginal\", \"conditional\", \"data\", not \"cube\"",
               fixed = TRUE)
  expect_error(plot(fit, type = "contour", ci = TRUE),
               "for type = \"marginal\" or \"conditional\" only")
  # a time scale for every type; bad scales and units are refused by name
  for (type in c("contour", "persp", "marginal", "conditional", "data")) {
    expect_no_error(plot(fit, type = type, scale = 365.25, unit = "years"))
  }
  expect_no_error(plot(fit, main = NULL, sub = NULL))
  for (bad in list(0, -1, NA, "365", c(1, 2))) {
    expect_error(plot(fit, scale = bad), "'scale' must be one positive number")
  }
  expect_error(plot(fit, unit = 1), "'unit' must be NULL or one character string")
})

test_that("the marginal plot with ci = TRUE draws the bootstrap band", {
  fit <- methods_fit("kmw")
  f <- tempfile(fileext = ".png")
  png(f)
  on.exit({ dev.off(); unlink(f) }, add = TRUE)
  set.seed(1)
  expect_no_error(plot(fit, type = "marginal", ci = TRUE, B = 10))
})

test_that("the ipcw marginal is drawn as the step function that marginal() lists", {
  fit <- methods_fit("ipcw1")
  full <- marginal(fit)
  expect_identical(gaptimes:::plot_marginal_steps(fit), full)
  drawn <- gaptimes:::marginal_curve(fit)
  expect_identical(drawn$type, "s")
  expect_identical(drawn$y, c(0, full$prob, full$prob[nrow(full)]))
})

test_that("base plots render at two sizes with their text inside its panel", {
  fit <- gapfit(gap1, event1, gap2, event2, data = colon_gaps[1:300, ])
  fs <- gapfit(Gaps(gap1, event1, gap2, event2) ~ rx, data = colon_gaps)
  # six strata: two rows of three panels with long titles
  fs6 <- gapfit(Gaps(gap1, event1, gap2, event2) ~ rx + sex, data = colon_gaps)
  f <- tempfile(fileext = ".png")
  on.exit(unlink(f), add = TRUE)
  # each case: the object, the arguments, the default title and the share of
  # the device's width that the title may take (the contour's key takes the
  # rest; a stratified conditional has three panels a row)
  cases <- list(
    list(fit, list(type = "contour"), "Joint distribution F(x, y)", 0.8),
    list(fit, list(type = "persp"), "Joint distribution F(x, y) = P(T1 <= x, T2 <= y)", 1),
    list(fit, list(type = "marginal", risk.table = TRUE, fun = "surv"),
         "Survival of the second gap time over all subjects", 1),
    list(fit, list(type = "marginal", gap = 1, ci = TRUE, B = 5),
         "Distribution of the first gap time (Kaplan-Meier)", 1),
    list(fit, list(type = "conditional"), "Distribution of the second gap time given T1 <= x",
         1),
    list(fit, list(type = "data"), "Follow-up of each subject", 1),
    list(fs, list(type = "contour"), "kmw: F(x, y) by rx", 1),
    list(fs, list(type = "persp"), "kmw: F(x, y) by rx", 1),
    list(fs, list(type = "marginal", risk.table = TRUE), "Distribution of the second gap time, by rx",
         1),
    list(fs, list(type = "conditional", fun = "surv"), "rx=Lev+5FU", 1 / 3),
    list(fs, list(type = "data"), "rx=Lev+5FU", 1 / 3),
    list(fs, list(type = "marginal", gap = 1, ci = TRUE, B = 5, risk.table = TRUE,
                  fun = "surv"), NA, NA),
    list(fs, list(type = "conditional", ci = TRUE, B = 5), NA, NA),
    list(fs6, list(type = "contour"), NA, NA),
    list(fs6, list(type = "persp"), NA, NA),
    list(fs6, list(type = "conditional"), NA, NA),
    list(fs6, list(type = "data"), NA, NA),
    list(fs6, list(type = "marginal", risk.table = TRUE), NA, NA))
  for (size in list(c(480, 480), c(1200, 900))) {
    for (cs in cases) {
      info <- paste(size[1L], paste(deparse(cs[[2L]]), collapse = ""))
      grDevices::png(f, width = size[1L], height = size[2L])
      set.seed(1)
      # every title, margin text and legend drawn, measured where it lands:
      # inside its own panel (titles, margin text), the plot region (legends,
      # notes) or the device (outer titles), and not below the figure
      # (the small strata of six leave some conditional windows thin)
      b <- plot_text_boxes(withCallingHandlers(
        do.call(plot, c(list(cs[[1L]], scale = 365.25, unit = "years"), cs[[2L]])),
        warning = function(w) {
          if (grepl("conditional curves are not drawn", conditionMessage(w))) {
            invokeRestart("muffleWarning")
          }
        }))
      w <- graphics::strwidth(cs[[3L]], units = "inches", cex = graphics::par("cex.main"),
                              font = 2)
      din <- graphics::par("din")[1L]
      grDevices::dev.off()
      expect_true(all(b$inside), label = paste(info, paste(b$text[!b$inside], collapse = "; ")))
      if (!is.na(cs[[4L]])) expect_lt(w, cs[[4L]] * din, label = info)
      expect_gt(file.size(f), 2000)
    }
  }
  # a window (from, x] with too few first gaps: that curve is left out, with
  # one warning for the whole plot
  small <- gapfit(Gaps(gap1, event1, gap2, event2) ~ rx, data = colon_gaps[1:60, ])
  grDevices::pdf(NULL)
  w <- character(0)
  withCallingHandlers(plot(small, type = "conditional", given = c(30, 400, 800)),
                      warning = function(x) {
                        w <<- c(w, conditionMessage(x))
                        invokeRestart("muffleWarning")
                      })
  grDevices::dev.off()
  expect_length(w, 1L)
  expect_match(w, "some conditional curves are not drawn")
  expect_error(plot(fit, type = "contour", fun = "surv"), "type = \"marginal\" or \"conditional\"")
  expect_error(plot(fit, type = "conditional", risk.table = TRUE), "type = \"marginal\" only")
})

test_that("base numbers at risk sit under the ticks of the time axis, inside the figure", {
  fit <- gapfit(gap1, event1, gap2, event2, data = colon_gaps)
  fs <- gapfit(Gaps(gap1, event1, gap2, event2) ~ rx, data = colon_gaps)
  cases <- list(list(fit, 2L), list(fs, 1L), list(fs, 2L))
  for (size in list(c(480, 480), c(1200, 900))) {
    for (cs in cases) {
      info <- paste(size[1L], class(cs[[1L]])[1L], cs[[2L]])
      grDevices::png(tempfile(), width = size[1L], height = size[2L])
      b <- plot_text_boxes(plot(cs[[1L]], type = "marginal", gap = cs[[2L]], risk.table = TRUE,
                                scale = 365.25))
      ticks <- graphics::axTicks(1)
      usr <- graphics::par("usr")
      ticks <- ticks[ticks >= usr[1L] & ticks <= usr[2L]]
      at <- graphics::grconvertX(ticks, "user", "inches")
      grDevices::dev.off()
      expect_true(all(b$inside), label = info)
      fits <- if (inherits(cs[[1L]], "gapfit_strata")) gaptimes:::strata_fits(cs[[1L]])
              else list(cs[[1L]])
      counts <- b[b$kind == "mtext" & grepl("^[0-9]+$", b$text), ]
      expect_identical(nrow(counts), length(ticks) * length(fits), label = info)
      for (i in seq_along(fits)) {
        row <- counts[(i - 1L) * length(ticks) + seq_along(ticks), ]
        expect_equal((row$left + row$right) / 2, at, tolerance = 1e-6, label = info)
        d <- fits[[i]]$data
        v <- if (cs[[2L]] == 1L) d$gap1 else d$gap2[d$event1 == 1L]
        expect_identical(as.integer(row$text),
                         vapply(ticks * 365.25, function(u) sum(v >= u), 0L), label = info)
      }
    }
  }
})

test_that("the numbers at risk are the subjects still followed at each time", {
  fit <- gapfit(gap1, event1, gap2, event2, data = colon_gaps)
  t <- c(0, 365, 1000, 5000)
  d <- colon_gaps
  expect_identical(gaptimes:::risk_counts(fit, 1L, t), vapply(t, function(u) sum(d$gap1 >= u), 0L))
  expect_identical(gaptimes:::risk_counts(fit, 2L, t),
                   vapply(t, function(u) sum(d$event1 == 1 & d$gap2 >= u), 0L))
  expect_identical(gaptimes:::risk_counts(fit, 1L, 365),
                   summary(fit, times = 365)$table$n.risk[1L])
})

# A fit without its call, which is the only component that tells how it was
# asked for.
uncalled <- function(fit) {
  fit$call <- NULL
  fit
}

g_lin <- function(t) pmax(0.05, 1 - t / 4000)

test_that("every plot type draws a stratified fit and plot(type = \"data\") any fit", {
  fit <- gapfit(Gaps(gap1, event1, gap2, event2) ~ rx, data = colon_gaps)
  one <- gapfit(gap1, event1, gap2, event2, data = colon_gaps[1:40, ], method = "ipcw1")
  pdf(NULL)
  on.exit(dev.off())
  for (type in c("contour", "persp", "marginal", "data")) {
    expect_identical(plot(fit, type = type), fit, info = type)
  }
  set.seed(1)
  expect_silent(plot(fit[1:2], type = "marginal", ci = TRUE, B = 10))
  expect_silent(plot(one, type = "data"))
  expect_silent(plot(fit, type = "data", max_subjects = 50))
  expect_error(plot(fit, type = "data", max_subjects = 0), "'max_subjects' must be")
  expect_error(plot(fit, ci = TRUE), "type = \"marginal\" or \"conditional\" only")
  # the follow-up of 50 subjects evenly spaced among 929 in the order of the
  # first gap
  expect_identical(gaptimes:::thin_subjects(1:929, 3), c(1L, 465L, 929L))
})

test_that("the perspective surface is drawn as steps: flat up to the next grid line, then a wall", {
  xs <- c(0, 1, 3)
  ys <- c(0, 2)
  z <- matrix(c(0, 0.1, 0.3, 0.2, 0.5, 0.9), 3)
  st <- gaptimes:::persp_steps(xs, ys, z)
  expect_false(is.unsorted(st$x, strictly = TRUE))
  expect_false(is.unsorted(st$y, strictly = TRUE))
  on_grid <- st$z[st$x %in% xs, st$y %in% ys]
  expect_identical(on_grid, z)
  # just before a grid line the surface keeps the value of the line before
  expect_identical(st$z[match(c(1, 3), st$x) - 1L, st$y %in% ys], z[1:2, ])
  expect_identical(st$z[st$x %in% xs, match(2, st$y) - 1L], z[, 1])
})

test_that("a legend goes to the corner where it covers least of the curves and bands", {
  pdf(NULL)
  on.exit(grDevices::dev.off())
  plot(c(0, 1), c(0, 1), type = "n")
  key <- list(legend = c("a curve", "shaded: a wide band"), lwd = 2, bty = "n", inset = 0.02)
  x <- seq(0, 1, length.out = 101)
  cases <- list(
    list(lo = rep(0.6, 101), hi = rep(0.95, 101), want = "bottomright"),   # band along the top
    list(lo = rep(0.05, 101), hi = rep(0.4, 101), want = "topright"),      # band along the bottom
    list(lo = ifelse(x > 0.5, 0, 1), hi = ifelse(x > 0.5, 1, 1), want = "bottomleft"), # right half full
    list(lo = 1 - x, hi = 1 - x, want = "topright"))                     # a falling curve
  for (k in cases) {
    expect_identical(legend_corner(x, k$lo, k$hi, key), k$want)
  }
})
