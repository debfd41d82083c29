#!/usr/bin/env bash
# Idle cost of QuillmontDXRpushd over a quiet interval, next to a reference
# process of the same shape that does nothing (bench_pushd_idle_reference):
# CPU time (scheduler run time of every thread), wake-ups per thread
# (context switches), resident memory (RSS and PSS).
#
#   bench/pushd/idle.sh [BUILD_DIR] [SECONDS]      # as root
#
# Runs itself inside the sandbox: the daemon's start-up discovery broadcasts.
# With the listener daemon built, it runs too, as after a login.
# Goals: < 10 ms CPU per minute, no thread waking more than once a second,
# < 4 MiB resident; listener and daemon together: no wake-up at all over the
# interval, < 10 ms CPU per minute.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$src/build}" && pwd)
secs=${2:-60}

if [ "${QDXR_SANDBOX:-}" != 1 ]; then
  cmake --build "$build" -j2 --target QuillmontDXRpushd QuillmontDXRkill bench_pushd_idle_reference >/dev/null
  cmake --build "$build" -j2 --target QuillmontDXRlpd >/dev/null 2>&1 || true
  QDXR_KEEP=$build exec "$src/tests/sandbox/qdxr-sandbox" "$0" "$build" "$secs"
fi

pushd_bin=$build/pushd/QuillmontDXRpushd
ref_bin=$(find "$build/bench" -type f -name bench_pushd_idle_reference -perm -u+x | head -n1)
lpd_bin=$(find "$build/lpd" -maxdepth 1 -type f -name QuillmontDXRlpd -perm -u+x 2>/dev/null | head -n1 || true)

# Sum of run time (ns) and context switches over the threads; one line per
# thread: "name switches".
sample() {
  local pid=$1 t
  for t in /proc/"$pid"/task/*; do
    local comm run sw
    comm=$(cat "$t/comm" 2>/dev/null) || continue
    run=$(awk '{print $1}' "$t/schedstat" 2>/dev/null) || continue
    sw=$(awk '/ctxt_switches/ {s += $2} END {print s}' "$t/status" 2>/dev/null) || continue
    echo "${t##*/} $comm $run $sw"
  done
}

report() {  # report LABEL PID BEFORE AFTER
  local label=$1 pid=$2
  local rss pss
  rss=$(awk '/^VmRSS/ {print $2}' /proc/"$pid"/status)
  pss=$(awk '/^Pss:/ {print $2}' /proc/"$pid"/smaps_rollup)
  awk -v label="$label" -v secs="$secs" -v rss="$rss" -v pss="$pss" '
    NR == FNR { run0[$1] = $3; sw0[$1] = $4; next }
    { name[$1] = $2; run1[$1] = $3; sw1[$1] = $4 }
    END {
      cpu = 0; worst = 0
      for (t in name) {
        r = run1[t] - (t in run0 ? run0[t] : 0); cpu += r
        w = sw1[t] - (t in sw0 ? sw0[t] : 0); rate = w / secs
        printf "  %-16s thread %-7s %6d wake-ups  %6.3f /s\n", name[t], t, w, rate
        if (rate > worst) worst = rate
      }
      printf "%s: CPU %.3f ms per minute, busiest thread %.3f wake-ups/s, RSS %.2f MiB, PSS %.2f MiB\n",
        label, cpu / 1e6 * 60 / secs, worst, rss / 1024, pss / 1024
      print cpu / 1e6 * 60 / secs, worst, rss / 1024 > "/dev/stderr"
    }' "$3" "$4"
}

work=$(mktemp -d /tmp/qdxr-idle.XXXXXX)
lpd=
if [ -n "$lpd_bin" ]; then
  "$lpd_bin" >/dev/null 2>&1 &
  lpd=$!
  sleep 0.5
fi
"$pushd_bin" daemon >/dev/null 2>&1 &
daemon=$!
"$ref_bin" &
ref=$!
# Let the start-up registration pass finish.
sleep 3
sample "$daemon" >"$work/d0"
sample "$ref" >"$work/r0"
[ -n "$lpd" ] && sample "$lpd" >"$work/l0"
echo "measuring ${secs} s of idle time..."
sleep "$secs"
sample "$daemon" >"$work/d1"
sample "$ref" >"$work/r1"
[ -n "$lpd" ] && sample "$lpd" >"$work/l1"

echo "== reference (bench_pushd_idle_reference)"
report reference "$ref" "$work/r0" "$work/r1" 2>"$work/rf"
echo "== QuillmontDXRpushd${lpd_bin:+ (listener daemon running)}"
report QuillmontDXRpushd "$daemon" "$work/d0" "$work/d1" 2>"$work/df"
read -r dcpu dwake drss <"$work/df"
read -r rcpu rwake rrss <"$work/rf"
awk -v c="$dcpu" -v w="$dwake" -v m="$drss" -v rm="$rrss" 'BEGIN {
  printf "goals: CPU %.3f ms/min (< 10) %s; busiest thread %.3f/s (<= 1) %s; RSS %.2f MiB (< 4) %s, %.2f MiB above the reference\n",
    c, (c < 10 ? "met" : "MISSED"), w, (w <= 1 ? "met" : "MISSED"), m, (m < 4 ? "met" : "MISSED"), m - rm }'
if [ -n "$lpd" ]; then
  echo "== QuillmontDXRlpd"
  report QuillmontDXRlpd "$lpd" "$work/l0" "$work/l1" 2>"$work/lf"
  # Both daemons: every thread's wake-ups summed.
  cat "$work/d0" "$work/l0" >"$work/b0"
  cat "$work/d1" "$work/l1" >"$work/b1"
  awk -v secs="$secs" 'NR == FNR { run0[$1] = $3; sw0[$1] = $4; next }
    { cpu += $3 - ($1 in run0 ? run0[$1] : 0); w += $4 - ($1 in sw0 ? sw0[$1] : 0) }
    END { printf "listener and daemon together: %d wake-ups in %d s (goal 0) %s; CPU %.3f ms per minute (< 10) %s\n",
      w, secs, (w == 0 ? "met" : "MISSED"), cpu / 1e6 * 60 / secs, (cpu / 1e6 * 60 / secs < 10 ? "met" : "MISSED") }' \
    "$work/b0" "$work/b1"
  kill "$lpd" 2>/dev/null || true
fi
"$build/kill/QuillmontDXRkill" 2>/dev/null
wait "$daemon" || true
kill "$ref" 2>/dev/null || true
rm -rf "$work"
