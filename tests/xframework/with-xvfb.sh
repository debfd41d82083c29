#!/usr/bin/env bash
# Runs a command with a private X server of its own (one per test, so that
# parallel tests never share or race for a display number).
#
#   with-xvfb.sh COMMAND [ARG...]
set -uo pipefail
dfile=$(mktemp /tmp/qdxr-xvfb.XXXXXX)
# -noreset: the server would otherwise restart whenever its last client
# leaves, refusing whoever connects in that moment.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$dfile" >/dev/null 2>&1 &
xpid=$!
for ((i = 0; i < 200; i++)); do
  [ -s "$dfile" ] && break
  kill -0 "$xpid" 2>/dev/null || break
  sleep 0.05
done
if [ ! -s "$dfile" ]; then
  echo "with-xvfb: Xvfb did not start" >&2
  kill "$xpid" 2>/dev/null
  exit 1
fi
export DISPLAY=":$(head -n1 "$dfile")"
rm -f "$dfile"
"$@"
rc=$?
kill "$xpid" 2>/dev/null
wait "$xpid" 2>/dev/null
exit "$rc"
