#!/usr/bin/env bash
# QuillmontDXRTools driven through AT-SPI in the test network: the tool,
# its X server and its session bus in namespace "pc" (192.0.2.1), four
# simulated scanners beside it.
#
#   tool_test.sh settings|checks|pcname|network|cancel|slow|lang|apply|rename|startup|wait
#
# The groups apply, rename, startup and wait start a simulator of their own for
# each case (drive.py), with five device namespaces.
set -uo pipefail

group=${1:?group}
B=${QDXR_BUILD_DIR:?}
S=${QDXR_SOURCE_DIR:?}
SIM=$B/sim/netdev/qdxr-netsim
. "$S/tests/netlab/netlab.sh"

W=$(mktemp -d /tmp/qdxr-tool.XXXXXX)
sim_pid=
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  umount "$W/ro" 2>/dev/null
  netlab_down
  rm -rf "$W"
}
trap cleanup EXIT

# device NAME VENDOR MODEL [extra object lines]
device_conf() {
  printf 'device %s\nnetns %s\nobject 1.3.6.1.2.1.1.5.0 string %s\n' "$1" "$1" "$1"
  [ -n "$2" ] && printf 'object 1.3.6.1.4.1.258.1.2.1.1.0 string %s\n' "$2"
  [ -n "$3" ] && printf 'object 1.3.6.1.4.1.258.1.2.1.2.0 string %s\n' "$3"
  printf 'object 1.3.6.1.4.1.258.405.1.1.1.3.0 integer 1\ncmd-script accept\n'
}

start_sim() {
  {
    echo "record $W/packets"
    echo "ready $W/sim-ready"
    device_conf dev1 Quillmont DXR-5000
    # Answers after the others, yet within the search's quiet interval.
    [ "$group" = slow ] && echo "snmp-delay 700"
    # A model no installed configuration names: listed all the same.
    device_conf dev2 Quillmont "LaserPrinter 9"
    # Fails a query: no vendor text.
    device_conf dev3 "" MF10
    # Model with a suffix.
    device_conf dev4 Quillmont MF20_X
  } >"$W/sim.conf"
  "$SIM" "$W/sim.conf" >"$W/sim.out" 2>&1 &
  sim_pid=$!
  netlab_wait_file "$W/sim-ready" 10 || { echo "simulator did not start"; cat "$W/sim.out"; exit 1; }
}

own_sim=0
case "$group" in apply|rename|startup|wait) own_sim=1 ;; esac
netlab_up $((own_sim ? 5 : 4)) >/dev/null || { echo "netlab_up failed"; exit 1; }
touch /usr/local/share/quillmont/scanner/bin/QuillmontDXRTools.err
mkdir -p "$B/tests/dxrtools/shots"

if [ "$own_sim" = 1 ]; then
  :
elif [ "$group" = cancel ]; then
  # The scanners appear only once the tool is up.
  ( netlab_wait_file "$W/start-sim" 60 && start_sim && wait ) &
else
  start_sim
fi

ip netns exec pc env QDXR_REC="$W/packets" QDXR_WORK="$W" QDXR_SHOTS="$B/tests/dxrtools/shots" QDXR_SIM="$SIM" \
  PYTHONPATH="$S/tests/dxrtools" "$S/tests/xframework/with-xvfb.sh" \
  dbus-run-session -- /usr/bin/python3 "$S/tests/dxrtools/drive.py" "$group"
rc=$?
if [ "$rc" -ne 0 ]; then
  echo "--- packets"; cat "$W/packets" 2>/dev/null
fi
exit "$rc"
