#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need. Idempotent: asks
# apt only for what is missing, and does nothing when everything is present.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config ccache lld
  libboost1.81-dev libboost-url1.81-dev libboost-filesystem1.81-dev
  nlohmann-json3-dev libspdlog-dev libfmt-dev
  libsqlite3-dev libcurl4-openssl-dev libssl-dev zlib1g-dev libsecret-1-dev libicu-dev libyaml-cpp-dev
  portaudio19-dev libhidapi-dev protobuf-compiler libprotobuf-dev
  # the X11 desktop backends (XCB) and the X server their tests run
  libxcb1-dev libxcb-keysyms1-dev libxcb-xtest0-dev libxcb-xkb-dev xvfb x11-xkb-utils
  # real peers the tests start
  # the login shells whose start files the PATH and agent-home reads are tested against
  zsh fish
  tinyproxy tmux espeak-ng sox gnome-keyring libsecret-tools dbus python3-jinja2 python3-websockets curl
  libgtest-dev libgmock-dev libbenchmark-dev
  # the loopback API's load generator (bench/local_api/load_system_info.sh)
  wrk
  # benchmark peers of the processing chain (measuring only, never linked by the product)
  libsamplerate0-dev libsoxr-dev libspeexdsp-dev libfftw3-dev libkissfft-dev
  # the keyboard microphone decoder's peer (measuring only)
  libsndfile1-dev
  # D-Bus through sd-bus (the Bluetooth LE central over BlueZ), and the scripted BlueZ its tests run
  libsystemd-dev python3-dbus python3-gi
  # screen capture PNGs and application bundles' property lists
  libpng-dev libplist-dev
  # RandR monitors of the X11 session (the loopback window host's displays), X11 screen
  # capture through shared memory, application icons drawn from SVG
  libxcb-randr0-dev libxcb-shm0-dev librsvg2-dev
  # the owning client's pid of a window that names none (X-Resource)
  libxcb-res0-dev
  # the window manager and terminal the X11 desktop tests run
  openbox xterm
  # an X server with two RandR outputs (Xorg's dummy video driver, set up with xrandr) for
  # the pet's placement across monitors
  xserver-xorg-core xserver-xorg-video-dummy x11-xserver-utils
  # the sound server the desktop dictation test records from (a private PulseAudio with a
  # null sink, played into with pacat), and ALSA's plugin that takes PortAudio to it
  pulseaudio pulseaudio-utils libasound2-plugins
  # the Tk window (no _NET_WM_PID) the delivery tests paste into, and the GTK 3 entry
  # (PyGObject) the paste request benchmark pastes into beside it
  tk8.6 python3-gi gir1.2-gtk-3.0
  # the accessibility bus (its launcher and registry daemon) the focus tests start, and the
  # VTE terminal their GTK window holds
  at-spi2-core gir1.2-vte-2.91
  # the command line's argument parser; the desktop entry's validator; the package's
  # computed dependencies
  libcli11-dev desktop-file-utils dpkg-dev
  # the Wayland desktop (client library, XKB keymaps, protocol code) and the compositor, clients and portal its tests run
  libwayland-dev libwayland-bin libxkbcommon-dev sway foot wl-clipboard xwayland x11-xserver-utils xdg-desktop-portal
  # the desktop portal the Wayland shortcuts, key posting and screenshots go through (its
  # tests run the real frontend with a scripted backend), and XKB keysym names
  xdg-desktop-portal libxkbcommon-dev
  # an X11 clipboard owner that serves a large picture incrementally
  xclip
)

missing=()
# The agent command-line tools the peer tests run are installed with npm; a machine
# that already has node and npm (from any source) keeps them.
if ! command -v npm >/dev/null 2>&1; then
  command -v node >/dev/null 2>&1 || missing+=(nodejs)
  missing+=(npm)
fi
# A package counts in the machine's own architecture (or "all"): on a machine that also
# holds another architecture's packages (multiarch, for a cross build) a bare name
# answers for each.
arch=$(dpkg --print-architecture)
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Architecture} ${Status}\n' "$p" 2>/dev/null || true)
  grep -qE "^($arch|all) install ok installed$" <<<"$status" || missing+=("$p")
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "bootstrap: installing ${missing[*]}" >&2
sudo=()
if ((EUID != 0)); then sudo=(sudo); fi
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
