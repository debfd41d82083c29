#!/usr/bin/env bash
# bench/lpd/run.sh [BUILD-DIR]: the listener benchmark, in the sandbox (it
# starts a listener on port 3892).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(readlink -f "${1:-build}")
cmake --build "$build" --target bench_lpd_delivery QuillmontDXRlpd >/dev/null
tests/sandbox/qdxr-sandbox "$build/bench/lpd/bench_lpd_delivery" "$build/lpd/QuillmontDXRlpd"
