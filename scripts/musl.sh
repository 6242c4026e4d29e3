#!/usr/bin/env bash
# Builds the command runner (with the helpers it uses) and its tests against
# musl, the C library of most access-point systems, links them statically
# and runs the tests: the module must need nothing that only glibc has.
# Then compiles the rest of the daemon's own sources against musl's headers,
# so that no call only glibc has creeps in elsewhere (see `excluded` below
# for the few that this toolchain cannot compile, and why).
#
# Debian ships musl for C only (musl-tools). For C++ this uses clang with the
# headers of libc++, which supports musl, and Debian's static libc++, which
# was built for glibc: corvane/tests/base/command/musl/libcxx_glue.c supplies the few
# glibc-only functions it calls. That libc++ reads glibc's locale layout, so
# stream number parsing (istream >> int) does not work in this build; the
# code under test does not use it. g++ 12's std::expected needs a newer
# clang, so the minimal stand-ins of corvane/fuzz/shim are used (it also has
# std::move_only_function, which libc++ 14 lacks).
#
# Usage: scripts/musl.sh [build directory [test options]]
# (default build directory: build-musl; test options go to the test program,
# such as --gtest_filter=...)
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build-musl}
[ $# -gt 0 ] && shift
mkdir -p "$out"

for tool in clang++ musl-gcc; do
  command -v "$tool" >/dev/null || { echo "musl.sh: $tool is missing (scripts/setup.sh installs it)" >&2; exit 2; }
done
llvm=/usr/lib/llvm-$(clang++ -dumpversion | cut -d. -f1)
musl_lib=/usr/lib/x86_64-linux-musl
gtest=/usr/src/googletest/googletest
for need in "$llvm/include/c++/v1" "$llvm/lib/libc++.a" "$musl_lib/libc.a" "$gtest/src/gtest-all.cc"; do
  [ -e "$need" ] || { echo "musl.sh: $need is missing (scripts/setup.sh installs it)" >&2; exit 2; }
done

src=corvane/src
tests=corvane/tests
cxx=(clang++ --target=x86_64-linux-musl -std=c++2b -O1 -g
  -nostdinc -nostdinc++ -D_LIBCPP_HAS_MUSL_LIBC
  -isystem corvane/fuzz/shim -isystem "$llvm/include/c++/v1"
  -isystem "$(clang++ -print-resource-dir)/include" -isystem /usr/include/x86_64-linux-musl
  -isystem "$gtest/include" -I"$gtest" -I"$src/base/util" -I"$src/base/command" -I"$tests/support")

# Our own code builds free of warnings; the test framework as it comes.
ours=("$src/base/util/util.cc" "$src/base/util/utf8.cc" "$src/base/command/command.cc"
  "$src/base/command/command_spawn.cc" "$tests/support/testutil.cc" "$tests/base/command/command_test.cc")
theirs=("$gtest/src/gtest-all.cc" "$gtest/src/gtest_main.cc")
pids=()
for f in "${ours[@]}"; do
  "${cxx[@]}" -Wall -Wextra -Werror -c "$f" -o "$out/$(basename "$f").o" &
  pids+=($!)
done
for f in "${theirs[@]}"; do
  "${cxx[@]}" -w -c "$f" -o "$out/$(basename "$f").o" &
  pids+=($!)
done
musl-gcc -O1 -Wall -Wextra -Werror -c "$tests/base/command/musl/libcxx_glue.c" -o "$out/libcxx_glue.o" &
pids+=($!)
failed=0
for p in "${pids[@]}"; do wait "$p" || failed=1; done
[ "$failed" -eq 0 ] || { echo "musl.sh: compiling failed" >&2; exit 1; }

objs=()
for f in "${ours[@]}" "${theirs[@]}"; do objs+=("$out/$(basename "$f").o"); done
clang++ --target=x86_64-linux-musl -static -nostdlib -fuse-ld=bfd -Wl,--gc-sections \
  "$musl_lib/crt1.o" "$musl_lib/crti.o" "$(gcc -print-file-name=crtbeginT.o)" \
  "${objs[@]}" "$out/libcxx_glue.o" \
  "$llvm/lib/libc++.a" "$llvm/lib/libc++abi.a" "$llvm/lib/libunwind.a" "$musl_lib/libc.a" \
  "$(gcc -print-libgcc-file-name)" "$(gcc -print-file-name=libgcc_eh.a)" \
  "$(gcc -print-file-name=crtend.o)" "$musl_lib/crtn.o" \
  -o "$out/command_test"

# A static program that names no glibc library: built against musl alone.
if ldd "$out/command_test" >/dev/null 2>&1; then
  echo "musl.sh: $out/command_test is not static" >&2
  exit 1
fi
CORVANE_FAKES="$PWD/$tests/fakes" "$out/command_test" "$@"

# The other sources: compiled, not linked. musl's headers declare only what
# musl has, so a glibc-only call fails here. The kernel's own headers
# (netlink) are the same for every C library and come from the system.
excluded=(
  # RE2: its library is built against glibc here.
  sources/iw/iwparse.cc sources/iw/iwparse_dev.cc sources/iw/iwparse_scan.cc sources/iw/iwparse_station.cc
  sources/debugfs/debugfs_parse.cc
  # Boost.Asio: built against glibc here.
  web/http/http.cc web/http/http_server.cc
  # libc++ 14 has no std::from_chars for floating point (libstdc++ has).
  base/util/numbers.cc
)
for f in "${excluded[@]}"; do
  [ -f "$src/$f" ] || { echo "musl.sh: $src/$f is listed as excluded but does not exist" >&2; exit 1; }
done
kernel="$out/kernel-headers"
mkdir -p "$kernel" "$out/generated"
ln -sfn /usr/include/linux "$kernel/linux"
ln -sfn /usr/include/asm-generic "$kernel/asm-generic"
ln -sfn "/usr/include/$(gcc -dumpmachine)/asm" "$kernel/asm"
sed 's/@PROJECT_VERSION@/musl-check/' "$src/app/config/version.h.in" >"$out/generated/version.h"
module_dirs=()
while IFS= read -r d; do module_dirs+=("-I$d"); done < <(find "$src" -type d | sort)
checked=()
while IFS= read -r f; do
  rel=${f#"$src/"}
  skip=0
  for e in "${excluded[@]}"; do [ "$rel" = "$e" ] && skip=1; done
  [ "$skip" -eq 0 ] && checked+=("$f")
done < <(find "$src" -name '*.cc' | sort)
printf '%s\n' "${checked[@]}" |
  xargs -P "$(nproc)" -I{} "${cxx[@]}" -Wall -Wextra -Werror -idirafter "$kernel" "${module_dirs[@]}" \
    -I"$out/generated" -fsyntax-only {} ||
  { echo "musl.sh: a daemon source does not compile against musl" >&2; exit 1; }
echo "musl.sh: ${#checked[@]} daemon sources compile against musl (${#excluded[@]} left out, listed in the script)"
