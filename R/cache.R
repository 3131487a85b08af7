# What a fit computes once for its evaluations: the fit's `cache`.
#
# Everything an evaluation needs that depends on the fit alone (the prepared
# sample, its terms) and costs more than reading it is formed here, once, at
# the end of the fit's construction (gapfit_of_sample(), which bootstrap
# refits go through too), and kept in `fit$cache`, a list with one element
# for each family of estimators that has something to keep (NULL where it
# has nothing). A reader takes it by cached(fit, name), which forms it from
# the fit when the fit does not hold it (a fit built by hand, or one saved
# before the element existed), so that a result never depends on whether
# the cache was there.
#
# Each element's maker is a function of the fit without its cache; its cost
# is part of every fit and every bootstrap replicate, so it must stay a small
# multiple of the preparation.

# A maker also takes `sorts`: orders that the fit's construction had at
# hand, NULL where it had none (a fit built by hand), each element NULL
# where it was not at hand (then the maker sorts for itself):
#   sorts$order  the canonical order: the rows of fit$data in the order of
#                the prepared sample (given whenever the fit formed it);
#   sorts$gap1   kmw, kmpw: the prepared positions (1-based) in the order of
#                gap1 ascending, ties by position, when at hand (today it is
#                not: NULL); the other methods' prepared sample is in gap1
#                order already;
#   sorts$total  ipcw1, ipcw2: the prepared positions in the order of the
#                total time ascending, ties by position (the order of
#                prepared$total; kmw's prepared sample is in total order).

# The makers, one per element of the cache.
cache_makers <- list(
  ipcw = function(fit, sorts = NULL) ipcw_fit_cache(fit, sorts),
  ckm = function(fit, sorts = NULL) ckm_fit_cache(fit, sorts),
  weighted = function(fit, sorts = NULL) weighted_fit_cache(fit, sorts)
)

# The cache of a fit: every maker's element.
fit_cache <- function(fit, sorts = NULL) {
  lapply(cache_makers, function(make) make(fit, sorts))
}

# Element `name` of the cache of a fit, formed when the fit does not hold it.
cached <- function(fit, name) {
  v <- fit$cache[[name]]
  if (is.null(v) && !(name %in% names(fit$cache))) v <- cache_makers[[name]](fit)
  v
}

# The ipcw1/ipcw2 element: what the reported IPCW estimates need of the fit
# (the positive masses, ipcw_mass_table()), or NULL for other methods. It
# reads the fit's canonical order (`sorts$order`) and the order of its
# totals (`sorts$total`) when given.
ipcw_fit_cache <- function(fit, sorts = NULL) {
  if (method_info(fit$method)$kernel != "ipcw") return(NULL)
  ipcw_mass_table(fit, sorts$order, sorts$total)
}



# The ckm element: the proper grid of the reported ckm surface (the raw
# surface on the grid of the distinct observed times, transported; see
# ckm_proper()), or NULL for other methods. Every reported ckm value is read
# off it.
ckm_fit_cache <- function(fit, sorts = NULL) {
  if (method_info(fit$method)$kernel == "ckm") ckm_cache(fit)
}
