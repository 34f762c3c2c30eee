# Shared part of the cross toolchain files: Debian's cross compiler for
# COLLECTOR_TRIPLET, and the libraries of the target found only in the sysroot
# that scripts/sysroot.sh unpacks (Debian's packages for the target
# architecture: BOINC's headers and config.h are the target's). Programs built
# here run through qemu-user with the sysroot as its library root.
#
# COLLECTOR_SYSROOT (cache variable or environment variable) names the sysroot;
# by default build/sysroot-<Debian architecture> of the source tree.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${COLLECTOR_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${COLLECTOR_TRIPLET}-g++)
# No notes on how GCC 7.1 changed the passing of some arguments on ARM: no
# code built by an older compiler is linked.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)

if(NOT COLLECTOR_SYSROOT)
  if(DEFINED ENV{COLLECTOR_SYSROOT})
    set(COLLECTOR_SYSROOT $ENV{COLLECTOR_SYSROOT})
  else()
    get_filename_component(COLLECTOR_SYSROOT
      "${CMAKE_CURRENT_LIST_DIR}/../build/sysroot-${COLLECTOR_DEBIAN_ARCH}" ABSOLUTE)
  endif()
endif()
set(COLLECTOR_SYSROOT "${COLLECTOR_SYSROOT}" CACHE PATH "Unpacked target packages (scripts/sysroot.sh)")
# try_compile projects read this file again: hand them the same sysroot.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES COLLECTOR_SYSROOT)
if(NOT EXISTS "${COLLECTOR_SYSROOT}/usr/include/boinc/boinc_api.h")
  message(FATAL_ERROR "no sysroot at ${COLLECTOR_SYSROOT}: run scripts/sysroot.sh ${COLLECTOR_DEBIAN_ARCH}")
endif()

# The C library and libstdc++ come from the cross compiler; everything else
# from the sysroot, never from this machine's /usr.
set(CMAKE_FIND_ROOT_PATH "${COLLECTOR_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_LIBRARY_ARCHITECTURE ${COLLECTOR_TRIPLET})
# The shared libraries' own dependencies (libboinc_api.so.7 needs
# libboinc.so.7) are looked up at link time in the sysroot too.
set(CMAKE_EXE_LINKER_FLAGS_INIT
  "-Wl,-rpath-link,${COLLECTOR_SYSROOT}/usr/lib/${COLLECTOR_TRIPLET}:${COLLECTOR_SYSROOT}/lib/${COLLECTOR_TRIPLET}")

# ctest and GoogleTest's discovery run the programs through qemu. Programs
# that a test starts in turn (the collector, the fake client) go through the
# kernel's binfmt_misc handler (scripts/binfmt.sh), which reads the library
# root from QEMU_LD_PREFIX.
set(CMAKE_CROSSCOMPILING_EMULATOR ${COLLECTOR_QEMU} -L ${COLLECTOR_SYSROOT})
