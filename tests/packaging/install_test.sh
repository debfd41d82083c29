#!/usr/bin/env bash
# The .deb installed with dpkg in this private mount namespace (overlays
# over /var/lib/dpkg, /var/cache and /var/log; the sandbox already keeps
# /usr, /etc and /var/tmp private), used by a desktop user created here:
# the listener and the daemon started as their autostart entries say, a
# network push scan in the test network, the daemon stopped with the stop
# tool. Then, with both daemons running again, the package is removed and
# purged: no file of it and none of its processes may be left.
# Takes about a minute: the removal waits out the daemon's 30-second pause.
set -uo pipefail
B=${QDXR_BUILD_DIR:?}
S=${QDXR_SOURCE_DIR:?}
deb=$(ls "${1:?deb folder}"/*.deb 2>/dev/null | head -1)
[ -f "$deb" ] || { echo "FAIL: no .deb in $1"; exit 1; }
[ "${QDXR_SANDBOX:-}" = 1 ] || { echo "FAIL: only inside qdxr-sandbox"; exit 1; }
. "$S/tests/netlab/netlab.sh"
. "$S/tests/support/states.sh"
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

USER_NAME=qdxrdesk
HOME_DIR=/tmp/$USER_NAME
SCANS=$HOME_DIR/scans
RULES=/etc/udev/rules.d/60-quillmont-dxr.rules
W=$(mktemp -d /tmp/qdxr-pkg.XXXXXX)
# What the desktop user reads of the test's own files.
R=$(mktemp -d /tmp/qdxr-pkg-user.XXXXXX)
fails=0
sim_pid= lpd_pid= daemon_pid=
overlays=()

cleanup() {
  for p in $daemon_pid $lpd_pid $sim_pid; do kill -9 "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  netlab_down
  for d in "${overlays[@]}"; do umount "$d"; done
  rm -rf "$W" "$R"
}
trap cleanup EXIT

check() {
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; fails=$((fails + 1)); fi
}
fatal() { echo "FAIL: $*"; exit 1; }
eq() { [ "$1" = "$2" ] || { echo "  expected '$2', got '$1'"; return 1; }; }
wait_for() {
  local limit=$(( $1 * 20 )) i; shift
  for ((i = 0; i < limit; i++)); do "$@" && return 0; sleep 0.05; done
  return 1
}
# ended_with PID STATUS SECONDS: the child ended by itself with STATUS.
ended_with() {
  local pid=$1 want=$2 secs=$3 i
  for ((i = 0; i < secs * 20; i++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  kill -0 "$pid" 2>/dev/null && { echo "  $pid still runs"; return 1; }
  wait "$pid"
  eq "$?" "$want"
}
# Processes running a program of the package.
package_processes() {
  local exe t
  for exe in /proc/[0-9]*/exe; do
    t=$(readlink "$exe" 2>/dev/null) || continue
    case "$t" in /usr/bin/QuillmontDXR* | /usr/sbin/quillmont-dxr*) echo "${exe%/exe} $t" ;; esac
  done
}
# Commands run as the desktop user, with a login's environment; each step
# execs the next, so a background job's $! is the program itself.
# A sanitizer build's options reach them too, with copies of the
# suppressions files the user can read.
. "$S/tests/support/readable.sh"
readable_sanitizer_options "$R" || fatal "copies of the sanitizer suppressions"
san_env=()
for v in ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS; do [ -n "${!v:-}" ] && san_env+=("$v=${!v}"); done
as_user=(setpriv --reuid="$USER_NAME" --regid="$USER_NAME" --init-groups
         env -i HOME="$HOME_DIR" USER="$USER_NAME" PATH=/usr/local/bin:/usr/bin:/bin DISPLAY= "${san_env[@]}")
as_user() { "${as_user[@]}" "$@"; }

# dpkg's database, caches and log: private to this test.
for d in /var/lib/dpkg /var/cache /var/log; do
  n=$W/ov$(echo "$d" | tr / _)
  mkdir -p "$n/up" "$n/wk"
  mount -t overlay qdxr-var -o "lowerdir=$d,upperdir=$n/up,workdir=$n/wk" "$d" || fatal "overlay over $d"
  overlays+=("$d")
done

# --- the machine before the package: the scanner maker's backend and model
# file, a viewer stand-in, a desktop user with settings.
cp "$B/sim/sane/libsane-quildxr-sim.so" /usr/lib/sane/libsane-quildxr.so
printf 'sheets=1\n' >/etc/sane.d/quildxr-sim.conf
printf 'network DXR\nusb 0x1a2b 0x0042\nusb 0x1a2b 0x0043\n' >/etc/sane.d/quildxr.conf
useradd -m -d "$HOME_DIR" -s /bin/sh "$USER_NAME" || fatal "useradd"
as_user mkdir -p "$HOME_DIR/.QuillmontDXR" "$SCANS"
as_user sh -c 'printf "scanpath=\"%s\"\nocrpath=\"\"\npcname=\"desk\"\npcListUp=\"1\"\n" "$1" >"$2"' \
  sh "$SCANS" "$HOME_DIR/.QuillmontDXR/dxrtools.conf"
printf '#!/bin/sh\necho "xdg-open $*" >>"%s/viewer"\n' "$HOME_DIR" >/usr/bin/xdg-open
chmod 755 /usr/bin/xdg-open
touch /usr/local/share/quillmont/scanner/bin/QuillmontDXRpushd.err \
      /usr/local/share/quillmont/scanner/bin/QuillmontDXRlpd.err

# --- install, twice: the second run repeats every maintainer script. Every
# file, even where the machine's dpkg leaves out manual pages and documents.
for run in first second; do
  dpkg --log="$W/dpkg.log" --path-include='*' -i "$deb" >"$W/dpkg-i.out" 2>&1
  check "dpkg -i ($run run) succeeds" test $? = 0 || cat "$W/dpkg-i.out"
done
check "package installed" eq "$(dpkg-query -W -f='${Status}' quillmont-dxr 2>/dev/null)" "install ok installed"
check "udev rules written from the model file" eq "$(grep -c '^ATTR{idVendor}=="1a2b"' "$RULES" 2>/dev/null)" 2
# A link's line ends "NAME -> TARGET": the name is checked.
dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {print ($1 ~ /^l/ ? $(NF-2) : $NF)}' | sed 's|^\./|/|' >"$W/files"
missing=$(while read -r f; do [ -e "$f" ] || echo "$f"; done <"$W/files")
check "every file of the package installed" test -z "$missing"

# --- the test network with a simulated scanner
netlab_up 1 >/dev/null || fatal "netlab_up"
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

# --- the desktop session's start: the autostart entries' command lines, as the user
exec_line() { sed -n 's/^Exec=//p' "/etc/xdg/autostart/$1.desktop"; }
read -r -a lpd_cmd <<<"$(exec_line quillmont-dxr-lpd)"
read -r -a pushd_cmd <<<"$(exec_line quillmont-dxr-pushd)"
check "autostart entries name the installed programs" \
  eq "$(command -v "${lpd_cmd[0]}") $(command -v "${pushd_cmd[0]}")" "/usr/bin/QuillmontDXRlpd /usr/bin/QuillmontDXRpushd"
start_lpd() {
  ip netns exec pc "${as_user[@]}" "${lpd_cmd[@]}" >>"$W/lpd.log" 2>&1 &
  lpd_pid=$!
  wait_for 10 lpd_started "$lpd_pid" || { cat "$W/lpd.log"; fatal "listener did not start"; }
}
start_daemon() {
  ip netns exec pc "${as_user[@]}" "${pushd_cmd[@]}" >>"$W/pushd.log" 2>&1 &
  daemon_pid=$!
}
# The listener has taken the daemon's hello: notices now reach the daemon.
attached() { push_client_attached "$lpd_pid"; }
start_lpd
start_daemon
check "daemon attached to the listener" wait_for 20 attached
check "daemon runs as the user" eq "$(ps -o ruser= -p "$daemon_pid")" "$USER_NAME"

echo "key dev1 $(netlab_addr pc)" >"$W/control"
wait_for 30 grep -q "xdg-open" "$HOME_DIR/viewer"
pdf=$(ls "$SCANS"/*.pdf 2>/dev/null | head -1)
check "push scan: a PDF in the user's scan folder" test -n "$pdf"
check "push scan: the PDF belongs to the user" eq "$(stat -c %U "$pdf" 2>/dev/null)" "$USER_NAME"
check "push scan: one page (pdfinfo)" eq "$(pdfinfo "$pdf" 2>/dev/null | awk '/^Pages:/ {print $2}')" 1
check "push scan: the viewer was started" grep -q "xdg-open $pdf" "$HOME_DIR/viewer"

as_user QuillmontDXRkill 2>/dev/null
check "stop tool as the user: status 0" test $? = 0
check "daemon ended with status 0" ended_with "$daemon_pid" 0 20
daemon_pid=

# --- removal while the user's daemons run, the push-scan daemon in the
# 30 seconds after a wrong message in which it does not listen for a stop
STOP_SOCKET=/var/tmp/com.quillmont.dxr.killserver.lock
start_daemon
check "daemon running again" wait_for 20 attached
wait_for 10 unix_listening "$STOP_SOCKET" "$daemon_pid"
as_user /usr/bin/python3 -c 'import socket, sys; s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.sendall(b"stop")' \
  "$STOP_SOCKET"
check "daemon not listening after a wrong message" wait_for 10 test ! -e "$STOP_SOCKET"
dpkg --log="$W/dpkg.log" -r quillmont-dxr >"$W/dpkg-r.out" 2>&1
check "dpkg -r succeeds" test $? = 0 || cat "$W/dpkg-r.out"
check "removal stopped the daemon through the stop tool (status 0)" ended_with "$daemon_pid" 0 5
daemon_pid=
check "removal stopped the listener (SIGTERM)" ended_with "$lpd_pid" 15 5
lpd_pid=
check "no process of the package left" test -z "$(package_processes)"
check "no lock, socket or port file left" test -z "$(ls /var/tmp/com.quillmont.dxr.* 2>/dev/null)"
check "udev rules removed" test ! -e "$RULES"
dpkg --log="$W/dpkg.log" -P quillmont-dxr >"$W/dpkg-p.out" 2>&1
check "dpkg -P succeeds" test $? = 0 || cat "$W/dpkg-p.out"
check "package gone from dpkg's database" test -z "$(dpkg-query -W -f='${Status}' quillmont-dxr 2>/dev/null)"
left=$(while read -r f; do [ -e "$f" ] && echo "$f"; done <"$W/files")
check "no file of the package left" test -z "$left" || echo "$left"
check "the user's scans stay" test -n "$(ls "$SCANS"/*.pdf 2>/dev/null)"

if [ "$fails" -ne 0 ]; then
  echo "--- daemon log"; tail -40 "$W/pushd.log"
  echo "--- listener log"; tail -20 "$W/lpd.log"
  echo "--- dpkg -r"; cat "$W/dpkg-r.out"
fi
exit $((fails > 0))
