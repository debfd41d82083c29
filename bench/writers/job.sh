#!/usr/bin/env bash
# A whole scan job on the simulated backend, which delivers each colour A4
# sheet in 3 s as a scanner does, whatever the resolution: the scan
# application's peak resident memory and the time from the backend's last
# line to the job's file closed, next to the page held whole and written
# after its last line (bench_scan_job held), measured in the same run.
# Rows: 300 and 600 dpi with 10 sheets, 1200 dpi with 2, for every format.
# At 300 dpi the files of both paths are compared byte for byte, in colour,
# gray and line art. Runs inside the sandbox; scratch files go to the build
# directory (a 1200 dpi colour TIFF page is 420 MB).
#
#   bench/writers/job.sh [BUILD_DIR] [FORMATS] [RESOLUTIONS]
set -euo pipefail
if [ "${1:-}" = "--inner" ]; then
  build=$2 formats=$3 dpis=$4
  tool=$(find "$build/bench" -type f -name bench_scan_job -perm -u+x | head -n1)
  work=$(mktemp -d "$build/bench-job.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  scans=$work/scans held=$work/held
  mkdir -p "$scans" "$held"
  cp "$build/sim/sane/libsane-quildxr-sim.so" /usr/lib/sane/libsane-quildxr.so
  mkdir -p "$HOME/.QuillmontDXR"
  printf 'scanpath="%s"\nocrpath=""\n' "$scans" >"$HOME/.QuillmontDXR/dxrtools.conf"
  printf '#!/bin/sh\nexit 0\n' >/usr/bin/xdg-open && chmod 755 /usr/bin/xdg-open
  export DISPLAY=
  mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
  field() { sed -n "s/.*$1=\([^ ]*\).*/\1/p" <<<"$2"; }
  # streamed FORMAT SCANMODE DPI SHEETS PACE_MS -> "rss_kib=.. after_s=.."
  streamed() {
    rm -rf "${scans:?}"/*
    printf 'sheets=%s\npage_ms=%s\neof_stamp=%s\n' "$4" "$5" "$work/eof" >/etc/sane.d/quildxr-sim.conf
    "$tool" run "$work/eof" -- "$build/scan/QuillmontDXRscan" -u usb libusb:001:002 -pushscan yes \
      -brightness 3 -contrast 3 -xdpi "$3" -ydpi "$3" -scanMode "$2" -paperId 0 -app file \
      -fileFormat "$1" -duplex 0 -mixSizeMode 0
  }
  # held FORMAT MODE DPI SHEETS -> "rss_kib=.. after_s=.." (the writer's own time)
  heldrun() {
    rm -rf "${held:?}"/*
    printf 'sheets=%s\neof_stamp=%s\n' "$4" "$work/eof" >/etc/sane.d/quildxr-sim.conf
    # The held program prints its own time first, then the wrapper its line.
    local out
    out=$("$tool" run "$work/eof" -- "$tool" held "$1" "$2" "$3" "$held" 2>/dev/null)
    echo "rss_kib=$(field rss_kib "$(tail -n1 <<<"$out")") after_s=$(field after_s "$(head -n1 <<<"$out")")"
  }
  # Same bytes in the scan folder and the held folder, file by file in order.
  compare() {
    local a b ok=yes
    mapfile -t a < <(find "$scans" -type f | sort)
    mapfile -t b < <(find "$held" -type f | sort)
    [ "${#a[@]}" -eq "${#b[@]}" ] && [ "${#a[@]}" -gt 0 ] || ok=no
    for i in "${!a[@]}"; do
      [ "$ok" = yes ] || break
      "$tool" same "${a[$i]}" "${b[$i]}" || ok=no
    done
    echo "$ok"
  }
  printf '%-5s %-4s %-6s | %-24s | %-26s | %-7s | %s\n' dpi fmt sheets "peak RSS MiB (held)" \
    "after last line s (held)" ratio "same bytes / goals"
  for dpi in $dpis; do
    sheets=$([ "$dpi" -ge 1200 ] && echo 2 || echo 10)
    for fmt in $formats; do
      s=$(streamed "$fmt" 3 "$dpi" "$sheets" 3000)
      h=$(heldrun "$fmt" colour "$dpi" "$sheets")
      same=-
      [ "$dpi" -eq 300 ] && same=$(compare)
      srss=$(field rss_kib "$s") hrss=$(field rss_kib "$h")
      safter=$(field after_s "$s") hafter=$(field after_s "$h")
      ratio=$(awk -v a="$safter" -v b="$hafter" 'BEGIN { printf "%.3f", (b > 0) ? a / b : 0 }')
      goal=$([ "$srss" -le $((24 * 1024)) ] && echo "memory met" || echo "memory NOT met")
      if [ "$dpi" -eq 600 ]; then
        goal="$goal, $(awk -v r="$ratio" 'BEGIN { print (r <= 0.1) ? "time met" : "time NOT met" }')"
      fi
      printf '%-5s %-4s %-6s | %8s (%8s)       | %8s (%8s)         | %7s | %s %s\n' "$dpi" "$fmt" "$sheets" \
        "$(mib "$srss")" "$(mib "$hrss")" "$safter" "$hafter" "$ratio" "$same" "$goal"
    done
  done
  echo
  echo "Same bytes at 300 dpi, 2 sheets, as delivered at once:"
  for mode in gray:2 lineart:0; do
    for fmt in $formats; do
      streamed "$fmt" "${mode#*:}" 300 2 0 >/dev/null
      heldrun "$fmt" "${mode%:*}" 300 2 >/dev/null
      printf '  %-7s %-4s %s\n' "${mode%:*}" "$fmt" "$(compare)"
    done
  done
  exit 0
fi
src=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$src/build}" && pwd)
cmake --build "$build" -j2 --target QuillmontDXRscan sane-quildxr-sim bench_scan_job >/dev/null
QDXR_BUILD_DIR=$build QDXR_SOURCE_DIR=$src "$src/tests/sandbox/qdxr-sandbox" "$0" --inner "$build" \
  "${2:-tiff pdf jpeg bmp}" "${3:-300 600 1200}"
