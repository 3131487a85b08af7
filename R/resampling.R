# The resampling engine: stream seeds, the source a replicate draws from, the
# refit of a resample, and the replicate loop on one core, on forked
# processes, on a cluster or on a future plan. What a replicate draws and
# evaluates comes from the table of statistics (R/statistics.R).
#
# Reproducibility rests on one rule: replicate b always draws its resample
# from its own L'Ecuyer-CMRG stream b, and the B stream seeds are derived in
# the calling process before any work is handed out. How the replicates are
# then split among processes (chunks, rounds, workers) changes nothing in the
# numbers.

# Whether the process pid of this machine runs (a zombie, ended but not yet
# reaped, does not).
process_alive <- function(pid) {
  if (!isTRUE(tools::pskill(pid, 0L))) return(FALSE)
  stat <- sprintf("/proc/%d/stat", pid)
  if (!file.exists(stat)) return(TRUE)
  st <- tryCatch(readLines(stat, n = 1L, warn = FALSE), error = function(e) "")
  !grepl("^[0-9]+ \\(.*\\) Z", st)
}

# Evaluates expr, a call on the cluster cl, so that a worker that ends (a
# killed or crashed process; the connection to it fails) is an error that
# says so: which worker, where known (`workers` holds their process ids and
# hosts), and that the cluster cannot be used again.
cluster_call <- function(cl, workers, expr) {
  tryCatch(expr, error = function(e) {
    dead <- integer(0)
    if (!is.null(workers) && .Platform$OS.type == "unix") {
      here <- workers$host == Sys.info()[["nodename"]]
      # a process just killed may linger a moment (as a zombie until reaped)
      for (wait in c(0, 0.05, 0.1, 0.2, 0.4)) {
        Sys.sleep(wait)
        dead <- which(here & !is.na(workers$pid) & !vapply(workers$pid, process_alive, TRUE))
        if (length(dead)) break
      }
    }
    what <- if (length(dead)) {
      sprintf("worker%s %s (process%s %s) ended", if (length(dead) > 1L) "s" else "",
              paste(dead, collapse = ", "), if (length(dead) > 1L) "es" else "",
              paste(workers$pid[dead], collapse = ", "))
    } else {
      "a worker failed or ended"
    }
    gap_abort(sprintf("the cluster 'cl' (%d workers) failed: %s (%s). A cluster whose worker has ended cannot be used again: make a new one with parallel::makeCluster() (stopping this one with try(parallel::stopCluster(cl)))",
                      length(cl), what,
                      trimws(conditionMessage(e))), "cluster", arg = "cl", workers = dead,
              parent = e)
  })
}

# The B stream seeds: one draw from the caller's generator seeds the
# L'Ecuyer-CMRG generator, whose successive streams go to replicates 1..B.
# The caller's generator is left as that draw left it.
boot_seeds <- function(B) {
  genv <- globalenv()
  iseed <- sample.int(.Machine$integer.max, 1L)
  caller <- get(".Random.seed", envir = genv, inherits = FALSE)
  on.exit(assign(".Random.seed", caller, envir = genv))
  RNGkind("L'Ecuyer-CMRG")
  set.seed(iseed)
  s <- get(".Random.seed", envir = genv, inherits = FALSE)
  seeds <- vector("list", B)
  seeds[[1L]] <- s
  for (b in seq_len(B - 1L)) {
    s <- parallel::nextRNGStream(s)
    seeds[[b + 1L]] <- s
  }
  seeds
}

# What a replicate needs of the fit: the sample, checked as gapfit() checks
# it and put into the method's canonical order (so that the resamples, like
# the fit, do not depend on the order of the caller's rows), and the settings
# to refit with. The censoring survival of ipcw2 travels as the values of
# each subject, which the fit holds, so that no replicate calls the caller's
# functions (which may refer to objects a cluster worker lacks).
boot_source <- function(fit) {
  d <- fit$data
  if (!is.list(d)) {
    gap_abort("'fit' holds no sample to resample: fit$data must be the data frame made by gapfit()",
              "fit", arg = "fit")
  }
  s <- tryCatch(validate_sample(d$gap1, d$event1, d$gap2, d$event2), error = function(e) {
    gap_abort(sprintf("the sample held in fit$data is not one gapfit() accepts (was it edited? refit with gapfit()): %s",
                      conditionMessage(e)), "fit", arg = "fit")
  })
  n <- length(s$gap1)
  if (n != fit$n) {
    gap_abort(sprintf("fit$data holds %d subjects but the fit was made of n = %d (was it edited? refit with gapfit())",
                      n, fit$n), "fit", arg = "fit")
  }
  s <- as_sample(s$gap1, s$event1, s$gap2, s$event2)
  supplied <- isTRUE(fit$prob2_supplied)
  if (supplied) s$prob2 <- validate_prob2(d$prob2, n)
  info <- method_info(fit$method)
  for (nm in names(info$censoring)) {
    at <- info$censoring[[nm]]
    v <- fit$prepared[[nm]][match(s[[at]], fit$prepared[[at]])]
    if (anyNA(v)) {
      gap_abort(sprintf("fit$data does not match the prepared sample of the fit: no censoring survival '%s' for the %s of row %d of fit$data (was the fit edited? refit with gapfit())",
                        nm, at, which(is.na(v))[1L]), "fit", arg = "fit")
    }
    s[[nm]] <- v
  }
  pd <- fit$presmooth_data
  o <- canonical_order(fit$method, s, pd)
  pick <- function(v) if (!is.null(v)) v[o]
  src <- list(gap1 = s$gap1[o], event1 = s$event1[o], gap2 = s$gap2[o], event2 = s$event2[o],
              prob2 = if (supplied) s$prob2[o], method = fit$method,
              csurv1 = pick(s$csurv1), csurv = pick(s$csurv),
              presmooth = fit$presmooth,
              presmooth_data = if (!is.null(pd)) pd[o, , drop = FALSE])
  src$base <- replicate_base(src, s$total[o], ordered = TRUE)
  src
}

# The arrays of a source whose resamples boot_refit() may take as they are.
base_arrays <- c("gap1", "event1", "gap2", "event2", "prob2", "csurv1", "csurv")

# What a refit of a resample can take from its source rather than redo: the
# source's arrays as they were (the sample as as_sample() makes it), its
# total times, whether those are the plain sums (time_fix() changed none,
# so that it changes none in a resample either, whose distinct totals lie
# further apart than the tolerance of the larger sample) and whether the
# source is in the method's canonical order (then a resample taken in the
# order of its indices is too: subjects equal on every key are equal).
# `total` is time_fix() of the sums, when known.
replicate_base <- function(src, total = NULL, ordered = FALSE) {
  plain <- src$gap1 + src$gap2
  if (is.null(total)) total <- time_fix(plain)
  c(src[base_arrays], list(total = total, exact = identical(total, plain), ordered = ordered))
}

# Whether the source's base holds: its arrays are still those of the source.
base_holds <- function(src) {
  b <- src$base
  !is.null(b) && all(vapply(base_arrays, function(k) identical(src[[k]], b[[k]]), NA))
}

# Largest table of the points' buckets a replicate kernel sums, beyond the
# sample's size.
replicate_table_slack <- 65536

# The plan of the replicate kernels for the statistic rows `rows` of a
# source, or NULL where a replicate refits: the Kaplan-Meier-weighted fits
# (kmpw with its probabilities given) and ipcw1, from a source in canonical
# order whose totals time_fix() leaves alone. Besides the rows' plan
# (rows_plan()) it codes what is the same in every replicate: the cell of
# each subject among the buckets of the pairs at which F is summed (the
# non-negative ones; those beyond the bucket of the largest value get -1)
# and each point's cell, the subjects' tie groups of gap1 (and of the total
# for ipcw1) with their indicators, and the number of gap1 groups not above
# each time of the first gap's estimate.
replicate_plan <- function(src, rows) {
  if (is.null(rows) || !length(rows$kind) || !base_holds(src)) return(NULL)
  b <- src$base
  if (!isTRUE(b$exact) || !isTRUE(b$ordered)) return(NULL)
  kind <- if (src$method == "kmw" || (src$method == "kmpw" && !is.null(src$prob2))) {
    "weighted"
  } else if (src$method == "ipcw1") {
    "ipcw1"
  } else {
    return(NULL)
  }
  plan <- rows_plan(rows)
  a <- plan$a
  bb <- plan$b
  # the marginal of the second gap of ipcw1 is F(Inf, y) of its masses
  if (kind == "ipcw1" && length(plan$t2)) {
    a <- c(a, rep(Inf, length(plan$t2)))
    bb <- c(bb, plan$t2)
  }
  a <- as.double(a)
  bb <- as.double(bb)
  neg <- a < 0 | bb < 0
  k <- kernel_points_of(a[!neg], bb[!neg])
  nx <- length(k$ux)
  ny <- length(k$uy)
  n <- length(b$gap1)
  if (as.double(nx) * ny > n + replicate_table_slack) return(NULL)
  g1 <- tie_codes(b$gap1, b$event1)
  out <- c(plan, list(kind = kind, pairs = length(a), neg = neg, n = as.integer(n),
                      code = cell_codes(b$gap1, b$gap2, k$ux, k$uy),
                      cells = as.integer(k$qx + nx * k$qy),
                      group1 = g1$group, k1 = findInterval(plan$t1, g1$time)))
  if (kind == "weighted") {
    out$delta <- as.double(if (src$method == "kmpw") b$prob2 else b$event2)
    out$dims <- as.integer(c(nx, ny, length(out$cells), length(plan$t1), length(g1$time),
                             length(plan$t2)))
    out$gap2 <- if (length(plan$t2)) b$gap2 else numeric(0)
  } else {
    gt <- tie_codes(b$total, b$event2)
    out$time1 <- g1$time
    out$groupt <- gt$group
    out$timet <- gt$time
    out$dims <- as.integer(c(nx, ny, length(out$cells), length(plan$t1), length(g1$time),
                             length(gt$time)))
  }
  out
}

# Each subject's cell among the buckets of the ascending query values ux by
# uy (the bucket of a time: the first value not below it), as a 0-based
# index of the column-major table, or -1 beyond the last value of either.
cell_codes <- function(gap1, gap2, ux, uy) {
  nx <- length(ux)
  bx <- findInterval(gap1, ux, left.open = TRUE)
  by <- findInterval(gap2, uy, left.open = TRUE)
  as.integer(ifelse(bx < nx & by < length(uy), bx + nx * by, -1L))
}

# The tie groups of the times t (0-based, ascending) with the indicators e,
# coded 2 g + e, and the groups' times.
tie_codes <- function(t, e) {
  u <- sort(unique(t), method = "radix")
  list(group = 2L * (findInterval(t, u) - 1L) + as.integer(e), time = u)
}

# The values of the plan's rows on the resample that draws subject i of the
# source count[i] times: the values statistic_values() gives on its fit, by
# one kernel call; NULL where the kernel leaves the replicate to a refit
# (IPCW masses that add up to about 1 or more, which a fit cuts).
replicate_values <- function(src, count, plan) {
  d <- plan$dims
  if (plan$kind == "weighted") {
    r <- gap_c("GtReplicateWeighted", count, plan$delta, plan$n, plan$code, d, plan$cells,
               if (d[4L]) plan$group1 else integer(0), plan$k1, plan$gap2, plan$t2,
               out_f = double(d[3L]),
               out_first = double(d[4L]), out_marg = double(d[6L]))
    marg <- pmin(r$out_marg, 1)
  } else {
    r <- gap_c("GtReplicateIPCW1", count, plan$n, plan$code, d, plan$cells, plan$group1,
               plan$time1, plan$groupt, plan$timet, plan$k1, time_tolerance,
               out_f = double(d[3L]), out_first = double(d[4L]), status = 0L)
    if (r$status != 0L) return(NULL)
  }
  f <- numeric(plan$pairs)
  f[!plan$neg] <- r$out_f
  f <- pmin(f, 1)
  if (plan$kind == "ipcw1") {
    k <- length(plan$a)
    marg <- f[k + seq_along(plan$t2)]
    f <- f[seq_len(k)]
  }
  t2 <- plan$t2
  ctx <- list(first = list(time = plan$t1, prob = r$out_first),
              marginal2 = function(y) marg[match(y, t2)])
  rows_values(plan, f, ctx)
}

# The fit of the subjects idx (with repeats) of a source: the fit gapfit()
# would make of them. The resampled arrays are time-fixed already (time_fix()
# leaves a subset of fixed times as it is), and where the source's base
# holds (its arrays are still those of the source: gaptest() draws samples
# into a source) the totals and the canonical order come from it.
boot_refit <- function(src, idx) {
  b <- src$base
  if (!base_holds(src)) {
    return(new_gapfit(src$gap1[idx], src$event1[idx], src$gap2[idx], src$event2[idx],
                      src$method, prob2 = if (!is.null(src$prob2)) src$prob2[idx],
                      csurv1 = if (!is.null(src$csurv1)) src$csurv1[idx],
                      csurv = if (!is.null(src$csurv)) src$csurv[idx], warn = FALSE,
                      presmooth = src$presmooth,
                      presmooth_data = if (!is.null(src$presmooth_data))
                        src$presmooth_data[idx, , drop = FALSE]))
  }
  s <- list(gap1 = src$gap1[idx], event1 = src$event1[idx], gap2 = src$gap2[idx],
            event2 = src$event2[idx])
  sc <- NULL
  if (b$exact) {
    s$total <- b$total[idx]
    # the resample in canonical order is the source at the sorted indices,
    # read in ascending order
    if (b$ordered) {
      at <- sort(idx, method = "radix")
      sc <- canonical_arrays(src$method, c(src[c("gap1", "event1", "gap2", "event2", "prob2")],
                                           list(total = b$total)),
                             src$csurv1, src$csurv, at)
    }
  } else {
    s$total <- time_fix(s$gap1 + s$gap2)
  }
  gapfit_of_sample(s, src$method, prob2 = if (!is.null(src$prob2)) src$prob2[idx],
                   csurv1 = if (!is.null(src$csurv1)) src$csurv1[idx],
                   csurv = if (!is.null(src$csurv)) src$csurv[idx], warn = FALSE,
                   presmooth = src$presmooth,
                   presmooth_data = if (!is.null(src$presmooth_data))
                     src$presmooth_data[idx, , drop = FALSE], sc = sc)
}

# Runs the replicates of one chunk, each from its own stream seed (or, for a
# draw with what$seeded FALSE, with its task as what$index), in the
# process it is called in. Returns the replicate estimates (a row per
# replicate), the number of replicates that warned and the first warning, or
# an error condition for the caller to raise. The process's own generator is
# restored on exit.
boot_chunk <- function(seeds, src, what) {
  genv <- globalenv()
  had <- exists(".Random.seed", envir = genv, inherits = FALSE)
  saved <- if (had) get(".Random.seed", envir = genv, inherits = FALSE)
  on.exit(if (had) assign(".Random.seed", saved, envir = genv)
          else if (exists(".Random.seed", envir = genv, inherits = FALSE))
            rm(".Random.seed", envir = genv))
  n <- length(src$gap1)
  k <- length(seeds)
  values <- matrix(NA_real_, k, what$size)
  setup <- gap_draw_setup[[what$draw]]
  if (!is.null(setup)) what <- setup(src, what)
  warned <- 0L
  first_warning <- NULL
  tryCatch({
    for (b in seq_len(k)) {
      if (isFALSE(what$seeded)) what$index <- seeds[[b]]
      else assign(".Random.seed", seeds[[b]], envir = genv)
      this_warned <- FALSE
      values[b, ] <- withCallingHandlers(
        gap_draws[[what$draw]](src, what, n),
        warning = function(w) {
          if (!this_warned) {
            this_warned <<- TRUE
            warned <<- warned + 1L
            if (is.null(first_warning)) first_warning <<- conditionMessage(w)
          }
          invokeRestart("muffleWarning")
        })
    }
    list(values = values, warned = warned, first_warning = first_warning)
  }, error = function(e) {
    structure(list(message = conditionMessage(e)),
              class = c("gaptimes_boot_failure", "error", "condition"))
  })
}

# Loads gaptimes on each worker of a cluster; stops naming those where it
# cannot be loaded. The function sent has the base environment, so that it
# can be unserialized on a worker that lacks gaptimes.
boot_load_workers <- function(cl) {
  loader <- function() {
    tryCatch({
      suppressPackageStartupMessages(library("gaptimes", character.only = TRUE))
      c("", Sys.getpid(), Sys.info()[["nodename"]])
    }, error = function(e) c(conditionMessage(e), Sys.getpid(), Sys.info()[["nodename"]]))
  }
  environment(loader) <- baseenv()
  got <- cluster_call(cl, NULL, parallel::clusterCall(cl, loader))
  res <- vapply(got, `[[`, "", 1L)
  workers <- list(pid = as.integer(vapply(got, `[[`, "", 2L)),
                  host = vapply(got, `[[`, "", 3L))
  bad <- which(nzchar(res))
  if (length(bad)) {
    gap_abort(sprintf("gaptimes could not be loaded on cluster worker%s %s: %s (install it there, or set the workers' library path with parallel::clusterCall(cl, function(p) .libPaths(p), path))",
                      if (length(bad) == 1L) "" else "s", paste(bad, collapse = ", "),
                      res[bad[1L]]), "package", arg = "cl")
  }
  invisible(workers)
}

# The B x (points) matrix of replicate estimates of `what`, replicate b from
# stream b, computed on one core, `cores` forked processes or the cluster cl.
# `src` is what the replicates draw from (gaptest() gives its own); it is
# built (and checked) before any random number is drawn. A draw that needs
# no random numbers (what$seeded FALSE: the exact test's assignments) gets
# `tasks`, replicate b the value tasks[[b]], and no number is drawn.
boot_replicates <- function(fit, what, B, cores, cl, progress, src = boot_source(fit),
                            tasks = NULL) {
  force(src)
  check_replicate_values(B, what$size)
  seeds <- if (is.null(tasks)) boot_seeds(B) else tasks
  backend <- boot_backend(cores, cl, src, what, B)
  boot_rounds(backend, seeds, what, progress)
}

# How chunks of replicates are run: a function of a list of chunks (each a
# list of stream seeds) returning their boot_chunk() results, and the number
# of workers it uses at once.
boot_backend <- function(cores, cl, src, what, B) {
  if (identical(cl, "future")) {
    # One future per chunk on whatever future::plan() is set. The chunks draw
    # from their own streams, so the future framework's seeding is not used;
    # boot_chunk() leaves each worker's generator as it found it.
    w <- future::nbrOfWorkers()
    return(list(workers = as.integer(if (is.finite(w)) max(1, min(w, B)) else B),
                run = function(tasks) future.apply::future_lapply(
                  tasks, boot_chunk, src = src, what = what, future.seed = FALSE,
                  future.packages = "gaptimes", future.scheduling = 1)))
  }
  if (!is.null(cl)) {
    workers <- boot_load_workers(cl)
    return(list(workers = length(cl),
                run = function(tasks) cluster_call(cl, workers, parallel::parLapply(
                  cl, tasks, boot_chunk, src = src, what = what))))
  }
  if (cores > 1L && .Platform$OS.type == "windows") {
    gap_warn("forking is not available on Windows: running on one core; pass a cluster as 'cl' to use several",
             "platform", arg = "cores")
    cores <- 1L
  }
  cores <- cap_cores(cores, B)
  run <- if (cores > 1L) {
    function(tasks) parallel::mclapply(tasks, boot_chunk, src = src, what = what,
                                       mc.cores = min(cores, length(tasks)),
                                       mc.set.seed = FALSE, mc.preschedule = TRUE)
  } else {
    function(tasks) lapply(tasks, boot_chunk, src = src, what = what)
  }
  list(workers = cores, run = run)
}

# The number of forked workers for `cores` (a whole number, at least 1) and B
# replicates: no more than the replicates, nor than the cores of the machine
# (said in a message).
cap_cores <- function(cores, B) {
  avail <- parallel::detectCores()
  if (!is.na(avail) && cores > avail) {
    message(sprintf("'cores' = %.0f is more than the %d cores of this machine: running on %d",
                    cores, avail, avail))
    cores <- avail
  }
  as.integer(min(cores, B))
}

# Runs the replicates in rounds of one chunk per worker: a single round
# without a progress bar, up to 20 rounds with one. Collects the values,
# raises the first failure, and warns once about replicates that warned.
boot_rounds <- function(backend, seeds, what, progress) {
  B <- length(seeds)
  workers <- backend$workers
  rounds <- if (progress) min(20L, ceiling(B / workers)) else 1L
  chunk_of <- as.integer(pmin(ceiling(seq_len(B) / (B / (rounds * workers))),
                              rounds * workers))
  chunks <- split(seq_len(B), factor(chunk_of, levels = seq_len(rounds * workers)))
  chunks <- chunks[lengths(chunks) > 0L]
  reps <- replicate_matrix(B, what$size)
  warned <- 0L
  first_warning <- NULL
  pb <- NULL
  if (progress) {
    pb <- utils::txtProgressBar(min = 0, max = B, style = 3)
    on.exit(close(pb))
  }
  done <- 0L
  for (r in seq(1L, length(chunks), by = workers)) {
    these <- chunks[r:min(length(chunks), r + workers - 1L)]
    res <- backend$run(lapply(these, function(i) seeds[i]))
    for (k in seq_along(these)) {
      out <- res[[k]]
      if (inherits(out, "gaptimes_boot_failure")) {
        gap_abort(sprintf("refitting a bootstrap resample failed: %s", out$message), "estimate")
      }
      if (!is.list(out) || !is.matrix(out$values)) {
        msg <- if (inherits(out, "try-error")) as.character(out)
               else "a worker process ended without a result"
        gap_abort(sprintf("bootstrap replicates were lost: %s", trimws(msg)), "cluster")
      }
      reps[these[[k]], ] <- out$values
      warned <- warned + out$warned
      if (is.null(first_warning)) first_warning <- out$first_warning
      done <- done + length(these[[k]])
    }
    if (!is.null(pb)) utils::setTxtProgressBar(pb, done)
  }
  if (warned > 0L) {
    gap_warn(sprintf("refitting gave warnings in %d of %d bootstrap replicates; the first: %s",
                     warned, B, first_warning), "replicates")
  }
  reps
}
