#!/usr/bin/env bash
# Installs what the suite needs to build, run and test on Debian 12 or
# Ubuntu 24.04: only names both distributions have (libjpeg-dev, not
# Debian's libjpeg62-turbo-dev; the clang runtime without a version).
set -euo pipefail
pkgs=(
  build-essential cmake pkg-config git
  libtiff-dev libjpeg-dev zlib1g-dev libgtk2.0-dev libusb-dev
  libgtest-dev googletest libbenchmark-dev clang libclang-rt-dev libtsan2
  libtiff-tools libjpeg-turbo-progs qpdf poppler-utils imagemagick img2pdf
  xvfb xdotool x11-apps dbus dbus-x11 python3-pyatspi at-spi2-core
  snmpd snmp tshark iproute2 util-linux procps time
  dpkg-dev fakeroot lintian udev desktop-file-utils xdg-utils systemd
  libxml2-utils ufw python3-firewall dunst
)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
# snmpd is needed only as a program: the tests run their own agents in
# private network namespaces, so a system agent the machine runs is left alone.
# Likewise ufw and python3-firewall only read the package's firewall files in
# the tests: ufw stays disabled as it installs, and firewalld is not needed.
