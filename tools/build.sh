#!/usr/bin/env bash
# Everything from a fresh Debian 12 machine to a built tree: packages, configure, build.
# Usage: tools/build.sh [preset [cmake option ...]]
#   (default: "default", the RelWithDebInfo tree in build/; the options go to the configure)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
preset=${1:-default}
cd "$top"
case "$preset" in
  arm64) tools/bootstrap_arm64.sh ;;  # the cross tool chain and arm64 libraries instead
  *) tools/bootstrap.sh ;;
esac
export CCACHE_BASEDIR="$top"
# Configure quietly, but say how many compilers the machine's memory lets run at once.
cmake --preset "$preset" "${@:2}" | sed -n 's/^-- murmex build: /build: /p'
cmake --build --preset "$preset"
