#!/usr/bin/env bash
# Installs what the arm64 cross preset needs on an x86-64 Debian 12 machine: Debian's
# aarch64 cross compiler, qemu-user to run the test programs, and the arm64 -dev packages
# (multiarch) of every library the tree links. Idempotent: adds the architecture, asks apt
# only for what is missing, and unpacks the few -dev packages that cannot be installed
# beside their amd64 twins only once.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

# The host's tools the default tree's tests also use (the display, sound server, D-Bus,
# tmux and the rest) come from tools/bootstrap.sh; these are the cross build's own.
packages=(
  cmake ninja-build pkg-config ccache g++-aarch64-linux-gnu qemu-user-static binfmt-support
  espeak-ng sox file dpkg-dev
  libboost1.81-dev:arm64 libboost-url1.81-dev:arm64 libboost-filesystem1.81-dev:arm64
  libspdlog-dev:arm64 libfmt-dev:arm64 libsqlite3-dev:arm64 libcurl4-openssl-dev:arm64
  libssl-dev:arm64 zlib1g-dev:arm64 libicu-dev:arm64 portaudio19-dev:arm64 libhidapi-dev:arm64
  libprotobuf-dev:arm64 libxcb1-dev:arm64 libxcb-keysyms1-dev:arm64 libxcb-xtest0-dev:arm64
  libxcb-xkb-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64 libbenchmark-dev:arm64
  libsystemd-dev:arm64 libpng-dev:arm64 libplist-dev:arm64 libxcb-randr0-dev:arm64
  libxcb-shm0-dev:arm64 librsvg2-dev:arm64 libxcb-res0-dev:arm64 libwayland-dev:arm64
  libxkbcommon-dev:arm64 libsamplerate0-dev:arm64 libsoxr-dev:arm64 libspeexdsp-dev:arm64
  libfftw3-dev:arm64 libkissfft-dev:arm64 libsndfile1-dev:arm64
  # ALSA's pulse plugin for the arm64 programs that record from the tests' sound server
  libasound2-plugins:arm64
  # the run-time libraries of the unpacked -dev packages below
  libsecret-1-0:arm64 libyaml-cpp0.7:arm64 libgcrypt20:arm64 libgpg-error0:arm64
)
# -dev packages whose amd64 form the default tree needs and which are not co-installable
# with their arm64 form (libsecret-1-dev pulls libgcrypt20-dev, which is one architecture
# only; libyaml-cpp-dev is one architecture only): unpacked into .cache/arm64-dev instead,
# where the tool chain file finds them.
unpacked=(libsecret-1-dev libgcrypt20-dev libgpg-error-dev libyaml-cpp-dev)
side="$top/.cache/arm64-dev"

sudo=()
if ((EUID != 0)); then sudo=(sudo); fi
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  "${sudo[@]}" dpkg --add-architecture arm64
  "${sudo[@]}" apt-get update -qq
fi
missing=()
# A name without an architecture counts in the machine's own (or "all"): the multiarch
# tree may hold its arm64 twin too.
arch=$(dpkg --print-architecture)
for p in "${packages[@]}"; do
  if [[ "$p" == *:* ]]; then
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$p")
  else
    status=$(dpkg-query -W -f='${Architecture} ${Status}\n' "$p" 2>/dev/null || true)
    grep -qE "^($arch|all) install ok installed$" <<<"$status" || missing+=("$p")
  fi
done
if ((${#missing[@]} > 0)); then
  echo "bootstrap: installing ${missing[*]}" >&2
  "${sudo[@]}" apt-get update -qq
  # The arm64 packages' maintainer scripts that run arm64 helpers fail with "Exec format
  # error" before the emulator is registered; the libraries themselves are unpacked.
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [[ ! -f "$side/.complete" ]]; then
  rm -rf "$side"
  mkdir -p "$side/debs"
  (cd "$side/debs" && apt-get download "${unpacked[@]/%/:arm64}" 2>/dev/null)
  for deb in "$side"/debs/*.deb; do dpkg-deb -x "$deb" "$side/root"; done
  lib="$side/root/usr/lib/aarch64-linux-gnu"
  # The unpacked development links point at run-time libraries installed in the multiarch
  # tree, and the pkg-config files name /usr as their prefix.
  for link in "$lib"/*.so; do
    target=$(readlink "$link")
    ln -sfn "/usr/lib/aarch64-linux-gnu/${target##*/}" "$link"
  done
  ln -sfn /usr/lib/aarch64-linux-gnu/libyaml-cpp.so.0.7.0 "$lib/libyaml-cpp.so.0.7.0"
  sed -i "s|^prefix=/usr\$|prefix=$side/root/usr|" "$lib"/pkgconfig/*.pc
  touch "$side/.complete"
fi

# Test programs start the arm64 programs they test (murmex, the bridge, helpers): the
# kernel runs them through qemu once the emulator is registered for the format. Debian's
# package registers it through systemd-binfmt; where nothing did (a container), here.
binfmt=/proc/sys/fs/binfmt_misc
if [[ ! -e "$binfmt/qemu-aarch64" ]]; then
  [[ -e "$binfmt/register" ]] || "${sudo[@]}" mount -t binfmt_misc binfmt_misc "$binfmt"
  "${sudo[@]}" sh -c "cat /usr/lib/binfmt.d/qemu-aarch64.conf > $binfmt/register"
fi
