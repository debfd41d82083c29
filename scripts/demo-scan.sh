#!/usr/bin/env bash
# Installs what is missing, builds, and runs one push-scan job exactly as the
# daemon starts it, on the built-in simulated scanner: two colour A4 sheets
# at 300 dpi, saved as PDF into ./demo-output, then handed to the file
# manager (a stand-in that only says what it would open).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target QuillmontDXRscan sane-quildxr-sim >/dev/null
out="$PWD/demo-output"
rm -rf "$out"
mkdir -p "$out"
tests/sandbox/qdxr-sandbox scripts/demo-job.sh "$PWD/build" "$out"
