# Builds data/colon_gaps.rda from survival::colon: one row per patient of the
# adjuvant colon cancer trial, with the time to recurrence and the time from
# recurrence to death as two successive gap times.
#
# Run from the package root:  Rscript data-raw/colon_gaps.R
#
# survival::colon holds two rows per patient: etype 1 (recurrence) and etype 2
# (death). For a patient without an observed recurrence, the recurrence row is
# censored at the time of the death row (death or last contact), so:
#   no recurrence observed: gap1 = that time, event1 = 0, gap2 = 0, event2 = 0
#     (the first gap is censored at the end of follow-up or at a death without
#     recurrence; there is no second gap);
#   recurrence observed:    gap1 = recurrence time, event1 = 1,
#     gap2 = death time - recurrence time, event2 = death status.
# Recurrence and death recorded on the same day give gap2 = 0 with event2 = 1:
# the second gap was shorter than the one-day resolution of the record, and it
# is kept as recorded rather than shifted by an invented fraction of a day.

library(survival)

rec <- colon[colon$etype == 1, ]
dth <- colon[colon$etype == 2, ]
rec <- rec[order(rec$id), ]
dth <- dth[order(dth$id), ]
stopifnot(identical(rec$id, dth$id), !anyDuplicated(rec$id),
          nrow(rec) * 2L == nrow(colon))

# A recurrence can never be recorded after death or after the last contact;
# without a recurrence, the censoring time of the recurrence row is the death
# or last-contact time.
stopifnot(all(rec$time <= dth$time),
          all(rec$time[rec$status == 0] == dth$time[rec$status == 0]))

recurred <- rec$status == 1
colon_gaps <- data.frame(
  id     = as.integer(rec$id),
  gap1   = as.numeric(rec$time),
  event1 = as.integer(recurred),
  gap2   = ifelse(recurred, as.numeric(dth$time - rec$time), 0),
  event2 = ifelse(recurred, as.integer(dth$status), 0L),
  rx     = rec$rx,
  sex    = factor(rec$sex, levels = 0:1, labels = c("female", "male")),
  age    = as.integer(rec$age)
)
rownames(colon_gaps) <- NULL

core <- c("id", "gap1", "event1", "gap2", "event2", "rx", "sex", "age")
stopifnot(
  !anyNA(colon_gaps[core]),
  all(colon_gaps$event1 %in% 0:1), all(colon_gaps$event2 %in% 0:1),
  all(colon_gaps$gap1 > 0), all(colon_gaps$gap2 >= 0),
  all(colon_gaps$gap2[colon_gaps$event1 == 0] == 0),
  all(colon_gaps$event2[colon_gaps$event1 == 0] == 0),
  # the total time is the death or last-contact time of the death row
  all(colon_gaps$gap1 + colon_gaps$gap2 == dth$time)
)

cat("patients:", nrow(colon_gaps), "\n")
cat("recurrences:", sum(colon_gaps$event1), "\n")
cat("deaths after recurrence:", sum(colon_gaps$event2), "\n")
cat("deaths without recurrence (first gap censored):",
    sum(!recurred & dth$status == 1), "\n")
cat("recurrence and death on the same day:",
    sum(recurred & colon_gaps$gap2 == 0 & colon_gaps$event2 == 1), "\n")
cat("recurrence on the last day of follow-up:",
    sum(recurred & colon_gaps$gap2 == 0 & colon_gaps$event2 == 0), "\n")

save(colon_gaps, file = file.path("data", "colon_gaps.rda"), compress = "xz")
