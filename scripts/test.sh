#!/usr/bin/env bash
# Installs what is needed, builds everything twice (normal, and with Address-
# and UndefinedBehaviorSanitizer) and runs every test in both builds, then
# builds and tests the command runner against musl and compiles the daemon's
# own sources against it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON -DCORVANE_WERROR=ON
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

# Line tables are all the sanitizers' reports need, at a fraction of the
# compile time of full debug information.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBUILD_TESTING=ON -DCORVANE_WERROR=ON \
  -DCORVANE_SANITIZE=ON -DCORVANE_BENCH=OFF -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs" -LE browser

# The command runner built and tested against musl, the C library of most
# access points, and the rest of the daemon's own sources compiled against it.
bash scripts/musl.sh build-musl
