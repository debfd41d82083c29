#!/usr/bin/env bash
# quillmont-dxr-doctor against a healthy set-up and one broken link at a
# time, as a table. Everything runs inside qdxr-sandbox: the listener and
# the push-scan daemon as user alice on the test network's PC (192.0.2.1),
# simulated network scanners on dev1.. (192.0.2.11..), the simulated SANE
# backend, a stand-in sysfs with USB scanners and their device nodes.
set -uo pipefail

B=${QDXR_BUILD_DIR:?}
S=${QDXR_SOURCE_DIR:?}
. "$S/tests/netlab/netlab.sh"
. "$S/tests/support/readable.sh"

W=$(mktemp -d /tmp/qdxr-doctor.XXXXXX)
chmod 755 "$W"
# Alice's programs read their sanitizer options from where she may.
readable_sanitizer_options "$W/sanitizer" || { echo "cannot copy the sanitizer options"; exit 1; }
BIN=$W/bin
fails=0
lpd_pid= pushd_pid= sim_pid=

cleanup() {
  for p in $pushd_pid $lpd_pid $sim_pid; do kill -9 "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  netlab_down
  rm -rf "$W" /var/tmp/com.quillmont.dxr.*
}
trap cleanup EXIT

wait_for() {  # wait_for SECONDS COMMAND...: polls until COMMAND succeeds
  local limit=$(( $1 * 20 )) i; shift
  for ((i = 0; i < limit; i++)); do "$@" && return 0; sleep 0.05; done
  return 1
}

# --- users, programs, files -------------------------------------------------
useradd -m -d /tmp/alice alice
useradd -m -d /tmp/bob bob
as_alice() { setpriv --reuid alice --regid alice --init-groups "$@"; }
as_bob() { setpriv --reuid bob --regid bob --init-groups "$@"; }

# Copies that alice may run wherever the build tree lies.
mkdir -p "$BIN"
cp "$B/lpd/QuillmontDXRlpd" "$B/pushd/QuillmontDXRpushd" "$B/kill/QuillmontDXRkill" "$B/scan/QuillmontDXRscan" \
   "$B/doctor/quillmont-dxr-doctor" "$BIN/"
chmod 755 "$BIN"/*

LIB=/usr/lib/sane/libsane-quildxr.so
cp "$B/sim/sane/libsane-quildxr-sim.so" "$LIB"
chmod 644 "$LIB"
printf 'network DXR\nusb 0x1234 0x5678\n' >/etc/sane.d/quildxr.conf

SCANS=/tmp/alice/scans
OCR=/tmp/alice/ocr.sh
as_alice mkdir -p "$SCANS" /tmp/alice/.QuillmontDXR
as_alice sh -c "printf '#!/bin/sh\nexit 0\n' >$OCR && chmod 755 $OCR"
as_alice sh -c "printf 'scanpath=\"$SCANS\"\nocrpath=\"$OCR\"\npcname=\"alice-pc\"\npcListUp=\"1\"\n' \
  >/tmp/alice/.QuillmontDXR/dxrtools.conf"

# A stand-in sysfs and device-node tree: one supported scanner alice may
# open (bus 1, device 2); usb_second adds one she may not (device 3).
SYS=$W/sys
USBFS=$W/usb
usb_device() {  # usb_device NAME VENDOR PRODUCT BUS DEV
  mkdir -p "$SYS/bus/usb/devices/$1" "$USBFS/$(printf %03d "$4")"
  printf '%s\n' "$2" >"$SYS/bus/usb/devices/$1/idVendor"
  printf '%s\n' "$3" >"$SYS/bus/usb/devices/$1/idProduct"
  printf '%s\n' "$4" >"$SYS/bus/usb/devices/$1/busnum"
  printf '%s\n' "$5" >"$SYS/bus/usb/devices/$1/devnum"
  touch "$USBFS/$(printf %03d "$4")/$(printf %03d "$5")"
}
usb_device 1-1 1234 5678 1 2
chmod 666 "$USBFS/001/002"
usb_device usb1 1d6b 0002 1 1   # a root hub: not a scanner
usb_device 1-1:1.0 "" "" 1 2    # an interface: no ids of its own
chmod -R a+rX "$W"

# A firewall that allows port 3892, or (firewall_closed) one that does not.
rm -f /usr/bin/firewall-cmd
firewall() {
  printf '#!/bin/sh\nprintf "Status: active\\n\\nTo Action From\\n-- ------ ----\\n22/tcp ALLOW Anywhere\\n%s"\n' "$1" \
    >/usr/sbin/ufw
  chmod 755 /usr/sbin/ufw
}
firewall_open() { firewall '3892 ALLOW Anywhere\n3892 (v6) ALLOW Anywhere (v6)\n'; }
firewall_closed() { firewall ''; }
firewall_open
# A running firewalld whose zone has neither the port nor the service.
firewalld_closed() {
  printf '#!/bin/sh\ncase "$1" in --state) echo running; exit 0 ;; *) echo no; exit 1 ;; esac\n' >/usr/bin/firewall-cmd
  chmod 755 /usr/bin/firewall-cmd
}
# A running firewalld that will not answer this user's questions (no
# authorisation): nothing on standard output.
firewalld_refusing() {
  printf '#!/bin/sh\ncase "$1" in --state) echo running; exit 0 ;; *) echo "Authorization failed." >&2; exit 11 ;; esac\n' \
    >/usr/bin/firewall-cmd
  chmod 755 /usr/bin/firewall-cmd
}
no_firewalld() { rm -f /usr/bin/firewall-cmd; }
# ufw as a normal user meets it: "ufw status" wants root, so the doctor
# reads /etc/ufw/ufw.conf (as "ufw enable" writes it: ENABLED=yes, no
# quotes) and the saved rules, which are root's on a real system.
UFW_RULES_OPEN='-A ufw-user-input -p tcp --dport 3892 -j ACCEPT\n-A ufw-user-input -p udp --dport 3892 -j ACCEPT\n'
ufw_saved() {  # ufw_saved ENABLED-LINE RULES RULES-MODE
  printf '#!/bin/sh\necho "ERROR: You need to be root to run this script" >&2\nexit 1\n' >/usr/sbin/ufw
  chmod 755 /usr/sbin/ufw
  mkdir -p /etc/ufw
  printf '# /etc/ufw/ufw.conf\n%s\nLOGLEVEL=low\n' "$1" >/etc/ufw/ufw.conf
  printf "*filter\n:ufw-user-input - [0:0]\n$2COMMIT\n" >/etc/ufw/user.rules
  chmod 644 /etc/ufw/ufw.conf
  chmod "$3" /etc/ufw/user.rules
}
ufw_on_bare_closed() { ufw_saved 'ENABLED=yes' '' 644; }
ufw_on_quoted_open() { ufw_saved 'ENABLED="yes"' "$UFW_RULES_OPEN" 644; }
ufw_off() { ufw_saved 'ENABLED=no' '' 644; }
ufw_rules_root_only() { ufw_saved 'ENABLED=yes' '' 600; }
ufw_back() { rm -rf /etc/ufw; firewall_open; }

# --- network and daemons ----------------------------------------------------
netlab_up 71 >/dev/null || { echo "netlab_up failed"; exit 1; }

device_conf() {  # device_conf NAME SCRIPT
  cat <<SIM
device $1
netns $1
object 1.3.6.1.2.1.1.5.0 string $1
object 1.3.6.1.4.1.258.1.2.1.1.0 string Quillmont
object 1.3.6.1.4.1.258.1.2.1.2.0 string DXR-1
object 1.3.6.1.4.1.258.405.1.1.1.3.0 integer 1
cmd-script $2
SIM
}
sim() {  # sim "NAME SCRIPT" ...: (re)starts the simulator with these devices
  if [ -n "$sim_pid" ]; then kill "$sim_pid"; wait "$sim_pid" 2>/dev/null; fi
  rm -f "$W/ready"
  { echo "ready $W/ready"; for d in "$@"; do device_conf "${d%% *}" "${d#* }"; done; } >"$W/sim.conf"
  "$B/sim/netdev/qdxr-netsim" "$W/sim.conf" >"$W/sim.out" 2>&1 &
  sim_pid=$!
  netlab_wait_file "$W/ready" 10 || { echo "simulator did not start"; cat "$W/sim.out"; exit 1; }
}
sim "dev1 accept"

in_pc() { ip netns exec pc setpriv --reuid alice --regid alice --init-groups "$@"; }
held() {  # held FILE: some process holds a lock on it
  local ino
  ino=$(stat -c %i "$1" 2>/dev/null) || return 1
  grep -q ":$ino " /proc/locks
}
LPD_FILE=/var/tmp/com.quillmont.dxr.lpd.lock
PUSHD_FILE=/var/tmp/com.quillmont.dxr.pushserver.lock
attached() {
  local port
  port=$(head -n1 "$LPD_FILE" 2>/dev/null) || return 1
  [ -n "$(ip netns exec pc ss -Htn state established "( dport = :$port )")" ]
}
start_lpd() {
  (exec ip netns exec pc setpriv --reuid alice --regid alice --init-groups "$BIN/QuillmontDXRlpd") >>"$W/lpd.err" 2>&1 &
  lpd_pid=$!
  wait_for 20 held "$LPD_FILE" || { echo "listener did not start"; cat "$W/lpd.err"; exit 1; }
}
# The daemon as a desktop session starts it: in a display, with the
# programs' folder on its PATH (DAEMON_ENV may take the display away).
DAEMON_ENV=(DISPLAY=:5)
start_pushd() {
  (exec ip netns exec pc setpriv --reuid alice --regid alice --init-groups \
     env "${DAEMON_ENV[@]}" PATH="$BIN:/usr/bin:/bin" "$BIN/QuillmontDXRpushd" daemon) \
    >>"$W/pushd.err" 2>&1 &
  pushd_pid=$!
  wait_for 30 held "$PUSHD_FILE" && wait_for 30 attached ||
    { echo "daemon did not start and attach"; cat "$W/pushd.err"; exit 1; }
}
stop_lpd() { kill "$lpd_pid"; wait "$lpd_pid" 2>/dev/null; lpd_pid=; }
stop_pushd() { in_pc "$BIN/QuillmontDXRkill" >/dev/null 2>&1; wait "$pushd_pid" 2>/dev/null; pushd_pid=; }
start_lpd
start_pushd

# --- the table ----------------------------------------------------------------
# Each row breaks one link, runs the doctor as alice, and mends the link.
# EXPECT: a FAIL line that must be printed (extended regex); ALSO: FAIL lines
# a check that depends on the broken link may print; every other line must
# be "ok ..." or "? ..." (not checked). A healthy row expects exit 0 and no
# FAIL line.
L1='^FAIL listener QuillmontDXRlpd: '
D1='^FAIL push-scan daemon QuillmontDXRpushd'
run_row() {  # run_row NAME BREAK MEND EXPECT ALSO [MUST-ALSO-HAVE-OK]
  local name=$1 brk=$2 mend=$3 expect=$4 also=$5 okline=${6:-}
  $brk
  local t0 t1 out rc bad
  t0=$(date +%s%3N)
  out=$(ip netns exec pc setpriv --reuid alice --regid alice --init-groups \
        env PATH="$BIN:/usr/bin:/bin" QDXR_TEST_SYSFS_ROOT="$SYS" USB_DEVFS_PATH="$USBFS" \
        "$BIN/quillmont-dxr-doctor" 2>"$W/doctor.err")
  rc=$?
  t1=$(date +%s%3N)
  local why=()
  [ $((t1 - t0)) -le 10000 ] || why+=("took $((t1 - t0)) ms")
  grep -qvE '^(ok|FAIL|\?) ' <<<"$out" && why+=("a line that is neither ok, FAIL nor ?")
  [ -s "$W/doctor.err" ] && why+=("standard error: $(cat "$W/doctor.err")")
  if [ -z "$expect" ]; then
    [ "$rc" = 0 ] || why+=("exit $rc, expected 0")
    grep -q '^FAIL' <<<"$out" && why+=("FAIL line in a healthy set-up")
  else
    [ "$rc" = 1 ] || why+=("exit $rc, expected 1")
    grep -qE "$expect" <<<"$out" || why+=("no line matching: $expect")
    bad=$(grep '^FAIL' <<<"$out" | grep -vE "$expect" | { if [ -n "$also" ]; then grep -vE "$also"; else cat; fi; })
    [ -n "$bad" ] && why+=("unrelated FAIL: $bad")
  fi
  [ -n "$okline" ] && { grep -qE "$okline" <<<"$out" || why+=("no line matching: $okline"); }
  if [ ${#why[@]} -eq 0 ]; then
    echo "ok: $name ($((t1 - t0)) ms)"
  else
    echo "FAIL: $name"; printf '  %s\n' "${why[@]}"; echo "$out" | sed 's/^/  | /'
    fails=$((fails + 1))
  fi
  printf '=== %s\n%s\n' "$name" "$out" >>"$W/outputs"
  $mend
}
nothing() { :; }

no_backend() { mv "$LIB" "$W/lib.so"; }
backend_back() { mv "$W/lib.so" "$LIB"; }
folder_ro() { chmod 555 "$SCANS"; }
folder_rw() { chmod 755 "$SCANS"; }
folder_gone() { mv "$SCANS" "$SCANS.away"; }
folder_back() { mv "$SCANS.away" "$SCANS"; }
ocr_noexec() { chmod 644 "$OCR"; }
ocr_exec() { chmod 755 "$OCR"; }
usb_second() { usb_device 1-2 1234 5678 1 3; chmod 600 "$USBFS/001/003"; chmod -R a+rX "$SYS"; }
usb_one() { rm -rf "$SYS/bus/usb/devices/1-2" "$USBFS/001/003"; }
refusing() { sim "dev1 accept" "dev2 reply 197"; }
refusing_zero() { sim "dev1 accept" "dev2 reply 0x00"; }
silent() { sim "dev1 accept" "dev3 silent"; }
one_scanner() { sim "dev1 accept"; }
# More silent scanners than the doctor asks at once (64).
many_silent() {
  local devs=("dev1 accept") i
  for ((i = 2; i <= 71; i++)); do devs+=("dev$i silent"); done
  sim "${devs[@]}"
}
bob_lock() { stop_pushd; rm -f "$PUSHD_FILE"; as_bob touch "$PUSHD_FILE"; }
bob_lock_gone() { rm -f "$PUSHD_FILE"; start_pushd; }
no_lpd() { stop_lpd; }

DEVFS1="$USBFS/001/002"
#       name                                    break        mend          expect / also / ok line that must stay
run_row "healthy set-up"                        nothing      nothing       "" "" "^ok USB scanner 1234:5678 \(bus 1, device 2\) at $DEVFS1 "
run_row "healthy: the daemon's scan application" nothing     nothing       "" "" "^ok scan application $BIN/QuillmontDXRscan found on the daemon's PATH$"
run_row "no SANE backend library"               no_backend   backend_back  "^FAIL SANE backend $LIB: missing" ""
run_row "read-only scan folder"                 folder_ro    folder_rw     "^FAIL scan folder $SCANS: user alice cannot write there" ""
run_row "scan folder that does not exist"       folder_gone  folder_back   "^FAIL scan folder $SCANS: missing" ""
run_row "OCR program not executable"            ocr_noexec   ocr_exec      "^FAIL OCR program $OCR: not executable" ""
run_row "USB node alice cannot open beside one she can" \
                                                usb_second   usb_one       "^FAIL USB scanner 1234:5678 \(bus 1, device 3\) at $USBFS/001/003: user alice cannot open it" "" \
                                                                           "^ok USB scanner 1234:5678 \(bus 1, device 2\) at $DEVFS1 "
run_row "scanner refuses the registration"      refusing     one_scanner   "^FAIL network scanner 192\.0\.2\.12 \(DXR-1\): refuses this PC's registration \(code 0xC5\)" ""
run_row "scanner refuses with code 0"            refusing_zero one_scanner  "^FAIL network scanner 192\.0\.2\.12 \(DXR-1\): refuses this PC's registration \(code 0x00\)" ""
run_row "silent scanner"                        silent       one_scanner   "^FAIL network scanner 192\.0\.2\.13 \(DXR-1\): no answer to this PC's registration" ""
run_row "70 silent scanners, still within 10 s"  many_silent  one_scanner   "^FAIL network scanner 192\.0\.2\.[0-9]+ \(DXR-1\): no answer to this PC's registration" \
                                                                           "^FAIL network scanner 192\.0\.2\.[0-9]+: answered the search, but with 71 scanners answering there was no time left" \
                                                                           "^ok network scanner 192\.0\.2\.11 \(DXR-1\) accepts"
run_row "firewall without port 3892"            firewall_closed firewall_open "^FAIL firewall ufw: active, and it does not allow port 3892.*sudo ufw allow 3892" ""
run_row "ufw enabled (ENABLED=yes), rules without port 3892" \
                                                ufw_on_bare_closed ufw_back "^FAIL firewall ufw: active, and it does not allow port 3892.*sudo ufw allow 3892" ""
run_row "ufw enabled (ENABLED=\"yes\"), rules allow port 3892" \
                                                ufw_on_quoted_open ufw_back "" "" "^ok firewall ufw is active and allows port 3892 \(/etc/ufw/user\.rules\)$"
run_row "ufw disabled (ENABLED=no)"             ufw_off      ufw_back      "" "" "^ok firewall ufw is not active \(/etc/ufw/ufw\.conf\)$"
run_row "ufw enabled, rules readable by root only" \
                                                ufw_rules_root_only ufw_back "" "" \
                                                "^\? firewall ufw: active; its rules \(/etc/ufw/user\.rules\) can be read by root only, so port 3892 was not checked; see them: sudo ufw status; if port 3892 is not allowed, open it: sudo ufw allow 3892$"
run_row "firewalld running without the service or port 3892" \
                                                firewalld_closed no_firewalld "^FAIL firewall firewalld: running, and its zone does not allow port 3892.*sudo firewall-cmd --permanent --add-port=3892/udp" ""
run_row "firewalld that does not answer this user" \
                                                firewalld_refusing no_firewalld "" "" \
                                                "^\? firewall firewalld: running, but firewall-cmd did not say whether its zone allows port 3892 to user alice; see it: sudo firewall-cmd --list-all; "
no_scanapp() { mv "$BIN/QuillmontDXRscan" "$W/scanapp"; }
scanapp_back() { mv "$W/scanapp" "$BIN/QuillmontDXRscan"; }
no_display() { stop_pushd; DAEMON_ENV=(QDXR_NONE=1); start_pushd; }
wayland_only() { stop_pushd; DAEMON_ENV=(WAYLAND_DISPLAY=wayland-0); start_pushd; }
display_back() { stop_pushd; DAEMON_ENV=(DISPLAY=:5); start_pushd; }
run_row "scan application not on the daemon's PATH" no_scanapp scanapp_back "^FAIL scan application QuillmontDXRscan: not found on the daemon's PATH \($BIN:/usr/bin:/bin\)" ""
run_row "daemon without a display"              no_display   display_back  "^FAIL push-scan daemon QuillmontDXRpushd \(pid [0-9]+\): has no X display \(DISPLAY\)" ""
run_row "daemon with WAYLAND_DISPLAY only"      wayland_only display_back  "^FAIL push-scan daemon QuillmontDXRpushd \(pid [0-9]+\): has no X display \(DISPLAY; WAYLAND_DISPLAY alone is not enough\)" ""
run_row "no push-scan daemon"                   stop_pushd   start_pushd   "$D1: not running" ""
run_row "another user's stale lock file"        bob_lock     bob_lock_gone "$D1: $PUSHD_FILE was left by user bob and nobody holds it.*sudo rm $PUSHD_FILE" ""
run_row "no listener"                           no_lpd       start_lpd     "${L1}not running" "$D1 \(pid [0-9]+\): runs, but (cannot attach|is not attached)"

# Kept for a look at what the user sees: QDXR_DOCTOR_OUTPUTS=FILE (outside /tmp).
if [ -n "${QDXR_DOCTOR_OUTPUTS:-}" ]; then cp "$W/outputs" "$QDXR_DOCTOR_OUTPUTS"; fi
exit $((fails > 0))
