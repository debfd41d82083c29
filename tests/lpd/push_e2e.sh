#!/usr/bin/env bash
# A network push scan from end to end in the test network: the listener and
# the push-scan daemon in namespace "pc" (192.0.2.1), simulated scanners dev1
# (192.0.2.11, answers SNMP with its hardware address) and dev2 (192.0.2.12,
# has no hardware-address object), the real scan application with the
# simulated backend.
#
#   push_e2e.sh now|late|faults
#     now     listener first; key press, registration notice
#     late    the listener starts 12 seconds after the daemon
#     faults  notices that cost only themselves; a listener restart
#     restart the listener killed and started again: a key pressed 1 s after
#             the new listener serves starts a job
#     forged  forged and cut-short datagrams start nothing and lose nothing;
#             a flood from one device starts one job; a silent device holds
#             up no other
set -uo pipefail

scenario=${1:?scenario}
B=${QDXR_BUILD_DIR:?}
S=${QDXR_SOURCE_DIR:?}
. "$S/tests/netlab/netlab.sh"
. "$S/tests/support/states.sh"

W=$(mktemp -d /tmp/qdxr-e2e.XXXXXX)
SCANS=/tmp/home/scans
fails=0
sim_pid= lpd_pid= daemon_pid=

cleanup() {
  for p in $daemon_pid $lpd_pid $sim_pid; do kill -9 "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  netlab_down
  rm -rf "$W" /tmp/home/.QuillmontDXR "$SCANS" /var/tmp/com.quillmont.dxr.* /usr/lib/sane/libsane-quildxr.so \
    /etc/sane.d/quildxr-sim.conf /usr/bin/xdg-open /tmp/quildxr-sim.record
}
trap cleanup EXIT

check() {
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; fails=$((fails + 1)); fi
}
eq() { [ "$1" = "$2" ] || { echo "  expected '$2', got '$1'"; return 1; }; }
wait_for() {
  local limit=$(( $1 * 20 )) i; shift
  for ((i = 0; i < limit; i++)); do "$@" && return 0; sleep 0.05; done
  return 1
}
count() { local n; n=$(grep -c -- "$2" "$1" 2>/dev/null); echo "${n:-0}"; }
at_least() { [ "$(count "$1" "$2")" -ge "$3" ]; }
pdfs() { ls "$SCANS"/*.pdf 2>/dev/null | wc -l; }
pdfs_at_least() { [ "$(pdfs)" -ge "$1" ]; }

# --- the machine: backend, settings, viewer, scan application on PATH
cp "$B/sim/sane/libsane-quildxr-sim.so" /usr/lib/sane/libsane-quildxr.so
printf 'sheets=1\n' >/etc/sane.d/quildxr-sim.conf
mkdir -p /tmp/home/.QuillmontDXR "$SCANS" "$W/bin" "$W/sane"
printf 'scanpath="%s"\nocrpath=""\npcname="desk"\npcListUp="1"\n' "$SCANS" >/tmp/home/.QuillmontDXR/dxrtools.conf
printf 'network DXR\n' >"$W/sane/quildxr.conf"
cat >/usr/bin/xdg-open <<EOF
#!/bin/sh
echo "xdg-open \$*" >>"$W/viewer"
EOF
chmod 755 /usr/bin/xdg-open
# Records the arguments the daemon gave, then runs the real application.
cat >"$W/bin/QuillmontDXRscan" <<EOF
#!/bin/sh
echo "\$*" >>"$W/scan-args"
[ -f "$W/slow" ] && sleep 3
exec "$B/scan/QuillmontDXRscan" "\$@"
EOF
chmod 755 "$W/bin/QuillmontDXRscan"
mkdir -p /usr/local/share/quillmont/scanner/bin
touch /usr/local/share/quillmont/scanner/bin/QuillmontDXRpushd.err \
      /usr/local/share/quillmont/scanner/bin/QuillmontDXRlpd.err

# forged: dev3 (192.0.2.13) answers nothing on the SNMP port.
hosts=2; [ "$scenario" = forged ] && hosts=3
netlab_up $hosts >/dev/null || { echo "netlab_up failed"; exit 1; }

device() {  # device NAME [MAC-HEX]
  cat <<EOF
device $1
netns $1
object 1.3.6.1.2.1.1.5.0 string $1
object 1.3.6.1.4.1.258.1.2.1.1.0 string Quillmont
object 1.3.6.1.4.1.258.1.2.1.2.0 string DXR-1
object 1.3.6.1.4.1.258.405.1.1.1.3.0 integer 1
cmd-script accept
EOF
  [ -n "${2:-}" ] && echo "object 1.3.6.1.2.1.2.2.1.6.1 hex $2"
}
{
  echo "record $W/packets"; echo "ready $W/ready"; echo "control $W/control"
  device dev1 001122334455
  # forged: dev2's hardware address is two bytes long.
  if [ "$hosts" = 3 ]; then device dev2 0011; else device dev2; fi
  [ "$hosts" = 3 ] && printf 'device dev3\nnetns dev3\nsnmp-port 1161\ncmd-port 0\n'
} >"$W/sim.conf"
"$B/sim/netdev/qdxr-netsim" "$W/sim.conf" >"$W/sim.out" 2>&1 &
sim_pid=$!
netlab_wait_file "$W/ready" 10 || { echo "simulator did not start"; cat "$W/sim.out"; exit 1; }
sim() { echo "$*" >"$W/control"; }

start_lpd() {
  ip netns exec pc "$B/lpd/QuillmontDXRlpd" >>"$W/lpd.log" 2>&1 &
  lpd_pid=$!
  wait_for 10 lpd_started "$lpd_pid" || { echo "listener did not start"; cat "$W/lpd.log"; exit 1; }
}
start_daemon() {
  ip netns exec pc env PATH="$W/bin:$PATH" SANE_CONFIG_DIR="$W/sane" DISPLAY= \
    "$B/pushd/QuillmontDXRpushd" daemon >"$W/pushd.log" 2>&1 &
  daemon_pid=$!
}
# The listener has taken the daemon's hello: notices now reach the daemon.
attached() { push_client_attached "$lpd_pid"; }
# The daemon's end of its connection to the listener ("" when none): a
# daemon that finds the relay stream out of step drops it and attaches anew.
relay_connection() {
  local port
  port=$(head -n 1 /var/tmp/com.quillmont.dxr.lpd.lock 2>/dev/null) || return 0
  nsenter -t "$daemon_pid" -n ss -tnHp state established "( dport = :$port )" 2>/dev/null |
    awk -v pid="pid=$daemon_pid," 'index($0, pid) { print $3 }'
}
# Hardware-address queries a device received from the PC (SNMP get of
# 1.3.6.1.2.1.2.2.1.6.1): the daemon checking a push notice's sender.
mac_queries() { grep -c "^$1 snmp 192.0.2.1:.*2b060102010202010601" "$W/packets" 2>/dev/null || true; }
more_mac_queries() { [ "$(mac_queries "$1")" -gt "$2" ]; }
# Registrations of this PC with the device.
regs() { grep -c "^$1 cmd .* 4d465050303230304d4c3031....3103" "$W/packets" 2>/dev/null || true; }
regs_above() { [ "$(regs "$1")" -gt "$2" ]; }
# Datagrams the listener has read (the PC's namespace has no other reader).
datagrams_read() { ip netns exec pc nstat -az UdpInDatagrams | awk '/UdpInDatagrams/ { print $2 }'; }
more_datagrams_read() { [ "$(datagrams_read)" -ge "$1" ]; }

EXPECTED_ARGS="-u network 192.0.2.11 -pushscan yes -brightness 3 -contrast 3 -xdpi 100 -ydpi 100 -scanMode 3 -paperId 0 -app viewer -fileFormat pdf -duplex 0 -mixSizeMode 0"

# key_press N: the Nth job; its arguments, its PDF and the viewer.
key_press() {
  local n=$1
  sim key dev1 192.0.2.1
  wait_for 30 at_least "$W/viewer" "xdg-open" "$n"
  check "job $n: scan application started with the notice's parameters" \
    eq "$(sed -n "${n}p" "$W/scan-args" 2>/dev/null)" "$EXPECTED_ARGS"
  check "job $n: PDF in the scan folder" eq "$(pdfs)" "$n"
  check "job $n: the viewer opened" at_least "$W/viewer" "xdg-open" "$n"
}

case "$scenario" in
now)
  start_lpd
  start_daemon
  check "daemon attached to the listener" wait_for 20 attached
  key_press 1
  newest=$(ls -t "$SCANS"/*.pdf | head -1)
  check "one page in the PDF" eq "$(pdfinfo "$newest" 2>/dev/null | awk '/^Pages:/ {print $2}')" 1
  check "the backend opened the network device" grep -q "^open 0 .*192.0.2.11" /tmp/quildxr-sim.record

  # The device asks PCs to register: this PC registers with that device.
  wait_for 10 regs_above dev1 0
  before=$(regs dev1)
  sim note dev1 192.0.2.1
  check "registration notice registers with its sender" wait_for 10 regs_above dev1 "$before"
  check "registered with the sender only" eq "$(regs dev1)" $((before + 1))
  ;;

late)
  t0=$(date +%s)
  start_daemon
  sleep 12
  start_lpd
  check "daemon attached once the listener was there" wait_for 15 attached
  t1=$(date +%s)
  # It was missed at the start: found again, looking twice a second.
  check "attached within 20 s of the daemon's start" test $((t1 - t0)) -le 20
  key_press 1
  ;;

faults)
  start_lpd
  start_daemon
  check "daemon attached to the listener" wait_for 20 attached
  # A device that does not answer the hardware-address query costs its notice.
  sim key dev2 192.0.2.1
  check "silent device: its address asked for" wait_for 15 more_mac_queries dev2 0
  # A stray registration command, a notice for another application: the
  # notices are taken in turn, so these are done once the next job runs.
  before=$(regs dev1)
  sim note dev1 192.0.2.1 cmd=0x80
  sim key dev1 192.0.2.1 app=0x35
  key_press 1
  check "silent device: no job" eq "$(count "$W/scan-args" 192.0.2.12)" 0
  check "stray registration command: no registration" eq "$(regs dev1)" "$before"
  # The listener goes away and comes back: the daemon attaches again.
  kill "$lpd_pid"; wait "$lpd_pid" 2>/dev/null
  start_lpd
  check "daemon attached again after the restart" wait_for 20 attached
  key_press 2
  check "daemon still running" kill -0 "$daemon_pid"
  ;;
restart)
  start_lpd
  start_daemon
  check "daemon attached to the listener" wait_for 20 attached
  key_press 1
  kill -9 "$lpd_pid"; wait "$lpd_pid" 2>/dev/null
  start_lpd
  # The press comes a second after the new listener serves, whether or not
  # the daemon is back: that is the time a user may take.
  sleep 1
  key_press 2
  check "daemon still running" kill -0 "$daemon_pid"
  ;;
forged)
  start_lpd
  start_daemon
  check "daemon attached to the listener" wait_for 20 attached
  # A real key notice of dev1, as the device sends it (application code
  # and horizontal resolution changed afterwards, so that a job it started
  # would show): captured from a notice no one acts on.
  connection=$(relay_connection)
  check "the daemon's connection to the listener seen" test -n "$connection"
  sim key dev1 192.0.2.1 app=0x35
  wait_for 10 grep -q "^dev1 push-sent " "$W/packets"
  pkt=$(awk '$1 == "dev1" && $2 == "push-sent" { print $5 }' "$W/packets" | tail -1)
  # Byte 14 the application code; the parameters from byte 20 on, the
  # horizontal resolution at 24 (100 dpi sent, 200 forged).
  key_pkt=${pkt:0:28}37${pkt:30:18}c800${pkt:52}
  header="4d465050303230304d4c3031"  # "MFPP0200ML01"
  dev1_addr="02000f34c000020b0000000000000000"

  # dev2 sends a harmless header, then dev1's address and a key notice.
  # Notices are taken in turn: the job of the next genuine press shows
  # that none was taken for dev1 from it.
  sim key dev2 192.0.2.1 raw=${header}0100350000000000${dev1_addr}${key_pkt}
  # Fewer parameter bytes than announced (10 of 24, 0 of 255): not relayed;
  # relayed, they would put the daemon's stream out of step.
  before=$(datagrams_read)
  sim key dev1 192.0.2.1 raw=${header}0100370118000000000000000000000000000000
  sim key dev1 192.0.2.1 raw=${header}01003701ff000000
  check "short announcement: read by the listener" wait_for 10 more_datagrams_read $((before + 2))
  check "forged and short: no job" eq "$(count "$W/scan-args" network)" 0
  key_press 1
  check "forged: no job for dev1 from it" eq "$(count "$W/scan-args" "-xdpi 200")" 0
  check "the stream stayed in step: the daemon kept its connection" eq "$(relay_connection)" "$connection"

  # 200 key presses at once while the job takes its time: one job.
  touch "$W/slow"
  for i in $(seq 200); do echo "key dev1 192.0.2.1"; done >"$W/control"
  wait_for 30 at_least "$W/viewer" "xdg-open" 2
  check "flood: one job" eq "$(count "$W/scan-args" network)" 2
  rm -f "$W/slow"
  # The device is free again once its job has ended.
  key_press 3

  # A silent device's check runs beside the relay: dev1 is served first.
  printf 'key dev3 192.0.2.1\nkey dev1 192.0.2.1\n' >"$W/control"
  check "silent device: the other's job started" wait_for 10 at_least "$W/scan-args" network 4
  check "silent device: its check was still running" eq "$(count "$W/pushd.log" "192.0.2.13 does not answer")" 0
  check "silent device: then dropped" wait_for 30 grep -q "192.0.2.13 does not answer, scan notice dropped" "$W/pushd.log"

  # A hardware address shorter than six bytes still names a device.
  sim key dev2 192.0.2.1
  check "short hardware address: job started" wait_for 15 at_least "$W/scan-args" "network 192.0.2.12" 1
  check "daemon still running" kill -0 "$daemon_pid"
  ;;
*)
  echo "unknown scenario $scenario"; exit 2 ;;
esac

if [ "$fails" -ne 0 ]; then
  echo "--- daemon log"; cat "$W/pushd.log"
  echo "--- listener log"; cat "$W/lpd.log"
  echo "--- packets"; cat "$W/packets"
  echo "--- scan arguments"; cat "$W/scan-args" 2>/dev/null
fi
exit $((fails > 0))
