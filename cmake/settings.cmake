# Settings of the maker: every server address, domain and built-in key is a build setting kept
# here. This build points every server at loopback so that nothing leaves the machine.
# Override any of them with -D<NAME>=... at configure time.
function(kyv_setting name default doc)
  set(${name} "${default}" CACHE STRING "${doc}")
  set_property(GLOBAL APPEND PROPERTY KYV_SETTING_NAMES ${name})
endfunction()

include(${CMAKE_SOURCE_DIR}/cmake/settings-list.cmake)

get_property(_names GLOBAL PROPERTY KYV_SETTING_NAMES)
set(_body "")
foreach(_n IN LISTS _names)
  string(REPLACE "\\" "\\\\" _v "${${_n}}")
  string(REPLACE "\"" "\\\"" _v "${_v}")
  string(APPEND _body "#define ${_n} \"${_v}\"\n#define ${_n}_W L\"${_v}\"\n")
endforeach()
file(WRITE ${CMAKE_BINARY_DIR}/generated/KyvSettings.h.in
  "// Generated from cmake/settings-list.cmake: the maker's servers, domains and keys.\n#pragma once\n${_body}")
configure_file(${CMAKE_BINARY_DIR}/generated/KyvSettings.h.in
               ${CMAKE_BINARY_DIR}/generated/KyvSettings.h COPYONLY)
include_directories(${CMAKE_BINARY_DIR}/generated)
