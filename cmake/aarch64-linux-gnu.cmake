# Cross-build for 64-bit Arm with Debian's cross compiler and the :arm64
# multiarch development packages; tests run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# Without this pkg-config answers with the host's libraries.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
# A statically linked qemu-user (Debian's qemu-aarch64 is, from 9.1 on): a
# dynamically linked one would itself take the LD_PRELOAD meant for the
# emulated program, and complain. No -L prefix: the :arm64 packages put the
# target's loader where the programs look for it, and Debian's cross C
# library is a separate build that must not be mixed with it.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(CMAKE_CROSSCOMPILING_EMULATOR NAMES qemu-aarch64-static qemu-aarch64)
endif()
