#!/usr/bin/env bash
# Registration of the PC with simulated network scanners, with the real
# daemon in the test network (namespace "pc", 192.0.2.1).
#
#   register_test.sh start|listup-off|addr-change|period|iface-order|signals|
#                    silent|stop-mid-pass|signal-at-start|silent|stop-mid-pass
set -uo pipefail

scenario=${1:?scenario}
B=${QDXR_BUILD_DIR:?}
S=${QDXR_SOURCE_DIR:?}
PUSHD=$B/pushd/QuillmontDXRpushd
KILL=$B/kill/QuillmontDXRkill
SIM=$B/sim/netdev/qdxr-netsim
. "$S/tests/netlab/netlab.sh"
. "$S/tests/support/states.sh"
STOP_SOCKET=/var/tmp/com.quillmont.dxr.killserver.lock

W=$(mktemp -d /tmp/qdxr-reg.XXXXXX)
REC=$W/packets
LOG=$W/pushd.log
fails=0
sim_pid=
daemon_pid=

cleanup() {
  [ -n "$daemon_pid" ] && kill -9 "$daemon_pid" 2>/dev/null && wait "$daemon_pid" 2>/dev/null
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  netlab_down
  rm -rf "$W" /tmp/home/.QuillmontDXR /var/tmp/com.quillmont.dxr.*
}
trap cleanup EXIT

check() {  # check DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; fails=$((fails + 1)); fi
}
eq() { [ "$1" = "$2" ] || { echo "  expected '$2', got '$1'"; return 1; }; }
between() { [ "$1" -ge "$2" ] && [ "$1" -le "$3" ] || { echo "  $1 not in [$2, $3]"; return 1; }; }

hex() { printf '%s' "$1" | od -An -tx1 | tr -d ' \n'; }
now_ms() { date +%s%3N; }

# Packets recorded for a device: "snmp" discovery broadcasts, "reg" and
# "unreg" commands (their parameter blocks are printed).
DISCOVERY_OID=2b060104018202831501010103
count_discovery() { grep -c "^$1 snmp .*$DISCOVERY_OID" "$REC" 2>/dev/null || true; }
# Header: "MFPP0200ML01", sequence (2 bytes), appCode 31, command, size 1c,
# cipher 00, reserve 0000; the record follows.
cmd_params() {  # cmd_params DEVICE COMMAND-HEX
  grep "^$1 cmd " "$REC" 2>/dev/null | awk '{print $4}' |
    grep -E "^4d465050303230304d4c3031.{4}31${2}1c000000" | cut -c41-
}
count_cmd() { cmd_params "$1" "$2" | grep -c . || true; }

wait_for() {  # wait_for SECONDS COMMAND...: polls until COMMAND succeeds
  local limit=$(( $1 * 20 )) i; shift
  for ((i = 0; i < limit; i++)); do "$@" && return 0; sleep 0.05; done
  return 1
}
at_least() { [ "$("$1" "${@:3}")" -ge "$2" ]; }

# device NAME VENDOR MODEL SCRIPT
device_conf() {
  cat <<EOF
device $1
netns $1
object 1.3.6.1.2.1.1.5.0 string $1
object 1.3.6.1.4.1.258.1.2.1.1.0 string $2
object 1.3.6.1.4.1.258.1.2.1.2.0 string $3
object 1.3.6.1.4.1.258.405.1.1.1.3.0 integer 1
cmd-script $4
EOF
}

start_sim() {  # start_sim DEVICE-CONF-FILE
  { echo "record $REC"; echo "ready $W/ready"; cat "$1"; } >"$W/sim.conf"
  "$SIM" "$W/sim.conf" >"$W/sim.out" 2>&1 &
  sim_pid=$!
  netlab_wait_file "$W/ready" 10 || { echo "simulator did not start"; cat "$W/sim.out"; exit 1; }
}

start_daemon() {  # extra environment entries as arguments
  mkdir -p /usr/local/share/quillmont/scanner/bin
  touch /usr/local/share/quillmont/scanner/bin/QuillmontDXRpushd.err
  ip netns exec pc env SANE_CONFIG_DIR="$W/sane" "$@" "$PUSHD" daemon >"$LOG" 2>&1 &
  daemon_pid=$!
  wait_for 30 unix_listening "$STOP_SOCKET" "$daemon_pid" || { echo "daemon did not start"; cat "$LOG"; exit 1; }
}

stop_daemon() {
  local out rc
  out=$(ip netns exec pc "$KILL" 2>&1); rc=$?
  check "stop tool ends with 0" eq "$rc" 0
  wait "$daemon_pid"; rc=$?
  daemon_pid=
  check "daemon ends with 0 after the stop request" eq "$rc" 0
}

settings() {
  mkdir -p /tmp/home/.QuillmontDXR
  printf '%s' "$1" >/tmp/home/.QuillmontDXR/dxrtools.conf
}

mkdir -p "$W/sane"
netlab_up 4 >/dev/null || { echo "netlab_up failed"; exit 1; }
PC_MAC=$(ip -n pc -o link show eth0 | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p' | tr -d ':')

case "$scenario" in
start)
  # wlan0 comes after eth0 in the kernel's list: eth0's addresses are sent.
  ip -n pc link add wlan0 type veth peer name wlan0p
  ip -n pc addr add 192.0.2.250/32 dev wlan0
  ip -n pc link set wlan0 up
  printf '# models\nnetwork DXR-5000\nnetwork MF20\n' >"$W/sane/quildxr.conf"
  settings 'scanpath="/tmp/home"
ocrpath=""
pcname="ABCDEFGHIJKLMNOPQRST"
pcListUp="1"
'
  {
    device_conf dev1 QUILLMONT "quillmont dxr-5000 series" accept
    device_conf dev2 Quillmont "LaserPrinter 9" accept
    device_conf dev3 Quillmont "MF20" "busy*2,accept"
    device_conf dev4 Quillmont "MF20 plus" "busy"
  } >"$W/devices"
  start_sim "$W/devices"
  start_daemon

  name=$(hex ABCDEFGHIJKLMNO)00
  record="c0000201${name}${PC_MAC}0001"
  check "supported device registered with the exact record" eq "$(cmd_params dev1 03)" "$record"
  check "unsupported device gets no command" eq "$(count_cmd dev2 03)" 0
  check "unsupported device answered the discovery" at_least count_discovery 1 dev2
  check "busy twice, then accepted: three sends" eq "$(count_cmd dev3 03)" 3
  check "busy three times: three sends" eq "$(count_cmd dev4 03)" 3

  stop_daemon
  wait_for 5 at_least count_cmd 1 dev1 05
  check "registered device unregistered with the record" eq "$(cmd_params dev1 05)" "$record"
  check "busy-then-accepted device unregistered" eq "$(count_cmd dev3 05)" 1
  check "never-accepted device not unregistered" eq "$(count_cmd dev4 05)" 0
  check "unsupported device not unregistered" eq "$(count_cmd dev2 05)" 0
  ;;

listup-off)
  printf 'network DXR\n' >"$W/sane/quildxr.conf"
  settings 'pcname="desk"
pcListUp="0"
'
  device_conf dev1 Quillmont DXR-1 accept >"$W/devices"
  start_sim "$W/devices"
  start_daemon
  check "discovery still runs" at_least count_discovery 1 dev1
  check "nothing registered" eq "$(count_cmd dev1 03)" 0
  stop_daemon
  sleep 0.5
  check "nothing unregistered" eq "$(count_cmd dev1 05)" 0
  ;;

addr-change)
  printf 'network DXR\n' >"$W/sane/quildxr.conf"
  settings 'pcname="desk"
'
  device_conf dev1 Quillmont DXR-1 accept >"$W/devices"
  start_sim "$W/devices"
  start_daemon
  check "registered at start" eq "$(count_cmd dev1 03)" 1
  before=$(count_discovery dev1)
  t0=$(now_ms)
  ip -n pc addr add 192.0.2.100/24 dev eth0
  wait_for 10 at_least count_discovery $((before + 1)) dev1
  t1=$(now_ms)
  check "new discovery about 2 s after the address change" between $((t1 - t0)) 1800 3500
  wait_for 10 at_least count_cmd 2 dev1 03
  check "registered again" eq "$(count_cmd dev1 03)" 2
  # Removing an address is no reason to register.
  ip -n pc addr del 192.0.2.100/24 dev eth0
  sleep 3
  check "address removal starts no pass" eq "$(count_discovery dev1)" $((before + 1))
  stop_daemon
  wait_for 5 at_least count_cmd 1 dev1 05
  check "one list entry: one unregistration" eq "$(count_cmd dev1 05)" 1
  ;;

period)
  # The daemon's clock 100 times faster: the 900-second period takes 9 s.
  printf 'network DXR\n' >"$W/sane/quildxr.conf"
  settings 'pcname="desk"
'
  device_conf dev1 Quillmont DXR-1 accept >"$W/devices"
  start_sim "$W/devices"
  t0=$(now_ms)
  start_daemon QDXR_PUSHD_TIME_SCALE=100
  check "registered at start" eq "$(count_cmd dev1 03)" 1
  wait_for 20 at_least count_discovery 2 dev1
  t1=$(now_ms)
  wait_for 20 at_least count_discovery 3 dev1
  t2=$(now_ms)
  check "second pass after one period" between $((t1 - t0)) 8500 13000
  check "third pass one period later" between $((t2 - t1)) 8500 12000
  wait_for 5 at_least count_cmd 3 dev1 03
  check "each pass registers" eq "$(count_cmd dev1 03)" 3
  stop_daemon
  wait_for 5 at_least count_cmd 1 dev1 05
  check "one unregistration" eq "$(count_cmd dev1 05)" 1
  ;;
iface-order)
  # A docking-station interface that is down and a VPN interface that is up
  # come before eth0 in the kernel's list (eth0 moved out and back goes
  # last); every record still carries eth0's addresses, the route's.
  ip -n pc link add dock0 type veth peer name dock0p
  ip -n pc addr add 192.0.2.200/24 dev dock0
  ip -n pc link add vpn0 type veth peer name vpn0p
  ip -n pc addr add 192.0.2.201/32 dev vpn0
  ip -n pc link set vpn0 up
  ip -n pc link set vpn0p up
  ip -n pc link set eth0 netns sw
  ip -n sw link set eth0 netns pc
  ip -n pc addr add 192.0.2.1/24 dev eth0
  ip -n pc link set eth0 up
  ip -n pc route add 255.255.255.255/32 dev eth0
  order=$(ip -n pc -o -4 addr show | awk '{print $2}' | tr '\n' ' ')
  case "$order" in *eth0\ ) ;; *) check "eth0 listed last ($order)" false ;; esac
  printf 'network DXR\n' >"$W/sane/quildxr.conf"
  settings 'pcname="desk"
'
  {
    device_conf dev1 Quillmont DXR-1 accept
    device_conf dev2 Quillmont DXR-2 accept
  } >"$W/devices"
  start_sim "$W/devices"
  start_daemon
  name=$(hex desk)000000000000000000000000
  record="c0000201${name}${PC_MAC}0001"
  for d in dev1 dev2; do
    check "$d: registration carries eth0's address and hardware address" eq "$(cmd_params $d 03)" "$record"
  done
  stop_daemon
  for d in dev1 dev2; do
    wait_for 5 at_least count_cmd 1 $d 05
    check "$d: unregistration carries the same record" eq "$(cmd_params $d 05)" "$record"
  done
  ;;

signals)
  # Logout (SIGHUP), a session's end (SIGTERM): the same orderly end as the
  # stop tool, each time.
  printf 'network DXR\n' >"$W/sane/quildxr.conf"
  settings 'pcname="desk"
'
  {
    device_conf dev1 Quillmont DXR-1 accept
    device_conf dev2 Quillmont DXR-2 "busy,accept"
    device_conf dev3 Quillmont DXR-3 "reply 0xe1 00"
  } >"$W/devices"
  start_sim "$W/devices"
  n=0
  for sig in TERM HUP INT; do
    n=$((n + 1))
    start_daemon
    wait_for 10 at_least count_cmd $n dev2 03
    t0=$(now_ms)
    kill -s "$sig" "$daemon_pid"
    wait "$daemon_pid"; rc=$?
    t1=$(now_ms)
    daemon_pid=
    check "SIG$sig: the daemon ends with 0" eq "$rc" 0
    check "SIG$sig: within 3 s" between $((t1 - t0)) 0 3000
    for d in dev1 dev2; do
      wait_for 5 at_least count_cmd $n $d 05
      check "SIG$sig: $d unregistered" eq "$(count_cmd $d 05)" $n
    done
    check "SIG$sig: the refusing device gets no unregistration" eq "$(count_cmd dev3 05)" 0
    for f in pushserver killserver; do
      check "SIG$sig: /var/tmp/com.quillmont.dxr.$f.lock removed" test ! -e /var/tmp/com.quillmont.dxr.$f.lock
    done
  done
  ;;

silent)
  # Silent scanners are waited for beside the others: each answering one
  # has its registration before any silent one is tried a second time
  # (three seconds after the first), whatever order the answers came in.
  printf 'network DXR\n' >"$W/sane/quildxr.conf"
  settings 'pcname="desk"
'
  {
    device_conf dev1 Quillmont DXR-1 silent
    device_conf dev2 Quillmont DXR-2 silent
    device_conf dev3 Quillmont DXR-3 silent
    device_conf dev4 Quillmont DXR-4 accept
  } >"$W/devices"
  start_sim "$W/devices"
  start_daemon
  # Line numbers of the registration packets in the record.
  reg_lines() { grep -n "^$1 cmd " "$REC" | grep -E ":\S+ 4d465050303230304d4c3031.{4}3103" | cut -d: -f1; }
  first_retry=$(for d in dev1 dev2 dev3; do reg_lines $d | sed -n 2p; done | sort -n | head -n1)
  accepted=$(reg_lines dev4 | head -n1)
  check "each silent device tried three times" eq "$(count_cmd dev1 03) $(count_cmd dev2 03) $(count_cmd dev3 03)" "3 3 3"
  check "answering device registered before any silent one was tried again" \
    test -n "$accepted" -a -n "$first_retry" -a "${accepted:-0}" -lt "${first_retry:-0}"
  stop_daemon
  wait_for 5 at_least count_cmd 1 dev4 05
  check "answering device unregistered at stop" eq "$(count_cmd dev4 05)" 1
  check "silent devices not unregistered" eq "$(count_cmd dev1 05)$(count_cmd dev2 05)$(count_cmd dev3 05)" 000
  ;;
stop-mid-pass)
  # A stop while the periodic pass still waits for a silent scanner ends
  # the pass: the daemon is gone within 3 s, and the scanner that may have
  # taken the request meanwhile gets the withdrawal too.
  printf 'network DXR\n' >"$W/sane/quildxr.conf"
  settings 'pcname="desk"
'
  {
    device_conf dev1 Quillmont DXR-1 accept
    device_conf dev2 Quillmont DXR-2 silent
  } >"$W/devices"
  start_sim "$W/devices"
  start_daemon QDXR_PUSHD_TIME_SCALE=100
  check "start pass: three tries on the silent device" eq "$(count_cmd dev2 03)" 3
  # The next pass (one period later) has tried it once more.
  wait_for 30 at_least count_cmd 4 dev2 03
  t0=$(now_ms)
  stop_daemon
  t1=$(now_ms)
  check "stopped within 3 s during the pass" between $((t1 - t0)) 0 3000
  check "the pass was cut short" eq "$(count_cmd dev2 03)" 4
  wait_for 5 at_least count_cmd 1 dev1 05
  wait_for 5 at_least count_cmd 1 dev2 05
  check "registered device unregistered" eq "$(count_cmd dev1 05)" 1
  check "device of the cut pass sent the withdrawal" eq "$(count_cmd dev2 05)" 1
  ;;
signal-at-start)
  # Logout while the first pass still waits for a silent scanner: the pass
  # is cut short and the daemon ends within 3 s, withdrawing this PC from
  # the scanner that accepted.
  printf 'network DXR\n' >"$W/sane/quildxr.conf"
  settings 'pcname="desk"
'
  {
    device_conf dev1 Quillmont DXR-1 accept
    device_conf dev2 Quillmont DXR-2 silent
  } >"$W/devices"
  start_sim "$W/devices"
  mkdir -p /usr/local/share/quillmont/scanner/bin
  touch /usr/local/share/quillmont/scanner/bin/QuillmontDXRpushd.err
  ip netns exec pc env SANE_CONFIG_DIR="$W/sane" "$PUSHD" daemon >"$LOG" 2>&1 &
  daemon_pid=$!
  wait_for 30 at_least count_cmd 1 dev1 03
  wait_for 30 at_least count_cmd 1 dev2 03
  # The stop socket comes only after the first pass.
  check "no stop socket during the first pass" eval '! unix_listening "$STOP_SOCKET" "$daemon_pid"'
  t0=$(now_ms)
  kill -s HUP "$daemon_pid"
  wait "$daemon_pid"; rc=$?
  t1=$(now_ms)
  daemon_pid=
  check "the daemon ends with 0" eq "$rc" 0
  check "within 3 s, during the first pass" between $((t1 - t0)) 0 3000
  check "the silent device was not tried three times" test "$(count_cmd dev2 03)" -lt 3
  wait_for 5 at_least count_cmd 1 dev1 05
  check "accepting device unregistered" eq "$(count_cmd dev1 05)" 1
  check "no stop socket left" test ! -e "$STOP_SOCKET"
  ;;
*)
  echo "unknown scenario $scenario"; exit 2 ;;
esac

if [ "$fails" -ne 0 ]; then
  echo "--- daemon log"; cat "$LOG"
  echo "--- packets"; cat "$REC"
fi
exit $((fails > 0))
