#!/usr/bin/env bash
# The failure message box for real: shown under Xvfb with its title and
# text, dismissed with the Return key, after which the job exits with 1.
# Set QDXR_ARTIFACTS to a directory to keep the screenshot.
set -euo pipefail
scan="$QDXR_BUILD_DIR/scan/QuillmontDXRscan"
work=$(mktemp -d)

Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
xvfb=$!
for _ in $(seq 200); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(cat "$work/display")"

"$scan" -u usb libusb:001:002 -app cloud -fileFormat tiff 2>"$work/err" &
pid=$!

# A busy machine can take many seconds to bring GTK up: wait for the
# window (or the job's end) well within the test's own time limit.
wid=""
for _ in $(seq 400); do
  wid=$(xdotool search --onlyvisible --pid "$pid" --name '^Quillnmont DXR Push Scan$' 2>/dev/null | head -1 || true)
  [ -n "$wid" ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$wid" ] || { echo "FAIL: no message box window; stderr:"; cat "$work/err"; exit 1; }
sleep 0.3
import -window "$wid" "$work/box.png"
[ -s "$work/box.png" ] || { echo "FAIL: no screenshot"; exit 1; }
if [ -n "${QDXR_ARTIFACTS:-}" ]; then cp "$work/box.png" "$QDXR_ARTIFACTS/msgbox.png"; fi

# The job waits for the user: still running until the box is closed.
kill -0 "$pid" || { echo "FAIL: exited before the box was closed"; exit 1; }
xdotool key --window "$wid" Return
set +e
for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
wait "$pid"; status=$?
set -e
kill "$xvfb" 2>/dev/null || true
[ "$status" = 1 ] || { echo "FAIL: exit status $status, want 1"; exit 1; }
grep -qx 'QuilDXRPushScanApp: Cloud is not supported.' "$work/err" || { echo "FAIL: stderr:"; cat "$work/err"; exit 1; }
echo "message box shown, dismissed, exit 1"
