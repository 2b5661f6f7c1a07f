#!/usr/bin/env bash
# Installs the Debian 12 packages the server, its tests and its benchmarks need.
# Idempotent: only missing packages are installed, and the package lists are
# refreshed at most once per run.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache git ca-certificates tzdata
  libboost1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev libssl-dev
  nlohmann-json3-dev libsqlite3-dev libcrypt-dev
  libhowardhinnant-date-dev libicu-dev
  libvips-dev libzip-dev libre2-dev libfmt-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libcups2-dev wrk
  cups libsystemd-dev dbus python3-dbusmock
  systemd init-system-helpers
  libavahi-client-dev avahi-daemon avahi-utils
  clang-format-19 clang-tidy-19 python3
  chromium
  libgtk-3-dev libwebkit2gtk-4.1-dev xvfb xauth xdotool
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
