#!/usr/bin/env bash
# Fetches real PDF and CSV documents of other producers from the Debian archive
# and unpacks them under the folder given as argument, one subfolder per
# package. Safe to run again: a package already unpacked is skipped.
set -euo pipefail

dest=${1:?usage: fetch_real_documents.sh DEST}
packages=(debian-policy python-reportlab-doc python3-vega-datasets r-cran-readr)
mkdir -p "$dest"

for p in "${packages[@]}"; do
  [[ -f $dest/$p/.unpacked ]] && continue
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  # A machine whose packages were all present may never have fetched the
  # package lists; refresh them once and try again.
  if ! (cd "$work" && apt-get download -q "$p" >/dev/null 2>"$work/err") &&
     ! { apt-get update -qq >/dev/null 2>&1 &&
         (cd "$work" && apt-get download -q "$p" >/dev/null 2>"$work/err"); }; then
    echo "fetch_real_documents: 'apt-get download $p' failed:" >&2
    cat "$work/err" >&2
    echo "(is the Debian archive reachable, and have the package lists been updated?)" >&2
    exit 1
  fi
  rm -rf "${dest:?}/$p"
  dpkg -x "$work"/*.deb "$dest/$p"
  find "$dest/$p" -name '*.pdf.gz' -exec gunzip -kf {} \;
  touch "$dest/$p/.unpacked"
  rm -rf "$work"
  trap - EXIT
done
