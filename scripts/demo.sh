#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job in a private test
# network: the listener QuillmontDXRlpd and the push-scan daemon on the "PC"
# (192.0.2.1), a simulated network scanner (192.0.2.11). The scanner's key
# is pressed with this PC chosen; the listener relays the notice, the daemon
# checks the scanner and starts QuillmontDXRscan on it; one colour A4 page is
# saved as PDF into ./demo-output and handed to the viewer (a stand-in that
# only says what it would open). Nothing leaves the machine: everything runs
# in private namespaces (tests/sandbox/qdxr-sandbox, tests/netlab/netlab.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" != "--inner" ]; then
  scripts/install-deps.sh
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j"$(nproc)" --target QuillmontDXRlpd QuillmontDXRpushd QuillmontDXRscan \
    sane-quildxr-sim qdxr-netsim >/dev/null
  out="$PWD/demo-output"
  rm -rf "$out"
  mkdir -p "$out"
  exec tests/sandbox/qdxr-sandbox scripts/demo.sh --inner "$PWD/build" "$out"
fi

# Inside the sandbox.
build=$2 out=$3
. tests/netlab/netlab.sh
W=$(mktemp -d /tmp/qdxr-demo.XXXXXX)
pids=()
# The exit status is the demo's, not that of what it stops: the listener
# ends with the signal number (15) when it is terminated.
cleanup() {
  for p in "${pids[@]}"; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  netlab_down || true
  rm -rf "$W"
}
trap cleanup EXIT

cp "$build/sim/sane/libsane-quildxr-sim.so" /usr/lib/sane/libsane-quildxr.so
printf 'sheets=1\n' >/etc/sane.d/quildxr-sim.conf
mkdir -p "$HOME/.QuillmontDXR" "$W/sane" "$W/bin"
printf 'scanpath="%s"\nocrpath=""\npcname="demo-pc"\npcListUp="1"\n' "$out" >"$HOME/.QuillmontDXR/dxrtools.conf"
printf 'network DXR\n' >"$W/sane/quildxr.conf"
cat >/usr/bin/xdg-open <<'SH'
#!/bin/sh
echo "(viewer would open: $*)"
SH
chmod 755 /usr/bin/xdg-open
ln -s "$build/scan/QuillmontDXRscan" "$W/bin/QuillmontDXRscan"

netlab_up 1 >/dev/null
cat >"$W/sim.conf" <<SIMCONF
record $W/packets
ready $W/ready
control $W/control
device dev1
netns dev1
object 1.3.6.1.2.1.1.5.0 string DXR-1
object 1.3.6.1.4.1.258.1.2.1.1.0 string Quillmont
object 1.3.6.1.4.1.258.1.2.1.2.0 string DXR-1
object 1.3.6.1.4.1.258.405.1.1.1.3.0 integer 1
object 1.3.6.1.2.1.2.2.1.6.1 hex 00:11:22:33:44:55
cmd-script accept
SIMCONF
"$build/sim/netdev/qdxr-netsim" "$W/sim.conf" >"$W/sim.out" 2>&1 &
pids+=($!)
netlab_wait_file "$W/ready" 10 || { echo "simulator did not start"; exit 1; }
echo "simulated scanner DXR-1 at $(netlab_addr dev1)"

mkdir -p /usr/local/share/quillmont/scanner/bin
touch /usr/local/share/quillmont/scanner/bin/QuillmontDXRpushd.log
ip netns exec pc "$build/lpd/QuillmontDXRlpd" &
pids+=($!)
echo "\$ QuillmontDXRlpd                 (on the PC, $(netlab_addr pc))"
ip netns exec pc env PATH="$W/bin:$PATH" SANE_CONFIG_DIR="$W/sane" DISPLAY= "$build/pushd/QuillmontDXRpushd" daemon &
pids+=($!)
echo "\$ QuillmontDXRpushd daemon"
for ((i = 0; i < 300; i++)); do
  grep -q "net push scan listener started" /tmp/QuillmontDXRpushd.log 2>/dev/null && break
  sleep 0.1
done
grep -q "net push scan listener started" /tmp/QuillmontDXRpushd.log || { echo "daemon did not attach"; exit 1; }
if grep -q " 4d465050303230304d4c3031....3103" "$W/packets" 2>/dev/null; then
  echo "the PC registered itself with the scanner as \"demo-pc\""
fi

echo "scan key pressed on DXR-1, destination: this PC (viewer, PDF)"
echo "key dev1 $(netlab_addr pc)" >"$W/control"
for ((i = 0; i < 600; i++)); do
  grep -q "pid=" /tmp/QuillmontDXRpushd.log && ls "$out"/*.pdf >/dev/null 2>&1 &&
    ! pgrep -f "$build/scan/QuillmontDXRscan" >/dev/null && break
  sleep 0.1
done
sleep 0.3
grep -E "Scan ip=|pid=" /tmp/QuillmontDXRpushd.log | uniq | sed 's/^\[[^]]*\]: */daemon: /'
status=0
ls "$out"/*.pdf >/dev/null 2>&1 || { echo "no PDF arrived"; status=1; }
for f in "$out"/*.pdf; do
  [ -e "$f" ] || continue
  echo "--- pdfinfo $(basename "$f")"
  pdfinfo "$f" | grep -E '^(Pages|Page size|Producer)'
done
echo "the scanned PDF is in: $out"
exit $status
