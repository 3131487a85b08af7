# The responses of gap times: Gaps() for the sample in a formula, and
# as_gaps() for recurrent-event data as it is kept: from rows of intervals
# (the counting-process form of Surv(start, stop, event)), any number per
# subject, to one row per subject holding the successive gap times of
# chosen episodes.

#' Successive gap times from counting-process rows
#'
#' `as_gaps()` turns recurrent-event data kept one row per interval (as
#' `survival::bladder1`, `cgd` or `kidney` keep them) into one row per
#' subject with the successive gap times of the episodes named by `gaps`, in
#' columns `gap1, event1, gap2, event2` (then `gap3, event3`, ... for longer
#' `gaps`), ready for [gapfit()].
#'
#' @section Episodes and gap times:
#' An episode is the time from entry, or from an event, to the next event or
#' to the end of follow-up; its gap time is its length. With `scale =
#' "calendar"` (the default) `start` and `stop` are times since entry, the
#' rows of a subject must tile its follow-up without holes or overlaps, and
#' an episode is a run of rows ending in an event row: rows split at other
#' times (for time-varying covariates) make one episode, whose gap time is
#' the `stop` of its last row minus the `start` of its first, the difference
#' of successive event times. With `scale = "gap"` every row is one episode
#' with its own clock, its gap time is `stop - start` (`start` may be left
#' out, for 0), and the episodes of a subject come in the order of
#' `episode` (a column numbering them), or in the order of the rows.
#'
#' The censoring of successive gaps: a subject whose follow-up ends after an
#' event has its next gap censored at 0 (gap 0, event 0) when no row follows
#' the event; once an episode is censored the later ones are not observed,
#' and they get gap 0 and event 0. With `scale = "gap"` a row that follows a
#' censored episode (as on `kidney`, where a second catheter is followed after
#' a censored first one) cannot be a later gap of the same sequence: such
#' rows are set aside with a warning naming how many subjects had them (fit
#' those episodes on their own, with `gaps = 1:2` on the rows that start a
#' sequence, if they are of interest).
#'
#' A `terminal` row (death) ends follow-up: its episode is censored there,
#' and no row may follow it. Treating death as censoring assumes that it is
#' independent of the gap times (the estimate is then of the distribution
#' that would be seen without death); where death and recurrence share
#' causes, as they often do, the estimate is of that hypothetical world, not
#' of the chance of a recurrence before death.
#'
#' @section Any pair of successive gaps:
#' `gaps = c(j, j + 1)` (or longer runs `j:(j + k - 1)`) keeps the subjects
#' whose `j`-th gap begins, those with `j - 1` observed events, and gives
#' their `j`-th, `(j + 1)`-th, ... gap times as `gap1`, `gap2`, ...; a fit
#' then estimates \eqn{P(T_j \le x, T_{j+1} \le y)}{P(Tj <= x, Tj+1 <= y)}
#' among them, with the censoring that their `j`-th and `(j + 1)`-th total
#' times imply (the time from the `(j - 1)`-th event to the end of follow-up
#' censors the later gaps). The attribute `gaps` of the result records which
#' episodes the columns hold.
#'
#' @section Checks:
#' `as_gaps()` refuses, naming the subject: a missing id, time or indicator;
#' `stop < start`; an indicator other than 0/1; a row that is both an event
#' and terminal; and, with `scale = "calendar"`, a negative start, rows that
#' overlap (or repeat an interval), a row that starts after the previous one
#' stopped (a hole in follow-up), and rows after a terminal one; with `scale
#' = "gap"`, more than one row for the same `episode` of a subject, and rows
#' after a terminal one.
#'
#' @param data a data frame of rows of intervals.
#' @param id,start,stop,event the subject identifier, the start and stop of
#'   each interval, and its event indicator (1 or `TRUE` when the interval
#'   ends with an event): columns of `data` (names, as in [with()], or
#'   strings naming them), or expressions of them (such as `status == 1`).
#'   With `scale = "gap"`, `start` may be missing (every clock starts at 0).
#' @param gaps the episodes to keep: a run of at least two successive whole
#'   numbers, `1:2` (the default) for the first two gaps.
#' @param terminal optional indicator of a row that ends follow-up (death),
#'   as `event`; `NULL` for none.
#' @param scale `"calendar"` when `start` and `stop` are times since entry,
#'   `"gap"` when every row is an episode on its own clock.
#' @param episode with `scale = "gap"`: optional numbers that order the
#'   episodes of a subject (otherwise the rows' order).
#' @param ... any argument given here is an error that names it.
#' @return A data frame with one row per subject (those whose first kept gap
#'   begins), ordered by id: the id (named as its column, or `id`), `gap1`,
#'   `event1`, ..., `gapk`, `eventk` for the `k` episodes of `gaps`, then
#'   the other columns of `data`, taken from the subject's first row. Its
#'   attribute `gaps` holds the episodes of the columns.
#' @seealso [gapfit()], which takes the result directly, and the formula
#'   `Gaps(start, stop, event, id = id) ~ groups` that calls `as_gaps()`.
#' @examples
#' if (requireNamespace("survival", quietly = TRUE)) {
#'   cgd <- survival::cgd
#'   d <- as_gaps(cgd, id, tstart, tstop, status)
#'   head(d[, c("id", "gap1", "event1", "gap2", "event2", "treat")])
#'   gapfit(d)
#'   # the second and third gaps, and the first three together
#'   d23 <- as_gaps(cgd, id, tstart, tstop, status, gaps = 2:3)
#'   d123 <- as_gaps(cgd, id, tstart, tstop, status, gaps = 1:3)
#'   # death ends follow-up on bladder1 (status 2 and 3)
#'   b <- as_gaps(survival::bladder1, id, start, stop, status == 1,
#'                terminal = status %in% 2:3)
#'   # kidney: one row per catheter, each on its own clock
#'   k <- suppressWarnings(as_gaps(survival::kidney, id, stop = time,
#'                                 event = status, scale = "gap"))
#' }
#' @md
#' @export
as_gaps <- function(data, id, start, stop, event, gaps = 1:2, terminal = NULL,
                    scale = c("calendar", "gap"), episode = NULL, ...) {
  check_dots("as_gaps", ...)
  if (!is.data.frame(data)) {
    gap_abort(sprintf("'data' must be a data frame of rows of intervals, not %s", type_name(data)),
         class = "argument")
  }
  env <- parent.frame()
  get_col <- function(expr, name, optional = FALSE) {
    if (is.null(expr)) {
      if (optional) return(NULL)
      gap_abort(sprintf("argument '%s' is missing, with no default", name), class = "argument")
    }
    v <- eval(expr, data, env)
    if (is.character(v) && length(v) == 1L && nrow(data) != 1L) {
      if (!(v %in% names(data))) {
        gap_abort(sprintf("'%s' = \"%s\" is not a column of 'data'", name, v), class = "argument")
      }
      v <- data[[v]]
    }
    if (!is.null(v) && length(v) != nrow(data)) {
      gap_abort(sprintf("'%s' must give one value per row of 'data' (%d), not %d", name,
                   nrow(data), length(v)), class = "argument")
    }
    v
  }
  scale <- check_choice(scale, c("calendar", "gap"), "scale")
  exprs <- list(id = if (!missing(id)) substitute(id), start = if (!missing(start)) substitute(start),
                stop = if (!missing(stop)) substitute(stop),
                event = if (!missing(event)) substitute(event),
                terminal = substitute(terminal), episode = substitute(episode))
  cols <- list(
    id = get_col(exprs$id, "id"),
    start = get_col(exprs$start, "start", optional = scale == "gap"),
    stop = get_col(exprs$stop, "stop"),
    event = get_col(exprs$event, "event"),
    terminal = get_col(exprs$terminal, "terminal", optional = TRUE),
    episode = get_col(exprs$episode, "episode", optional = TRUE))
  used <- unlist(lapply(exprs, function(e) {
    if (is.name(e)) as.character(e) else if (is.character(e) && length(e) == 1L) e
  }))
  id_name <- if (is.name(exprs$id)) as.character(exprs$id)
             else if (is.character(exprs$id) && length(exprs$id) == 1L) exprs$id else "id"
  gap_rows(cols, data[setdiff(names(data), used)], gaps, scale, id_name)
}

# The work of as_gaps() on the evaluated columns: `cols` holds id, start
# (NULL on the gap scale for 0), stop, event, terminal and episode (NULL when
# absent), one value per row; `other` the further columns of the rows.
gap_rows <- function(cols, other, gaps, scale, id_name = "id") {
  gaps <- check_gap_run(gaps)
  n <- length(cols$id)
  if (n == 0L) gap_abort("'data' has no rows", class = "data")
  id <- cols$id
  if (is.factor(id)) id <- as.character(id)
  if (!is.atomic(id) || !is.null(dim(id))) {
    gap_abort(sprintf("'id' must be a vector, not %s", type_name(id)), class = "argument")
  }
  if (anyNA(id)) gap_abort(sprintf("'id' must not be missing: row %d has NA", which(is.na(id))[1L]),
                      class = "data")
  stop_t <- check_row_times(cols$stop, "stop", id)
  start_t <- if (is.null(cols$start)) numeric(n) else check_row_times(cols$start, "start", id)
  event <- check_row_indicator(cols$event, "event", id)
  terminal <- if (is.null(cols$terminal)) integer(n)
              else check_row_indicator(cols$terminal, "terminal", id)
  bad <- which(stop_t < start_t)
  if (length(bad)) {
    r <- bad[1L]
    gap_abort(sprintf("row %d (id %s) stops before it starts: start %s, stop %s", r,
                 show_id(id[r]), show_value(start_t[r]), show_value(stop_t[r])), class = "data")
  }
  bad <- which(event == 1L & terminal == 1L)
  if (length(bad)) {
    r <- bad[1L]
    gap_abort(sprintf("row %d (id %s) is both an event and terminal: a terminal row ends follow-up and censors its episode, so its 'event' must be 0",
                 r, show_id(id[r])), class = "data")
  }
  uid <- sort(unique(id), method = "radix")
  code <- match(id, uid)
  if (scale == "calendar") {
    o <- order(code, start_t, stop_t, method = "radix")
  } else {
    ep <- cols$episode
    if (!is.null(ep)) {
      if (!is.numeric(ep) || anyNA(ep)) {
        r <- if (is.numeric(ep)) which(is.na(ep))[1L] else 1L
        gap_abort(sprintf("'episode' must be numbers ordering the episodes of a subject%s",
                     if (is.numeric(ep)) sprintf(": row %d (id %s) has NA", r, show_id(id[r]))
                     else sprintf(", not %s", type_name(ep))), class = "data")
      }
      o <- order(code, ep, method = "radix")
      dup <- which(diff(code[o]) == 0 & diff(ep[o]) == 0)
      if (length(dup)) {
        r <- o[dup[1L] + 1L]
        gap_abort(sprintf("id %s has more than one row for episode %s (rows %d and %d): with scale = \"gap\" each row is one episode",
                     show_id(id[r]), show_value(ep[r]), o[dup[1L]], r), class = "data")
      }
    } else {
      o <- order(code, method = "radix")
    }
  }
  code <- code[o]; start_t <- start_t[o]; stop_t <- stop_t[o]
  event <- event[o]; terminal <- terminal[o]
  rows <- o
  same <- c(FALSE, code[-1L] == code[-n])      # the row continues its subject
  first <- !same
  # No row after a terminal row.
  after <- which(same & c(FALSE, terminal[-n] == 1L))
  if (length(after)) {
    r <- after[1L]
    gap_abort(sprintf("id %s has a row after its terminal row (rows %d and %d): a terminal event ends follow-up, and nothing can be observed after it",
                 show_id(uid[code[r]]), rows[r - 1L], rows[r]), class = "data")
  }
  if (scale == "calendar") {
    neg <- which(first & start_t < 0)
    if (length(neg)) {
      r <- neg[1L]
      gap_abort(sprintf("row %d (id %s) starts at %s: with scale = \"calendar\" times are measured from entry and cannot be negative",
                   rows[r], show_id(uid[code[r]]), show_value(start_t[r])), class = "data")
    }
    k <- which(same)
    prev <- k - 1L
    over <- k[start_t[k] < stop_t[prev]]
    if (length(over)) {
      r <- over[1L]
      gap_abort(sprintf("rows %d and %d of id %s overlap: (%s, %s] and (%s, %s]; with scale = \"calendar\" the rows of a subject must follow one another in time (rows on a gap-time clock need scale = \"gap\")",
                   rows[r - 1L], rows[r], show_id(uid[code[r]]), show_value(start_t[r - 1L]),
                   show_value(stop_t[r - 1L]), show_value(start_t[r]), show_value(stop_t[r])),
           class = "data")
    }
    hole <- k[start_t[k] > stop_t[prev]]
    if (length(hole)) {
      r <- hole[1L]
      gap_abort(sprintf("id %s is not followed from %s to %s: row %d starts after row %d stopped; with scale = \"calendar\" the rows of a subject must tile its follow-up",
                   show_id(uid[code[r]]), show_value(stop_t[r - 1L]), show_value(start_t[r]),
                   rows[r], rows[r - 1L]), class = "data")
    }
  }
  # Episodes: on the calendar scale a run of rows ending in an event (or at
  # the end of follow-up); on the gap scale each row. The episode number of
  # a row counts the episodes before it.
  ends <- if (scale == "calendar") event == 1L | terminal == 1L | c(!same[-1L], TRUE)
          else rep(TRUE, n)
  ep_end <- which(ends)
  ep_start <- c(1L, ep_end[-length(ep_end)] + 1L)
  ep_code <- code[ep_end]
  ep_first <- c(TRUE, ep_code[-1L] != ep_code[-length(ep_code)])
  ep_num <- seq_along(ep_end) - match(ep_code, ep_code) + 1L
  ep_gap <- stop_t[ep_end] - start_t[ep_start]
  ep_event <- event[ep_end]
  # On the gap scale, the episodes after a censored one are set aside.
  if (scale == "gap") {
    cens_before <- stats::ave(1L - ep_event, ep_code, FUN = function(v) cumsum(v) - v) > 0
    if (any(cens_before)) {
      ids <- unique(ep_code[cens_before])
      gap_warn(sprintf("%d subject%s (id %s%s) %s rows after a censored episode; they cannot be later gaps of the same sequence and are set aside",
                      length(ids), if (length(ids) == 1L) "" else "s",
                      paste(vapply(uid[utils::head(ids, 3L)], show_id, ""), collapse = ", "),
                      if (length(ids) > 3L) ", ..." else "",
                      if (length(ids) == 1L) "has" else "have"), "data")
      keep <- !cens_before
      ep_code <- ep_code[keep]; ep_num <- ep_num[keep]; ep_gap <- ep_gap[keep]
      ep_event <- ep_event[keep]
    }
  }
  m <- length(uid)
  kmax <- max(gaps)
  gap_m <- matrix(0, m, kmax)
  ev_m <- matrix(0L, m, kmax)
  inside <- ep_num <= kmax
  gap_m[cbind(ep_code[inside], ep_num[inside])] <- ep_gap[inside]
  ev_m[cbind(ep_code[inside], ep_num[inside])] <- ep_event[inside]
  # Events observed by each subject (a sequence ends at its first censored
  # episode), and so which subjects begin the first kept gap.
  n_events <- tabulate(ep_code[ep_event == 1L], m)
  j0 <- gaps[1L]
  keep_s <- which(n_events >= j0 - 1L)
  out <- data.frame(uid[keep_s], stringsAsFactors = FALSE)
  names(out) <- id_name
  for (j in seq_along(gaps)) {
    out[[paste0("gap", j)]] <- gap_m[keep_s, gaps[j]] + 0
    out[[paste0("event", j)]] <- ev_m[keep_s, gaps[j]]
  }
  if (ncol(other)) {
    firsts <- rows[first][keep_s]
    extra <- other[firsts, , drop = FALSE]
    extra <- extra[setdiff(names(extra), names(out))]
    out <- cbind(out, extra)
  }
  rownames(out) <- NULL
  attr(out, "gaps") <- gaps
  out
}

show_id <- function(v) if (is.numeric(v)) format(v, digits = 15) else as.character(v)

check_gap_run <- function(gaps) {
  ok <- is.numeric(gaps) && length(gaps) >= 2L && !anyNA(gaps) && all(is.finite(gaps)) &&
    all(gaps == floor(gaps)) && gaps[1L] >= 1 && all(diff(gaps) == 1) && max(gaps) <= 1000
  if (!ok) {
    gap_abort(sprintf("'gaps' must be a run of at least two successive episode numbers from 1 on, such as 1:2 or 2:4, not %s",
                 if (is.numeric(gaps)) paste(utils::head(gaps, 6L), collapse = ", ")
                 else type_name(gaps)), class = "argument")
  }
  as.integer(gaps)
}

check_row_times <- function(v, name, id) {
  if (!is.numeric(v) || is.factor(v) || is.object(v) && !inherits(v, "difftime")) {
    gap_abort(sprintf("'%s' must be numeric times, not %s", name, type_name(v)), class = "argument")
  }
  v <- as.vector(as.double(v))
  bad <- which(!is.finite(v))
  if (length(bad)) {
    r <- bad[1L]
    gap_abort(sprintf("'%s' must hold finite times: row %d (id %s) has %s", name, r, show_id(id[r]),
                 show_value(v[r])), class = "data")
  }
  v
}

check_row_indicator <- function(v, name, id) {
  if (!(is.numeric(v) || is.logical(v)) || is.factor(v)) {
    gap_abort(sprintf("'%s' must be 0/1 (or logical) indicators, not %s", name, type_name(v)),
         class = "argument")
  }
  v <- as.vector(v)
  bad <- which(is.na(v) | !(v %in% c(0, 1)))
  if (length(bad)) {
    r <- bad[1L]
    gap_abort(sprintf("'%s' must be 0 or 1 (or FALSE/TRUE): row %d (id %s) has %s%s", name, r,
                 show_id(id[r]), show_value(as.double(v[r])),
                 if (name == "event") " (an expression such as status == 1 picks one kind of event)" else ""),
         class = "data")
  }
  as.integer(v)
}

# The number k of gap columns gap1, event1, ..., gapk, eventk of a data
# frame (0 when it lacks gap1 or event1).
gap_columns <- function(d) {
  k <- 0L
  while (all(paste0(c("gap", "event"), k + 1L) %in% names(d))) k <- k + 1L
  k
}

# gapfit() given a data frame of gap columns (as as_gaps() makes it) as its
# first argument. Two gaps go to the vector method on the columns, with the
# frame as its data (so that prob2, presmooth and the like may name its
# columns: they are evaluated among them, as the vector method evaluates its
# arguments); more go to the fit of k gaps.
#' @rdname gapfit
#' @export
gapfit.data.frame <- function(gap1, ...) {
  d <- gap1
  mc <- match.call()
  mc[[1L]] <- as.name("gapfit")
  env <- parent.frame()
  k <- gap_columns(d)
  if (k < 2L) {
    gap_abort(sprintf("a data frame given as the first argument of gapfit() must hold the columns gap1, event1, gap2 and event2 (as as_gaps() makes them)%s",
                 if (k == 1L) "; it has only gap1 and event1" else ""), class = "argument")
  }
  extra <- as.list(mc)[-(1:2)]
  given <- intersect(names(extra), c("event1", "gap2", "event2", "data"))
  if (length(given) || any(names(extra) == "")) {
    gap_abort(sprintf("a data frame given as the first argument of gapfit() holds the sample: '%s' is not used",
                      if (length(given)) given[1L] else "an unnamed argument"), class = "argument")
  }
  if (k > 2L) return(gapfit_k_frame(d, k, mc, env))
  args <- lapply(extra, function(e) eval(e, d, env))
  fit <- do.call(gapfit.default, c(list(gap1 = d$gap1, event1 = d$event1, gap2 = d$gap2,
                                        event2 = d$event2, data = d), args))
  fit$call <- mc
  fit
}

# The counting-process form of the response, Gaps(start, stop, event, id =
# id, ...), in a formula: the arguments of the call as as_gaps() takes them
# (the unnamed ones are start, stop and event, or stop and event when
# scale = "gap" and two are given), or NULL for any other response.
counting_response <- function(lhs) {
  if (!is.call(lhs) || !identical(lhs[[1L]], as.name("Gaps"))) return(NULL)
  args <- as.list(lhs)[-1L]
  nm <- names(args)
  if (is.null(nm) || !("id" %in% nm)) return(NULL)
  named <- nzchar(nm)
  pos <- args[!named]
  scale <- if (!is.null(args$scale)) args$scale else "calendar"
  slots <- setdiff(c("start", "stop", "event"), nm[named])
  if (identical(scale, "gap") && length(pos) == 2L && "start" %in% slots) {
    slots <- setdiff(slots, "start")
  }
  if (length(pos) > length(slots)) {
    gap_abort("Gaps(start, stop, event, id = id) takes three unnamed arguments: the start, the stop and the event indicator of each row",
         class = "argument")
  }
  names(pos) <- slots[seq_along(pos)]
  c(args[named], pos)
}

# A formula whose response is the counting-process form: the data frame of
# one row per subject that as_gaps() makes of `data`, and the formula with
# the response Gaps(gap1, event1, ..., gapk, eventk) in its place.
counting_formula <- function(formula, args, data, env) {
  if (is.null(data)) {
    gap_abort("the response Gaps(start, stop, event, id = id) reads the rows of 'data': give 'data'",
         class = "argument")
  }
  d <- eval(as.call(c(list(as_gaps, data = quote(.rows)), args)), list(.rows = data), env)
  k <- gap_columns(d)
  formula[[2L]] <- as.call(c(list(as.name("Gaps")),
                             lapply(as.vector(rbind(paste0("gap", seq_len(k)),
                                                    paste0("event", seq_len(k)))), as.name)))
  list(formula = formula, data = d)
}

# Gaps() with an id: the rows of intervals of vectors start (gap1), stop
# (event1) and event (gap2), shaped as as_gaps() shapes them.
gaps_from_rows <- function(start, stop, event, id, gaps, terminal, scale, episode) {
  scale <- check_choice(scale, c("calendar", "gap"), "scale")
  d <- gap_rows(list(id = id, start = start, stop = stop, event = event, terminal = terminal,
                     episode = episode), data.frame(row.names = seq_along(id)), gaps, scale)
  k <- gap_columns(d)
  gaps_matrix(d[paste0("gap", seq_len(k))], d[paste0("event", seq_len(k))])
}

# The "Gaps" matrix of k >= 2 pairs (gap, event), checked: columns gap1,
# event1, ..., gapk, eventk.
gaps_matrix <- function(g, e) {
  s <- validate_gaps_k(g, e)
  k <- ncol(s$gaps)
  m <- matrix(0, nrow(s$gaps), 2L * k)
  m[, 2L * seq_len(k) - 1L] <- s$gaps
  m[, 2L * seq_len(k)] <- s$events
  colnames(m) <- as.vector(rbind(paste0("gap", seq_len(k)), paste0("event", seq_len(k))))
  class(m) <- "Gaps"
  m
}

# Checks a sample of k >= 2 successive gaps, given as lists of k gap vectors
# and k indicator vectors, as gapfit() checks two: same lengths, finite
# non-negative times, 0/1 indicators, and after a censored gap every later
# gap 0 (or NA) with indicator 0 (or NA). Returns the n x k matrices `gaps`
# (double, 0 for the unobserved) and `events` (integer).
validate_gaps_k <- function(g, e) {
  g <- as.list(g)
  e <- as.list(e)
  k <- length(g)
  gn <- paste0("gap", seq_len(k))
  en <- paste0("event", seq_len(k))
  g <- Map(check_time_type, g, gn)
  e <- Map(check_indicator_type, e, en)
  lens <- c(lengths(g), lengths(e))
  names(lens) <- c(gn, en)
  if (any(lens != lens[1L])) {
    gap_abort(sprintf("the gap times and indicators must have the same length, not %s; subject %d is the first not given in all",
                 paste(sprintf("%s %d", names(lens), lens), collapse = ", "), min(lens) + 1L),
         class = "data")
  }
  n <- lens[[1L]]
  if (n == 0L) gap_abort("the sample is empty: the gap times have length 0", class = "argument")
  G <- matrix(0, n, k)
  E <- matrix(0L, n, k)
  open <- rep(TRUE, n)                 # every earlier gap observed
  for (j in seq_len(k)) {
    gj <- as.vector(g[[j]])
    ej <- as.vector(e[[j]])
    if (j > 1L) {
      gj[!open & is.na(gj)] <- 0
      ej[!open & is.na(ej)] <- 0L
    }
    check_time_values(gj, gn[j], na_hint = if (j > 1L) sprintf(" (a missing gap is accepted only after a censored one)") else "")
    ej <- check_indicator_values(ej, en[j])
    bad <- which(!open & (gj != 0 | ej == 1L))
    if (length(bad)) {
      i <- bad[1L]
      what <- if (gj[i] != 0) sprintf("'%s' = %s", gn[j], show_value(gj[i])) else sprintf("'%s' = 1", en[j])
      gap_abort(sprintf("subject %d has a censored earlier gap but %s: a gap after a censored one is not observed, so it must be 0 (or NA) with indicator 0",
                   i, what), class = "data")
    }
    G[, j] <- gj + 0
    E[, j] <- ej
    open <- open & ej == 1L
  }
  list(gaps = G, events = E)
}

#' Two successive gap times as a response
#'
#' `Gaps()` bundles the first gap, its indicator, the second gap and its
#' indicator of each subject into the response of a model formula, as
#' `survival::Surv()` does for one time: `gapfit(Gaps(gap1, event1, gap2,
#' event2) ~ rx, data = colon_gaps)` fits each group of `rx`. The four vectors
#' are checked as [gapfit()] checks them (same lengths; finite, non-negative
#' times; 0/1 indicators; a censored first gap has `gap2` 0 or `NA` and
#' `event2` 0), and errors name the first offending subject.
#'
#' With `id`, the first three arguments are rows of intervals instead, one
#' or more per subject (the counting-process form of `Surv(start, stop,
#' event)`), shaped into successive gap times by [as_gaps()]: in a formula,
#' `gapfit(Gaps(tstart, tstop, status, id = id) ~ treat, data =
#' survival::cgd)` shapes the rows of `data` and takes the groups from each
#' subject's first row. Further pairs `gap3, event3, ...` give three or more
#' gaps (see [gapfit_k]).
#'
#' @param gap1,event1,gap2,event2 the sample, as in [gapfit()]; with `id`, the
#'   start, stop and event indicator of rows of intervals (`Gaps(start,
#'   stop, event, id = id)`; with `scale = "gap"` two arguments, stop and
#'   event, suffice).
#' @param ... for `Gaps()`: further pairs `gap3, event3, ...` of three or more
#'   successive gaps (unnamed, or named `gap3`, `event3`, ...). Any other
#'   argument given here, to `Gaps()` or its methods, is an error that names it.
#' @param id,gaps,terminal,scale,episode `id` given: the rows are shaped by
#'   [as_gaps()] with these arguments.
#' @return A numeric matrix of class `"Gaps"` with one row per subject and
#'   columns `gap1`, `event1`, `gap2` and `event2` (a missing second gap of a
#'   censored first gap stored as 0). It prints one subject an entry, as
#'   `gap1 -> gap2`, a time followed by `+` when it is censored (a censored
#'   first gap shows alone).
#' @seealso [gapfit()] for the formula interface.
#' @examples
#' head(with(colon_gaps, Gaps(gap1, event1, gap2, event2)))
#' @md
#' @export
Gaps <- function(gap1, event1, gap2, event2, ..., id = NULL, gaps = 1:2, terminal = NULL,
                 scale = c("calendar", "gap"), episode = NULL) {
  if (!is.null(id)) {
    check_dots("Gaps", ...)
    if (identical(scale, "gap") && missing(event2)) {
      return(gaps_from_rows(NULL, gap1, event1, id, gaps, terminal, scale, episode))
    }
    return(gaps_from_rows(gap1, event1, gap2, id, gaps, terminal, scale, episode))
  }
  more <- list(...)
  if (length(more)) {
    # further pairs come unnamed or as gap3, event3, ...; any other name is
    # an argument Gaps() does not have
    bad <- nzchar(names(more) %||% character(length(more))) &
      !grepl("^(gap|event)[0-9]+$", names(more) %||% character(length(more)))
    if (any(bad)) do.call(check_dots, c(list("Gaps"), more[bad]))
    if (length(more) %% 2L != 0L) {
      gap_abort("Gaps() takes the gap times in pairs: gap1, event1, gap2, event2, gap3, event3, ...",
                "argument", arg = "...")
    }
    odd <- seq(1L, length(more), by = 2L)
    return(gaps_matrix(c(list(gap1, gap2), more[odd]), c(list(event1, event2), more[odd + 1L])))
  }
  absent <- c(gap1 = missing(gap1), event1 = missing(event1), gap2 = missing(gap2),
              event2 = missing(event2))
  if (any(absent)) {
    gap_abort(sprintf("argument '%s' is missing, with no default", names(absent)[absent][1L]),
              "argument", arg = names(absent)[absent][1L])
  }
  s <- validate_sample(gap1, event1, gap2, event2)
  m <- cbind(gap1 = s$gap1, event1 = s$event1, gap2 = s$gap2, event2 = s$event2)
  class(m) <- "Gaps"
  m
}

#' @rdname Gaps
#' @param x a `"Gaps"` object.
#' @param i,j,drop row and column indices, as for a matrix; selecting rows
#'   only keeps the class.
#' @param ... any argument given here is an error that names it.
#' @export
"[.Gaps" <- function(x, i, j, drop = FALSE, ...) {
  check_dots("[.Gaps", ...)
  m <- unclass(x)
  if (missing(j)) {
    out <- m[i, , drop = FALSE]
    class(out) <- "Gaps"
    return(out)
  }
  m[i, j, drop = drop]
}

#' @rdname Gaps
#' @export
format.Gaps <- function(x, ...) {
  check_dots("format.Gaps", ...)
  m <- unclass(x)
  k <- ncol(m) %/% 2L
  out <- paste0(format(m[, "gap1"], trim = TRUE), ifelse(m[, "event1"] == 1, "", "+"))
  open <- m[, "event1"] == 1
  for (j in seq_len(k)[-1L]) {
    g <- m[, paste0("gap", j)]
    e <- m[, paste0("event", j)]
    out <- paste0(out, ifelse(open, paste0(" -> ", format(g, trim = TRUE), ifelse(e == 1, "", "+")),
                              ""))
    open <- open & e == 1
  }
  out
}

#' @rdname Gaps
#' @export
print.Gaps <- function(x, ...) {
  check_dots("print.Gaps", ...)
  print(format(x), quote = FALSE)
  invisible(x)
}

#' @rdname Gaps
#' @export
as.data.frame.Gaps <- function(x, ...) {
  # data.frame() and the generic hand these to every method
  check_dots("as.data.frame.Gaps", ..., allow = c("row.names", "optional", "nm"))
  m <- unclass(x)
  cols <- lapply(colnames(m), function(nm) if (startsWith(nm, "event")) as.integer(m[, nm])
                 else unname(m[, nm]))
  names(cols) <- colnames(m)
  as.data.frame(cols)
}
