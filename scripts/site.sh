#!/usr/bin/env bash
# make site: builds the pkgdown website (home page from README.md, reference,
# articles from vignettes/ when there are any, news, citation) into
# $BUILD/site, then checks it with scripts/site-check.sh (the home page and a
# reference page rendered by headless Chromium, without console errors).
#
# What is missing is installed when possible: pkgdown from CRAN (through
# scripts/deps.R), and, as root with apt-get, pandoc and the system libraries
# that pkgdown's dependencies compile against. The site is built from a copy
# of the working tree, with gaptimes installed into $BUILD/lib, so the tree
# stays clean. SITE_CHECK=0 skips the check.
set -euo pipefail
BUILD=${BUILD:-build}
R=${R:-R}
RSCRIPT=${RSCRIPT:-Rscript}
export BUILD R RSCRIPT
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
case "$BUILD" in /*) build="$BUILD" ;; *) build="$root/$BUILD" ;; esac
site="$build/site"
mkdir -p "$build"

apt_log="$build/site-apt.log"
apt_updated=0
apt_install() {
  if [ "$(id -u)" != 0 ] || ! command -v apt-get > /dev/null 2>&1; then
    echo "site: missing $*; install them (Debian: apt-get install $*)" >&2
    return 1
  fi
  echo "site: installing $* from Debian"
  if [ "$apt_updated" = 0 ]; then
    apt-get update -qq >> "$apt_log" 2>&1 || true
    apt_updated=1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@" \
    >> "$apt_log" 2>&1 || { echo "site: could not install $* (see $apt_log)" >&2; return 1; }
}

have_r_pkg() { "$RSCRIPT" -e "quit(status = !requireNamespace('$1', quietly = TRUE))" 2> /dev/null; }

# pkgdown, and first the headers its dependencies (curl, textshaping, ragg)
# are compiled against.
if ! have_r_pkg pkgdown; then
  libs=()
  for pc in libcurl:libcurl4-openssl-dev harfbuzz:libharfbuzz-dev fribidi:libfribidi-dev \
            freetype2:libfreetype-dev libpng:libpng-dev libtiff-4:libtiff-dev \
            libjpeg:libjpeg-dev libwebp:libwebp-dev fontconfig:libfontconfig-dev \
            libxml-2.0:libxml2-dev openssl:libssl-dev; do
    pkg-config --exists "${pc%%:*}" 2> /dev/null || libs+=("${pc#*:}")
  done
  command -v pkg-config > /dev/null 2>&1 || libs+=(pkg-config)
  [ "${#libs[@]}" -eq 0 ] || apt_install "${libs[@]}" || true
  "$RSCRIPT" scripts/deps.R pkgdown
fi

# downlit, which runs the examples for pkgdown, needs evaluate 1.0 or later
# (without saying so in its DESCRIPTION). Where the library holds an older
# one, a current evaluate goes into $BUILD/site-lib, which only the site
# build sees.
sitelib="$build/site-lib"
mkdir -p "$sitelib"
"$RSCRIPT" -e '
  lib <- commandArgs(trailingOnly = TRUE)[1L]
  .libPaths(c(lib, .libPaths()))
  if (packageVersion("evaluate") < "1.0.0") {
    message("site: installing evaluate from CRAN into ", lib)
    utils::install.packages("evaluate", lib = lib, repos = "https://cloud.r-project.org",
                            quiet = TRUE)
  }
' "$sitelib"

# pandoc renders README, news and articles.
if ! command -v pandoc > /dev/null 2>&1 && [ -z "${RSTUDIO_PANDOC:-}" ]; then
  apt_install pandoc || exit 1
fi

# pkgdown serves a few JavaScript libraries (headroom, clipboard.js, the
# search's fuse.js, autocomplete.js and mark.js, bootstrap-toc) from copies
# that it downloads once from their CDNs into its cache. Where those CDNs are
# out of reach, the same files come from the npm registry, checked against
# the integrity hashes that pkgdown lists; bootstrap-toc, which is not on npm,
# is then taken from pkgdown's own copy (version 0.4.1, the same interface),
# made to write the markup of 1.0.
deps_r=$(mktemp "${TMPDIR:-/tmp}/gaptimes-site-deps.XXXXXX")
cat > "$deps_r" <<'RCODE'
npm_name <- c("headroom" = "headroom.js", "clipboard.js" = "clipboard",
              "fuse.js" = "fuse.js", "autocomplete.js" = "autocomplete.js",
              "mark.js" = "mark.js")
cdnjs <- "^https://cdnjs\\.cloudflare\\.com/ajax/libs/([^/]+)/([^/]+)/.*$"
deps <- list()
walk <- function(e) {
  if (!is.call(e)) return(invisible())
  if (identical(e[[1L]], quote(cached_dependency))) {
    deps[[length(deps) + 1L]] <<- eval(as.call(c(quote(list), as.list(e)[-1L])))
  } else for (a in as.list(e)[-1L]) walk(a)
}
walk(body(pkgdown:::external_dependencies))
integrity_ok <- function(path, integrity) {
  algo <- sub("-.*", "", integrity)
  digest <- tempfile()
  on.exit(unlink(digest))
  system2("openssl", c("dgst", paste0("-", algo), "-binary", "-out", shQuote(digest),
                       shQuote(path)))
  b64 <- system2("base64", c("-w0", shQuote(digest)), stdout = TRUE)
  identical(paste0(algo, "-", b64), integrity)
}
from_npm <- function(url, integrity, to) {
  lib <- sub(cdnjs, "\\1", url)
  if (!grepl(cdnjs, url) || !lib %in% names(npm_name) || !nzchar(Sys.which("npm")))
    return(FALSE)
  wd <- tempfile()
  dir.create(wd)
  on.exit(unlink(wd, recursive = TRUE))
  pkg <- paste0(npm_name[[lib]], "@", sub(cdnjs, "\\2", url))
  tgz <- suppressWarnings(system2("npm", c("pack", "--silent", "--pack-destination",
                                           shQuote(wd), pkg), stdout = TRUE, stderr = FALSE))
  tgz <- file.path(wd, tail(tgz, 1L))
  if (length(tgz) != 1L || !file.exists(tgz)) return(FALSE)
  utils::untar(tgz, exdir = wd)
  hits <- list.files(wd, recursive = TRUE, full.names = TRUE)
  for (h in hits[basename(hits) == basename(url)])
    if (integrity_ok(h, integrity)) return(file.copy(h, to, overwrite = TRUE))
  FALSE
}
for (d in deps) for (f in d$files) {
  dir <- file.path(tools::R_user_dir("pkgdown", "cache"), d$name, d$version)
  dest <- file.path(dir, basename(f$url))
  if (file.exists(dest) && file.size(dest) > 0) next
  dir.create(dir, recursive = TRUE, showWarnings = FALSE)
  tmp <- tempfile()
  got <- tryCatch(utils::download.file(f$url, tmp, quiet = TRUE, mode = "wb") == 0L,
                  error = function(e) FALSE, warning = function(w) FALSE)
  ok <- got && integrity_ok(tmp, f$integrity)
  if (!ok) ok <- from_npm(f$url, f$integrity, tmp)
  if (!ok && d$name == "bootstrap-toc") {
    # Version 0.4.1 writes the Bootstrap 3 markup (ul, li); what follows it
    # makes it write that of 1.0 (a.nav-link in nav.nav, each sublist right
    # after its heading's link), which pkgdown's Bootstrap 5 style expects.
    ok <- file.copy(system.file("BS3", "assets", "bootstrap-toc.js", package = "pkgdown"),
                    tmp, overwrite = TRUE)
    if (ok) {
      cat(file = tmp, append = TRUE, "
(function() {
  var h = window.Toc.helpers;
  h.createNavList = function() { return $('<nav class=\"nav navbar-nav\"></nav>'); };
  h.createChildNavList = function($parent) {
    var $list = this.createNavList();
    if ($parent.is('a')) { $parent.after($list); } else { $parent.append($list); }
    return $list;
  };
  h.generateNavEl = function(anchor, text) {
    var $a = $('<a class=\"nav-link\"></a>');
    $a.attr('href', '#' + anchor);
    $a.text(text);
    return $a;
  };
})();
")
      message("site: bootstrap-toc ", d$version, " is out of reach; ",
              "using pkgdown's copy of its version 0.4.1")
    }
  }
  if (ok) file.copy(tmp, dest) else message("site: could not get ", f$url)
}
RCODE
"$RSCRIPT" "$deps_r"
rm -f "$deps_r"

bash scripts/install.sh

# A copy of the tree, without the build folder and compiled objects.
work=$(mktemp -d "${TMPDIR:-/tmp}/gaptimes-site.XXXXXX")
trap 'rm -rf "$work"' EXIT
bash scripts/copy-tree.sh "$work/gaptimes"

rm -rf "$site"
echo "site: building into $site"
"$RSCRIPT" -e '
  args <- commandArgs(trailingOnly = TRUE)
  .libPaths(c(normalizePath(args[1L]), normalizePath(args[4L]), .libPaths()))
  # the examples and articles use gaptimes as installed in that library
  # gaptimes is on neither CRAN nor Bioconductor: no "View on CRAN" link, and
  # no asking the two registries about it at every build
  utils::assignInNamespace("cran_link", function(pkg) NULL, "pkgdown")
  override <- list(destination = args[3L])
  # The last section of the reference index in _pkgdown.yml gathers the
  # topics that no other section names; when there are none, it goes (from
  # the copy of _pkgdown.yml that the site is built from).
  pkg <- pkgdown::as_pkgdown(args[2L])
  rows <- tryCatch(pkgdown:::data_reference_index(pkg)$rows, error = function(e) NULL)
  if (length(rows) && length(rows[[length(rows)]]$names) == 0L) {
    meta <- pkg$meta
    meta$reference <- utils::head(meta$reference, -1L)
    yaml::write_yaml(meta, file.path(args[2L], "_pkgdown.yml"))
  }
  pkgdown::build_site(args[2L], preview = FALSE, devel = FALSE, install = FALSE,
                      new_process = FALSE, override = override)
' "$build/lib" "$work/gaptimes" "$site" "$sitelib" > "$build/site.log" 2>&1 || {
  cat "$build/site.log"; echo "site: pkgdown failed" >&2; exit 1; }
grep -E '^(Warning|Error)|^! ' "$build/site.log" || true

# Images that README.md shows from outside man/figures (pkgdown copies only
# that folder).
for img in $(grep -o '!\[[^]]*\]([^)]*)' README.md | sed 's/.*(\(.*\))/\1/' | grep -v '^https\?:'); do
  [ -e "$site/$img" ] || { mkdir -p "$site/$(dirname "$img")"; cp "$img" "$site/$img"; }
done
# KaTeX, which renders the formulas, is the one library that pkgdown's pages
# still load from a CDN. It is served from the site instead: the npm
# package of the same version, checked against the integrity hashes of the
# pages' tags, into $site/deps/katex-<version>.
katex=$(grep -rhoE 'cdn\.jsdelivr\.net/npm/katex@[0-9.]+/dist/' "$site" --include='*.html' | sort -u | head -1)
if [ -n "$katex" ]; then
  kv=$(echo "$katex" | sed -E 's/.*katex@([0-9.]+).*/\1/')
  kcache="$build/site-cache/katex-$kv"
  if [ ! -f "$kcache/katex.min.js" ] && command -v npm > /dev/null 2>&1; then
    ktmp=$(mktemp -d "${TMPDIR:-/tmp}/gaptimes-katex.XXXXXX")
    if (cd "$ktmp" && timeout 300 npm pack --silent "katex@$kv" > /dev/null 2>&1); then
      tar -xzf "$ktmp"/katex-*.tgz -C "$ktmp"
      mkdir -p "$kcache" && cp -R "$ktmp/package/dist/." "$kcache/"
    fi
    rm -rf "$ktmp"
  fi
  kok=0
  if [ -f "$kcache/katex.min.js" ]; then
    kok=1
    while read -r tag; do
      url=$(echo "$tag" | grep -oE '(src|href)="[^"]*"' | sed -E 's/^[a-z]+="(.*)"$/\1/')
      want=$(echo "$tag" | grep -oE 'integrity="[^"]*"' | sed -E 's/^integrity="(.*)"$/\1/')
      f="$kcache/${url#*/dist/}"
      algo=${want%%-*}
      got="$algo-$(openssl dgst "-$algo" -binary "$f" 2> /dev/null | base64 -w0)"
      [ -f "$f" ] && [ "$got" = "$want" ] || { echo "site: $f does not match $url" >&2; kok=0; }
    done < <(grep -rhoE '<(script|link)[^>]*cdn\.jsdelivr\.net/npm/katex@[^>]*>' "$site" --include='*.html' | sort -u)
  fi
  if [ "$kok" = 1 ]; then
    mkdir -p "$site/deps/katex-$kv"
    cp -R "$kcache/." "$site/deps/katex-$kv/"
    while IFS= read -r -d '' page; do
      rel=$(realpath --relative-to="$(dirname "$page")" "$site")
      [ "$rel" = . ] && rel="" || rel="$rel/"
      # a local file is not fetched through CORS: no crossorigin, no integrity
      sed -i -E "s#https://cdn\.jsdelivr\.net/npm/katex@$kv/dist/#${rel}deps/katex-$kv/#g;
                 /deps\/katex-/ s# integrity=\"[^\"]*\"##g;
                 /deps\/katex-/ s# crossorigin=\"anonymous\"##g" "$page"
    done < <(grep -rlZ "cdn.jsdelivr.net/npm/katex@$kv" "$site" --include='*.html')
  else
    echo "site: KaTeX $kv could not be copied into the site; the pages load it from its CDN" >&2
  fi
fi
echo "site: $(find "$site" -name '*.html' | wc -l) pages in $site"

[ "${SITE_CHECK:-1}" = 0 ] || bash scripts/site-check.sh "$site"
