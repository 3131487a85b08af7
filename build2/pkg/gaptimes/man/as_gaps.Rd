% Please edit documentation in R/as_gaps.R
\name{as_gaps}
\alias{as_gaps}
\title{Successive gap times from counting-process rows}
\usage{
as_gaps(data, id, start, stop, event, gaps = 1:2, terminal = NULL,
  scale = c("calendar", "gap"), episode = NULL, ...)
}
\arguments{
\item{data}{a data frame of rows of intervals.}

\item{id, start, stop, event}{the subject identifier, the start and stop of
each interval, and its event indicator (1 or \code{TRUE} when the interval
ends with an event): columns of \code{data} (names, as in \code{\link[=with]{with()}}, or
strings naming them), or expressions of them (such as \code{status == 1}).
With \code{scale = "gap"}, \code{start} may be missing (every clock starts at 0).}

\item{gaps}{the episodes to keep: a run of at least two successive whole
numbers, \code{1:2} (the default) for the first two gaps, \code{2:3} for the
second and third, \code{1:3} for the first three.}

\item{terminal}{optional indicator of a row that ends follow-up (death),
as \code{event}; \code{NULL} for none.}

\item{scale}{\code{"calendar"} when \code{start} and \code{stop} are times since entry,
\code{"gap"} when every row is an episode on its own clock.}

\item{episode}{with \code{scale = "gap"}: optional numbers that order the
episodes of a subject (otherwise the rows' order).}

\item{...}{any argument given here is an error that names it.}
}
\value{
A data frame with one row per subject (those whose first kept gap
begins), ordered by id: the id (named as its column, or \code{id}), \code{gap1},
\code{event1}, ..., \code{gapk}, \code{eventk} for the \code{k} episodes of \code{gaps}, then
the other columns of \code{data}, taken from the subject's first row. Its
attribute \code{gaps} holds the episodes of the columns.
}
\description{
\code{as_gaps()} turns recurrent-event data kept one row per interval (as
\code{survival::bladder1}, \code{cgd} or \code{kidney} keep them, the
counting-process form of \code{Surv(start, stop, event)}) into one row per
subject with the successive gap times of the episodes named by \code{gaps}, in
columns \code{gap1, event1, gap2, event2} (then \code{gap3, event3}, ... for longer
\code{gaps}), which \code{\link[=gapfit]{gapfit()}} takes directly. The formula
\code{gapfit(Gaps(start, stop, event, id = id) ~ groups, data = rows)} calls it.
}
\section{Episodes and gap times}{

An episode is the time from entry, or from an event, to the next event or
to the end of follow-up; its gap time is its length. With \code{scale =
"calendar"} (the default) \code{start} and \code{stop} are times since entry, the
rows of a subject must tile its follow-up without holes or overlaps, and
an episode is a run of rows ending in an event row: rows split at other
times (for time-varying covariates) make one episode, whose gap time is
the \code{stop} of its last row minus the \code{start} of its first, the difference
of successive event times. With \code{scale = "gap"} every row is one episode
with its own clock, its gap time is \code{stop - start} (\code{start} may be left
out, for 0), and the episodes of a subject come in the order of
\code{episode} (a column numbering them), or in the order of the rows.

The censoring of successive gaps: a subject whose follow-up ends with an
event (no row follows it, as subject 83 of \code{bladder1}) has its next gap
censored at 0 (gap 0, event 0); once an episode is censored the later ones
are not observed, and they get gap 0 and event 0. With \code{scale = "gap"} a
row that follows a censored episode (as on \code{kidney}, where a second
catheter is followed after a censored first one) cannot be a later gap of
the same sequence: such rows are set aside with a warning naming the
subjects.

A \code{terminal} row (death) ends follow-up: its episode is censored there,
and no row may follow it. Treating death as censoring assumes that it is
independent of the gap times: the estimate is then of the distribution
that would be seen without death. Where death and recurrence share causes,
as they often do, the censoring is dependent and the estimates are biased
for that hypothetical distribution; they are never the chance of a
recurrence before death.
}

\section{Any pair of successive gaps}{

\code{gaps = c(j, j + 1)} (or longer runs \code{j:(j + k - 1)}) keeps the subjects
whose \code{j}-th gap begins, those with \code{j - 1} observed events, and gives
their \code{j}-th, \code{(j + 1)}-th, ... gap times as \code{gap1}, \code{gap2}, ...; a fit
then estimates \eqn{P(T_j \le x, T_{j+1} \le y)}{P(Tj <= x, Tj+1 <= y)}
among the subjects who reach the \code{(j - 1)}-th event, with the censoring
that their \code{j}-th and \code{(j + 1)}-th total times imply: the time from the
\code{(j - 1)}-th event to the end of follow-up censors the later gaps, so the
estimators' assumption of censoring independent of the gaps is then one of
the residual follow-up, given that the \code{(j - 1)}-th event was seen.
}

\section{Checks}{

\code{as_gaps()} refuses, naming the row and the subject: a missing id, time
or indicator; \code{stop < start}; an indicator other than 0/1; a row that is
both an event and terminal; and, with \code{scale = "calendar"}, a negative
start, rows that overlap (or repeat an interval; a typical sign of rows on
a gap-time clock), a row that starts after the previous one stopped (a
hole in follow-up) and rows after a terminal one; with \code{scale = "gap"},
more than one row for the same \code{episode} of a subject and rows after a
terminal one. Rows may come in any order.
}
\examples{
if (requireNamespace("survival", quietly = TRUE)) {
  cgd <- survival::cgd
  d <- as_gaps(cgd, id, tstart, tstop, status)
  head(d[, c("id", "gap1", "event1", "gap2", "event2", "treat")])
  gapfit(d)
  # the same by a formula, by treatment
  gapfit(Gaps(tstart, tstop, status, id = id) ~ treat, data = cgd)
  # the second and third gaps, and the first three together
  d23 <- as_gaps(cgd, id, tstart, tstop, status, gaps = 2:3)
  d123 <- as_gaps(cgd, id, tstart, tstop, status, gaps = 1:3)
  # death ends follow-up on bladder1 (status 2 and 3)
  b <- as_gaps(survival::bladder1, id, start, stop, status == 1,
               terminal = status \%in\% 2:3)
  # kidney: one row per catheter, each on its own clock
  k <- suppressWarnings(as_gaps(survival::kidney, id, stop = time,
                                event = status, scale = "gap"))
}
}
\seealso{
\code{\link[=gapfit]{gapfit()}}, which takes the result directly, and \code{\link[=Gaps]{Gaps()}}.
}
