#!/usr/bin/env bash
# USB monitor benchmark: key press to scan-application start, and idle cost
# with three simulated scanners. As root; runs in the sandbox.
#
#   bench/usb/run.sh [BUILD_DIR] [PRESSES] [IDLE_SECONDS]
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$src/build}" && pwd)
cmake --build "$build" -j2 --target bench_usb_monitor bench_usb_scanstamp QuillmontDXRpushd qdxr_usbsim >/dev/null
QDXR_KEEP=$build QDXR_BUILD_DIR=$build QDXR_SOURCE_DIR=$src \
  exec "$src/tests/sandbox/qdxr-sandbox" "$build/bench/usb/bench_usb_monitor" "${2:-5}" "${3:-60}"
