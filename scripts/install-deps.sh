#!/usr/bin/env bash
# Installs every Debian package that building, testing and running VexoRonchi need.
# Idempotent: when everything is present it does nothing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  clang libclang-rt-14-dev
  qt6-base-dev qt6-base-dev-tools qt6-image-formats-plugins libqt6svg6
  libgl-dev
  libfftw3-dev
  libraw-dev libraw20
  zlib1g-dev
  liblz4-dev
  libhpdf-dev
  libpugixml-dev
  libsimpleini-dev
  libgtest-dev libgmock-dev
  libbenchmark-dev
  libopenblas-dev
  libcfitsio-dev
  libfontconfig-dev fontconfig fonts-liberation2
  xvfb xauth
  qt6-svg-dev
  lintian desktop-file-utils appstream
  poppler-utils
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

echo "install-deps: missing packages: ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
    SUDO=sudo
  else
    echo "install-deps: not root. Run as root:" >&2
    echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
else
  SUDO=
fi

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
