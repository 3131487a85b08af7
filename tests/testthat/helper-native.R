# Calls into the installed native library, as R's .C does.

# Calls entry point `.entry` of gaptimes.so with the given arguments; NaN and
# infinite values pass through (NAOK). Returns .C's list of (copied) arguments.
# The formal has a name no argument of an entry point can partially match
# (an argument named n = ... would otherwise be taken for it).
native <- function(.entry, ...) {
  .C(.entry, ..., NAOK = TRUE, PACKAGE = "gaptimes")
}

# sort_dd and sort_ddd take their length by value, which .C cannot pass. A
# small shim, compiled once per session, opens the installed gaptimes.so and
# calls the kernel through its exported symbol with `len` by value.
sort_shim <- local({
  dll <- NULL
  function() {
    if (is.null(dll)) {
      dir <- tempfile("sortshim")
      dir.create(dir)
      src <- file.path(dir, "sortshim.c")
      writeLines(c(
        "#include <dlfcn.h>",
        "typedef void (*dd_fn)(double *, double *, int);",
        "typedef void (*ddd_fn)(double *, double *, double *, int);",
        "static void *sym(const char *path, const char *name, void **h) {",
        "  *h = dlopen(path, RTLD_NOW | RTLD_LOCAL);",
        "  return *h ? dlsym(*h, name) : 0;",
        "}",
        "void shim_sort_dd(char **path, double *k, double *v, int *len, int *ok) {",
        "  void *h; dd_fn f = (dd_fn) sym(path[0], \"sort_dd\", &h);",
        "  *ok = f != 0; if (f) f(k, v, *len); if (h) dlclose(h);",
        "}",
        "void shim_sort_ddd(char **path, double *k, double *v1, double *v2, int *len, int *ok) {",
        "  void *h; ddd_fn f = (ddd_fn) sym(path[0], \"sort_ddd\", &h);",
        "  *ok = f != 0; if (f) f(k, v1, v2, *len); if (h) dlclose(h);",
        "}"), src)
      out <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", shQuote(src)),
                     stdout = TRUE, stderr = TRUE)
      so <- sub("\\.c$", .Platform$dynlib.ext, src)
      if (!file.exists(so)) stop("could not build the sort shim:\n", paste(out, collapse = "\n"))
      dll <<- dyn.load(so)
    }
    dll
  }
})

gaptimes_so <- function() getLoadedDLLs()[["gaptimes"]][["path"]]

# sort_dd(keys, vals, len) with len by value; len defaults to the keys' length.
call_sort_dd <- function(keys, vals, len = length(keys)) {
  sort_shim()
  r <- .C("shim_sort_dd", gaptimes_so(), as.double(keys), as.double(vals),
          as.integer(len), ok = integer(1), NAOK = TRUE, PACKAGE = "sortshim")
  stopifnot(r$ok == 1L)
  list(keys = r[[2]], vals = r[[3]])
}

call_sort_ddd <- function(keys, vals1, vals2, len = length(keys)) {
  sort_shim()
  r <- .C("shim_sort_ddd", gaptimes_so(), as.double(keys), as.double(vals1),
          as.double(vals2), as.integer(len), ok = integer(1), NAOK = TRUE, PACKAGE = "sortshim")
  stopifnot(r$ok == 1L)
  list(keys = r[[2]], vals1 = r[[3]], vals2 = r[[4]])
}

# A reference companion Shell sort written in R from the textbook steps,
# ascending or descending, returning the permutation it applies. Used to
# check the native kernels on random inputs beyond the worked cases.
ref_shell_order <- function(key, decreasing = FALSE) {
  L <- length(key)
  perm <- seq_len(L)
  if (L < 2) return(perm)
  h <- 1L
  while (h <= L %/% 9L) h <- 3L * h + 1L
  out_of_order <- if (decreasing) function(a, b) isTRUE(a < b) else function(a, b) isTRUE(a > b)
  while (h > 0L) {
    if (h < L) {
      for (j in (h + 1L):L) {
        v <- key[j]; pv <- perm[j]; p <- j
        while (p > h && out_of_order(key[p - h], v)) {
          key[p] <- key[p - h]; perm[p] <- perm[p - h]; p <- p - h
        }
        key[p] <- v; perm[p] <- pv
      }
    }
    h <- h %/% 3L
  }
  perm
}
