#!/usr/bin/env bash
# Installs what is missing, builds the suite twice (plain, and with
# AddressSanitizer + UndefinedBehaviorSanitizer) and runs every test of both;
# then builds the threaded parts with ThreadSanitizer and runs their tests.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DQDXR_SANITIZE=ON -DQDXR_BENCH=OFF >/dev/null
cmake --build build-asan -j"$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
echo "== tests (plain build)"
ctest --test-dir build -j2 --output-on-failure || status=1
echo "== tests (sanitizer build)"
ctest --test-dir build-asan -j2 --output-on-failure || status=1
echo "== tests of the threaded parts (ThreadSanitizer build)"
tsan_start=$(date +%s)
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DQDXR_TSAN=ON -DQDXR_BENCH=OFF >/dev/null
if cmake --build build-tsan -j"$jobs" --target qdxr_tsan; then
  ctest --test-dir build-tsan -L tsan -j2 --output-on-failure || status=1
else
  status=1
fi
echo "ThreadSanitizer part: $(( $(date +%s) - tsan_start )) s"
echo "== fuzzing (bounded)"
scripts/fuzz.sh "${QDXR_FUZZ_SECONDS:-60}" || status=1
exit $status
