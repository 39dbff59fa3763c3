# Cross-builds for 64-bit ARM Linux with Debian's g++-aarch64-linux-gnu (GCC 12)
# against the sysroot that scripts/aarch64-sysroot makes; tests run under
# qemu-aarch64. scripts/test-aarch64 passes both; by hand:
#   cmake -S . -B build-aarch64 -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
#     -DZURUDUVE_AARCH64_SYSROOT="$(scripts/aarch64-sysroot)"
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

if(NOT ZURUDUVE_AARCH64_SYSROOT)
  set(ZURUDUVE_AARCH64_SYSROOT "$ENV{ZURUDUVE_AARCH64_SYSROOT}")
endif()
if(NOT ZURUDUVE_AARCH64_SYSROOT)
  set(ZURUDUVE_AARCH64_SYSROOT "$ENV{HOME}/.cache/zuruduve/aarch64-sysroot")
endif()
if(NOT EXISTS "${ZURUDUVE_AARCH64_SYSROOT}/usr/include")
  message(FATAL_ERROR "no arm64 sysroot at ${ZURUDUVE_AARCH64_SYSROOT}: run scripts/aarch64-sysroot")
endif()
# try_compile projects read this file again with only the listed variables.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZURUDUVE_AARCH64_SYSROOT)
# Kept in the environment too, for the test programs' emulator (below).
set(ENV{ZURUDUVE_AARCH64_SYSROOT} "${ZURUDUVE_AARCH64_SYSROOT}")

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc-12)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++-12)
set(CMAKE_SYSROOT "${ZURUDUVE_AARCH64_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH "${ZURUDUVE_AARCH64_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The libraries' own dependencies (libopenblas needs libgfortran) are found
# inside the sysroot at link time.
set(CMAKE_EXE_LINKER_FLAGS_INIT
  "-Wl,-rpath-link,${ZURUDUVE_AARCH64_SYSROOT}/usr/lib/aarch64-linux-gnu -Wl,-rpath-link,${ZURUDUVE_AARCH64_SYSROOT}/lib/aarch64-linux-gnu")

# pkg-config reads the sysroot's .pc files only and prefixes their paths.
set(ENV{PKG_CONFIG_DIR} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${ZURUDUVE_AARCH64_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR}
  "${ZURUDUVE_AARCH64_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${ZURUDUVE_AARCH64_SYSROOT}/usr/lib/pkgconfig:${ZURUDUVE_AARCH64_SYSROOT}/usr/share/pkgconfig")

# Test executables (and gtest's discovery of their tests) run under qemu with
# the sysroot as the dynamic loader's root.
find_program(ZURUDUVE_QEMU_AARCH64 NAMES qemu-aarch64 qemu-aarch64-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${ZURUDUVE_QEMU_AARCH64};-L;${ZURUDUVE_AARCH64_SYSROOT}")
