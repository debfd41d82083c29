#!/usr/bin/env bash
# Runs the writer benchmarks: per-page JPEG/TIFF writing against cjpeg and
# tiffcp, and PDF assembly against img2pdf and cat.
#
#   bench/writers/run.sh [BUILD_DIR] [WORK_PARENT_DIR]
#
# BUILD_DIR defaults to ./build; scratch files go to a private directory in
# WORK_PARENT_DIR (default: BUILD_DIR), removed afterwards.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$src/build}
work=${2:-$build}
for t in cjpeg tiffcp img2pdf; do
  command -v "$t" >/dev/null || { echo "missing $t (scripts/install-deps.sh)" >&2; exit 2; }
done
cmake --build "$build" -j2 --target bench_page_writers bench_pdf_assemble >/dev/null
find_bin() { find "$build" -type f -name "$1" -perm -u+x | head -n1; }
pages=$(find_bin bench_page_writers)
pdf=$(find_bin bench_pdf_assemble)
echo "== page writers =="
"$pages" "$work" 10
echo
echo "== PDF assembly =="
"$pdf" "$work" 50
