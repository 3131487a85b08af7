# The masses of the reported IPCW estimates as the R layer formed them
# before the native pass (GtMassesIPCW): vectorised product-limit tables and
# lookups of every subject's times in them. Kept as the definition that the
# masses a fit holds are tested against; evaluated in the package's
# namespace so that it reads its internals.
ref_ipcw_masses <- local({
ipcw_masses <- function(fit) {
  d <- fit$data
  n <- fit$n
  p <- fit$prepared
  w <- numeric(n)
  done <- which(d$event1 == 1L & d$event2 == 1L)
  if (length(done)) {
    g1 <- d$gap1[done]
    total <- time_fix(d$gap1 + d$gap2)[done]
    if (fit$method == "ipcw1") {
      c1 <- ipcw_censoring_steps(p$gap1, p$event1)
      ct <- ipcw_censoring_steps(p$total, p$event2)
      first <- ipcw_censoring_at(c1, g1, left = TRUE)
      # a total time equal to gap1 up to rounding is at gap1, not before it
      start <- ipcw_censoring_at(ct, g1 - ipcw_reach(p$total), left = TRUE)
      end <- ipcw_censoring_at(ct, total, left = TRUE)
    } else {
      lift <- function(v) ifelse(v > 0 & v < 1 / n, 1 / n, v)
      at_total <- function(t, left = FALSE) {
        c(1, p$csurv)[findInterval(t, p$total, left.open = left) + 1L]
      }
      # the first gap's weight and the start of the second gap as the
      # estimators' own sums read them (so that they cancel where csurv1 is
      # csurv), the end by the left limit: a total time is observed when the
      # censoring is not before it, P(C >= total), the value at the last total
      # time below it (on tied times, the grid's previous point)
      first <- lift(p$csurv1[match(g1, p$gap1)])
      start <- lift(at_total(g1))
      end <- lift(at_total(total, left = TRUE))
    }
    ok <- first > 0 & end > 0 & is.finite(first) & is.finite(end) & is.finite(start)
    w[done[ok]] <- start[ok] / (n * first[ok] * end[ok])
  }
  list(gap1 = d$gap1, gap2 = d$gap2, w = mass_at_most_one(w, d$gap1, d$gap2))
}
environment(ipcw_masses) <- asNamespace("gaptimes")
ipcw_masses
})
