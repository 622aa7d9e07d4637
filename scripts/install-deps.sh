#!/usr/bin/env bash
# Installs every Debian package the project builds, runs or tests with, and the
# interface page's npm packages. Quick when everything is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  # toolchain
  g++ clang clang-tidy lld cmake ninja-build pkg-config git
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev libclang-rt-14-dev
  # libraries (never libboost-dev: it is 1.74 and conflicts with 1.81)
  libboost1.81-dev libexpected-dev nlohmann-json3-dev libfmt-dev libspdlog-dev
  libcurl4-openssl-dev libcpp-httplib-dev libssl-dev libbrotli-dev
  libhidapi-dev libglib2.0-dev libbluetooth-dev
  libavformat-dev libavcodec-dev libavutil-dev libsoxr-dev libpulse-dev
  libwebkit2gtk-4.1-dev libx11-dev libwayland-dev
  # folders' access lists, read for the start's warning of folders the user shares
  libacl1-dev
  # run time: the link opener hands addresses to xdg-open
  xdg-utils
  # drawing the interface page's pictures again (ui/build-tools/pictures/make.py)
  librsvg2-bin pngquant webp
  # end-to-end and simulated peers
  webkit2gtk-driver xvfb xauth python3 python3-dbusmock dbus
  # a headless Wayland compositor, for the program's end when its compositor goes away
  weston
  # the update tests check that the standard signing tool's signatures verify; test
  # builds make their own firmware signing keys
  minisign openssl
  # audio tests: their own PulseAudio server with null sinks, and test tracks made by ffmpeg
  pulseaudio pulseaudio-utils ffmpeg
  # packaging: the Debian package (cpack, dpkg-shlibdeps, fakeroot), its checks (lintian,
  # the desktop entry's and the metainfo's validators, hardening-check, the manual page's
  # renderer) and the window's properties (xprop)
  dpkg-dev fakeroot lintian desktop-file-utils appstream devscripts man-db x11-utils
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# Node.js and npm: this machine kind ships them; Debian's own packages otherwise.
command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The page's packages, exactly as locked; skipped when node_modules was made from this lock.
if [[ -f ui/package-lock.json ]]; then
  want=$(sha256sum ui/package-lock.json | cut -d' ' -f1)
  if [[ "$(cat ui/node_modules/.lock-sha256 2>/dev/null)" != "$want" ]]; then
    (cd ui && npm ci --no-audit --no-fund)
    echo "$want" > ui/node_modules/.lock-sha256
  fi
fi

# The dongle's udev rule lets the desktop user open it without root rights (see the
# script for where it goes and how it is removed).
if [[ $EUID -eq 0 ]]; then
  scripts/install-udev-rule.sh
fi
