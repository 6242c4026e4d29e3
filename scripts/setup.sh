#!/usr/bin/env bash
# Installs what the project builds and tests with, from Debian's packages
# (and the browser-test driver from npm). Safe to run again.
#   setup.sh        everything: building, every test, fuzzing, benchmarks
#   setup.sh build  only what building the programs needs
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-all}
packages=(cmake ninja-build g++ pkg-config libboost-dev libre2-dev)
if [ "$mode" != build ]; then
  packages+=(
    clang libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
    libclang-rt-14-dev
    musl-tools libc++-14-dev libc++abi-14-dev libunwind-14-dev googletest  # scripts/musl.sh
    chromium
    wrk curl python3
  )
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "$mode" != build ]; then
  # Node.js may come from elsewhere with its own npm; take Debian's only when absent.
  command -v node >/dev/null 2>&1 || missing+=(nodejs)
  command -v npm >/dev/null 2>&1 || missing+=(npm)
fi
if [ ${#missing[@]} -gt 0 ]; then
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi

# Browser tests drive Debian's Chromium through playwright-core.
if [ "$mode" != build ] && [ -f corvane/page/test/package.json ]; then
  (cd corvane/page/test && npm install --no-audit --no-fund --loglevel=error)
fi
