#!/usr/bin/env bash
# Installs what the arm64 cross preset needs on an x86-64 Debian 12 machine: Debian's
# aarch64 cross compiler, qemu-user to run the test programs, and the arm64 -dev packages
# (multiarch) of the libraries the signal-processing suites link. Idempotent: adds the
# architecture and asks apt only for what is missing.
set -euo pipefail

packages=(
  cmake ninja-build pkg-config ccache g++-aarch64-linux-gnu qemu-user-static espeak-ng sox
  libfmt-dev:arm64 libspdlog-dev:arm64 libssl-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64
)

sudo=()
if ((EUID != 0)); then sudo=(sudo); fi
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  "${sudo[@]}" dpkg --add-architecture arm64
fi
missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
if ((${#missing[@]} == 0)); then
  exit 0
fi
echo "bootstrap: installing ${missing[*]}" >&2
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
