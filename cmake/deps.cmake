# Dependencies, installed and cross-built by tools/install-deps.sh and tools/build-openssl.sh.

# zlib: Debian's mingw package.
find_library(KYV_ZLIB NAMES libz.a z REQUIRED)
find_path(KYV_ZLIB_INCLUDE zlib.h REQUIRED)
add_library(kyv_zlib INTERFACE)
target_link_libraries(kyv_zlib INTERFACE ${KYV_ZLIB})
target_include_directories(kyv_zlib SYSTEM INTERFACE ${KYV_ZLIB_INCLUDE})

# OpenSSL libcrypto, static, from the dependency cache. `make deps` (tools/build-openssl.sh)
# cross-builds it before CMake runs; configure only finds it.
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
  set(KYV_OPENSSL_DIR "${KYV_DEPS_CACHE}/openssl-x86_64")
else()
  set(KYV_OPENSSL_DIR "${KYV_DEPS_CACHE}/openssl")
endif()
if(NOT EXISTS "${KYV_OPENSSL_DIR}/lib/libcrypto.a")
  message(FATAL_ERROR "No cross-built libcrypto in ${KYV_OPENSSL_DIR}: run "
          "'bash tools/build-openssl.sh ${KYV_OPENSSL_DIR} ${CMAKE_SYSTEM_PROCESSOR}' "
          "(make deps does it)")
endif()
add_library(kyv_crypto STATIC IMPORTED GLOBAL)
set_target_properties(kyv_crypto PROPERTIES
  IMPORTED_LOCATION "${KYV_OPENSSL_DIR}/lib/libcrypto.a"
  INTERFACE_INCLUDE_DIRECTORIES "${KYV_OPENSSL_DIR}/include"
  INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;bcrypt;user32;advapi32")

# GoogleTest from Debian's sources, built with the cross compiler.
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
