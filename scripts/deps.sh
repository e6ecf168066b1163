#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run.
# Idempotent: does nothing when all packages are present; otherwise runs
# `apt-get update` once and installs the missing ones.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config clang-format
  nlohmann-json3-dev libyaml-cpp-dev libcli11-dev uuid-dev libfmt-dev
  libvalijson-dev libacl1-dev libgtest-dev libgmock-dev libbenchmark-dev
  libpqxx-dev libpq-dev postgresql
  pybind11-dev libpython3-dev python3 python3-pip python3-setuptools
  python3-wheel python3-venv python3-packaging python3-yaml
  clang-14 libclang-rt-14-dev
  strace
  libsystemd-dev python3-prometheus-client
)

missing=()
for pkg in "${PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
echo "deps: installing ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
