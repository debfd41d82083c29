#!/usr/bin/env bash
# Makes the .deb from the build tree into DIR, as the "package" target does
# (without building first: the tests run on a finished build).
set -uo pipefail
B=${QDXR_BUILD_DIR:?}
out=${1:?output folder}
rm -rf "$out"
mkdir -p "$out"
if ! cpack --config "$B/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1; then
  echo "FAIL: cpack"; cat "$out/cpack.log"; exit 1
fi
n=$(ls "$out"/*.deb 2>/dev/null | wc -l)
[ "$n" = 1 ] || { echo "FAIL: $n .deb files made"; cat "$out/cpack.log"; exit 1; }
rm -rf "$out/_CPack_Packages"
echo "ok: $(basename "$out"/*.deb)"
