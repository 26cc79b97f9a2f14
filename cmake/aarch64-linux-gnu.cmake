# Cross build for the vehicles (ARM64) with Debian's cross compiler and the
# arm64 multiarch -dev packages (scripts/install-deps --target aarch64):
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# Executables built here run on this machine under qemu-aarch64-static, which
# ctest and the whole-process tests take from CMAKE_CROSSCOMPILING_EMULATOR.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Debian keeps the target's libraries in /usr/lib/aarch64-linux-gnu, beside the
# machine's own: without the architecture CMake looks in the host's folders.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# The target's pkg-config files only; the host's would name x86-64 libraries.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Programs (cmake's helpers, pkg-config) are the host's; libraries, headers and
# packages only the target's (the x86-64 ones sit in folders named for theirs).
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# At run time every library comes from the arm64 multiarch packages, the C
# library included (libc6:arm64, whose loader is /lib/ld-linux-aarch64.so.1);
# the cross compiler's own copy in /usr/aarch64-linux-gnu/lib is only linked
# against. Never put that folder on the library path nor give it to qemu as its
# -L prefix (QEMU_LD_PREFIX): a process that mixes the two C libraries hangs in
# its first pthread_create.
find_program(CAR_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64
  DOC "User-mode emulator that runs the target's executables here")
if(CAR_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CAR_QEMU_AARCH64})
endif()
