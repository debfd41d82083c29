#!/usr/bin/env bash
# Peak memory of a whole scan job: QuillmontDXRscan on the simulated backend
# (10 colour A4 sheets at 300 dpi) under /usr/bin/time -v, for each output
# format, against one page's raw size + 16 MiB. Runs inside the sandbox.
#
#   bench/writers/job_memory.sh [BUILD_DIR]
set -euo pipefail
if [ "${1:-}" = "--inner" ]; then
  build=$2
  out=$(mktemp -d)
  cp "$build/sim/sane/libsane-quildxr-sim.so" /usr/lib/sane/libsane-quildxr.so
  printf 'sheets=10\n' >/etc/sane.d/quildxr-sim.conf
  mkdir -p "$HOME/.QuillmontDXR"
  printf 'scanpath="%s"\nocrpath=""\n' "$out" >"$HOME/.QuillmontDXR/dxrtools.conf"
  printf '#!/bin/sh\nexit 0\n' >/usr/bin/xdg-open && chmod 755 /usr/bin/xdg-open
  # A4 at 300 dpi: 2480 x 3508 pixels, 3 bytes each.
  page=$((2480 * 3508 * 3))
  limit=$((page + 16 * 1024 * 1024))
  printf '%-6s %12s %12s %s\n' format "peak RSS KiB" "limit KiB" result
  for fmt in tiff pdf jpeg bmp; do
    rm -rf "${out:?}"/*
    log=$(mktemp)
    DISPLAY= /usr/bin/time -v "$build/scan/QuillmontDXRscan" -u usb libusb:001:002 -pushscan yes \
      -brightness 3 -contrast 3 -xdpi 300 -ydpi 300 -scanMode 3 -paperId 0 -app file \
      -fileFormat "$fmt" -duplex 0 -mixSizeMode 0 >/dev/null 2>"$log" || true
    rss=$(awk -F: '/Maximum resident set size/ { gsub(/ /, "", $2); print $2 }' "$log")
    files=$(ls "$out" | wc -l)
    res=$([ "${rss:-0}" -gt 0 ] && [ $((rss * 1024)) -le "$limit" ] && echo met || echo "NOT met")
    printf '%-6s %12s %12s %s (%s files, ratio %s)\n' "$fmt" "${rss:-?}" $((limit / 1024)) "$res" "$files" \
      "$(awk -v r="${rss:-0}" -v l=$((limit / 1024)) 'BEGIN { printf "%.2f", r / l }')"
    rm -f "$log"
  done
  rm -rf "$out"
  exit 0
fi
src=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$src/build}" && pwd)
cmake --build "$build" -j2 --target QuillmontDXRscan sane-quildxr-sim >/dev/null 2>&1 ||
  cmake --build "$build" -j2 --target QuillmontDXRscan >/dev/null
[ -x "$build/scan/QuillmontDXRscan" ] && [ -e "$build/sim/sane/libsane-quildxr-sim.so" ] ||
  { echo "build QuillmontDXRscan and the simulated backend first" >&2; exit 2; }
QDXR_BUILD_DIR=$build QDXR_SOURCE_DIR=$src "$src/tests/sandbox/qdxr-sandbox" "$0" --inner "$build"
