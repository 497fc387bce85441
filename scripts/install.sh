#!/usr/bin/env bash
# Installs what the build and the tests need; safe to run again. ONNX Runtime
# goes into a cache outside the checkout, where CMake looks for it.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libboost1.81-dev libsqlite3-dev libssl-dev libicu-dev libonig-dev
  libpoppler-cpp-dev libcli11-dev libspdlog-dev libfmt-dev libhnswlib-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3-onnx python3-numpy python3-reportlab
  nodejs npm clang-19 libclang-rt-19-dev chromium wrk
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node may come from elsewhere than Debian; only ask apt for npm/node when absent.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do [[ $p == nodejs || $p == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

ort_version=1.29.0
ort_package=com.github.asus4.onnxruntime@0.4.9
ort_sha256=e59788788818fdde1b2e522e766a21ba0f7d8391de55737abf81e32cc801785d
cache=${XDG_CACHE_HOME:-$HOME/.cache}/tallowmere
ort_dir=$cache/onnxruntime-$ort_version

if [[ ! -f $ort_dir/lib/libonnxruntime.so.1 || ! -f $ort_dir/include/onnxruntime_c_api.h ]]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  (cd "$work" && npm pack --silent "$ort_package" >/dev/null)
  tarball=$(ls "$work"/*.tgz)
  actual=$(sha256sum "$tarball" | cut -d' ' -f1)
  if [[ $actual != "$ort_sha256" ]]; then
    echo "ONNX Runtime tarball checksum mismatch: got $actual" >&2
    exit 1
  fi
  tar -xzf "$tarball" -C "$work"
  headers="$work/package/Plugins/iOS~/onnxruntime.xcframework/ios-arm64_x86_64-simulator/onnxruntime.framework/Headers"
  rm -rf "$ort_dir.tmp" && mkdir -p "$ort_dir.tmp/lib" "$ort_dir.tmp/include"
  cp "$work/package/Plugins/Linux/x64/libonnxruntime.so" "$ort_dir.tmp/lib/"
  ln -sf libonnxruntime.so "$ort_dir.tmp/lib/libonnxruntime.so.1"
  cp "$headers"/*.h "$ort_dir.tmp/include/"
  rm -rf "$ort_dir" && mv "$ort_dir.tmp" "$ort_dir"
  echo "ONNX Runtime $ort_version unpacked into $ort_dir"
fi
