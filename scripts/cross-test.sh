#!/usr/bin/env bash
# Cross-builds the daemon, the tools and all their tests for 64-bit Arm
# (aarch64) with Debian's cross compiler and :arm64 libraries, prints the
# programs' stripped sizes linked dynamically and statically, and runs the
# test suite under qemu-user. Installs what it needs.
#
# The emulator is always named explicitly (CMake's crosscompiling emulator,
# handed on to the tests), never found through binfmt registration. Test
# cases it cannot run carry the label "not_emulated: REASON": they are left
# out, and listed here with their reason.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
apt_get() { DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=600 "$@"; }
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

# Debian 12's qemu-user 7.2 can leave a child deadlocked when an emulated
# program with several running threads forks (or spawns); the version in
# bookworm-backports does not. Its /usr/bin/qemu-aarch64 is linked statically.
qemu_ok() {
  local v
  v=$(dpkg-query -W -f='${Version}' qemu-user 2>/dev/null) && dpkg --compare-versions "$v" ge 1:10
}

update=0
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  "${sudo_cmd[@]}" dpkg --add-architecture arm64
  update=1
fi
if ! qemu_ok && ! grep -rqs bookworm-backports /etc/apt/sources.list /etc/apt/sources.list.d/; then
  printf '%s\n' "Types: deb" "URIs: http://deb.debian.org/debian" "Suites: bookworm-backports" \
    "Components: main" "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg" |
    "${sudo_cmd[@]}" tee /etc/apt/sources.list.d/bookworm-backports.sources >/dev/null
  update=1
fi

packages=(g++-aarch64-linux-gnu libboost-dev:arm64 libre2-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64)
missing=()
for p in "${packages[@]}"; do installed "$p" || missing+=("$p"); done
qemu_ok || missing+=(qemu-user/bookworm-backports)
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$update" = 1 ] || ! installed g++-aarch64-linux-gnu; then apt_get update -qq; fi
  apt_get install -y -qq --no-install-recommends "${missing[@]}"
fi
emulator=/usr/bin/qemu-aarch64
"$emulator" --version | head -n 1

jobs=$(nproc)
build=build-aarch64
programs=(corvane/corvane tallykeep/tallykeep wanclock/wanclock idlehold/idlehold)
declare -A static_size
strip_size() { aarch64-linux-gnu-strip -o "$build/stripped" "$build/$1" && stat -c %s "$build/stripped"; }

# Built once, the way a distribution would (-O2, no debug information), with
# the benchmarks left out: they measure the host, not the target. First only
# the programs, linked statically, for their sizes; then everything, linked
# the ordinary way, for the tests: the programs' objects are built once.
for static in ON OFF; do
  # The toolchain file counts only when the build directory is made.
  toolchain=()
  [ -f "$build/CMakeCache.txt" ] || toolchain=(-DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake)
  cmake -S . -B "$build" -G Ninja "${toolchain[@]}" \
    -DCMAKE_CROSSCOMPILING_EMULATOR="$emulator" \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DBUILD_TESTING=ON -DCORVANE_WERROR=ON -DCORVANE_BENCH=OFF -DCORVANE_STATIC="$static" >/dev/null
  if [ "$static" = ON ]; then
    cmake --build "$build" -j"$jobs" --target "${programs[@]##*/}"
    for p in "${programs[@]}"; do static_size[$p]=$(strip_size "$p"); done
  else
    cmake --build "$build" -j"$jobs"
  fi
done
echo "Stripped sizes for aarch64 in bytes (dynamic, static):"
for p in "${programs[@]}"; do
  printf '  %-10s %9s %9s\n' "${p##*/}" "$(strip_size "$p")" "${static_size[$p]}"
done
rm -f "$build/stripped"

echo "Left out under emulation:"
ctest --test-dir "$build" -N -V -L '^not_emulated' |
  awk '/^Labels:/ { sub(/^Labels: *not_emulated: */, ""); why = $0 }
       /Test +#/ { print "  " $3 ": " why }'
ctest --test-dir "$build" --output-on-failure -j"$jobs" -LE '^not_emulated'
