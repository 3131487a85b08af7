# Estimates at given times, with their intervals, as summary(survfit, times =)
# gives them: the Kaplan-Meier estimate of the first gap, the marginal of the
# second gap and the conditional distribution of the second gap given the
# first.

# The rows of a summary at times: for each quantity, the times, the numbers
# at risk and the estimates with their standard errors and limits.
summary_times_table <- function(fit, times, given, from, level, conf.type, se, B) {
  times <- check_points(times, "times")
  if (!length(times) || anyNA(times)) {
    gap_abort("'times' must hold one or more numbers, without NA", "argument", arg = "times")
  }
  for (a in list(list(given, "given"), list(from, "from"))) {
    if (!is.numeric(a[[1L]]) || length(a[[1L]]) != 1L || is.na(a[[1L]])) {
      gap_abort(sprintf("'%s' must be one number, not %s", a[[2L]], show_scalar(a[[1L]])),
                "argument", arg = a[[2L]])
    }
  }
  B <- check_replicates(B)
  k <- length(times)
  d <- fit$data
  second <- d$event1 == 1L
  cond <- second & d$gap1 > from & d$gap1 <= given
  at_risk <- function(t, v) vapply(t, function(u) sum(v >= u), 0L)
  kinds <- c("marginal1", "marginal2", "conditional")
  rows <- lapply(kinds, function(kind) {
    s <- if (kind == "marginal1") default_se(fit, se, kind) else default_se(fit, se)
    r <- quantity_intervals(fit, rep(kind, k), if (kind == "marginal1") times
                            else rep(given, k), times, rep(from, k), s, B, level, 1L, NULL,
                            FALSE, conf.type)
    data.frame(quantity = kind, time = times,
               n.risk = switch(kind, marginal1 = at_risk(times, d$gap1),
                               marginal2 = at_risk(times, d$gap2[second]),
                               conditional = at_risk(times, d$gap2[cond])),
               estimate = r$estimate, std.error = r$se, conf.low = r$lower,
               conf.high = r$upper, se = s, stringsAsFactors = FALSE)
  })
  out <- do.call(rbind, rows)
  rownames(out) <- NULL
  out
}

# summary(fit, times = ...) of one fit.
summary_at_times <- function(object, times, given = Inf, from = 0, conf.int = 0.95,
                             conf.type = "logit", se = NULL, B = 200, level = NULL, ...) {
  check_dots("summary_at_times", ...)
  check_fit(object)
  level <- conf_level(conf.int, level)
  conf.type <- check_conf_type(conf.type)
  tab <- summary_times_table(object, times, given, from, level, conf.type, se, B)
  structure(list(call = object$call, method = object$method,
                 description = method_description(object), n = object$n,
                 given = given, from = from, conf.int = level, conf.type = conf.type,
                 B = B, table = tab),
            class = "summary.gapfit_times")
}

# summary(fit, times = ...) of a stratified fit: the strata's tables bound
# with a first column strata.
summary_strata_at_times <- function(object, times, ...) {
  sums <- lapply(strata_fits(object), summary_at_times, times = times, ...)
  tabs <- lapply(names(sums), function(nm) {
    cbind(data.frame(strata = rep(nm, nrow(sums[[nm]]$table)), stringsAsFactors = FALSE),
          sums[[nm]]$table)
  })
  tab <- do.call(rbind, tabs)
  tab$strata <- factor(tab$strata, levels = names(sums))
  rownames(tab) <- NULL
  one <- sums[[1L]]
  one$call <- attr(object, "call")
  one$n <- vapply(sums, `[[`, 1L, "n")
  one$table <- tab
  one
}

# The label of each quantity of a summary at times.
times_quantity_label <- function(x) {
  cond <- if (is.infinite(x$given) && x$given > 0 && x$from == 0) "T1 < Inf"
          else if (x$from == 0) sprintf("T1 <= %s", format(x$given))
          else sprintf("%s < T1 <= %s", format(x$from), format(x$given))
  c(marginal1 = "First gap time, Kaplan-Meier: P(T1 <= t)",
    marginal2 = "Second gap time over all subjects: P(T2 <= t)",
    conditional = sprintf("Second gap time given %s: P(T2 <= t | %s)",
                          if (cond == "T1 < Inf") "a first event" else cond, cond))
}

#' @rdname print.gapfit
#' @export
print.summary.gapfit_times <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  check_dots("print.summary.gapfit_times", ...)
  if (!is.null(x$call)) {
    cat("Call:\n")
    print(x$call)
    cat("\n")
  }
  cat(sprintf("Method: %s, %s\n", x$method, x$description))
  tab <- x$table
  se_kind <- unique(tab$se[tab$quantity != "marginal1"])
  cat(sprintf("%g%% intervals: %s\n", 100 * x$conf.int,
              paste(vapply(se_kind, function(s) if (s == "analytic")
                sprintf("analytic errors, %s scale", x$conf.type)
                else sprintf("bootstrap percentile (B = %d)", as.integer(x$B)), ""),
                collapse = "; ")))
  labels <- times_quantity_label(x)
  lev <- format(100 * x$conf.int)
  for (q in names(labels)) {
    cat("\n", labels[[q]], "\n", sep = "")
    part <- tab[tab$quantity == q, setdiff(names(tab), c("quantity", "se")), drop = FALSE]
    names(part)[names(part) == "conf.low"] <- sprintf("lower %s%% CI", lev)
    names(part)[names(part) == "conf.high"] <- sprintf("upper %s%% CI", lev)
    print(part, digits = digits, row.names = FALSE)
  }
  invisible(x)
}
