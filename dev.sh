#!/usr/bin/env bash
# Sets up, builds and runs zrserver, or its tests, on a Debian machine.
#   ./dev.sh run [ARGS...]   build the server and run it (default: examples/server.args)
#   ./dev.sh test            build everything and run every test
#   ./dev.sh asan            the tests again, built with AddressSanitizer and UBSan
set -euo pipefail
cd "$(dirname "$0")"

need_packages() {
  local missing=()
  command -v cmake >/dev/null || missing+=(cmake)
  command -v ninja >/dev/null || missing+=(ninja-build)
  command -v g++ >/dev/null || missing+=(g++)
  if [ "${1:-}" = tests ] && [ ! -e /usr/include/gtest/gtest.h ]; then missing+=(libgtest-dev); fi
  if [ ${#missing[@]} -gt 0 ]; then
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get update
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
  fi
}

jobs=$(nproc 2>/dev/null || echo 2)

case "${1:-}" in
  run)
    shift
    need_packages
    cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=Release -DZR_BUILD_TESTS=OFF
    cmake --build build-run -j "$jobs"
    if [ $# -eq 0 ]; then set -- --args-file examples/server.args; fi
    exec ./build-run/zrserver "$@"
    ;;
  test)
    need_packages tests
    cmake -S . -B build -G Ninja
    cmake --build build -j "$jobs"
    ctest --test-dir build --output-on-failure -j "$jobs"
    ;;
  asan)
    need_packages tests
    cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZR_SANITIZE=ON
    cmake --build build-asan -j "$jobs"
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
      ctest --test-dir build-asan --output-on-failure -j "$jobs"
    ;;
  *)
    echo "usage: $0 run [ARGS...] | test | asan" >&2
    exit 2
    ;;
esac
