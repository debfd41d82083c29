#!/usr/bin/env bash
# Registration of this PC with many simulated network scanners in a test
# network of namespaces: the time from the daemon's start until every
# answering scanner has received its registration, next to the same pass
# done one device after the other (bench_netreg_sequential, the daemon's
# former loop) in the same run. The times come from the simulator's record
# of each registration packet.
#
#   bench/netreg/run.sh [BUILD_DIR]      # as root: runs in the sandbox
#
# Scenarios: 64 scanners of which every tenth is silent (6), 253 scanners
# with every tenth silent (25), 253 with none silent. 253 is as many as the
# test range 192.0.2.0/24 holds beside the PC. A silent scanner answers the
# discovery and the queries but never the registration.
# Goals: every answering scanner registered within 3 s of the daemon's start
# with 10% silent, within 2 s with none silent.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$src/build}" && pwd)

if [ "${QDXR_SANDBOX:-}" != 1 ]; then
  cmake --build "$build" -j2 --target QuillmontDXRpushd qdxr-netsim bench_netreg_sequential >/dev/null
  QDXR_KEEP=$build exec "$src/tests/sandbox/qdxr-sandbox" "$0" "$build"
fi

pushd_bin=$build/pushd/QuillmontDXRpushd
sim_bin=$build/sim/netdev/qdxr-netsim
seq_bin=$(find "$build/bench" -type f -name bench_netreg_sequential -perm -u+x | head -n1)

NETLAB_BASE=1
. "$src/tests/netlab/netlab.sh"

work=$(mktemp -d /tmp/qdxr-netreg.XXXXXX)
sim=
runner=
cleanup() {
  [ -n "$runner" ] && kill -9 "$runner" 2>/dev/null && wait "$runner" 2>/dev/null
  [ -n "$sim" ] && kill "$sim" 2>/dev/null && wait "$sim" 2>/dev/null
  netlab_down
  rm -rf "$work"
}
trap cleanup EXIT

now_ms() { date +%s%3N; }

max_devices=253
echo "bringing up the test network ($max_devices device namespaces)..."
netlab_up "$max_devices" >/dev/null

mkdir -p "$work/sane" /tmp/home/.QuillmontDXR
printf 'network DXR\n' >"$work/sane/quildxr.conf"
printf 'pcname="bench"\npcListUp="1"\n' >/tmp/home/.QuillmontDXR/dxrtools.conf

silent_dev() {  # silent_dev K EVERY: every EVERY-th device is silent (0: none)
  [ "$2" -gt 0 ] && [ $(($1 % $2)) -eq 0 ]
}

start_sim() {  # start_sim N EVERY RECORD
  local n=$1 every=$2 rec=$3 k script
  {
    echo "record $rec"
    echo "record-times"
    echo "ready $work/ready"
    for ((k = 1; k <= n; k++)); do
      script=accept
      silent_dev "$k" "$every" && script=silent
      cat <<EOF
device dev$k
netns dev$k
object 1.3.6.1.2.1.1.5.0 string scanner-$k
object 1.3.6.1.4.1.258.1.2.1.1.0 string Quillmont
object 1.3.6.1.4.1.258.1.2.1.2.0 string DXR-$((4000 + k))
object 1.3.6.1.4.1.258.405.1.1.1.3.0 integer 1
cmd-script $script
EOF
    done
  } >"$work/sim.conf"
  rm -f "$work/ready" "$rec"
  "$sim_bin" "$work/sim.conf" >"$work/sim.out" 2>&1 &
  sim=$!
  netlab_wait_file "$work/ready" 30 || { echo "simulator did not start"; cat "$work/sim.out"; exit 1; }
}

stop_sim() {
  kill "$sim" 2>/dev/null || true
  wait "$sim" 2>/dev/null || true
  sim=
}

# "registered answering-count last-ms": the answering devices that received
# a registration, and when the last of them got its first one.
registered() {  # registered RECORD EVERY T0
  awk -v every="$2" -v t0="$3" '
    $2 == "cmd" && substr($4, 31, 2) == "03" && !($1 in first) { first[$1] = $5 }
    END {
      n = 0; last = 0
      for (d in first) {
        k = substr(d, 4) + 0
        if (every > 0 && k % every == 0) continue
        n++
        if (first[d] > last) last = first[d]
      }
      print n, (n ? last - t0 : -1)
    }' "$1" 2>/dev/null || echo "0 -1"
}

# Runs a command in the PC's namespace and returns, in ms, how long after
# its start every answering device had its registration; the command is
# ended then (trailing silent devices are not waited for).
measure() {  # measure N EVERY LIMIT-S CMD...
  local n=$1 every=$2 limit=$3; shift 3
  local answering=0 k rec=$work/record t0 got ms
  for ((k = 1; k <= n; k++)); do silent_dev "$k" "$every" || answering=$((answering + 1)); done
  start_sim "$n" "$every" "$rec"
  t0=$(now_ms)
  ip netns exec pc "$@" >"$work/run.out" 2>&1 &
  runner=$!
  ms=-1
  while [ $(( $(now_ms) - t0 )) -lt $((limit * 1000)) ]; do
    read -r got ms < <(registered "$rec" "$every" "$t0")
    [ "$got" -ge "$answering" ] && break
    ms=-1
    sleep 0.1
  done
  kill -9 "$runner" 2>/dev/null || true
  wait "$runner" 2>/dev/null || true
  runner=
  stop_sim
  echo "$ms"
}

fmt() { awk -v ms="$1" 'BEGIN { if (ms < 0) print "none"; else printf "%.2f s", ms / 1000 }'; }

results=()
for scenario in "64 10 3" "253 10 3" "253 0 2"; do
  read -r n every goal <<<"$scenario"
  silent=0
  for ((k = 1; k <= n; k++)); do silent_dev "$k" "$every" && silent=$((silent + 1)); done
  echo "== $n scanners, $silent silent"
  # The daemon's lock and stop socket are private to the sandbox.
  rm -f /var/tmp/com.quillmont.dxr.* 2>/dev/null || true
  d=$(measure "$n" "$every" 60 env SANE_CONFIG_DIR="$work/sane" "$pushd_bin" daemon)
  echo "   daemon, side by side:   $(fmt "$d")"
  s=$(measure "$n" "$every" 600 "$seq_bin" bench)
  echo "   one after the other:    $(fmt "$s")"
  results+=("$n $silent $d $s $goal")
done

echo
echo "| Scanners | silent | side by side | one after the other | one after the other / side by side | goal |"
echo "|---:|---:|---:|---:|---:|---|"
for r in "${results[@]}"; do
  read -r n silent d s goal <<<"$r"
  awk -v n="$n" -v si="$silent" -v d="$d" -v s="$s" -v g="$goal" 'BEGIN {
    ds = d < 0 ? "none" : sprintf("%.2f s", d / 1000)
    ss = s < 0 ? "none" : sprintf("%.2f s", s / 1000)
    ratio = (d > 0 && s > 0) ? sprintf("%.2fx", s / d) : "-"
    met = (d >= 0 && d <= g * 1000) ? "met" : "MISSED"
    printf "| %d | %d | %s | %s | %s | within %d s: %s |\n", n, si, ds, ss, ratio, g, met
  }'
done
