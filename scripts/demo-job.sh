#!/usr/bin/env bash
# The scan-application demo job itself; runs inside the sandbox (see demo-scan.sh).
set -euo pipefail
build=$1 out=$2
cp "$build/sim/sane/libsane-quildxr-sim.so" /usr/lib/sane/libsane-quildxr.so
printf 'sheets=2\n' >/etc/sane.d/quildxr-sim.conf
mkdir -p "$HOME/.QuillmontDXR"
printf 'scanpath="%s"\nocrpath=""\npcname=""\npcListUp="1"\n' "$out" >"$HOME/.QuillmontDXR/dxrtools.conf"
cat >/usr/bin/xdg-open <<'SH'
#!/bin/sh
echo "(file manager would open: $*)"
SH
chmod 755 /usr/bin/xdg-open

cmd=("$build/scan/QuillmontDXRscan" -u usb libusb:001:002 -pushscan yes -brightness 3 -contrast 3
     -xdpi 300 -ydpi 300 -scanMode 3 -paperId 0 -app file -fileFormat pdf -duplex 0 -mixSizeMode 0)
echo "\$ QuillmontDXRscan ${cmd[*]:1}"
set +e
DISPLAY= "${cmd[@]}"
status=$?
set -e
sleep 0.2
echo "exit status: $status"
echo "files in $out:"
ls -l "$out"
for f in "$out"/*.pdf; do
  [ -e "$f" ] || continue
  echo "--- pdfinfo $(basename "$f")"
  pdfinfo "$f" | grep -E '^(Pages|Page size|Producer)'
done
exit "$status"
