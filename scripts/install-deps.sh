#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the benchmarks
# need. Runs apt-get update only when something is missing. Every subsystem
# that needs a package adds it to PACKAGES below.
set -euo pipefail

PACKAGES=(
  build-essential
  cmake
  ninja-build
  pkg-config
  libgtest-dev
  libgmock-dev
  libbenchmark-dev
  zlib1g-dev
  libgl-dev
  mesa-common-dev
  xvfb
  xdotool
  libx11-dev
  libgl1-mesa-dri
  lua5.4
  luajit
  libfftw3-dev
  libkissfft-dev
  libasound2-dev
  alsa-utils
  libasound2-plugins
  libsdl1.2-compat-dev
  jackd2
  sox
  libpng-dev
  libgif-dev
  giflib-tools
  gifsicle
  pngcheck
  libpython3.11-testsuite
  famfamfam-flag-png
  famfamfam-flag-gif
  libjpeg-turbo-progs
  jpeginfo
  libturbojpeg0-dev
  libpixman-1-dev
  libsamplerate0-dev
  linux-libc-dev
  ffmpeg
  libyuv-dev
  clang
  libclang-rt-14-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
