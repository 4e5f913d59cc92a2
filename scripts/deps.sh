#!/usr/bin/env bash
# Installs the Debian 12 packages the project needs, only those that are missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-translations-l10n
  libxcb1-dev libxcb-keysyms1-dev          # the hot key: an X11 key grab
  xvfb xauth xdotool x11-utils imagemagick  # desktop tests, screenshots (Xvfb)
  fonts-dejavu-core fonts-wqy-microhei      # window texts, Chinese included
  libgtest-dev libgmock-dev
  libsystemd-dev libtelnet-dev
  systemd                                   # systemctl --root, systemd-analyze verify (the service unit)
  python3 python3-serial socat picocom ser2net
  clang libclang-rt-14-dev   # fuzz targets (libFuzzer); the sanitizer builds use gcc's runtimes
  scdoc dpkg-dev lintian desktop-file-utils   # man pages; the .deb (cpack, dpkg-shlibdeps) and its checks
  libicu-dev                 # Telnet console: simplified/traditional Chinese mapping (ICU transliterator)
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
