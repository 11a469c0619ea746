#!/usr/bin/env bash
# Installs everything the build, the tests and the demonstration need on a
# fresh Debian machine.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends \
  cmake g++ make python3 time clang libclang-rt-14-dev unicode-data unicode-cldr-core \
  libgtest-dev libgmock-dev libbenchmark-dev librapidcheck-dev \
  firebird-dev libfbclient2 firebird3.0-server firebird3.0-utils \
  g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix wixl msitools \
  wine64 libwine-dev wine64-tools xvfb \
  autoconf automake libtool libtool-bin libedit-dev libtommath-dev libtomcrypt-dev \
  libicu-dev zlib1g-dev libncurses-dev xz-utils \
  git osslsigncode openssl
# (The build tools and libraries after xvfb: test-only, for the Firebird
# releases that scripts/build-firebird.sh builds from source. git gives the
# version its commit; osslsigncode signs the release when asked, and with
# openssl's throwaway certificate in the tests.)
# Test-only: Firebird 4 server and client in a private root, for the tests
# against a second server version.
$SUDO bash "$(dirname "$0")/install-firebird4.sh"
