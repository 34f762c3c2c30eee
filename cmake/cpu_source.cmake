# What differs per processor family: the processor's cycle counter
# (cpu_*.cpp) and which DRM cards are display adapters (display_*.cpp).
# Sets COLLECTOR_CPU_SOURCES, a list of paths relative to the source root.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86|x86)$")
  set(COLLECTOR_CPU_SOURCES platform/cpu_x86.cpp platform/display_x86.cpp)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|arm.*)$")
  set(COLLECTOR_CPU_SOURCES platform/cpu_arm.cpp platform/display_arm.cpp)
else()
  message(FATAL_ERROR "no cycle counter for processor ${CMAKE_SYSTEM_PROCESSOR} in platform/")
endif()
