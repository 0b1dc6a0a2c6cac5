#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the demo need.
# Does nothing when all of them are already present.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ libssl-dev libcurl4-openssl-dev libnghttp2-dev
  libprotobuf-dev protobuf-compiler zlib1g-dev libjansson-dev libboost-locale-dev
  ca-certificates
  # tests, benchmarks and the demo
  libgtest-dev libgmock-dev libbenchmark-dev clang openssl python3-protobuf
  iproute2 util-linux procps rpm dmidecode python3-grpcio containerd runc docker.io busybox-static
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
