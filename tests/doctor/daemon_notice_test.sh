#!/usr/bin/env bash
# What the push-scan daemon must tell its user, on standard error with no
# log marker present, one line each and not again while the failure stays:
# a scanner that refuses this PC's registration (its address and code, code
# 0 too), one that does not answer, and a USB scanner the user may not open (retried
# every few seconds). The daemon runs as user alice on the test network's
# PC; /dev is private, with a simulated USB scanner's descriptor file.
set -uo pipefail

B=${QDXR_BUILD_DIR:?}
S=${QDXR_SOURCE_DIR:?}
. "$S/tests/netlab/netlab.sh"

W=$(mktemp -d /tmp/qdxr-notice.XXXXXX)
chmod 755 "$W"
fails=0
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  netlab_down
  rm -rf "$W" /var/tmp/com.quillmont.dxr.*
}
trap cleanup EXIT
check() {
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; fails=$((fails + 1)); fi
}
wait_for() {
  local limit=$(( $1 * 20 )) i; shift
  for ((i = 0; i < limit; i++)); do "$@" && return 0; sleep 0.05; done
  return 1
}

# A private /dev with the USB scanner 1234:5678 at bus 1, device 2, whose
# node alice may read but not write.
old=$(mktemp -d /tmp/olddev.XXXXXX)
mount --bind /dev "$old"
mount -t tmpfs -o mode=755 qdxr-dev /dev
for n in null zero full random urandom tty ptmx; do
  [ -e "$old/$n" ] || continue
  touch "/dev/$n"; mount --bind "$old/$n" "/dev/$n"
done
mkdir -p /dev/pts /dev/shm /dev/bus/usb/001
mount --bind "$old/pts" /dev/pts
mount -t tmpfs -o mode=1777 qdxr-shm /dev/shm
ln -s /proc/self/fd /dev/fd
umount -l "$old"; rmdir "$old"
NODE=/dev/bus/usb/001/002
"$B/sim/usb/qdxr-mkusbdev" "$NODE" 0x1234 0x5678 || { echo "no descriptor file"; exit 1; }
chmod 644 "$NODE"

useradd -m -d /tmp/alice alice
cp "$B/pushd/QuillmontDXRpushd" "$W/"
chmod 755 "$W/QuillmontDXRpushd"
setpriv --reuid alice --regid alice --init-groups sh -c \
  'mkdir -p /tmp/alice/.QuillmontDXR && printf "pcname=\"alice-pc\"\npcListUp=\"1\"\n" >/tmp/alice/.QuillmontDXR/dxrtools.conf'
printf 'network DXR\nusb 0x1234 0x5678\n' >/etc/sane.d/quildxr.conf
rm -f /usr/local/share/quillmont/scanner/bin/*

netlab_up 3 >/dev/null || { echo "netlab_up failed"; exit 1; }
{
  echo "ready $W/ready"
  for d in "dev1 reply 197" "dev2 silent" "dev3 reply 0x00"; do
    set -- $d
    printf 'device %s\nnetns %s\nobject 1.3.6.1.4.1.258.1.2.1.1.0 string Quillmont\n' "$1" "$1"
    printf 'object 1.3.6.1.4.1.258.1.2.1.2.0 string DXR-1\nobject 1.3.6.1.4.1.258.405.1.1.1.3.0 integer 1\n'
    printf 'cmd-script %s\n' "${*:2}"
  done
} >"$W/sim.conf"
"$B/sim/netdev/qdxr-netsim" "$W/sim.conf" >"$W/sim.out" 2>&1 &
pids+=($!)
netlab_wait_file "$W/ready" 10 || { echo "simulator did not start"; cat "$W/sim.out"; exit 1; }

# Counts the opens of the node: each is one try of the daemon.
/usr/bin/python3 - "$NODE" "$W/opens" <<'PY' &
import ctypes, os, struct, sys
libc = ctypes.CDLL(None, use_errno=True)
fd = libc.inotify_init()
libc.inotify_add_watch(fd, sys.argv[1].encode(), 0x20)  # IN_OPEN
n = 0
while True:
    data = os.read(fd, 4096)
    off = 0
    while off < len(data):
        _, _, _, length = struct.unpack_from("iIII", data, off)
        off += 16 + length
        n += 1
    with open(sys.argv[2] + ".new", "w") as f:
        f.write(str(n))
    os.rename(sys.argv[2] + ".new", sys.argv[2])
PY
pids+=($!)

# Ten times the daemon's pace: the USB open is tried again every 0.3 s.
ERR=$W/pushd.err
(exec ip netns exec pc setpriv --reuid alice --regid alice --init-groups \
   env QDXR_PUSHD_TIME_SCALE=10 "$W/QuillmontDXRpushd" daemon) 2>"$ERR" >/dev/null &
pids+=($!)

REFUSED='^QuillmontDXRpushd: scanner 192\.0\.2\.11 refused this PC.s registration \(code 0xC5\)$'
SILENT='^QuillmontDXRpushd: scanner 192\.0\.2\.12 did not answer this PC.s registration'
REFUSED0='^QuillmontDXRpushd: scanner 192\.0\.2\.13 refused this PC.s registration \(code 0x00\)$'
USB="^QuillmontDXRpushd: USB scanner $NODE cannot be opened: no permission; run quillmont-dxr-udev-rules"
opens() { [ "$(cat "$W/opens" 2>/dev/null || echo 0)" -ge "$1" ]; }
told() { grep -qE "$1" "$ERR"; }
count() { grep -cE "$1" "$ERR"; }

check "refusing scanner told with its address and code" wait_for 30 told "$REFUSED"
check "silent scanner told with its address" wait_for 30 told "$SILENT"
check "refusal with code 0 told as a refusal with its code" wait_for 30 told "$REFUSED0"
check "USB scanner that cannot be opened told with its node" wait_for 30 told "$USB"
check "the daemon tried the USB scanner again several times" wait_for 30 opens 8
check "refusal told once in the pass" test "$(count "$REFUSED")" = 1
check "silence told once in the pass" test "$(count "$SILENT")" = 1
check "refusal with code 0 told once in the pass" test "$(count "$REFUSED0")" = 1
check "USB failure told once while it stays" test "$(count "$USB")" = 1
check "nothing else on standard error" test "$(grep -c . "$ERR")" = 4
[ "$fails" = 0 ] || { echo "--- standard error"; cat "$ERR"; }
exit $((fails > 0))
