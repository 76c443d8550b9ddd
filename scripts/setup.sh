#!/usr/bin/env bash
# Installs every Debian package the project needs. Safe to run repeatedly.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

PACKAGES=(
  # build
  build-essential cmake ninja-build ccache pkg-config git
  # lint (scripts/lint.sh: coroutine parameter and lambda checks)
  clang-tidy-16
  # libraries
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev libssl-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  libtomlplusplus-dev libyaml-cpp-dev nlohmann-json3-dev libre2-dev libspdlog-dev libfmt-dev
  libsnappy-dev zlib1g-dev libarchive-dev libc-ares-dev libcurl4-openssl-dev libnghttp2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # desktop
  libwebkit2gtk-4.1-dev libgtk-3-dev libayatana-appindicator3-dev libsecret-1-dev
  # headless window and keyring for tests
  xvfb xauth dbus dbus-x11 gnome-keyring libsecret-tools imagemagick fonts-wqy-microhei
  # independent peers for interop tests
  golang-go golang-github-hashicorp-yamux-dev golang-github-xtaci-kcp-dev
  golang-github-gorilla-websocket-dev golang-github-golang-snappy-dev golang-github-pion-stun-dev
  golang-golang-x-crypto-dev golang-golang-x-net-dev
  golang-github-lucas-clemente-quic-go-dev
  coturn tinyproxy dante-server haproxy curl openssl iproute2 time python3
  # process listings in scripts and tests (ps, pgrep)
  procps
  python3-impacket
  # SOCKS5 with user name/password and no system accounts
  microsocks
  # benchmark scripts (instruction counts, figures)
  valgrind bc
  # HTTP load generator for the shared http port benchmark
  wrk
  # ssh -R on loopback, the baseline of the tunnel benchmark (a private sshd)
  openssh-server openssh-client
  # fuzz targets (libFuzzer with ASan and UBSan; clang 14 cannot build our coroutines with them)
  clang-16 libclang-rt-16-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get -y --no-install-recommends install "${missing[@]}"
fi
