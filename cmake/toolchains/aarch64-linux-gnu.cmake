# 64-bit Arm Linux from an x86-64 Debian host: Debian's cross compiler, the arm64 -dev
# packages of the multiarch tree (/usr/lib/aarch64-linux-gnu, headers in /usr/include),
# and qemu-user to run the test programs (test discovery and ctest).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
find_program(MURMEX_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${MURMEX_QEMU_AARCH64};-L;/usr/aarch64-linux-gnu)
# The test programs link with the cross tool chain's own linker: lld is the host's.
set(MURMEX_LLD OFF CACHE FILEPATH "lld for the programs (not with the cross tool chain)")
