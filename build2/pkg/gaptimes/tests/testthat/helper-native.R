# Calls into the installed native library, built from the package's table of
# methods (gaptimes:::gap_native): a test names a method and an operation,
# never an entry point.
#
# A sample or prepared sample is a list of named arrays. Each routine takes
# the arrays of the table's field list for its operation, coerced to the
# storage mode of the field, then n and the operation's other arguments.
# For kmw and kmpw a list may hold the run key (event2, integer, or prob2,
# double) under the generic name `key`; key_method() tells which of the two
# a key belongs to. n defaults to the length of the first array taken; the
# output arrays and the point result start as NA_real_ (a value no routine
# writes from the samples of these tests: they pass NaN, never NA), unless
# the caller gives a fill or the output itself.

nat_entry <- function(method) {
  info <- gaptimes:::gap_native[[method]]
  if (is.null(info)) stop("no method ", method, " in the table")
  info
}

# The names under which `p` holds the fields: the run key may be `key`.
nat_names <- function(method, p, fields) {
  rk <- nat_entry(method)$run_key
  if (!is.null(rk) && is.null(p[[rk]]) && !is.null(p[["key"]])) fields[fields == rk] <- "key"
  fields
}

# The arrays of `fields` from `p`, in order, each in its field's storage mode.
nat_arrays <- function(method, p, fields) {
  held <- nat_names(method, p, fields)
  modes <- gaptimes:::gap_field_modes[fields]
  out <- Map(function(nm, mode) {
    v <- p[[nm]]
    if (is.null(v)) stop("the sample holds no array ", nm)
    as.vector(v, mode)
  }, held, modes)
  names(out) <- held
  out
}

# The method of kmw and kmpw whose run key has the storage mode of `key`
# (the array itself, or a list holding it as `key`).
key_method <- function(key) {
  if (is.list(key)) key <- key[["key"]]
  tab <- gaptimes:::gap_native
  m <- Filter(function(k) !is.null(tab[[k]]$run_key) &&
                identical(unname(gaptimes:::gap_field_modes[tab[[k]]$run_key]),
                          storage.mode(key)), names(tab))
  stopifnot(length(m) == 1L)
  m
}

nat_n <- function(arrays, n) as.integer(if (is.null(n)) length(arrays[[1L]]) else n)

# The preparation: the arrays of the table's sort_in after the call, under
# the names `s` holds them by (n may be given wrong, zero or negative).
nat_sort <- function(method, s, n = NULL) {
  a <- nat_arrays(method, s, nat_entry(method)$sort_in)
  r <- gaptimes:::native_call(method, "sort", a, nat_n(a, n))
  r <- r[seq_along(a)]
  names(r) <- names(a)
  r
}

# F at the one point (x, y); `result` is the value the result starts from.
nat_dist <- function(method, p, x, y, n = NULL, result = NA_real_) {
  a <- nat_arrays(method, p, nat_entry(method)$fields)
  gaptimes:::native_call(method, "point", a, nat_n(a, n), as.double(x), as.double(y),
                         result = as.double(result))$result
}

# Every pair (xs[i], ys[j]) through the point routine, in the grid's layout.
nat_dist_all <- function(method, p, xs, ys, ...) {
  outer(seq_along(xs), seq_along(ys),
        Vectorize(function(i, j) nat_dist(method, p, xs[i], ys[j], ...)))
}

# The grid over xs by ys as a length(xs) x length(ys) matrix; nx and ny are
# passed as given (wrong, zero or negative on purpose), and the grid starts
# as `out` (by default length(xs) * length(ys) copies of `fill`).
nat_grid <- function(method, p, xs, ys, n = NULL, nx = length(xs), ny = length(ys),
                     fill = NA_real_, out = rep(fill, length(xs) * length(ys))) {
  a <- nat_arrays(method, p, nat_entry(method)$fields)
  g <- gaptimes:::native_call(method, "grid", a, nat_n(a, n), as.double(xs), as.double(ys),
                              as.integer(nx), as.integer(ny), grid = as.double(out))$grid
  matrix(g, length(xs), length(ys))
}

# A marginal that lists its steps (kmw, kmpw, ckm): the raw output arrays
# (times, probs, each of `room` copies of `fill` before the call) and the
# count, which starts at `count`.
nat_marginal <- function(method, p, n = NULL, room = NULL, fill = NA_real_, count = -1L) {
  info <- nat_entry(method)
  stopifnot(info$marginal == "steps")
  a <- nat_arrays(method, p, info$marginal_in)
  if (is.null(room)) room <- length(a[[1L]])
  r <- gaptimes:::native_call(method, "marginal", a, nat_n(a, n),
                              times = rep(as.double(fill), room),
                              probs = rep(as.double(fill), room), count = as.integer(count))
  r[c("times", "probs", "count")]
}

# The same with the steps cut to the count, and the raw arrays kept.
nat_steps <- function(method, p, ...) {
  r <- nat_marginal(method, p, ...)
  k <- seq_len(max(r$count, 0L))
  list(count = r$count, times = r$times[k], probs = r$probs[k],
       raw_times = r$times, raw_probs = r$probs)
}

# A marginal that evaluates at given times (ipcw1, ipcw2) at ys, ny passed as
# given; the output starts as `out` (by default copies of `fill`).
nat_marginal_at <- function(method, p, ys, n = NULL, ny = length(ys), fill = NA_real_,
                            out = rep(fill, length(ys))) {
  info <- nat_entry(method)
  stopifnot(info$marginal == "points")
  a <- nat_arrays(method, p, info$marginal_in)
  gaptimes:::native_call(method, "marginal", a, nat_n(a, n), as.double(ys),
                         probs = as.double(out), as.integer(ny))$probs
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
