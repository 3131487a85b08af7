# as_gaps(): counting-process rows to one row per subject of successive gap
# times, checked against gap times shaped by hand on survival's data; the
# formula form Gaps(start, stop, event, id = id); malformed rows.

skip_if_not_installed("survival")

# Gap times shaped by hand, subject by subject: the event times in calendar
# order, their successive differences, the censored last gap, nothing after.
hand_gaps <- function(id, start, stop, event, terminal = rep(0, length(id)), k = 3) {
  ids <- sort(unique(id))
  out <- matrix(0, length(ids), 2 * k)
  for (s in seq_along(ids)) {
    r <- which(id == ids[s])
    r <- r[order(start[r])]
    t_prev <- start[r[1]]
    j <- 1
    for (i in r) {
      if (j > k) break
      if (event[i] == 1) {
        out[s, 2 * j - 1] <- stop[i] - t_prev
        out[s, 2 * j] <- 1
        t_prev <- stop[i]
        j <- j + 1
      } else if (i == r[length(r)] || terminal[i] == 1) {
        out[s, 2 * j - 1] <- stop[i] - t_prev
        j <- k + 1
      }
    }
  }
  colnames(out) <- as.vector(rbind(paste0("gap", 1:k), paste0("event", 1:k)))
  data.frame(id = ids, out)
}

as_plain <- function(d, k) {
  cols <- c("id", as.vector(rbind(paste0("gap", 1:k), paste0("event", 1:k))))
  out <- as.data.frame(lapply(d[cols], as.double))
  attr(out, "gaps") <- NULL
  out
}

test_that("as_gaps() gives the gap times shaped by hand on cgd, bladder1 and kidney", {
  cgd <- survival::cgd
  d <- as_gaps(cgd, id, tstart, tstop, status, gaps = 1:3)
  expect_equal(as_plain(d, 3), hand_gaps(cgd$id, cgd$tstart, cgd$tstop, cgd$status))
  expect_identical(attr(d, "gaps"), 1:3)
  expect_identical(as.character(d$treat), as.character(cgd$treat[match(d$id, cgd$id)]))

  b <- survival::bladder1
  bd <- as_gaps(b, id, start, stop, status == 1, terminal = status %in% 2:3, gaps = 1:3)
  expect_equal(as_plain(bd, 3),
               hand_gaps(b$id, b$start, b$stop, b$status == 1, b$status %in% 2:3))
  # subject 83 recurs at 5 and has no later row: its second gap is censored at 0
  expect_equal(unlist(bd[bd$id == 83, c("gap1", "event1", "gap2", "event2")]),
               c(gap1 = 5, event1 = 1, gap2 = 0, event2 = 0))

  # kidney: each catheter on its own clock; a catheter after a censored one
  # is set aside, with a warning naming the subjects
  kd <- survival::kidney
  expect_warning(k <- as_gaps(kd, id, stop = time, event = status, scale = "gap"),
                 "6 subjects \\(id 14, 19, 26, \\.\\.\\.\\) have rows after a censored episode")
  first <- !duplicated(kd$id)
  k1 <- kd[first, ][order(kd$id[first]), ]
  k2 <- kd[!first, ][order(kd$id[!first]), ]
  expect_equal(k$gap1, k1$time)
  expect_equal(k$event1, as.integer(k1$status))
  expect_equal(k$gap2, ifelse(k1$status == 1, k2$time, 0))
  expect_equal(k$event2, as.integer(ifelse(k1$status == 1, k2$status, 0)))
})

test_that("later pairs keep the subjects whose first kept gap begins", {
  cgd <- survival::cgd
  h <- hand_gaps(cgd$id, cgd$tstart, cgd$tstop, cgd$status, k = 4)
  d <- as_gaps(cgd, id, tstart, tstop, status, gaps = 2:4)
  keep <- h$event1 == 1
  expect_equal(as_plain(d, 3),
               stats::setNames(h[keep, c("id", paste0(rep(c("gap", "event"), 3), rep(2:4, each = 2)))],
                               c("id", as.vector(rbind(paste0("gap", 1:3), paste0("event", 1:3))))),
               ignore_attr = TRUE)
  expect_identical(attr(d, "gaps"), 2:4)
})

test_that("rows in any order, split rows and column names as strings give the same gaps", {
  rows <- data.frame(pid = c(1, 1, 1, 2, 2, 3), start = c(0, 4, 6, 0, 3, 0),
                     stop = c(4, 6, 9, 3, 8, 5), ev = c(0, 1, 1, 1, 0, 0),
                     age = c(50, 50, 50, 60, 60, 70))
  d <- as_gaps(rows, pid, start, stop, ev)
  # subject 1's first episode is split at 4 (a covariate change): one gap of 6
  expect_equal(d$gap1, c(6, 3, 5))
  expect_equal(d$event1, c(1L, 1L, 0L))
  expect_equal(d$gap2, c(3, 5, 0))
  expect_equal(d$event2, c(1L, 0L, 0L))
  expect_equal(d$age, c(50, 60, 70))
  expect_identical(names(d), c("pid", "gap1", "event1", "gap2", "event2", "age"))
  set.seed(3)
  expect_identical(as_gaps(rows[sample(nrow(rows)), ], pid, start, stop, ev), d)
  expect_identical(as_gaps(rows, "pid", "start", "stop", "ev"), d)
})

test_that("malformed rows are refused, naming the subject", {
  base <- data.frame(id = c(1, 1, 2, 2), start = c(0, 5, 0, 2), stop = c(5, 9, 2, 7),
                     ev = c(1, 0, 1, 1), dead = c(0, 0, 0, 0))
  edit <- function(...) {
    d <- base
    for (a in list(...)) d[a[[1]], a[[2]]] <- a[[3]]
    d
  }
  cases <- list(
    list(edit(list(2, "start", 4)), "rows 1 and 2 of id 1 overlap: \\(0, 5\\] and \\(4, 9\\]"),
    list(edit(list(2, "start", 6)), "id 1 is not followed from 5 to 6: row 2 starts after row 1 stopped"),
    list(edit(list(2, "stop", 3)), "row 2 \\(id 1\\) stops before it starts: start 5, stop 3"),
    list(edit(list(1, "dead", 1), list(1, "ev", 0)),
         "id 1 has a row after its terminal row \\(rows 1 and 2\\)"),
    list(edit(list(3, "dead", 1)), "row 3 \\(id 2\\) is both an event and terminal"),
    list(edit(list(3, "stop", NA)), "'stop' must hold finite times: row 3 \\(id 2\\) has NA"),
    list(edit(list(4, "ev", 2)), "'event' must be 0 or 1 \\(or FALSE/TRUE\\): row 4 \\(id 2\\) has 2"),
    list(edit(list(1, "id", NA)), "'id' must not be missing: row 1 has NA"),
    list(edit(list(3, "start", -1)), "row 3 \\(id 2\\) starts at -1")
  )
  for (cs in cases) {
    expect_error(as_gaps(cs[[1]], id, start, stop, ev, terminal = dead), cs[[2]])
  }
  expect_error(as_gaps(base, id, start, stop, ev, gaps = c(1, 3)), "'gaps' must be a run")
  expect_error(as_gaps(base, id, start, stop, ev, gaps = 1), "'gaps' must be a run")
  expect_error(as_gaps(base, id, start, stop, ev, scale = "days"), "'scale' must be one of")
  expect_error(as_gaps(base, id, start, stop, "status"), "'event' = \"status\" is not a column")
  expect_error(as_gaps(as.list(base), id, start, stop, ev), "'data' must be a data frame")
  expect_error(as_gaps(base, id, start, stop), "argument 'event' is missing")
  expect_error(as_gaps(transform(base, ep = c(1, 1, 1, 2)), id, start, stop, ev, scale = "gap",
                       episode = ep),
               "id 1 has more than one row for episode 1 \\(rows 1 and 2\\)")
  # rows on a gap-time clock read as calendar times: stop taken for a time
  # since entry overlaps the previous row instead of passing silently
  gapclock <- data.frame(id = c(1, 1), start = c(0, 0), stop = c(5, 4), ev = c(1, 0))
  expect_error(as_gaps(gapclock, id, start, stop, ev), "overlap.*need scale = \"gap\"")
  expect_equal(as_gaps(gapclock, id, start, stop, ev, scale = "gap")$gap2, 4)
})

test_that("a two-gap fit through as_gaps() is the fit of today's vectors", {
  cgd <- survival::cgd
  d <- as_gaps(cgd, id, tstart, tstop, status)
  h <- hand_gaps(cgd$id, cgd$tstart, cgd$tstop, cgd$status, k = 2)
  for (m in c("kmw", "kmpw", "ckm", "ipcw1")) {
    f1 <- suppressWarnings(gapfit(d, method = m))
    f2 <- suppressWarnings(gapfit(gap1, event1, gap2, event2, data = h, method = m))
    f1$call <- f2$call <- NULL
    expect_identical(f1, f2, info = m)
  }
  expect_error(gapfit(data.frame(gap1 = 1, event1 = 1)), "must hold the columns gap1, event1, gap2 and event2")
})

test_that("the formula Gaps(start, stop, event, id = id) ~ groups fits the shaped rows", {
  cgd <- survival::cgd
  fs <- gapfit(Gaps(tstart, tstop, status, id = id) ~ treat, data = cgd)
  d <- as_gaps(cgd, id, tstart, tstop, status)
  ref <- gapfit(Gaps(gap1, event1, gap2, event2) ~ treat, data = d)
  expect_identical(cdf(fs, c(100, 200, 300), c(50, 100, 200)), cdf(ref, c(100, 200, 300), c(50, 100, 200)))
  fb <- gapfit(Gaps(start, stop, status == 1, id = id, terminal = status %in% 2:3) ~ treatment,
               data = survival::bladder1)
  expect_identical(names(fb), paste0("treatment=", levels(survival::bladder1$treatment)))
  fk <- suppressWarnings(gapfit(Gaps(time, status, id = id, scale = "gap") ~ sex,
                                data = survival::kidney))
  expect_identical(names(fk), c("sex=1", "sex=2"))
  expect_error(gapfit(Gaps(tstart, tstop, status, id = id) ~ 1), "reads the rows of 'data'")
  # Gaps() with an id outside a formula shapes the rows itself
  m <- with(cgd, Gaps(tstart, tstop, status, id = id, gaps = 1:3))
  expect_identical(dim(unclass(m)), c(128L, 6L))
  expect_equal(unclass(m)[, "gap3"], as_gaps(cgd, id, tstart, tstop, status, gaps = 1:3)$gap3)
})

# A fit without its call, which is the only component that tells how it was
# asked for.
uncalled <- function(fit) {
  fit$call <- NULL
  fit
}

g_lin <- function(t) pmax(0.05, 1 - t / 4000)

test_that("Gaps() checks its vectors as gapfit() does, with the same messages", {
  # each case: the four vectors; the message is gapfit()'s own
  cases <- list(
    list(c(1, 2), c(1, 0), c(1, 0), c(1, 0, 1)),
    list(c(1, -2), c(1, 0), c(1, 0), c(1, 0)),
    list(c(1, NA), c(1, 0), c(1, 0), c(1, 0)),
    list(c(1, Inf), c(1, 0), c(1, 0), c(1, 0)),
    list(c(1, 2), c(1, 2), c(1, 0), c(1, 0)),
    list(c(1, 2), c(1, 0), c(NA, 0), c(1, 0)),
    list(c(1, 2), c(1, 0), c(1, 3), c(1, 0)),
    list(c(1, 2), c(1, 0), c(1, 0), c(1, 1)),
    list(c(1, 2), c(1, NA), c(1, 0), c(1, 0)),
    list("a", 1, 1, 1),
    list(1, factor(1), 1, 1),
    list(numeric(0), numeric(0), numeric(0), numeric(0))
  )
  for (cs in cases) {
    msg <- tryCatch(do.call(gapfit, cs), error = conditionMessage)
    expect_error(do.call(Gaps, cs), msg, fixed = TRUE, info = msg)
  }
  expect_error(Gaps(1, 1, 1), "argument 'event2' is missing")
  # valid input: NA second gaps of censored first gaps become 0, logical
  # indicators 0/1
  g <- Gaps(c(5, 3, 4), c(TRUE, FALSE, TRUE), c(2, NA, 1), c(1, NA, 0))
  expect_identical(unclass(g), cbind(gap1 = c(5, 3, 4), event1 = c(1, 0, 1),
                                     gap2 = c(2, 0, 1), event2 = c(1, 0, 0)))
  expect_identical(format(g), c("5 -> 2", "3+", "4 -> 1+"))
  expect_s3_class(g[2:3], "Gaps")
  expect_identical(as.data.frame(g[3]),
                   data.frame(gap1 = 4, event1 = 1L, gap2 = 1, event2 = 0L))
})
