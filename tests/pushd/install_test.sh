#!/usr/bin/env bash
# The installed daemon and stop tool, started the way a desktop session
# starts them: through the autostart entry's command line, found on PATH.
set -uo pipefail
B=${QDXR_BUILD_DIR:?}
D=$(mktemp -d /tmp/qdxr-install.XXXXXX)
trap 'rm -rf "$D" /var/tmp/com.quillmont.dxr.*' EXIT
fail() { echo "FAIL: $*"; exit 1; }

DESTDIR=$D cmake --install "$B" --component pushd >/dev/null || fail "cmake --install"
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$B/CMakeCache.txt")
bin=$D$prefix/bin
for p in QuillmontDXRpushd QuillmontDXRkill; do
  [ -x "$bin/$p" ] || fail "$p not installed in $prefix/bin"
done
auto=$D/etc/xdg/autostart/quillmont-dxr-pushd.desktop
[ -f "$auto" ] || fail "no autostart entry"
for f in "$auto" "$D/etc/xdg/autostart/quillmont-dxr-lpd.desktop"; do
  [ -f "$f" ] || fail "no desktop entry $f"
  head -1 "$f" | grep -qx '\[Desktop Entry\]' || fail "$f: no [Desktop Entry] group"
  grep -qx 'Type=Application' "$f" || fail "$f: no Type"
done

cmd=$(sed -n 's/^Exec=//p' "$auto")
PATH=$bin:/usr/bin:/bin
$cmd >"$D/log" 2>&1 &
pid=$!
for i in $(seq 300); do [ -S /var/tmp/com.quillmont.dxr.killserver.lock ] && break; sleep 0.1; done
[ -S /var/tmp/com.quillmont.dxr.killserver.lock ] || fail "daemon from '$cmd' not listening"
sleep 0.2
QuillmontDXRkill 2>/dev/null || fail "stop tool"
wait "$pid"; rc=$?
[ "$rc" = 0 ] || fail "daemon ended with $rc"
echo ok
