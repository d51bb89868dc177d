#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks, then configures and builds
# into build/ (or the folder given as $1; further arguments go to cmake).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build}"

packages=(build-essential cmake qt6-base-dev qt6-l10n-tools qt6-translations-l10n libgtest-dev libbenchmark-dev gdal-bin libgdal-dev locales xvfb xauth clang libclang-rt-14-dev time slurm-wlm munge parallel libcli11-dev nlohmann-json3-dev libsqlite3-dev)
# QGIS for the plugin's tests, without what it only recommends (GRASS GIS).
qgis_packages=(qgis python3-qgis)
absent() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
  done
}
mapfile -t missing < <(absent "${packages[@]}")
mapfile -t missing_qgis < <(absent "${qgis_packages[@]}")
if [ $((${#missing[@]} + ${#missing_qgis[@]})) -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "Installing: ${missing[*]} ${missing_qgis[*]}"
  $sudo apt-get update
  [ ${#missing[@]} -eq 0 ] || $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
  [ ${#missing_qgis[@]} -eq 0 ] ||
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing_qgis[@]}"
fi

cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release "${@:2}"
cmake --build "$build" -j"$(nproc)"
