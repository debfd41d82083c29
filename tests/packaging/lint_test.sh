#!/usr/bin/env bash
# The .deb seen from outside with Debian's own tools: lintian, the file
# list, the conffiles, the desktop entries, the firewall openings read by
# ufw and firewalld themselves, and Depends against the libraries the
# programs link and the launchers they start.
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
  /usr/lib/tmpfiles.d/quillmont-dxr.conf
  /etc/ufw/applications.d/quillmont-dxr
  /usr/lib/firewalld/services/quillmont-dxr.xml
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
# The desktop launchers the programs start (xdg-open, xdg-email) come from
# a package in Depends too: no library pulls them in.
for f in "$W"/root/usr/bin/*; do
  for l in $(strings "$f" | grep -oE '^/usr/bin/xdg-[a-z]+$' | sort -u); do
    pkg=$(dpkg -S "$l" 2>/dev/null)
    pkg=${pkg%%:*}
    check "Depends: $(basename "$f") starts $l from ${pkg:-?}" in_depends "${pkg:-?}"
  done
done

# The firewall openings, read by the firewalls' own code. Each row: what |
# command | text its output must hold (one line).
ufw_dir=/etc/ufw/applications.d
mkdir -p "$ufw_dir"
cp "$W/root$ufw_dir/quillmont-dxr" "$ufw_dir/"
fwd=$W/root/usr/lib/firewalld/services
fwd_ports() {
  /usr/bin/python3 -c 'import sys
from firewall.core.io.service import service_reader
s = service_reader("quillmont-dxr.xml", sys.argv[1])
print(" ".join(sorted(p + "/" + proto for p, proto in s.ports)), "source-ports:", len(s.source_ports))' "$fwd"
}
ufw_rules() { ufw --dry-run allow QuillmontDXR | grep -oE '^-A ufw-user-input -p [a-z]+ --dport [0-9]+ -j ACCEPT' | sort -u | tr '\n' ' '; }
firewall_rows=(
  "ufw profile parsed by ufw|ufw app info QuillmontDXR|Profile: QuillmontDXR"
  "ufw profile: TCP 3892|ufw app info QuillmontDXR|  3892/tcp"
  "ufw profile: UDP 3892|ufw app info QuillmontDXR|  3892/udp"
  "ufw allow: exactly TCP and UDP 3892 in|ufw_rules|-A ufw-user-input -p tcp --dport 3892 -j ACCEPT -A ufw-user-input -p udp --dport 3892 -j ACCEPT "
  "firewalld service: well-formed XML|xmllint --noout $fwd/quillmont-dxr.xml|"
  "firewalld service: root element service|xmllint --xpath name(/*) $fwd/quillmont-dxr.xml|service"
  "firewalld service read by firewalld: TCP and UDP 3892, nothing else|fwd_ports|3892/tcp 3892/udp source-ports: 0"
)
for row in "${firewall_rows[@]}"; do
  IFS='|' read -r what cmd want <<<"$row"
  read -r -a argv <<<"$cmd"
  out=$("${argv[@]}" 2>&1)
  rc=$?
  if [ -z "$want" ]; then
    check "$what" test "$rc" = 0 -a -z "$out" || echo "$out"
  else
    check "$what" grep -qxF -- "$want" <<<"$out" || echo "$out"
  fi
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
