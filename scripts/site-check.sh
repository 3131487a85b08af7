#!/usr/bin/env bash
# Checks the website that make site built: renders its home page, the
# reference index, the reference page of gapfit(), the news page and the
# first article (when the package has vignettes) in headless Chromium to PNG
# files (in <site>-check/), and fails when a page is
# missing, refers to a local file that does not exist, loads a script or a
# stylesheet from the network, writes to the browser console (an uncaught
# exception, console.error() or any other message), or renders to an almost
# empty image.
#
# Usage: bash scripts/site-check.sh <site folder>
# Chromium is Debian's package chromium, installed by apt-get when missing
# and running as root. Before the pages, a page with a deliberate console
# error is rendered, to prove that this Chromium's console errors are seen.
set -uo pipefail
site=${1:?usage: site-check.sh <site folder>}
site=$(cd "$site" && pwd)
out="$site-check"
rm -rf "$out"; mkdir -p "$out"

browser=""
for b in chromium chromium-browser google-chrome; do
  command -v "$b" > /dev/null 2>&1 && { browser=$b; break; }
done
if [ -z "$browser" ]; then
  if [ "$(id -u)" = 0 ] && command -v apt-get > /dev/null 2>&1; then
    echo "site-check: installing chromium from Debian"
    { apt-get update -qq &&
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq chromium; } > "$out/apt.log" 2>&1
    command -v chromium > /dev/null 2>&1 && browser=chromium
  fi
  [ -n "$browser" ] || { echo "site-check: no Chromium on this machine (Debian: apt-get install chromium)" >&2; exit 1; }
fi

flags=(--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking
       --disable-component-update --disable-sync --disable-dev-shm-usage --hide-scrollbars
       --window-size=1280,900 --enable-logging=stderr --v=0)
[ "$(id -u)" = 0 ] && flags+=(--no-sandbox)

# render <html file> <png file> <log file>: the console messages end up in the log
render() {
  local profile rc
  profile=$(mktemp -d "${TMPDIR:-/tmp}/gaptimes-chromium.XXXXXX")
  timeout 90 "$browser" "${flags[@]}" --user-data-dir="$profile" --screenshot="$2" \
    "file://$1" > "$3" 2>&1
  rc=$?
  rm -rf "$profile"
  return "$rc"
}
# Console messages in a log. This Chromium writes every console message
# (console.error() as much as console.log()) as an INFO:CONSOLE line, and an
# uncaught exception as one that starts with "Uncaught"; a website whose
# scripts all work writes none, so any of them counts as an error.
console_errors() {
  grep -E ':CONSOLE[:(]|Uncaught' "$1" | sed -E 's/^\[[^]]*\] ?//'
}

# The browser's console errors must be visible to this check.
probe="$out/probe.html"
cat > "$probe" <<'EOF'
<!DOCTYPE html><html><body><p>probe</p>
<script>console.error("gaptimes-site-check-probe"); undefinedFunctionOfTheProbe();</script>
</body></html>
EOF
render "$probe" "$out/probe.png" "$out/probe.log"
if ! console_errors "$out/probe.log" | grep -q 'gaptimes-site-check-probe' ||
   ! console_errors "$out/probe.log" | grep -q 'Uncaught.*undefinedFunctionOfTheProbe'; then
  cat "$out/probe.log" >&2
  echo "site-check: cannot see the console errors of $browser; nothing checked" >&2
  exit 1
fi
rm -f "$probe" "$out/probe.png" "$out/probe.log"

status=0
pages=(index.html reference/index.html reference/gapfit.html news/index.html)
# and the first article, when there are vignettes
article=$(cd "$site" && ls articles/*.html 2> /dev/null | grep -v '^articles/index\.html$' | head -1)
[ -z "$article" ] || pages+=("$article")
for page in "${pages[@]}"; do
  name=$(echo "${page%.html}" | tr / -)
  file="$site/$page"
  if [ ! -f "$file" ]; then
    echo "site-check: $page: missing"; status=1; continue
  fi
  bad=0
  # local files that the page refers to (stylesheets, scripts, images, links)
  dir=$(dirname "$file")
  while read -r ref; do
    ref=${ref%%#*}; ref=${ref%%\?*}
    [ -n "$ref" ] || continue
    [ -e "$dir/$ref" ] || { echo "site-check: $page: refers to $ref, which does not exist"; bad=1; }
  done < <(grep -oE '(src|href)="[^"]*"' "$file" | sed -E 's/^(src|href)="(.*)"$/\2/' |
           grep -vE '^(https?:|mailto:|#|data:|javascript:|//)' | sort -u)
  # scripts and stylesheets from the network: the site is to work offline
  ext=$(grep -oE '<(script|link)[^>]*(src|href)="(https?:)?//[^"]*"[^>]*>' "$file" |
        grep -E '<script|rel="stylesheet"' | grep -oE '(src|href)="[^"]*"' | sort -u)
  if [ -n "$ext" ]; then
    echo "site-check: $page: loads from the network:"; echo "$ext" | head -5 | sed 's/^/    /'; bad=1
  fi
  if ! render "$file" "$out/$name.png" "$out/$name.log"; then
    echo "site-check: $page: $browser failed (log in $out/$name.log)"; bad=1
  fi
  errors=$(console_errors "$out/$name.log")
  if [ -n "$errors" ]; then
    echo "site-check: $page: console errors:"; echo "$errors" | head -5 | sed 's/^/    /'; bad=1
  fi
  # a page that rendered is far larger than an empty 1280 x 900 image
  size=$(stat -c %s "$out/$name.png" 2> /dev/null || echo 0)
  if [ "$size" -lt 20000 ]; then
    echo "site-check: $page: screenshot $out/$name.png is empty ($size bytes)"; bad=1
  fi
  [ "$bad" = 0 ] && echo "site-check: $page: rendered without console errors ($out/$name.png)"
  [ "$bad" = 0 ] || status=1
done
[ "$status" = 0 ] && echo "site-check: passed" || echo "site-check: FAILED"
exit "$status"
