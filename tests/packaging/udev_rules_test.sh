#!/usr/bin/env bash
# The udev rule generator on a table of model files. Each rules file it
# writes is loaded by udev's own rule parser (udevadm test) and run against
# simulated USB devices in a private sysfs: the listed scanners get the
# "uaccess" tag (and the "scanner" group where it exists), others nothing.
set -uo pipefail
S=${QDXR_SOURCE_DIR:?}
GEN=$S/packaging/quillmont-dxr-udev-rules
[ "${QDXR_SANDBOX:-}" = 1 ] || { echo "FAIL: only inside qdxr-sandbox"; exit 1; }
command -v udevadm >/dev/null || { echo "FAIL: udevadm missing (package udev)"; exit 1; }
W=$(mktemp -d /tmp/qdxr-udev.XXXXXX)
trap 'rm -rf "$W"' EXIT
fails=0
check() {
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; fails=$((fails + 1)); fi
}

# udev_run RULES VENDOR PRODUCT: udevadm test of an "add" of a USB device
# with these sysfs ids, with RULES as the only rules file. Runs in a mount
# namespace of its own with private /sys, /dev, /run and rules folders, so
# that nothing udevadm writes reaches the machine.
udev_run() {
  unshare --mount --propagation private bash -s "$@" <<'INNER'
set -e
rules=$1 vendor=$2 product=$3
old=$(mktemp -d /tmp/olddev.XXXXXX)
mount --bind /dev "$old"
mount -t tmpfs qdxr-dev /dev
touch /dev/null && mount --bind "$old/null" /dev/null
umount -l "$old"; rmdir "$old"
mount -t tmpfs qdxr-run /run
mount -t tmpfs qdxr-sys /sys
for d in /etc/udev/rules.d /usr/lib/udev/rules.d; do mkdir -p "$d"; mount -t tmpfs qdxr-rules "$d"; done
cp "$rules" /etc/udev/rules.d/60-quillmont-dxr.rules
dev=/sys/devices/pci0000:00/0000:00:14.0/usb1/1-4
mkdir -p "$dev" /sys/bus/usb/devices
ln -s ../../../../bus/usb "$dev/subsystem"
printf 'MAJOR=189\nMINOR=3\nDEVNAME=bus/usb/001/004\nDEVTYPE=usb_device\nBUSNUM=001\nDEVNUM=004\n' >"$dev/uevent"
echo "$vendor" >"$dev/idVendor"
echo "$product" >"$dev/idProduct"
# The simulated sysfs is a tmpfs, not sysfs: tell udev not to refuse it.
SYSTEMD_DEVICE_VERIFY_SYSFS=0 udevadm test --action=add "$dev" 2>&1
INNER
}

# Rule lines with a complaint from udev's parser ("FILE:LINE message").
parse_complaints() { grep -E '^/etc/udev/rules.d/60-quillmont-dxr.rules:[0-9]+ ' "$1"; }
tagged() { grep -q '^TAGS=.*:uaccess:' "$1"; }
not_tagged() { ! grep -q 'uaccess' "$1"; }
grouped() { grep -qE "60-quillmont-dxr.rules:[0-9]+ GROUP $(getent group scanner | cut -d: -f3)\$" "$1"; }
not_grouped() { ! grep -q ' GROUP ' "$1"; }
rules_count() { grep -c '^ATTR{idVendor}' "$W/out.rules" 2>/dev/null || echo 0; }
says() { grep -qF -- "$1" "$W/gen.err"; }

# Cases: name | model file text (\n escapes, or "-" for no file) | rules
# expected | message expected | a device that must match | one that must not
cases=(
  "two usb lines|DBG_LEVEL 3\n  usb 0X1A2B 0X00AB  \nusb\t0x1a2b\t0x0043\nnetwork ML01\n# usb 0x9999 0x9999\nusb 0x1a2b 0x0043\n|2|2 scanner model(s) written|1a2b:00ab|1a2b:0044"
  "no usb line|DBG_LEVEL 1\nnetwork ML01\n|0|lists no usb scanner||"
  "no model file|-|0|not found: no udev rule written||"
  "malformed lines|usb 0x12 0x0042\nusb 0xzzzz 0x0001\nusbx1234 0x5678\nusb 0x1a2b\nusb 0x0b0c 0x0d0e\n|1|:4: not a usb line|0b0c:0d0e|1a2b:0042"
  "last line without line feed|usb 0x1a2b 0x0042\nusb 0x0b0c 0x0d0e|2|2 scanner model(s) written|0b0c:0d0e|0b0c:0d0f"
)
for row in "${cases[@]}"; do
  IFS='|' read -r name text nrules message match nomatch <<<"$row"
  echo "--- $name"
  model=$W/quildxr.conf
  rm -f "$model"
  [ "$text" = "-" ] || printf "$text" >"$model"
  # A rules file from an earlier run must not survive a model file without scanners.
  echo 'ATTR{idVendor}=="ffff", TAG+="uaccess"' >"$W/out.rules"
  "$GEN" "$model" "$W/out.rules" 2>"$W/gen.err"
  check "$name: generator ends with 0" test $? = 0
  check "$name: says '$message'" says "$message"
  if [ "$nrules" = 0 ]; then
    check "$name: no rules file" test ! -e "$W/out.rules"
    continue
  fi
  check "$name: $nrules rule(s)" test "$(rules_count)" = "$nrules"
  udev_run "$W/out.rules" "${match%%:*}" "${match##*:}" >"$W/udev.match"
  check "$name: udev parses the rules without complaint" test -z "$(parse_complaints "$W/udev.match")"
  check "$name: $match gets the uaccess tag" tagged "$W/udev.match"
  check "$name: no scanner group, no GROUP" not_grouped "$W/udev.match"
  udev_run "$W/out.rules" "${nomatch%%:*}" "${nomatch##*:}" >"$W/udev.nomatch"
  check "$name: $nomatch gets nothing" not_tagged "$W/udev.nomatch"
done
[ "$fails" = 0 ] || { echo "--- last udevadm output"; cat "$W/udev.match"; }

echo "--- with a scanner group"
getent group scanner >/dev/null || groupadd --system scanner
printf 'usb 0x1a2b 0x0042\n' >"$W/quildxr.conf"
"$GEN" "$W/quildxr.conf" "$W/out.rules" 2>"$W/gen.err"
udev_run "$W/out.rules" 1a2b 0042 >"$W/udev.match"
check "group: udev parses the rules without complaint" test -z "$(parse_complaints "$W/udev.match")"
check "group: tagged uaccess" tagged "$W/udev.match"
check "group: device group is scanner" grouped "$W/udev.match"
[ "$fails" = 0 ] || cat "$W/udev.match"
exit $((fails > 0))
