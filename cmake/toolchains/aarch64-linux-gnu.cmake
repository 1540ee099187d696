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
# The -dev packages that cannot be installed beside their amd64 forms are unpacked by
# tools/bootstrap_arm64.sh into .cache/arm64-dev: their pkg-config files and the CMake
# package of yaml-cpp come from there, their libraries from the multiarch tree.
get_filename_component(MURMEX_ARM64_UNPACKED "${CMAKE_CURRENT_LIST_DIR}/../../.cache/arm64-dev/root" ABSOLUTE)
set(ENV{PKG_CONFIG_LIBDIR}
    ${MURMEX_ARM64_UNPACKED}/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(yaml-cpp_DIR ${MURMEX_ARM64_UNPACKED}/usr/lib/aarch64-linux-gnu/cmake/yaml-cpp CACHE PATH "yaml-cpp for arm64")
# protoc is the host's: it writes the same C++ for every target.
set(Protobuf_PROTOC_EXECUTABLE /usr/bin/protoc CACHE FILEPATH "the host's protoc")
find_program(MURMEX_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64 REQUIRED)
# The programs load the multiarch tree's arm64 C library (libc6:arm64, which every arm64
# -dev package brings), as the kernel's qemu handler does for the children they start:
# with the cross tool chain's copy (-L /usr/aarch64-linux-gnu) beside the multiarch
# libraries, threads that wait on one another hang.
set(CMAKE_CROSSCOMPILING_EMULATOR ${MURMEX_QEMU_AARCH64})
# The test programs link with the cross tool chain's own linker: lld is the host's.
set(MURMEX_LLD OFF CACHE FILEPATH "lld for the programs (not with the cross tool chain)")
