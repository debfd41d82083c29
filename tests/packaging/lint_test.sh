#!/usr/bin/env bash
# The .deb seen from outside with Debian's own tools: lintian, the file
# list, the conffiles, the desktop entries, and Depends against the
# libraries the programs link.
#
#   lint_test.sh DEB-FOLDER "PROGRAM..."
set -uo pipefail
deb=$(ls "${1:?deb folder}"/*.deb 2>/dev/null | head -1)
[ -f "$deb" ] || { echo "FAIL: no .deb in $1"; exit 1; }
W=$(mktemp -d /tmp/qdxr-lint.XXXXXX)
trap 'rm -rf "$W"' EXIT
fails=0
check() {
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; fails=$((fails + 1)); fi
}

# Warnings count as failures unless overridden; the overrides give reasons.
lintian --fail-on error,warning --tag-display-limit 0 "$deb" >"$W/lintian" 2>&1
rc=$?
grep -v '^running with root privileges' "$W/lintian"
check "lintian: no error, no warning without an override" test $rc = 0

dpkg-deb --contents "$deb" | awk '{print $NF}' | sed 's|^\./|/|' >"$W/files"
read -r -a programs <<<"${2:?programs}"
expected=(
  /etc/xdg/autostart/quillmont-dxr-pushd.desktop
  /etc/xdg/autostart/quillmont-dxr-lpd.desktop
  /usr/sbin/quillmont-dxr-udev-rules
  /usr/share/man/man8/quillmont-dxr-udev-rules.8.gz
  /usr/share/doc/quillmont-dxr/copyright
  /usr/share/doc/quillmont-dxr/changelog.gz
)
for p in "${programs[@]}"; do
  expected+=("/usr/bin/$p" "/usr/share/man/man1/$p.1.gz")
done
for f in "${expected[@]}"; do
  check "contents: $f" grep -qx -- "$f" "$W/files"
done
check "contents: nothing under /usr/local" test -z "$(grep '^/usr/local' "$W/files")"
for f in $(grep -E '^/usr/s?bin/.' "$W/files"); do
  n=$(basename "$f")
  check "contents: $n has a manual page" grep -qE "^/usr/share/man/man[18]/$n\.[18]\.gz$" "$W/files"
done

# Every entry of packaging/ is shipped, and the desktop reads each without a
# complaint: hints and warnings count too.
for f in "${QDXR_SOURCE_DIR:?}"/packaging/*.desktop; do
  check "contents: $(basename "$f") shipped" grep -q -- "/$(basename "$f")\$" "$W/files"
done
dpkg-deb -x "$deb" "$W/root"
valid_entry() {
  local out
  out=$(desktop-file-validate "$1" 2>&1) && [ -z "$out" ] || { echo "$out"; return 1; }
}
for f in $(grep '\.desktop$' "$W/files"); do
  check "desktop-file-validate: $f" valid_entry "$W/root$f"
done

dpkg-deb --info "$deb" conffiles >"$W/conffiles" 2>&1
check "conffiles: every file under /etc" \
  diff <(grep '^/etc/.*[^/]$' "$W/files" | sort) <(sort "$W/conffiles")

# Each library a program needs must come from a package in Depends.
depends=$(dpkg-deb --field "$deb" Depends)
in_depends() { tr ',|' '\n\n' <<<"$depends" | awk '{print $1}' | grep -qxF -- "$1"; }
echo "Depends: $depends"
for f in "$W"/root/usr/bin/* "$W"/root/usr/sbin/*; do
  readelf -h "$f" >/dev/null 2>&1 || continue
  for lib in $(readelf -d "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    path=$(ldconfig -p | awk -v l="$lib" '$1 == l && /x86-64/ {print $NF; exit}')
    pkg=$(dpkg -S "$path" 2>/dev/null || dpkg -S "/usr$path" 2>/dev/null || dpkg -S "$(readlink -f "$path")" 2>/dev/null)
    pkg=${pkg%%:*}
    check "Depends: $(basename "$f") needs $lib from ${pkg:-?}" in_depends "${pkg:-?}"
  done
done
# postrm on its own (this test runs in the sandbox: /var/tmp, /etc and /run
# are private): something it cannot remove at one of the daemons' names,
# as any local user can make, must not fail the removal or keep it from
# removing the rest.
dpkg-deb --control "$deb" "$W/control"
locks=/var/tmp/com.quillmont.dxr
touch "$locks.pushserver.lock" "$locks.lpd.lock" "$locks.lpdusbhotplug.lock"
mkdir "$locks.killserver.lock"
sh "$W/control/postrm" remove >"$W/postrm.out" 2>&1
check "postrm remove: status 0 with a directory planted at a lock name" test $? = 0 || cat "$W/postrm.out"
check "postrm remove: the other lock files are gone" \
  test -z "$(ls -d "$locks".*.lock 2>/dev/null | grep -vxF "$locks.killserver.lock")"
rmdir "$locks.killserver.lock"
exit $((fails > 0))
