#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (-fsanitize=fuzzer,address) in
# build-fuzz and runs each one for a bounded time on its corpus.
#   scripts/fuzz.sh [SECONDS]     (default 60 per target)
# Exits non-zero when a target crashes or a sanitizer reports an error.
# New inputs go to a scratch directory; the kept corpus is only read.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
root=$PWD
cmake -S tests/fuzz -B build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j"$(nproc)" >/dev/null
status=0
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for corpus in tests/fuzz/*/corpus/*/; do
  name=$(basename "$corpus")
  bin=$(find build-fuzz -type f -name "fuzz_$name" -perm -u+x | head -n1)
  if [ -z "$bin" ]; then
    echo "fuzz: no target for corpus $corpus" >&2
    status=1
    continue
  fi
  scratch=$(mktemp -d "$root/build-fuzz/run-$name.XXXXXX")
  echo "== fuzz_$name for ${seconds}s"
  if ! (cd "$scratch" && "$root/$bin" -max_total_time="$seconds" -max_len=1536 -print_final_stats=1 \
        "$scratch" "$root/$corpus" >"$scratch/log" 2>&1); then
    tail -n 60 "$scratch/log"
    echo "fuzz: fuzz_$name FAILED (artifacts in $scratch)" >&2
    status=1
    continue
  fi
  grep -E '^stat::number_of_executed_units|^Done' "$scratch/log" || true
  rm -rf "$scratch"
done
exit $status
