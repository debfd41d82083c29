#!/usr/bin/env bash
# Desktop notifications of whole jobs, shown by a real notification service
# (dunst) under Xvfb on a private session bus, every call recorded by
# dbus-monitor: one- and three-page jobs in each format, a failing job (its
# notification and its box), the user bus found through XDG_RUNTIME_DIR, and
# jobs that find no bus, no service, or a service that never answers.
# The screenshot of the end notification and the recorded calls stay in
# build/tests/scan/shots/.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../support/states.sh"

if [ "${1:-}" != inner ]; then
  work=$(mktemp -d)
  mkdir -m 0700 "$work/rt"
  # No service directories: nothing on the machine is started on demand.
  cat >"$work/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$work/rt/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
  sed "s|unix:path=$work/rt/bus|unix:dir=$work|" "$work/bus.conf" >"$work/bare.conf"
  exec dbus-run-session --config-file="$work/bus.conf" -- "$0" inner "$work"
fi
work=$2
scan="$QDXR_BUILD_DIR/scan/QuillmontDXRscan"
fail() { echo "FAIL: $*"; exit 1; }
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
pids+=($!)
wait_for 20 test -s "$work/display" || fail "Xvfb did not start"
export DISPLAY=":$(cat "$work/display")"

cp "$QDXR_BUILD_DIR/sim/sane/libsane-quildxr-sim.so" /usr/lib/sane/libsane-quildxr.so
scans="$HOME/scans"
mkdir -p "$scans" "$HOME/.QuillmontDXR"
printf 'scanpath="%s"\nocrpath=""\n' "$scans" >"$HOME/.QuillmontDXR/dxrtools.conf"
printf '#!/bin/sh\necho "$(basename "$0") $*" >>%s\n' "$work/launch.log" >/usr/bin/xdg-open
chmod 755 /usr/bin/xdg-open

bus_has() {  # bus_has NAME [ADDRESS]: NAME has an owner on the bus
  DBUS_SESSION_BUS_ADDRESS=${2:-$DBUS_SESSION_BUS_ADDRESS} dbus-send --session --print-reply \
    --dest=org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null |
    grep -q 'boolean true'
}

dbus-monitor --session "type='method_call',destination='org.freedesktop.Notifications'" "type='method_return'" \
  >"$work/monitor.txt" 2>&1 &
pids+=($!)
# The bus takes the monitor's name away once it monitors.
wait_for 20 grep -q 'member=NameLost' "$work/monitor.txt" || fail "dbus-monitor did not start"

cat >"$work/dunstrc" <<'EOF'
[global]
    font = DejaVu Sans 12
    width = 460
    origin = top-right
    offset = 10x40
    frame_width = 2
    frame_color = "#4a90d9"
    padding = 10
    horizontal_padding = 12
    format = "<b>%s</b>\n%b"
[urgency_normal]
    background = "#2b2b2b"
    foreground = "#ffffff"
    timeout = 0
[urgency_critical]
    background = "#7a1f1f"
    foreground = "#ffffff"
    timeout = 0
EOF
dunst -config "$work/dunstrc" >"$work/dunst.log" 2>&1 &
dunst=$!
pids+=($dunst)
wait_for 20 bus_has org.freedesktop.Notifications || fail "dunst did not take the notification service"

# job FORMAT SHEETS [SIMCONF...]: one job; its status in $status, stderr in $work/err.
job() {
  local format=$1 sheets=$2
  shift 2
  printf 'sheets=%s\n' "$sheets" >/etc/sane.d/quildxr-sim.conf
  for line in "$@"; do printf '%s\n' "$line" >>/etc/sane.d/quildxr-sim.conf; done
  set +e
  "$scan" -u usb libusb:001:002 -pushscan yes -brightness 3 -contrast 3 -xdpi 100 -ydpi 100 -scanMode 2 \
    -paperId 16 -app file -fileFormat "$format" -duplex 0 -mixSizeMode 0 2>"$work/err"
  status=$?
  set -e
}

# The jobs whose calls the service gets, in this order.
expected=""
expect() { expected+="$1"$'\n'; }
start='Scanning from USB scanner (bus 1, device 2)...'
entry=quillmont-dxr-tools

for format in tiff pdf jpeg bmp; do
  for sheets in 1 3; do
    rm -rf "${scans:?}"/*
    job "$format" "$sheets"
    [ "$status" = 0 ] || fail "$format $sheets: status $status: $(cat "$work/err")"
    [ ! -s "$work/err" ] || fail "$format $sheets: stderr: $(cat "$work/err")"
    case $format-$sheets in
      jpeg-3 | bmp-3) [ "$(ls "$scans" | wc -l)" = 3 ] || fail "$format: $(ls "$scans")"; saved=$scans ;;
      *) [ "$(ls "$scans" | wc -l)" = 1 ] || fail "$format: $(ls "$scans")"; saved="STAMP.$format" ;;
    esac
    [ -n "$expected" ] && expect "--"
    expect "GetCapabilities"
    expect "Notify new | $start |  | $entry"
    for p in $(seq "$sheets"); do expect "Notify same | $start | page $p | $entry"; done
    if [ "$sheets" = 1 ]; then summary="1 page saved"; else summary="$sheets pages saved"; fi
    expect "Notify same | $summary | $saved | $entry"
  done
done
# The destination application starts as before, once a job (detached).
launched() { [ "$(grep -c '^xdg-open' "$work/launch.log")" = 8 ]; }
wait_for 20 launched || fail "launches: $(cat "$work/launch.log")"

# The three-page PDF job once more, for the picture of its end.
dunstctl close-all 2>/dev/null || true
rm -rf "${scans:?}"/*
job pdf 3
expect "--"
expect "GetCapabilities"
expect "Notify new | $start |  | $entry"
for p in 1 2 3; do expect "Notify same | $start | page $p | $entry"; done
expect "Notify same | 3 pages saved | STAMP.pdf | $entry"
wid=""
for _ in $(seq 200); do
  wid=$(xdotool search --onlyvisible --class Dunst 2>/dev/null | head -1 || true)
  [ -n "$wid" ] && break
  sleep 0.05
done
[ -n "$wid" ] || fail "dunst shows no window"
import -window "$wid" "$work/done.png"
colours=$(/usr/bin/convert "$work/done.png" -format '%k' info:)
[ "$colours" -gt 2 ] || fail "screenshot is flat ($colours colours)"

# A job that fails: the notification says so in the box's words, and the
# box shows as before.
dunstctl close-all 2>/dev/null || true
rm -rf "${scans:?}"/*
job jpeg 1 fail_start=1:JAMMED &
jobpid=$!
box=""
for _ in $(seq 400); do
  box=$(xdotool search --onlyvisible --name '^Quillnmont DXR Push Scan$' 2>/dev/null | head -1 || true)
  [ -n "$box" ] && break
  sleep 0.05
done
[ -n "$box" ] || fail "no message box for the failed job"
xdotool key --window "$box" Return
wait "$jobpid" || true
expect "--"
expect "GetCapabilities"
expect "Notify new | $start |  | $entry"
expect "Notify same | Quillmont DXR push scan failed. | Quillmont DXR push scan failed. (Read:6) | $entry"

# The user bus of XDG_RUNTIME_DIR when the environment names none.
rm -rf "${scans:?}"/*
DBUS_SESSION_BUS_ADDRESS="" XDG_RUNTIME_DIR="$work/rt" job tiff 1
[ "$status" = 0 ] || fail "user bus: status $status"
expect "--"
expect "GetCapabilities"
expect "Notify new | $start |  | $entry"
expect "Notify same | $start | page 1 | $entry"
expect "Notify same | 1 page saved | STAMP.tiff | $entry"

# Every call the service got, compared as a whole.
got=$(/usr/bin/python3 "$here/notify_calls.py" "$work/monitor.txt" | sed -E 's/[0-9]{8}_[0-9]{6}(-[0-9]+)?/STAMP/g')
if [ "$got" != "${expected%$'\n'}" ]; then
  diff <(echo "$got") <(printf '%s' "$expected") || true
  fail "calls differ (left: received, right: expected)"
fi

# Without a bus, with a bus but no service, with a service that never
# answers: the job runs as it does without notifications, and starts no bus.
daemons() { pgrep -c -x dbus-daemon || true; }
before=$(daemons)
quiet_job() {  # quiet_job LABEL: the last job ran as without notifications
  [ "$status" = 0 ] || fail "$1: status $status"
  [ ! -s "$work/err" ] || fail "$1: stderr: $(cat "$work/err")"
  [ "$(ls "$scans" | wc -l)" = 1 ] || fail "$1: files $(ls "$scans")"
}
rm -rf "${scans:?}"/*
DBUS_SESSION_BUS_ADDRESS="" XDG_RUNTIME_DIR="" job tiff 3
quiet_job "no bus"
[ "$(daemons)" = "$before" ] || fail "a job without a bus started a bus"

dbus-daemon --config-file="$work/bare.conf" --nofork --print-address=3 3>"$work/bare.addr" &
pids+=($!)
wait_for 20 test -s "$work/bare.addr" || fail "second bus did not start"
bare=$(head -1 "$work/bare.addr")
rm -rf "${scans:?}"/*
DBUS_SESSION_BUS_ADDRESS=$bare job tiff 3
quiet_job "bus without service"

# A service that owns the name and never answers.
DBUS_SESSION_BUS_ADDRESS=$bare /usr/bin/python3 - "$work/silent.log" <<'EOF' &
import sys
from gi.repository import Gio, GLib
log = open(sys.argv[1], "w", buffering=1)
conn = Gio.bus_get_sync(Gio.BusType.SESSION, None)
def drop(c, msg, incoming):
    if incoming and msg.get_message_type() == Gio.DBusMessageType.METHOD_CALL and \
            msg.get_interface() == "org.freedesktop.Notifications":
        log.write(msg.get_member() + "\n")
        return None
    return msg
conn.add_filter(drop)
conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
               GLib.Variant("(su)", ("org.freedesktop.Notifications", 4)), None, 0, -1, None)
GLib.MainLoop().run()
EOF
pids+=($!)
wait_for 20 bus_has org.freedesktop.Notifications "$bare" || fail "silent service did not start"
rm -rf "${scans:?}"/*
t0=$(date +%s%N)
DBUS_SESSION_BUS_ADDRESS=$bare job tiff 3
t1=$(date +%s%N)
quiet_job "silent service"
ms_silent=$(((t1 - t0) / 1000000))
# One call, given up on; none after it.
[ "$(cat "$work/silent.log")" = GetCapabilities ] || fail "silent service got: $(cat "$work/silent.log")"
# Generous against the same run's job without a bus: a call that waited for
# the bus's default time (25 s) would be far beyond.
rm -rf "${scans:?}"/*
t0=$(date +%s%N)
DBUS_SESSION_BUS_ADDRESS="" XDG_RUNTIME_DIR="" job tiff 3
t1=$(date +%s%N)
ms_none=$(((t1 - t0) / 1000000))
[ "$ms_silent" -lt $((ms_none + 2000)) ] || fail "silent service: ${ms_silent} ms against ${ms_none} ms without a bus"

shots="$QDXR_BUILD_DIR/tests/scan/shots"
mkdir -p "$shots"
cp "$work/done.png" "$shots/notify-done.png"
cp "$work/monitor.txt" "$shots/notify-monitor.txt"
echo "notifications: $(printf '%s' "$expected" | grep -c '^Notify') calls as expected; silent service ${ms_silent} ms, no bus ${ms_none} ms"
