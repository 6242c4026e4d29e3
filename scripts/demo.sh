#!/usr/bin/env bash
# Installs what is needed, builds corvane and starts it in demo mode; the
# page is then on http://127.0.0.1:8996/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh build
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF
cmake --build build --target corvane
exec ./build/corvane/corvane --demo "$@"
