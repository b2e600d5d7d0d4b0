#!/usr/bin/env bash
# Installs the Debian packages that the project builds and runs with.
set -euo pipefail

packages=(
  build-essential cmake pkg-config binutils
  libembree-dev libopenimageio-dev libopenexr-dev openimageio-tools libtbb-dev
  libtinyobjloader-dev libgtest-dev libbenchmark-dev zlib1g-dev
  pybind11-dev python3-dev python3-numpy python3-pytest python3-openimageio  # the Python module and its tests
  slurm-wlm munge  # the farm's tests run a private local cluster (scripts/local_slurm.sh)
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
