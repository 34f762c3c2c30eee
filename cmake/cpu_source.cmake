# The processor's cycle counter: one implementation per processor family.
# Sets COLLECTOR_CPU_SOURCE, relative to the source root.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86|x86)$")
  set(COLLECTOR_CPU_SOURCE platform/cpu_x86.cpp)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|arm.*)$")
  set(COLLECTOR_CPU_SOURCE platform/cpu_arm.cpp)
else()
  message(FATAL_ERROR "no cycle counter for processor ${CMAKE_SYSTEM_PROCESSOR} in platform/")
endif()
