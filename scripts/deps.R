# Installs the R packages that the project's make targets need and that the
# machine lacks, from CRAN. Usage: Rscript scripts/deps.R pkg1 pkg2 ...
pkgs <- commandArgs(trailingOnly = TRUE)
if (length(pkgs) == 0L) pkgs <- c("testthat", "survival")
missing <- pkgs[!vapply(pkgs, requireNamespace, logical(1), quietly = TRUE)]
if (length(missing)) {
  lib <- Sys.getenv("R_LIBS_USER")
  if (!nzchar(lib) || !dir.exists(lib)) lib <- .libPaths()[1L]
  if (file.access(lib, 2L) != 0L) {
    lib <- path.expand(Sys.getenv("R_LIBS_USER"))
    dir.create(lib, recursive = TRUE, showWarnings = FALSE)
  }
  message("installing from CRAN: ", paste(missing, collapse = ", "))
  utils::install.packages(missing, lib = lib, repos = "https://cloud.r-project.org",
                          Ncpus = max(1L, parallel::detectCores() - 1L), quiet = TRUE)
  still <- missing[!vapply(missing, requireNamespace, logical(1), quietly = TRUE)]
  if (length(still)) stop("could not install: ", paste(still, collapse = ", "))
}
