# Cross build for 32-bit ARM with hardware floating point (Debian armhf):
# cmake -DCMAKE_TOOLCHAIN_FILE=this
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(COLLECTOR_TRIPLET arm-linux-gnueabihf)
set(COLLECTOR_DEBIAN_ARCH armhf)
set(COLLECTOR_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)
