# Shared set-up of the validation scripts, sourced after they set `here`
# (their own folder) and `default_cores`: the library given as the first
# argument, the package, and the settings from the environment: QUICK=1
# (fewer samples; results in results/quick), CORES, SEED (default 2026).
args <- commandArgs(trailingOnly = TRUE)
if (length(args) && nzchar(args[1L])) .libPaths(c(normalizePath(args[1L]), .libPaths()))
suppressPackageStartupMessages(library(gaptimes))
invisible(loadNamespace("mgcv"))   # once, before the workers fork

quick <- nzchar(Sys.getenv("QUICK")) && Sys.getenv("QUICK") != "0"
cores <- as.integer(Sys.getenv("CORES", ""))
if (is.na(cores) || cores < 1L) cores <- default_cores
seed0 <- as.integer(Sys.getenv("SEED", "2026"))
out_dir <- if (quick) file.path(here, "results", "quick") else file.path(here, "results")
dir.create(out_dir, recursive = TRUE, showWarnings = FALSE)
