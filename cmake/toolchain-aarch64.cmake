# Cross build for 64-bit ARM (Debian arm64): cmake -DCMAKE_TOOLCHAIN_FILE=this
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(COLLECTOR_TRIPLET aarch64-linux-gnu)
set(COLLECTOR_DEBIAN_ARCH arm64)
set(COLLECTOR_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)
