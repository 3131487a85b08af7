#' Colon cancer trial as two successive gap times
#'
#' The adjuvant colon cancer trial of [survival::colon], one row per patient,
#' recast as two successive gap times: the time from randomisation to the
#' first recurrence, then the time from that recurrence to death.
#'
#' @md
#' @format A data frame with 929 rows (patients) and 8 columns:
#' \describe{
#'   \item{`id`}{patient identifier (integer), as in [survival::colon].}
#'   \item{`gap1`}{days from randomisation to recurrence (`event1 = 1`), or to
#'     the end of follow-up or a death without recurrence (`event1 = 0`).}
#'   \item{`event1`}{integer 1 when a recurrence was observed, 0 when the first
#'     gap is censored.}
#'   \item{`gap2`}{days from recurrence to death (`event2 = 1`) or to the end of
#'     follow-up (`event2 = 0`); 0 when no recurrence was observed.}
#'   \item{`event2`}{integer 1 when death after recurrence was observed, else
#'     0; always 0 when `event1` is 0.}
#'   \item{`rx`}{treatment, a factor: `Obs` (observation only), `Lev`
#'     (levamisole) or `Lev+5FU` (levamisole and fluorouracil).}
#'   \item{`sex`}{a factor, `female` or `male`.}
#'   \item{`age`}{age in years at randomisation (integer).}
#' }
#'
#' @details
#' [survival::colon] holds two records per patient, one for recurrence
#' (`etype` 1) and one for death (`etype` 2). The first gap is the recurrence
#' record. A patient who died without a recurrence (38 patients) has the first
#' gap censored at death: death ends the observation of a recurrence and is
#' not itself the event of either gap. When a recurrence is observed (468
#' patients), the second gap runs from it to the death record, so that
#' `gap1 + gap2` is always the death or last-contact time; 414 of these deaths
#' are observed.
#'
#' Times are recorded in whole days. Five patients have recurrence and death on
#' the same day: their second gap is kept as recorded, `gap2 = 0` with
#' `event2 = 1` (a second gap shorter than the resolution of the record). Two
#' more had their recurrence on the last day of follow-up (`gap2 = 0`,
#' `event2 = 0`). No recurrence is recorded after death or after the last
#' contact. The IPCW estimators of [gapfit()] recognise an observed first gap
#' by a positive second gap, so they leave these seven patients out of the
#' estimate and warn about it; the other estimators use them as they are.
#'
#' No column holds a missing value. Use `365.25` days per year to express
#' evaluation points in years, e.g. `cdf(fit, 365.25 * 2, 365.25 * 1)`.
#' The data set is built by `data-raw/colon_gaps.R` in the source repository.
#'
#' @source Derived from the `colon` data of the \pkg{survival} package
#'   (Therneau), from the trial of
#'
#'   Moertel, C. G., Fleming, T. R., Macdonald, J. S. et al. (1990).
#'   Levamisole and fluorouracil for adjuvant therapy of resected colon
#'   carcinoma. *New England Journal of Medicine*, 322, 352--358.
#'
#'   Moertel, C. G., Fleming, T. R., Macdonald, J. S. et al. (1995).
#'   Fluorouracil plus levamisole as effective adjuvant therapy after
#'   resection of stage III colon carcinoma: a final report.
#'   *Annals of Internal Medicine*, 122, 321--326.
#'
#' @examples
#' str(colon_gaps)
#' table(recurrence = colon_gaps$event1, death = colon_gaps$event2)
#' # total time: death or last contact, in years
#' summary((colon_gaps$gap1 + colon_gaps$gap2) / 365.25)
#' @docType data
#' @keywords datasets
#' @name colon_gaps
#' @usage data(colon_gaps)
NULL
