#!/usr/bin/env bash
# The systemd user units as the package (and cmake --install) installs them:
# systemd's own checker finds nothing to say, they are enabled for the desktop session,
# a restart is prevented exactly for the exit statuses a restart cannot
# mend, and the autostart entries step aside where the units run.
#
#   units_test.sh DEB-FOLDER
set -uo pipefail
deb=$(ls "${1:?deb folder}"/*.deb 2>/dev/null | head -1)
[ -f "$deb" ] || { echo "FAIL: no .deb in $1"; exit 1; }
S=${QDXR_SOURCE_DIR:?}
fails=0
check() {
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; fails=$((fails + 1)); fi
}

# Unpacked over the sandbox's /usr and /etc, so that ExecStart's programs
# exist where the units name them.
dpkg-deb -x "$deb" /
U=/usr/lib/systemd/user
units=("$U/quillmont-dxr-lpd.service" "$U/quillmont-dxr-pushd.service")

XDG_RUNTIME_DIR=$(mktemp -d)
export XDG_RUNTIME_DIR
out=$(systemd-analyze verify --user "${units[@]}" 2>&1)
rc=$?
[ -n "$out" ] && echo "$out"
check "systemd-analyze verify --user: status 0" test "$rc" = 0
check "systemd-analyze verify --user: nothing said" test -z "$out"

for u in "${units[@]}"; do
  n=$(basename "$u")
  check "$n enabled for the desktop session" \
    test "$(readlink -e "$U/graphical-session.target.wants/$n")" = "$u"
done

value() {  # value UNIT KEY: the key's value in the unit file
  sed -n "s/^$2=//p" "$1"
}
status() { sed -n "s/^#define $1 \([0-9]*\).*/\1/p" "$S/common/exitcodes.h"; }
no_restart="$(status QDXR_EXIT_ALREADY_RUNNING) $(status QDXR_EXIT_BLOCKED)"
for u in "${units[@]}"; do
  n=$(basename "$u")
  check "$n: no restart for already running and blocked ($no_restart)" \
    test "$(value "$u" RestartPreventExitStatus)" = "$no_restart"
  check "$n: restarted on failure within 5 s" \
    test "$(value "$u" Restart)" = on-failure -a "$(value "$u" RestartSec)" -le 5
  check "$n: started and stopped with the desktop session" \
    test "$(value "$u" PartOf)" = graphical-session.target -a "$(value "$u" WantedBy)" = graphical-session.target
done
check "listener ended by a signal (its number as status) is no failure" \
  test "$(value "${units[0]}" SuccessExitStatus)" = "15 1 2"
pushd_unit=${units[1]}
check "daemon wants the listener" test "$(value "$pushd_unit" Wants)" = quillmont-dxr-lpd.service
check "daemon starts after the listener" grep -q '^After=.*quillmont-dxr-lpd.service' "$pushd_unit"

for d in /etc/xdg/autostart/quillmont-dxr-pushd.desktop /etc/xdg/autostart/quillmont-dxr-lpd.desktop; do
  check "$(basename "$d"): hidden where GNOME runs the unit" grep -qx 'X-GNOME-HiddenUnderSystemd=true' "$d"
  check "$(basename "$d"): skipped by systemd's autostart generator" grep -qx 'X-systemd-skip=true' "$d"
done

# Installed by cmake --install under /usr/local instead: the same units find
# the programs there.
B=${QDXR_BUILD_DIR:?}
rm -f /usr/bin/QuillmontDXRlpd /usr/bin/QuillmontDXRpushd
cmake --install "$B" --prefix /usr/local >"$XDG_RUNTIME_DIR/install.log" 2>&1 ||
  { echo "cmake --install failed"; cat "$XDG_RUNTIME_DIR/install.log"; exit 1; }
out=$(systemd-analyze verify --user "${units[@]}" 2>&1)
rc=$?
[ -n "$out" ] && echo "$out"
check "cmake --install: units verify with the programs in /usr/local/bin" test "$rc" = 0 -a -z "$out"
exit $((fails > 0))
