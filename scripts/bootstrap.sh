#!/usr/bin/env bash
# Installs the Debian packages (Debian 12 "bookworm" or later: CMake 3.25)
# that building and testing servosim need, only those that are missing, so
# it is quick when everything is there. Run as root or with sudo available.
#
#   scripts/bootstrap.sh             the default build and its tests (the
#                                    Quick start): GCC, CMake, GoogleTest,
#                                    Google Benchmark, CLI11, PLplot,
#                                    Python 3 (the README's Python example)
#   scripts/bootstrap.sh --clang     also Clang and its sanitizer runtimes
#                                    (the clang, fuzz presets)
#   scripts/bootstrap.sh --windows   also the mingw-w64 cross compilers and
#                                    Wine (the win32, win64 presets and
#                                    tests/cross/run_all.sh); adds the i386
#                                    architecture for 32-bit Wine
#   scripts/bootstrap.sh --wasm      also Emscripten (the wasm preset; its
#                                    programs run under the machine's Node.js)
#   scripts/bootstrap.sh --browser   also Chromium, headless, for the page's
#                                    tests in tests/web/ (without its
#                                    recommendations, with a font)
#   scripts/bootstrap.sh --python    also Python 3 with pybind11, NumPy,
#                                    pandas, Matplotlib, pytest, pip and
#                                    venv, and nbclient with ipykernel for
#                                    the notebook (the Python module,
#                                    docs/python.md)
#   scripts/bootstrap.sh --ci        everything .ci/run uses: all of the
#                                    above, and Slurm with MUNGE for the
#                                    one-machine cluster of tests/slurm/
#
# Options combine. docs/building.md gives the download size of each set.
set -euo pipefail

default_set=(
  cmake ninja-build g++ pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libcli11-dev libfast-float-dev libplplot-dev plplot-driver-cairo
  locales-all strace python3
)
clang_set=(clang libclang-rt-dev)
windows_set=(mingw-w64 wine wine64 wine32:i386)
wasm_set=(emscripten node-acorn)
# Installed without their recommendations (plugins for HDF5, InfluxDB, ROCm
# and the like): about 3.6 MB to download instead of about 10 MB.
slurm_set=(slurm-wlm munge)

# Installed without their recommendations (a desktop's printing, power and
# notification services).
browser_set=(chromium fonts-dejavu-core)

# The Python module: the headers and pybind11 to build it, NumPy, pandas and
# Matplotlib to use it, pytest, pip and venv to test and install it, and
# nbclient with a kernel to execute the notebook. Without recommendations
# (SciPy, documentation, fonts and TeX).
python_set=(python3-dev pybind11-dev python3-pybind11 python3-numpy python3-pandas python3-matplotlib
  python3-pytest python3-pip python3-setuptools python3-venv python3-nbclient python3-nbformat python3-ipykernel)

usage() {
  echo "usage: $0 [--clang] [--windows] [--wasm] [--browser] [--python] [--ci]" >&2
  exit 2
}

clang=0 windows=0 wasm=0 browser=0 python=0 slurm=0
for arg in "$@"; do
  case $arg in
    --clang) clang=1 ;;
    --windows) windows=1 ;;
    --wasm) wasm=1 ;;
    --browser) browser=1 ;;
    --python) python=1 ;;
    --ci) clang=1 windows=1 wasm=1 browser=1 python=1 slurm=1 ;;
    *) usage ;;
  esac
done

wanted=("${default_set[@]}")
[[ $clang -eq 1 ]] && wanted+=("${clang_set[@]}")
[[ $windows -eq 1 ]] && wanted+=("${windows_set[@]}")
[[ $wasm -eq 1 ]] && wanted+=("${wasm_set[@]}")
plain_wanted=()
[[ $browser -eq 1 ]] && plain_wanted+=("${browser_set[@]}")
[[ $python -eq 1 ]] && plain_wanted+=("${python_set[@]}")
[[ $slurm -eq 1 ]] && plain_wanted+=("${slurm_set[@]}")

is_missing() {
  local status
  status=$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null || true)
  [[ "$status" != "install ok installed" ]]
}

missing=() plain_missing=()
for p in "${wanted[@]}"; do is_missing "$p" && missing+=("$p"); done
for p in "${plain_wanted[@]}"; do is_missing "$p" && plain_missing+=("$p"); done
[[ ${#missing[@]} -eq 0 && ${#plain_missing[@]} -eq 0 ]] && exit 0

sudo=""
[[ $(id -u) -eq 0 ]] || sudo="sudo"
for p in "${missing[@]}"; do
  if [[ "$p" == *:i386 ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    $sudo dpkg --add-architecture i386
  fi
done
echo "bootstrap: installing ${missing[*]} ${plain_missing[*]}" >&2
$sudo apt-get update -qq
if [[ ${#missing[@]} -gt 0 ]]; then
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi
if [[ ${#plain_missing[@]} -gt 0 ]]; then
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${plain_missing[@]}" >/dev/null
fi
