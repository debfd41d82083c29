#!/usr/bin/env bash
# The package's tmpfiles.d rule run by systemd-tmpfiles as the boot runs it,
# in the sandbox's private /var/tmp: whatever sits at one of the daemons'
# lock, port and socket names goes, whoever made it, and nothing else in
# /var/tmp does, nor what a link there points at. Outside the boot the rule
# removes nothing: a running daemon keeps its files.
#
#   tmpfiles_test.sh DEB-FOLDER
set -uo pipefail
deb=$(ls "${1:?deb folder}"/*.deb 2>/dev/null | head -1)
[ -f "$deb" ] || { echo "FAIL: no .deb in $1"; exit 1; }
[ "${QDXR_SANDBOX:-}" = 1 ] || { echo "FAIL: only inside qdxr-sandbox"; exit 1; }
command -v systemd-tmpfiles >/dev/null || { echo "FAIL: systemd-tmpfiles missing (package systemd)"; exit 1; }
W=$(mktemp -d /tmp/qdxr-tmpfiles.XXXXXX)
trap 'rm -rf "$W"' EXIT
fails=0
check() {
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; fails=$((fails + 1)); fi
}

dpkg-deb -x "$deb" "$W/root"
rule=$W/root/usr/lib/tmpfiles.d/quillmont-dxr.conf
[ -f "$rule" ] || { echo "FAIL: no /usr/lib/tmpfiles.d/quillmont-dxr.conf in the package"; exit 1; }

L=/var/tmp/com.quillmont.dxr
# Files of other users the rule must not touch: near names, a lock name
# one folder down, and the targets of links planted at the lock names.
bystanders() {
  mkdir -p /var/tmp/elsewhere /tmp/victim
  printf 'keep\n' >/var/tmp/keep.txt
  printf 'keep\n' >"$L.other.lock"
  printf 'keep\n' >"$L.pushserver.lock.old"
  printf 'keep\n' >/var/tmp/elsewhere/com.quillmont.dxr.lpd.lock
  printf 'precious\n' >/tmp/victim/precious
  chown -R 4242:4242 /var/tmp/elsewhere "$L.other.lock"
}
# What a crash or another user leaves at a name: a file of the user's,
# the stop socket, a link, a folder holding links out.
plant() {
  local kind=$1 path=$2 uid=$3
  case "$kind" in
    file) printf '4711\n' >"$path"; chmod 600 "$path" ;;
    socket) /usr/bin/python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$path" ;;
    link) ln -s /tmp/victim/precious "$path" ;;
    folder) mkdir "$path"; ln -s /tmp/victim/precious "$path/file"; ln -s /tmp/victim "$path/dir"; : >"$path/x" ;;
  esac
  chown -h "$uid:$uid" "$path"
}
listing() { (cd /var/tmp && find . | sort) }

# Cases: name | lock name | what is planted | its owner | boot (1) or a
# run at any other time (0) | removed (1) or kept (0)
cases=(
  "daemon's lock file of another user|pushserver|file|4242|1|1"
  "stop socket of another user|killserver|socket|4243|1|1"
  "listener's port file|lpd|file|4244|1|1"
  "hot-plug port file of root|lpdusbhotplug|file|0|1|1"
  "link at a lock name: the link goes, its target stays|lpd|link|4242|1|1"
  "folder with links at a lock name: goes, link targets stay|killserver|folder|4243|1|1"
  "not at boot: a running daemon's lock stays|pushserver|file|4242|0|0"
  "not at boot: a running daemon's socket stays|killserver|socket|4242|0|0"
)
for row in "${cases[@]}"; do
  IFS='|' read -r name role kind uid boot removed <<<"$row"
  find /var/tmp /tmp/victim -mindepth 1 -delete 2>/dev/null
  bystanders
  before=$(listing)
  plant "$kind" "$L.$role.lock" "$uid"
  flags=(--remove)
  [ "$boot" = 1 ] && flags=(--boot --remove)
  systemd-tmpfiles "${flags[@]}" "$rule" >"$W/out" 2>&1
  check "$name: systemd-tmpfiles ends with 0" test $? = 0 || cat "$W/out"
  if [ "$removed" = 1 ]; then
    check "$name: removed" test ! -e "$L.$role.lock" -a ! -L "$L.$role.lock"
  else
    check "$name: kept" test -e "$L.$role.lock"
  fi
  check "$name: nothing else in /var/tmp changed" \
    test "$(listing | grep -v "^\./com\.quillmont\.dxr\.$role\.lock\(/\|\$\)")" = "$before"
  check "$name: other users' files unchanged" test "$(cat /var/tmp/keep.txt "$L.other.lock" "$L.pushserver.lock.old" \
    /var/tmp/elsewhere/com.quillmont.dxr.lpd.lock 2>&1)" = "$(printf 'keep\nkeep\nkeep\nkeep')"
  check "$name: a link's target unchanged" test "$(cat /tmp/victim/precious 2>&1)" = precious
done

# All four names at once, as after a crash of both daemons.
find /var/tmp -mindepth 1 -delete
bystanders
before=$(listing)
for role in pushserver killserver lpd lpdusbhotplug; do plant file "$L.$role.lock" 4242; done
systemd-tmpfiles --boot --remove "$rule" >"$W/out" 2>&1
check "all four at once: systemd-tmpfiles ends with 0" test $? = 0 || cat "$W/out"
check "all four at once: all gone, nothing else" test "$(listing)" = "$before"
exit $((fails > 0))
