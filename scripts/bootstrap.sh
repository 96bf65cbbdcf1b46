#!/usr/bin/env bash
# Installs the Debian packages that building and testing servosim need,
# only those that are missing, so it is quick when everything is there.
# Run as root or with sudo available.
#
#   scripts/bootstrap.sh        what the build and the tests need
#   scripts/bootstrap.sh --ci   the same plus what only .ci/run uses: Slurm and
#                               MUNGE for the one-machine cluster of tests/slurm/
set -euo pipefail

ci=0
for arg in "$@"; do
  case $arg in
    --ci) ci=1 ;;
    *)
      echo "usage: $0 [--ci]" >&2
      exit 2
      ;;
  esac
done

packages=(
  cmake ninja-build g++ clang libclang-rt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libcli11-dev libplplot-dev plplot-driver-cairo pkg-config
  locales-all strace
  mingw-w64 wine wine64 wine32:i386
)
# Installed without their recommendations (plugins for HDF5, InfluxDB, ROCm
# and the like): about 3.6 MB to download instead of about 10 MB.
ci_packages=(slurm-wlm munge)

is_missing() {
  local status
  status=$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null || true)
  [[ "$status" != "install ok installed" ]]
}

missing=()
for p in "${packages[@]}"; do
  is_missing "$p" && missing+=("$p")
done
ci_missing=()
if [[ $ci -eq 1 ]]; then
  for p in "${ci_packages[@]}"; do
    is_missing "$p" && ci_missing+=("$p")
  done
fi
[[ ${#missing[@]} -eq 0 && ${#ci_missing[@]} -eq 0 ]] && exit 0

sudo=""
[[ $(id -u) -eq 0 ]] || sudo="sudo"
for p in "${missing[@]}"; do
  if [[ "$p" == *:i386 ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    $sudo dpkg --add-architecture i386
  fi
done
all=("${missing[@]}" "${ci_missing[@]}")
echo "bootstrap: installing ${all[*]}" >&2
$sudo apt-get update -qq
if [[ ${#missing[@]} -gt 0 ]]; then
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi
if [[ ${#ci_missing[@]} -gt 0 ]]; then
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${ci_missing[@]}" >/dev/null
fi
