#!/usr/bin/env bash
# The package's systemd user units under a real user manager (systemd
# --user) in the sandbox, for a desktop user made here: the session's start
# starts the listener and then the daemon, attached to it; a crashed daemon
# and a crashed listener are back and attached within 5 s; the session's end
# stops both and leaves /var/tmp clean; the stop tool's stop is not undone by
# a restart; another user's running daemons lead to no restart loop.
#
#   usersession_test.sh DEB-FOLDER
# Exit status 77 (skipped) only when this machine cannot run a user manager.
set -uo pipefail
S=${QDXR_SOURCE_DIR:?}
deb=$(ls "${1:?deb folder}"/*.deb 2>/dev/null | head -1)
[ -f "$deb" ] || { echo "FAIL: no .deb in $1"; exit 1; }
[ "${QDXR_SANDBOX:-}" = 1 ] || { echo "FAIL: only inside qdxr-sandbox"; exit 1; }
. "$S/tests/support/states.sh"
. "$S/tests/support/readable.sh"
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

USER_NAME=qdxrsess OTHER=qdxrother
USER_ID=4291 OTHER_ID=4292
HOME_DIR=/tmp/$USER_NAME
RT=/run/user/$USER_ID
CG=qdxr-usersession-$$
HIERARCHIES=(/sys/fs/cgroup/systemd /sys/fs/cgroup/unified)
R=$(mktemp -d /tmp/qdxr-session-user.XXXXXX)
fails=0
manager= other_pids=()

check() {
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; fails=$((fails + 1)); fi
}
fatal() { echo "FAIL: $*"; exit 1; }
skip() { echo "SKIP: $*"; exit 77; }

# Every process of the manager's cgroups ended, then the cgroups removed,
# children first: the sandbox has no cgroup namespace of its own.
cleanup() {
  local h p
  [ -n "$manager" ] && kill -9 "$manager" 2>/dev/null
  for p in "${other_pids[@]}"; do kill -9 "$p" 2>/dev/null; done
  for h in "${HIERARCHIES[@]}"; do
    [ -d "$h/$CG" ] || continue
    for _ in $(seq 100); do
      p=$(find "$h/$CG" -name cgroup.procs -exec cat {} + 2>/dev/null)
      [ -z "$p" ] && break
      kill -9 $p 2>/dev/null
      sleep 0.05
    done
    find "$h/$CG" -depth -type d -exec rmdir {} + 2>/dev/null
    [ -d "$h/$CG" ] && echo "FAIL: cgroup $h/$CG left behind" && fails=$((fails + 1))
  done
  rm -rf "$R"
}
trap cleanup EXIT

# --- what a user manager needs here; without it, the test is skipped.
[ -x /lib/systemd/systemd ] || skip "no systemd"
for h in "${HIERARCHIES[@]}"; do
  mkdir "$h/$CG" 2>/dev/null || skip "cannot make a cgroup in $h"
done
mkdir -p /run/systemd/system
echo "$USER_NAME:x:$USER_ID:$USER_ID::$HOME_DIR:/bin/sh" >>/etc/passwd
echo "$USER_NAME:x:$USER_ID:" >>/etc/group
echo "$OTHER:x:$OTHER_ID:$OTHER_ID::/tmp/$OTHER:/bin/sh" >>/etc/passwd
echo "$OTHER:x:$OTHER_ID:" >>/etc/group
mkdir -p "$HOME_DIR" "/tmp/$OTHER" "$RT"
chown "$USER_NAME:$USER_NAME" "$HOME_DIR" "$RT"
chown "$OTHER:$OTHER" "/tmp/$OTHER"
chmod 0700 "$RT"
for h in "${HIERARCHIES[@]}"; do chown -R "$USER_NAME:$USER_NAME" "$h/$CG"; done
dpkg-deb -x "$deb" /

readable_sanitizer_options "$R" || fatal "copies of the sanitizer suppressions"
san_env=()
for v in ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS; do [ -n "${!v:-}" ] && san_env+=("$v=${!v}"); done
# as USER CMD...: with a login's environment. Run in the background, $! is
# the program itself: each step execs the next.
as() {
  local u=$1; shift
  exec_as=(setpriv --reuid="$u" --regid="$u" --init-groups env -i HOME="$(getent passwd "$u" | cut -d: -f6)"
           USER="$u" XDG_RUNTIME_DIR="$RT" PATH="$PATH" DISPLAY= "${san_env[@]}")
  "${exec_as[@]}" "$@"
}
sctl() { as "$USER_NAME" systemctl --user "$@"; }
prop() { sctl show -P "$2" "$1" 2>/dev/null; }  # prop UNIT PROPERTY

# The desktop's own session target, as GNOME and KDE have one: it binds
# graphical-session.target, which refuses a start by hand.
mkdir -p "$HOME_DIR/.config/systemd/user"
cat >"$HOME_DIR/.config/systemd/user/qdxr-desktop.target" <<'EOF'
[Unit]
Description=Test desktop session
BindsTo=graphical-session.target
Before=graphical-session.target
EOF
chown -R "$USER_NAME:$USER_NAME" "$HOME_DIR"

# The manager's first process joins its cgroups before it starts: the user
# cannot move itself there.
mkfifo "$R/go"
chmod 666 "$R/go"
as "$USER_NAME" true
"${exec_as[@]}" sh -c 'ulimit -c 0; read _ <"$1"; exec /lib/systemd/systemd --user' sh "$R/go" \
  >"$R/manager.log" 2>&1 &
manager=$!
for h in "${HIERARCHIES[@]}"; do echo "$manager" >"$h/$CG/cgroup.procs" || skip "cannot join $h/$CG"; done
echo >"$R/go"
wait_for 20 unix_listening "$RT/systemd/private" "$manager" ||
  { cat "$R/manager.log"; fatal "the user manager did not come up"; }
for v in "${san_env[@]}"; do sctl set-environment "$v"; done

active() { [ "$(prop "$1" ActiveState)" = active ]; }
main_pid() { prop "$1" MainPID; }
# daemon_attached: the listener's push client is the daemon unit's process.
daemon_attached() {
  local lpd pushd port
  lpd=$(main_pid quillmont-dxr-lpd.service) pushd=$(main_pid quillmont-dxr-pushd.service)
  [ "${lpd:-0}" != 0 ] && [ "${pushd:-0}" != 0 ] && push_client_attached "$lpd" || return 1
  port=$(head -n 1 /var/tmp/com.quillmont.dxr.lpd.lock 2>/dev/null) || return 1
  ss -tnHp state established "( dport = :$port )" 2>/dev/null | grep -q "pid=$pushd,"
}
# back_attached UNIT OLD-PID: a new process of UNIT, and the daemon attached.
back_attached() {
  local now
  now=$(main_pid "$1")
  [ "${now:-0}" != 0 ] && [ "$now" != "$2" ] && daemon_attached
}
# ended UNIT: its process ended and systemd decided what follows.
ended() { case $(prop "$1" SubState) in dead | failed | auto-restart) return 0 ;; esac; return 1; }
qdxr_files() { ls -A /var/tmp | grep '^com\.quillmont\.dxr\.'; }
no_qdxr_files() { [ -z "$(qdxr_files)" ]; }

# --- the session starts: the listener, then the daemon, attached.
sctl start qdxr-desktop.target || fatal "session target did not start"
check "session start: both daemons running, the daemon attached" wait_for 20 daemon_attached
check "the listener started before the daemon" \
  test "$(prop quillmont-dxr-lpd.service ExecMainStartTimestampMonotonic)" -le \
  "$(prop quillmont-dxr-pushd.service ExecMainStartTimestampMonotonic)"

# --- crashes: each unit is back and the daemon attached within 5 s.
for unit in quillmont-dxr-pushd.service quillmont-dxr-lpd.service; do
  old=$(main_pid "$unit")
  kill -SEGV "$old"
  check "$unit crashed: back and attached within 5 s" wait_for 5 back_attached "$unit" "$old"
done

# --- the session ends: both stop, nothing of them left in /var/tmp.
sctl stop qdxr-desktop.target
check "session end: the listener stopped" wait_for 20 ended quillmont-dxr-lpd.service
check "session end: the daemon stopped" wait_for 20 ended quillmont-dxr-pushd.service
check "session end: /var/tmp clean" wait_for 10 no_qdxr_files || qdxr_files

# --- the stop tool: its stop stays.
sctl start qdxr-desktop.target
check "second session: the daemon attached" wait_for 20 daemon_attached
restarts=$(prop quillmont-dxr-pushd.service NRestarts)
as "$USER_NAME" QuillmontDXRkill >"$R/kill.out" 2>&1
check "stop tool: the daemon ended" wait_for 60 ended quillmont-dxr-pushd.service
check "stop tool: no restart follows" test "$(prop quillmont-dxr-pushd.service SubState)" = dead \
  -a "$(prop quillmont-dxr-pushd.service NRestarts)" = "$restarts"
check "stop tool: the listener still runs" active quillmont-dxr-lpd.service
sctl stop qdxr-desktop.target
wait_for 20 ended quillmont-dxr-lpd.service
sctl reset-failed

# --- another user's daemons run: ours end once, without a restart loop.
as "$OTHER" true
"${exec_as[@]}" QuillmontDXRlpd >"$R/other-lpd.log" 2>&1 &
other_pids+=($!)
wait_for 20 lpd_started "${other_pids[0]}" || fatal "the other user's listener did not start"
"${exec_as[@]}" QuillmontDXRpushd daemon >"$R/other-pushd.log" 2>&1 &
other_pids+=($!)
wait_for 20 push_client_attached "${other_pids[0]}" || fatal "the other user's daemon did not attach"
sctl start qdxr-desktop.target
for unit in quillmont-dxr-lpd.service quillmont-dxr-pushd.service; do
  check "other user's daemons: $unit ended" wait_for 20 ended "$unit"
  check "other user's daemons: $unit not restarted" \
    test "$(prop "$unit" SubState)" = failed -a "$(prop "$unit" NRestarts)" = 0
done
check "other user's daemons still run" kill -0 "${other_pids[@]}"

[ "$fails" = 0 ] || { sctl status --no-pager quillmont-dxr-lpd.service quillmont-dxr-pushd.service; cat "$R/manager.log"; }
exit $((fails > 0))
