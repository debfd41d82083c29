#!/usr/bin/env bash
# The package's ufw profile at work: ufw enabled in the PC's namespace of the
# test network, the listener and the push-scan daemon on the PC, a simulated
# scanner. Closed, nothing of the scanner's gets in; with the profile
# allowed, push notices (UDP 3892) and scan data (TCP 3892) do; the answers
# to the scanner search (from UDP port 161) need the extra rule the README
# gives, and without it the PC is registered nowhere.
#
#   firewall_test.sh DEB-FOLDER
set -uo pipefail
B=${QDXR_BUILD_DIR:?}
S=${QDXR_SOURCE_DIR:?}
deb=$(ls "${1:?deb folder}"/*.deb 2>/dev/null | head -1)
[ -f "$deb" ] || { echo "FAIL: no .deb in $1"; exit 1; }
[ "${QDXR_SANDBOX:-}" = 1 ] || { echo "FAIL: only inside qdxr-sandbox"; exit 1; }
command -v ufw >/dev/null || { echo "FAIL: ufw missing (package ufw)"; exit 1; }
. "$S/tests/netlab/netlab.sh"
. "$S/tests/support/states.sh"
W=$(mktemp -d /tmp/qdxr-fw.XXXXXX)
fails=0
sim_pid= lpd_pid= daemon_pid=
stop_daemons() {
  for p in $daemon_pid $lpd_pid; do kill -9 "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  daemon_pid= lpd_pid=
  rm -f /var/tmp/com.quillmont.dxr.*
}
cleanup() {
  stop_daemons
  [ -n "$sim_pid" ] && { kill -9 "$sim_pid"; wait "$sim_pid"; } 2>/dev/null
  netlab_down
  rm -rf "$W"
}
trap cleanup EXIT
check() {
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; fails=$((fails + 1)); fi
}
fatal() { echo "FAIL: $*"; exit 1; }
wait_for() {
  local limit=$(( $1 * 20 )) i; shift
  for ((i = 0; i < limit; i++)); do "$@" && return 0; sleep 0.05; done
  return 1
}
# In the PC's namespace (background jobs use ip netns exec, so that $! is
# the program: ip execs it).
pc() { ip netns exec pc "$@"; }

# --- the PC: the profile as the package ships it, ufw's own settings
# without kernel settings or helper modules, the daemons' settings, a scan
# application that only records its jobs.
dpkg-deb -x "$deb" "$W/root"
cp "$W/root/etc/ufw/applications.d/quillmont-dxr" /etc/ufw/applications.d/ || fatal "no ufw profile in the package"
: >"$W/sysctl.conf"
sed -i -e "s|^IPT_SYSCTL=.*|IPT_SYSCTL=$W/sysctl.conf|" -e 's|^IPT_MODULES=.*|IPT_MODULES=""|' /etc/default/ufw
printf 'network DXR\n' >/etc/sane.d/quildxr.conf
touch /usr/local/share/quillmont/scanner/bin/QuillmontDXRpushd.err /usr/local/share/quillmont/scanner/bin/QuillmontDXRlpd.err
mkdir -p "$HOME/.QuillmontDXR" "$W/bin" "$W/scans"
printf 'scanpath="%s"\nocrpath=""\npcname="desk"\npcListUp="1"\n' "$W/scans" >"$HOME/.QuillmontDXR/dxrtools.conf"
printf '#!/bin/sh\necho "$*" >>%s/jobs\n' "$W" >"$W/bin/QuillmontDXRscan"
chmod 755 "$W/bin/QuillmontDXRscan"

# --- the test network with a simulated scanner
netlab_up 1 >/dev/null || fatal "netlab_up"
PC=$(netlab_addr pc)
{
  echo "record $W/packets"; echo "ready $W/ready"; echo "control $W/control"
  echo "device dev1"; echo "netns dev1"
  echo "object 1.3.6.1.2.1.1.5.0 string dev1"
  echo "object 1.3.6.1.4.1.258.1.2.1.1.0 string Quillmont"
  echo "object 1.3.6.1.4.1.258.1.2.1.2.0 string DXR-1"
  echo "object 1.3.6.1.4.1.258.405.1.1.1.3.0 integer 1"
  echo "object 1.3.6.1.2.1.2.2.1.6.1 hex 001122334455"
  echo "cmd-script accept"
} >"$W/sim.conf"
"$B/sim/netdev/qdxr-netsim" "$W/sim.conf" >"$W/sim.out" 2>&1 &
sim_pid=$!
netlab_wait_file "$W/ready" 10 || { cat "$W/sim.out"; fatal "simulator did not start"; }

# ufw as it comes, except that what it refuses is rejected rather than
# dropped: a refused connection then fails at once instead of timing out,
# and a refused datagram is seen as the ICMP error the PC sends back.
pc ufw default reject incoming >/dev/null || fatal "ufw default reject incoming"

start_daemons() {
  : >"$W/packets"; : >"$W/jobs"
  ip netns exec pc "$B/lpd/QuillmontDXRlpd" >"$W/lpd.log" 2>&1 &
  lpd_pid=$!
  wait_for 10 lpd_started "$lpd_pid" || { cat "$W/lpd.log"; fatal "listener did not start"; }
  ip netns exec pc env PATH="$W/bin:/usr/bin:/bin" "$B/pushd/QuillmontDXRpushd" daemon >"$W/pushd.log" 2>&1 &
  daemon_pid=$!
}
# The start-up search reached the scanner (get-next of its discovery object).
searched() { grep -q "^dev1 snmp $PC:.*2b060104018202831501010103" "$W/packets"; }
registered() { grep -q "^dev1 cmd $PC:" "$W/packets"; }
# ICMP errors the PC sent: each one a datagram the firewall refused.
refused_datagrams() { pc nstat -az IcmpOutDestUnreachs | awk '/IcmpOutDestUnreachs/ {print $2}'; }
more_refused() { [ "$(refused_datagrams)" -gt "$1" ]; }
job_started() { [ -s "$W/jobs" ]; }
delivered() { grep -q "^dev1 deliver " "$W/packets"; }
delivery_connected() { ! grep -q "^dev1 deliver .*result=connect-failed" "$W/packets"; }

# Cases: name | ufw command before (";" between several) | push notice
# gets in | scan-data connection gets in | PC registered on the scanner
cases=(
  "ufw on, nothing allowed|--force enable|0|0|0"
  "profile allowed|allow QuillmontDXR|1|1|0"
  "profile and the search rule from the README|allow proto udp from 192.0.2.0/24 port 161|1|1|1"
  "ufw off|--force disable|1|1|1"
)
for row in "${cases[@]}"; do
  IFS='|' read -r name ufwcmds notice data reg <<<"$row"
  echo "--- $name"
  IFS=';' read -r -a cmds <<<"$ufwcmds"
  for c in "${cmds[@]}"; do
    read -r -a argv <<<"$c"
    pc ufw "${argv[@]}" >"$W/ufw.out" 2>&1 || { cat "$W/ufw.out"; fatal "ufw $c"; }
  done
  before=$(refused_datagrams)
  start_daemons
  if [ "$reg" = 1 ]; then
    check "$name: PC registered on the scanner" wait_for 20 registered
  else
    # The answer is what the firewall refuses: the daemon never learns of the scanner.
    check "$name: the search reached the scanner" wait_for 20 searched
    check "$name: the scanner's answer refused by the firewall" wait_for 20 more_refused "$before"
    check "$name: PC not registered" eval '! registered'
  fi
  # Notices reach the daemon from here on (its search at start comes first).
  check "$name: daemon attached to the listener" wait_for 20 push_client_attached "$lpd_pid"

  # A key press on the scanner: a job, or the notice refused.
  before=$(refused_datagrams)
  echo "key dev1 $PC" >"$W/control"
  if [ "$notice" = 1 ]; then
    check "$name: push notice gets in: a job starts" wait_for 20 job_started
  else
    check "$name: push notice refused by the firewall" wait_for 20 more_refused "$before"
    check "$name: no job" eval '! job_started'
  fi

  # Scan data from the scanner to the listener's TCP port.
  echo "deliver dev1 $PC seq=1 size=1000" >"$W/control"
  check "$name: scan-data delivery ended" wait_for 30 delivered
  if [ "$data" = 1 ]; then
    check "$name: scan-data connection gets in" delivery_connected
  else
    check "$name: scan-data connection refused" eval '! delivery_connected'
  fi
  [ "$fails" = 0 ] || { tail -20 "$W/pushd.log"; cat "$W/packets"; }
  stop_daemons
done
exit $((fails > 0))
