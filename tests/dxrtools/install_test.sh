#!/usr/bin/env bash
# The installed tool, started the way the desktop menu starts it: the menu
# entry's command line, found on PATH, opens the window.
set -uo pipefail
B=${QDXR_BUILD_DIR:?}
S=${QDXR_SOURCE_DIR:?}
D=$(mktemp -d /tmp/qdxr-install.XXXXXX)
trap 'rm -rf "$D"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

DESTDIR=$D cmake --install "$B" --component tools >/dev/null || fail "cmake --install"
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$B/CMakeCache.txt")
bin=$D$prefix/bin
[ -x "$bin/QuillmontDXRTools" ] || fail "QuillmontDXRTools not installed in $prefix/bin"
entry=$D$prefix/share/applications/quillmont-dxr-tools.desktop
[ -f "$entry" ] || fail "no menu entry in $prefix/share/applications"
head -1 "$entry" | grep -qx '\[Desktop Entry\]' || fail "no [Desktop Entry] group"
for key in Type=Application 'Name=Quillmont DXR Tools' Terminal=false; do
  grep -qx "$key" "$entry" || fail "menu entry lacks $key"
done
grep -q '^Categories=.*Settings;' "$entry" || fail "menu entry not in the Settings category"

cmd=$(sed -n 's/^Exec=//p' "$entry")
# A desktop user of their own: the tool works in that user's home.
useradd -m -d /tmp/alice alice 2>/dev/null || fail "useradd"
export PATH=$bin:/usr/bin:/bin
chmod 755 "$D"
# The user runs the copy installed in $D; a sanitizer build's options name
# suppressions files in the source tree, which the user may not reach.
. "$S/tests/support/readable.sh"
readable_sanitizer_options "$D/user" || fail "copies of the sanitizer suppressions"
# Only loopback exists here: the tool's search finds nothing and sends nothing.
"$S/tests/xframework/with-xvfb.sh" bash -c '
  setpriv --reuid alice --regid alice --init-groups env HOME=/nonexistent PATH="$PATH" '"$cmd"' >"'"$D"'/log" 2>&1 &
  pid=$!
  for i in $(seq 300); do
    xdotool search --onlyvisible --pid "$pid" --name "^Quillmont DXR Tools\$" >/dev/null 2>&1 && { kill "$pid"; exit 0; }
    sleep 0.1
  done
  kill "$pid"; cat "'"$D"'/log"; exit 1' || fail "no window from '$cmd'"
scan=/tmp/alice/Quillmont/DXR/Scan
[ -d "$scan" ] || fail "default scan folder not made in the user's home"
[ "$(stat -c %U "$scan")" = alice ] || fail "scan folder not owned by the user"
[ ! -e /tmp/home/Quillmont ] || fail "scan folder made in another home"
echo ok
