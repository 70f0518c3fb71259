# The project's signing tool (kyvsign), built for the build host from the installer's signature
# module and LZARI codec, and the helpers that sign and pack build outputs with it.
# Included by every folder that signs or packs (variables are per folder, so no include guard).

set(KYV_HOST_CXX "c++" CACHE STRING "C++ compiler of the build host, for the build-time tools")
set(KYV_SIGN_PRIVATE_KEY "${CMAKE_SOURCE_DIR}/tests/keys/test_private.key" CACHE FILEPATH
    "Private key with which the build signs Kyvnet.dll and the test executables (pair of KYV_SIGN_PUBLIC_KEY)")
set(KYV_SIGNTOOL "${CMAKE_BINARY_DIR}/tools/signtool/kyvsign")
set(KYV_SIGN_SLOT_RC "${CMAKE_SOURCE_DIR}/tools/signtool/SignatureSlot.rc")

# kyv_sign_target(<target> [NO_SLOT]): after each link, writes the signature block into the
# target's RCDATA resource 1303. The 128-byte placeholder comes from SignatureSlot.rc, which
# is added to the target's sources unless NO_SLOT says its own .rc already holds one.
function(kyv_sign_target target)
  cmake_parse_arguments(_ks "NO_SLOT" "" "" ${ARGN})
  if(NOT _ks_NO_SLOT)
    target_sources(${target} PRIVATE ${KYV_SIGN_SLOT_RC})
  endif()
  add_dependencies(${target} kyv_signtool)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${KYV_SIGNTOOL} sign ${KYV_SIGN_PRIVATE_KEY} $<TARGET_FILE:${target}>
    COMMENT "Signing $<TARGET_FILE_NAME:${target}>"
    VERBATIM)
endfunction()
