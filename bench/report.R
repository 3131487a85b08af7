# Tables, plot and the README section from the benchmark's results.

md_table <- function(df) {
  head <- paste0("| ", paste(names(df), collapse = " | "), " |")
  align <- paste0("|", paste(ifelse(vapply(df, is.numeric, logical(1)), "---:", ":---"),
                             collapse = "|"), "|")
  body <- apply(df, 1L, function(r) paste0("| ", paste(r, collapse = " | "), " |"))
  c(head, align, body)
}

sci_n <- function(n) ifelse(n >= 1000 & log10(n) == round(log10(n)),
                            paste0("10^", round(log10(n))), format(n, big.mark = ","))

get_time <- function(res, section, method, op, n, impl) {
  r <- res[res$section == section & res$method == method & res$op == op & res$n == n &
           res$impl == impl, , drop = FALSE]
  if (nrow(r) == 0L) return(c(time = NA, ext = FALSE))
  c(time = r$time[1L], ext = r$extrapolated[1L])
}

write_report <- function(res, chk, machine, out_dir, readme) {
  nat <- res[res$section == "native", ]
  ns <- sort(unique(nat$n)); nmax <- max(ns)
  methods <- unique(nat$method)
  ops <- c("prep", "point", "marginal", "grid")
  op_label <- c(prep = "preparation (Sort)", point = "point (Dist)",
                marginal = "marginal", grid = "grid 100 x 100 (Matrix)")
  tm <- function(...) get_time(res, ...)[["time"]]

  # A: native routines
  A <- do.call(rbind, lapply(methods, function(m) do.call(rbind, lapply(ops, function(op) {
    t <- vapply(ns, function(n) tm("native", m, op, n, "ours"), numeric(1))
    r <- nat[nat$method == m & nat$op == op & nat$n == nmax & nat$impl == "ours", ]
    df <- data.frame(method = toupper(m), routine = op_label[[op]], stringsAsFactors = FALSE)
    for (k in seq_along(ns)) df[[paste0("n = ", sci_n(ns[k]))]] <- fmt_time(t[k])
    df$slope <- fmt_ratio(loglog_slope(ns, t), 2)
    df[[paste0("peak RSS at ", sci_n(nmax))]] <- fmt_bytes(r$rss)
    df[[paste0("R heap at ", sci_n(nmax))]] <- fmt_bytes(r$heap)
    df
  }))))

  # B: point estimates against their floors
  B <- do.call(rbind, lapply(methods, function(m) {
    df <- data.frame(method = toupper(m), stringsAsFactors = FALSE)
    for (n in ns) df[[paste0("ratio at ", sci_n(n))]] <-
      fmt_ratio(tm("native", m, "point", n, "ours") / tm("native", m, "point", n, "floor"), 2)
    df[[paste0("point at ", sci_n(nmax))]] <- fmt_time(tm("native", m, "point", nmax, "ours"))
    df[[paste0("floor at ", sci_n(nmax))]] <- fmt_time(tm("native", m, "point", nmax, "floor"))
    df
  }))
  ratio_max <- vapply(methods, function(m)
    tm("native", m, "point", nmax, "ours") / tm("native", m, "point", nmax, "floor"), numeric(1))

  # C: against the plain-R alternative, from the raw sample
  from_raw <- function(m, op, n, impl) {
    if (op == "prep") return(tm("native", m, "prep", n, impl))
    tm("native", m, "prep", n, impl) + tm("native", m, op, n, impl)
  }
  C <- do.call(rbind, lapply(methods, function(m) do.call(rbind, lapply(ops, function(op) {
    df <- data.frame(method = toupper(m), estimate = op_label[[op]], stringsAsFactors = FALSE)
    for (n in ns) {
      ext <- as.logical(get_time(res, "native", m, op, n, "plainR")[["ext"]])
      df[[paste0("speed-up at ", sci_n(n))]] <- paste0(
        fmt_ratio(from_raw(m, op, n, "plainR") / from_raw(m, op, n, "ours"), 1),
        if (isTRUE(ext)) "*" else "")
    }
    df[[paste0("plain R at ", sci_n(nmax))]] <- fmt_time(from_raw(m, op, nmax, "plainR"))
    df[[paste0("ours at ", sci_n(nmax))]] <- fmt_time(from_raw(m, op, nmax, "ours"))
    df
  }))))

  # D: grid cost against nx
  sw <- res[res$section == "nx_sweep", ]
  D <- NULL
  if (nrow(sw)) {
    nxs <- sort(unique(sw$nx))
    D <- do.call(rbind, lapply(methods, function(m) {
      t <- vapply(nxs, function(k) sw$time[sw$method == m & sw$nx == k][1L], numeric(1))
      df <- data.frame(method = toupper(m), stringsAsFactors = FALSE)
      for (k in seq_along(nxs)) df[[paste0("nx = ", nxs[k])]] <- fmt_time(t[k])
      df[["slope in nx"]] <- fmt_ratio(loglog_slope(nxs, t), 2)
      df[["slope in n"]] <- fmt_ratio(loglog_slope(ns, vapply(ns, function(n)
        tm("native", m, "grid", n, "ours"), numeric(1))), 2)
      df
    }))
    sweep_n <- sw$n[1L]
  }

  # E: the R layer
  rl <- res[res$section == "rlayer", ]
  E <- NULL
  if (nrow(rl)) {
    rn <- rl$n[1L]
    E <- do.call(rbind, lapply(methods, function(m) {
      o <- function(op) tm("rlayer", m, op, rn, "ours")
      p <- function(op) tm("rlayer", m, op, rn, "plainR")
      ext <- function(op, impl) isTRUE(as.logical(get_time(res, "rlayer", m, op, rn, impl)[["ext"]]))
      star <- function(op, impl) if (ext(op, impl)) "*" else ""
      data.frame(
        method = toupper(m),
        "new_gapfit" = fmt_time(o("fit")),
        "cdf, 10^4 points" = paste0(fmt_time(o("cdf_1e4")), star("cdf_1e4", "ours")),
        "cdf_grid 200 x 200" = fmt_time(o("cdf_grid_200")),
        "cdf_grid 50 x 50" = fmt_time(o("cdf_grid_50")),
        "plain R: curves" = fmt_time(p("fit")),
        "plain R: 10^4 points" = paste0(fmt_time(p("cdf_1e4")), star("cdf_1e4", "plainR")),
        "plain R: 50 x 50" = paste0(fmt_time(p("cdf_grid_50")), star("cdf_grid_50", "plainR")),
        "x, 50 x 50 from raw" = fmt_ratio((p("fit") + p("cdf_grid_50")) /
                                            (o("fit") + o("cdf_grid_50")), 1),
        "x, 50 x 50 grid alone" = fmt_ratio(p("cdf_grid_50") / o("cdf_grid_50"), 1),
        check.names = FALSE, stringsAsFactors = FALSE)
    }))
  }

  # F: agreement with the plain-R alternative
  Fc <- do.call(rbind, lapply(methods, function(m) {
    r <- chk[chk$method == m, ]
    data.frame(method = toupper(m),
               point = sprintf("%.1e", max(r$max_diff[r$what == "point"])),
               marginal = sprintf("%.1e", max(r$max_diff[r$what == "marginal"])),
               grid = sprintf("%.1e", max(r$max_diff[r$what == "grid"])),
               "R layer" = if (any(!r$what %in% c("point", "marginal", "grid")))
                 sprintf("%.1e", max(r$max_diff[!r$what %in% c("point", "marginal", "grid")]))
               else "-", check.names = FALSE, stringsAsFactors = FALSE)
  }))

  # the plot
  png(file.path(out_dir, "timings.png"), width = 1400, height = 1050, res = 120)
  op_par <- par(mfrow = c(2, 2), mar = c(4.2, 4.2, 2.5, 1))
  cols <- c(kmw = "#1b9e77", kmpw = "#d95f02", ckm = "#7570b3", ipcw1 = "#e7298a",
            ipcw2 = "#66a61e")
  for (op in ops) {
    series <- list()
    for (m in methods) for (impl in c("ours", "plainR", if (op == "point") "floor"))
      series[[paste(m, impl)]] <- vapply(ns, function(n) tm("native", m, op, n, impl), numeric(1))
    yl <- range(unlist(series), na.rm = TRUE)
    plot(NA, xlim = range(ns), ylim = yl, log = "xy", xlab = "n (subjects)",
         ylab = "seconds per call", main = op_label[[op]], xaxt = "n")
    axis(1, at = ns, labels = parse(text = sci_n(ns)))
    grid(equilogs = FALSE)
    for (m in methods) {
      lines(ns, series[[paste(m, "ours")]], col = cols[[m]], lwd = 2, type = "o", pch = 19)
      lines(ns, series[[paste(m, "plainR")]], col = cols[[m]], lwd = 1, lty = 2, type = "o",
            pch = 1)
      if (op == "point")
        lines(ns, series[[paste(m, "floor")]], col = cols[[m]], lwd = 1, lty = 3)
    }
    legend("topleft", bty = "n", cex = 0.8,
           legend = c(toupper(methods), "gaptimes (solid)", "plain R + survfit (dashed)",
                      if (op == "point") "floor (dotted)"),
           col = c(cols[methods], "black", "black", if (op == "point") "black"),
           lty = c(rep(1, length(methods)), 1, 2, if (op == "point") 3), lwd = 2)
  }
  par(op_par)
  dev.off()

  # the text
  nn <- sci_n(nmax)
  intro <- c(
    sprintf("Measured by `make bench` on %s: %s, %d cores; %s; %s (%s). Single-threaded.",
            machine$date, machine$model, machine$cores, machine$r, machine$cxx,
            "the library's flags, -O2 -ffp-contract=off"),
    "",
    paste("Median wall time of one call through `.C` (the copies that `.C` makes of every",
          "argument included), over up to five batches, each batch long enough to be timed",
          "(at least 20 ms), within 1.5 s; calls longer than that run once; a point estimate and its",
          "floor are timed in alternating batches (up to 15 pairs), so that the load of the machine",
          "falls on both alike. Samples are simulated: Weibull",
          "first gaps, exponential second gaps whose rate grows with the first gap, uniform",
          "censoring of the total time, no ties; about 60% of first gaps are observed. Point",
          "estimates at the 75% quantile of the first gaps and the median observed second gap;",
          "grids of 100 x 100 quantiles; IPCW marginals at 100 points. Slopes are least-squares",
          "fits of log time on log n over all sample sizes (the smallest are dominated by the",
          "fixed cost of `.C`)."),
    "",
    paste("Peak memory of one call: *peak RSS* is the rise of the process's VmHWM over its",
          "VmRSS just before the call, after resetting VmHWM through /proc/self/clear_refs",
          "(glibc's mmap threshold fixed at 64 kB so that freed blocks leave the resident",
          "set); it includes the native scratch blocks. *R heap* is the rise of R's",
          "`gc()` \"max used\" vector cells after `gc(reset = TRUE)`: what `.C` copies and",
          "returns."))
  target_lines <- c(
    sprintf("- Point estimates within 3x of their floor at n = %s: %s.", nn,
            paste(sprintf("%s %.2f%s", toupper(methods), ratio_max,
                          ifelse(ratio_max <= 3, "", " (missed)")), collapse = ", ")))
  if (!is.null(D)) {
    snx <- vapply(methods, function(m) {
      t <- sw$time[sw$method == m]; loglog_slope(sw$nx[sw$method == m], t) }, numeric(1))
    gm <- intersect(c("kmw", "kmpw", "ipcw1", "ipcw2"), methods)
    target_lines <- c(target_lines, sprintf(
      "- Grids growing like n * ny, not n * nx * ny (slope of time in nx near 0): %s.",
      paste(sprintf("%s %.2f%s", toupper(gm), snx[gm], ifelse(snx[gm] < 0.5, "", " (missed)")),
            collapse = ", ")))
  }
  if (!is.null(E)) {
    rl_t <- function(m, op, impl) tm("rlayer", m, op, rn, impl)
    sp <- vapply(methods, function(m)
      (rl_t(m, "fit", "plainR") + rl_t(m, "cdf_grid_50", "plainR")) /
        (rl_t(m, "fit", "ours") + rl_t(m, "cdf_grid_50", "ours")), numeric(1))
    sg <- vapply(methods, function(m)
      rl_t(m, "cdf_grid_50", "plainR") / rl_t(m, "cdf_grid_50", "ours"), numeric(1))
    fmt_sp <- function(v) paste(sprintf("%s %.0fx%s", toupper(methods), v,
                                        ifelse(v >= 50, "", " (missed)")), collapse = ", ")
    target_lines <- c(target_lines, sprintf(
      "- R layer at least 50x faster than plain R at n = %s for a 50 x 50 grid: from the raw sample (`new_gapfit` + `cdf_grid` against survfit curves + grid) %s; the grid alone (`cdf_grid` against the plain-R grid given its curves) %s.",
      sci_n(rn), fmt_sp(sp), fmt_sp(sg)))
  }

  body <- c(
    intro, "",
    "![time against n](bench/results/timings.png)", "",
    "Targets:", "", target_lines, "",
    "**Native routines** (median time per call):", "", md_table(A), "",
    sprintf("**Point estimates against their floor**: a loop with the same arguments that makes one pass over the same arrays with the same number of divisions (for CKM, plus one host sort of the selected second gaps), in bench/floor.cpp. Ratio = routine / floor."),
    "", md_table(B), "",
    paste("**Against plain R** (bench/alternative.R: each estimator from its definition with",
          "`survival::survfit`): speed-up from the raw sample, plain R (curves and weights, then",
          "the estimate) over ours (Sort, then the routine). * = the plain-R grid was timed on",
          "a subset of its rows and scaled."), "", md_table(C), "")
  if (!is.null(D)) body <- c(body, sprintf(
    "**Grid cost against nx** at n = %s, ny = 100:", sci_n(sweep_n)), "", md_table(D), "")
  if (!is.null(E)) body <- c(body, sprintf(
    "**R layer** at n = %s (`new_gapfit`, `cdf`, `cdf_grid`) against plain R; * = timed on a subset of the points or rows and scaled:",
    sci_n(rn)), "", md_table(E), "")
  body <- c(body, "**Agreement** with plain R (largest absolute difference over all sample sizes):",
            "", md_table(Fc), "",
            paste("Instruction counts per routine, reproducible from run to run:",
                  "`bash bench/profile.sh` (callgrind). The fast paths (sorts, CKM and IPCW",
                  "grids, CKM point) against the library's previous algorithms, identical bit",
                  "for bit, with their targets: bench/results/fast-paths.md (`make bench`)."))

  scale_file <- file.path(out_dir, "scale.csv")
  if (file.exists(scale_file)) body <- c(body, "", scale_summary(utils::read.csv(scale_file), out_dir))

  writeLines(c("# gaptimes benchmark", "", body), file.path(out_dir, "results.md"))

  # The README section: written to performance.md (README.Rmd takes it as a
  # knitr child) and put in place in README.md, before the closing note that
  # README.md is generated, or at the end.
  section <- c("## Performance", "",
               "    make bench   # about 5 minutes; writes bench/results/ and this section", "",
               body)
  writeLines(section, file.path(out_dir, "performance.md"))
  if (!identical(readme, "none") && file.exists(readme)) {
    old <- readLines(readme)
    # take out the section as it stands (up to the next heading, the note
    # or the end) ...
    start <- grep("^## Performance\\s*$", old)
    if (length(start)) {
      after <- grep("^(## |<!-- README.md is generated)", old)
      after <- after[after > start[1L]]
      end <- if (length(after)) min(after) else length(old) + 1L
      old <- old[-(start[1L]:(end - 1L))]
    }
    # ... and put it back before the closing note, or at the end
    note <- grep("^<!-- README.md is generated", old)
    at <- if (length(note)) note[length(note)] else length(old) + 1L
    before <- old[seq_len(at - 1L)]
    rest <- if (at <= length(old)) old[at:length(old)] else character()
    while (length(before) && before[length(before)] == "") before <- before[-length(before)]
    writeLines(c(before, "", section, if (length(rest)) c("", rest)), readme)
  }
  invisible(NULL)
}

# A paragraph on evaluation at scale from bench/scale.R's table (min times).
scale_summary <- function(sc, dir = "bench/results") {
  get <- function(task, method, n = NULL, m = NULL, threads = 1, algorithm = "kernel") {
    k <- sc$task == task & sc$method == method & sc$threads == threads &
      sc$algorithm == algorithm
    if (!is.null(n)) k <- k & sc$n == n
    if (!is.null(m)) k <- k & sc$m == m
    if (any(k)) sc$min[which(k)[1L]] else NA_real_
  }
  f <- function(v) formatC(v, format = "g", digits = 2)
  n <- min(sc$n)
  big <- max(sc$n)
  grid1 <- vapply(c("kmw", "ckm", "ipcw1"), function(m) get("cdf_grid() 200 x 200", m, n), 0)
  grid4 <- vapply(c("kmw", "ckm", "ipcw1"), function(m) get("cdf_grid() 200 x 200", m, n, threads = 4), 0)
  txt <- c(sprintf(paste(
    "**Evaluation at scale** (bench/results/scale.md, from `bench/scale.R`; n = %s, min of 5):",
    "`cdf()` at 10^5 random points takes %s s for kmw (%s s for 1000 points, against %s s by the",
    "previous evaluation through the native grid); a 200 x 200 `cdf_grid()` takes %s s for kmw,",
    "ckm and ipcw1 on one thread and %s s on four (%s times faster)."),
    f(n), f(get("cdf() at random points", "kmw", n, 1e5)), f(get("cdf() at random points", "kmw", n, 1000)),
    f(get("cdf() at random points", "kmw", n, 1000, algorithm = "previous")),
    paste(f(grid1), collapse = " / "), paste(f(grid4), collapse = " / "),
    paste(f(grid1 / grid4), collapse = " / ")))
  if (big > n) {
    ord <- get("floor: order(gap1)", "-", big, algorithm = "radix")
    fit <- vapply(c("kmw", "ckm", "ipcw1"), function(m) get("gapfit()", m, big, algorithm = "current"), 0)
    both <- vapply(c("kmw", "ckm", "ipcw1"), function(m) get("gapfit() + 100 x 100 grid", m, big), 0)
    rep <- vapply(c("ckm", "ipcw1"), function(m)
      get("gapfit() + 100 x 100 grid reported", m, big, threads = 2, algorithm = "kernel + proper"), 0)
    k <- sc$task == "gapfit() + 100 x 100 grid" & sc$n == big
    mem <- sc$peak_mb[k] / sc$input_mb[k]
    txt <- c(txt, "", sprintf(paste(
      "At n = %s one radix `order(gap1)` takes %s s; `gapfit()` takes %s times that for kmw, ckm",
      "and ipcw1, the fit and one 100 x 100 grid of the estimators' own values %s times, with a",
      "peak resident set %s times the input's size; with the reported (proper) surface of ckm and",
      "ipcw1, whose construction evaluates the raw surface over up to 2000 x 2000 distinct times,",
      "%s times."), f(big), f(ord), paste(f(fit / ord), collapse = " / "),
      paste(f(both / ord), collapse = " / "), paste(f(mem), collapse = " / "),
      paste(f(rep / ord), collapse = " / ")))
  }
  rp_file <- file.path(dir, "replicates.csv")
  if (file.exists(rp_file)) {
    rp <- utils::read.csv(rp_file)
    r1 <- rp[rp$task == "cdf_ci", ]
    txt <- c(txt, "", sprintf(paste(
      "**A bootstrap replicate** (bench/results/replicates.md, from `bench/replicates.R`): a",
      "`cdf_ci()` replicate takes %s its compiled calls' time (%s; kmw, ckm, ipcw1 at n = %s),",
      "against %s before."),
      paste(sprintf("%.1f", r1$ratio), collapse = " / "),
      paste(sprintf("%s n = %s", r1$method, trimws(format(r1$n, scientific = FALSE))), collapse = ", "),
      paste(unique(trimws(format(r1$n, scientific = FALSE))), collapse = ", "),
      paste(sprintf("%.1f", r1$previous_min / r1$native_min), collapse = " / ")))
  }
  txt
}
