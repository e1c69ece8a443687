#!/usr/bin/env bash
# Installs every Debian package that building, testing, the demo and the benchmarks need.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  libssl-dev libssl-doc openssl
  libasio-dev libfmt-dev libre2-dev nlohmann-json3-dev libicu-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  slapd ldap-utils libldap-dev
  openssh-client openssh-server
  clang-16 libclang-rt-16-dev
  util-linux procps time
)

if [ "$(id -u)" -ne 0 ]; then
  sudo=sudo
else
  sudo=
fi

export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${packages[@]}"
