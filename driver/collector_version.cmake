# collector_version_header(VERSION DIR): makes DIR/collector_version.h from
# collector_version.h.in for VERSION, which must have BOINC's form MAJOR.MM
# (a two-digit minor; the version number is MAJOR * 100 + MM).
set(COLLECTOR_VERSION_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/collector_version.h.in)

function(collector_version_header version dir)
  if(NOT version MATCHES "^([0-9]+)\\.([0-9])([0-9])$")
    message(FATAL_ERROR "the collector's version must read MAJOR.MM, as BOINC's app versions do (got ${version})")
  endif()
  math(EXPR COLLECTOR_VERSION_NUM "${CMAKE_MATCH_1} * 100 + ${CMAKE_MATCH_2} * 10 + ${CMAKE_MATCH_3}")
  set(COLLECTOR_VERSION ${version})
  configure_file(${COLLECTOR_VERSION_TEMPLATE} ${dir}/collector_version.h @ONLY)
endfunction()
