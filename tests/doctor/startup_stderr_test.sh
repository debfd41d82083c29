#!/usr/bin/env bash
# A daemon that cannot start says why on standard error in one line, with
# no log marker file present: as a table of start-up failures of the
# listener and the push-scan daemon, run as user alice in the sandbox.
set -uo pipefail

B=${QDXR_BUILD_DIR:?}
W=$(mktemp -d /tmp/qdxr-startup.XXXXXX)
chmod 755 "$W"
fails=0
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  rm -rf "$W" /var/tmp/com.quillmont.dxr.*
}
trap cleanup EXIT

wait_for() {
  local limit=$(( $1 * 20 )) i; shift
  for ((i = 0; i < limit; i++)); do "$@" && return 0; sleep 0.05; done
  return 1
}
held() {
  local ino
  ino=$(stat -c %i "$1" 2>/dev/null) || return 1
  grep -q ":$ino " /proc/locks
}

useradd -m -d /tmp/alice alice
useradd -m -d /tmp/bob bob
# The process limit counts every process of a user id on the machine, also
# those of tests running beside this one: carol's id is this test's own.
useradd -m -u $((60000 + $$ % 5000)) -d /tmp/carol carol
cp "$B/lpd/QuillmontDXRlpd" "$B/pushd/QuillmontDXRpushd" "$W/"
chmod 755 "$W"/Quillmont*
as() { local u=$1; shift; setpriv --reuid "$u" --regid "$u" --init-groups "$@"; }

# No marker file: the diagnostic log is off.
rm -f /usr/local/share/quillmont/scanner/bin/*

LPD_FILE=/var/tmp/com.quillmont.dxr.lpd.lock
PUSHD_FILE=/var/tmp/com.quillmont.dxr.pushserver.lock

lpd_running() {
  (exec setpriv --reuid alice --regid alice --init-groups "$W/QuillmontDXRlpd") 2>/dev/null &
  pids+=($!)
  wait_for 20 held "$LPD_FILE"
}
pushd_running() {
  (exec setpriv --reuid alice --regid alice --init-groups "$W/QuillmontDXRpushd" daemon) 2>/dev/null &
  pids+=($!)
  wait_for 20 held "$PUSHD_FILE"
}
stop_all() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  pids=()
  rm -f /var/tmp/com.quillmont.dxr.*
}
bob_file() { as bob touch "$1"; }
bob_lpd_file() { bob_file "$LPD_FILE"; }
bob_pushd_file() { bob_file "$PUSHD_FILE"; }
port_taken() {
  /usr/bin/python3 -c '
import socket, sys, time
s = socket.socket(); s.bind(("0.0.0.0", 3892)); s.listen(1)
open(sys.argv[1], "w").close(); time.sleep(120)' "$W/taken" &
  pids+=($!)
  wait_for 10 test -e "$W/taken"
}

# row NAME PROGRAM SETUP STATUS LINE-REGEX [WRAPPER...]; the program runs as
# $RUN_AS (alice).
RUN_AS=alice
row() {
  local name=$1 prog=$2 setup=$3 status=$4 expect=$5 err rc lines
  shift 5
  $setup || { echo "FAIL: $name: set-up failed"; fails=$((fails + 1)); stop_all; return; }
  # Bounded: a daemon that does not end has not failed its start.
  timeout -s KILL 20 "$@" setpriv --reuid "$RUN_AS" --regid "$RUN_AS" --init-groups "$W/$prog" >/dev/null 2>"$W/err"
  rc=$?
  err=$(cat "$W/err")
  lines=$(grep -c . "$W/err")
  local why=()
  [ "$rc" = "$status" ] || why+=("exit $rc, expected $status")
  [ "$lines" = 1 ] || why+=("$lines lines on standard error")
  grep -qE "$expect" <<<"$err" || why+=("no line matching: $expect")
  if [ ${#why[@]} -eq 0 ]; then
    echo "ok: $name (exit $rc): $err"
  else
    echo "FAIL: $name"; printf '  %s\n' "${why[@]}"; sed 's/^/  | /' "$W/err"
    fails=$((fails + 1))
  fi
  stop_all
}

bob_socket() {
  as bob /usr/bin/python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$KILL_SOCK"
}
nothing() { :; }
KILL_SOCK=/var/tmp/com.quillmont.dxr.killserver.lock
# Statuses: 255 already running, 77 blocked by a file, 70 any other failure.
#   name                                 program           set-up         status line
row "listener already running"           QuillmontDXRlpd   lpd_running    255 "QuillmontDXRlpd already running$"
row "listener: another user's port file" QuillmontDXRlpd   bob_lpd_file   77  "port file $LPD_FILE not used: .*\(bob\)"
row "listener: port 3892 taken"          QuillmontDXRlpd   port_taken     70  "QuillmontDXRlpd: start-up failed: Address already in use"
row "daemon already running"             QuillmontDXRpushd pushd_running  255 "QuillmontDXRpushd already running$"
row "daemon: another user's lock file"   QuillmontDXRpushd bob_pushd_file 77  "lock file $PUSHD_FILE not used: .*\(bob\)"
row "daemon: another user's stop socket" QuillmontDXRpushd bob_socket     77  "stop socket $KILL_SOCK not used: .*\(bob\)"
# Three processes for carol: one of the daemon's threads cannot start (nor
# could the leak checker's, in the sanitizer build).
RUN_AS=carol
row "daemon: no thread"                  QuillmontDXRpushd nothing        70  "QuillmontDXRpushd: start-up failed: no thread pushd-[a-z]+: " \
    env ASAN_OPTIONS=detect_leaks=0 prlimit --nproc=3
exit $((fails > 0))
