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
export PATH=$bin:/usr/bin:/bin
# Only loopback exists here: the tool's search finds nothing and sends nothing.
"$S/tests/xframework/with-xvfb.sh" bash -c '
  '"$cmd"' >"'"$D"'/log" 2>&1 &
  pid=$!
  for i in $(seq 300); do
    xdotool search --onlyvisible --pid "$pid" --name "^Quillmont DXR Tools\$" >/dev/null 2>&1 && { kill "$pid"; exit 0; }
    sleep 0.1
  done
  kill "$pid"; cat "'"$D"'/log"; exit 1' || fail "no window from '$cmd'"
echo ok
