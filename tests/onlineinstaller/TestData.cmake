# Build-time artefacts of the installer-core tests (included by tools/signtool, which provides
# kyvsign): test libraries signed with the test key (one of them also as a 64-bit image), an
# Authenticode-signed copy of Kyvnet.dll made with osslsigncode, and configuration cabinets made with gcab.
set(_td_src ${CMAKE_SOURCE_DIR}/tests/onlineinstaller/data)
set(_td_out ${CMAKE_BINARY_DIR}/tests/onlineinstaller/data)
file(MAKE_DIRECTORY ${_td_out})

add_library(kyv_test_stublib SHARED ${_td_src}/StubLib.cpp)
set_target_properties(kyv_test_stublib PROPERTIES PREFIX "" OUTPUT_NAME StubLibSigned
  RUNTIME_OUTPUT_DIRECTORY ${_td_out})
kyv_sign_target(kyv_test_stublib)
add_library(kyv_test_stublib_noslot SHARED ${_td_src}/StubLib.cpp)
set_target_properties(kyv_test_stublib_noslot PROPERTIES PREFIX "" OUTPUT_NAME StubLibNoSlot
  RUNTIME_OUTPUT_DIRECTORY ${_td_out})

# The same library as a 64-bit (PE32+) image, built with the x86_64 cross compiler whatever
# the build's own architecture, signed with kyvsign.
find_program(KYV_MINGW64_CXX x86_64-w64-mingw32-g++-posix)
find_program(KYV_MINGW64_WINDRES x86_64-w64-mingw32-windres)
set(_td_outputs)
if(KYV_MINGW64_CXX AND KYV_MINGW64_WINDRES)
  set(_td_pe64 ${_td_out}/StubLibPe32Plus.dll)
  add_custom_command(OUTPUT ${_td_pe64}
    COMMAND ${KYV_MINGW64_WINDRES} -O coff -i ${KYV_SIGN_SLOT_RC} -o ${_td_out}/StubLibPe32Plus.res.o
    COMMAND ${KYV_MINGW64_CXX} -shared -O2 -s -static ${_td_src}/StubLib.cpp
            ${_td_out}/StubLibPe32Plus.res.o -o ${_td_pe64}
    COMMAND ${KYV_SIGNTOOL} sign ${KYV_SIGN_PRIVATE_KEY} ${_td_pe64}
    DEPENDS ${_td_src}/StubLib.cpp ${KYV_SIGN_SLOT_RC} kyv_signtool ${KYV_SIGNTOOL}
    COMMENT "Building and signing a 64-bit copy of the test library"
    VERBATIM)
  list(APPEND _td_outputs ${_td_pe64})
endif()

find_program(KYV_OSSLSIGNCODE osslsigncode)
find_program(KYV_GCAB gcab)
if(KYV_OSSLSIGNCODE AND TARGET Kyvnet)
  add_custom_command(OUTPUT ${_td_out}/Kyvnet_authenticode.dll
    COMMAND ${CMAKE_COMMAND} -E remove -f ${_td_out}/Kyvnet_authenticode.dll
    COMMAND ${KYV_OSSLSIGNCODE} sign -certs ${CMAKE_SOURCE_DIR}/tests/keys/authenticode_test.crt
            -key ${CMAKE_SOURCE_DIR}/tests/keys/authenticode_test.key -n "Kyv test" -h sha256
            -in $<TARGET_FILE:Kyvnet> -out ${_td_out}/Kyvnet_authenticode.dll
    DEPENDS Kyvnet
    COMMENT "Adding an Authenticode signature to a copy of Kyvnet.dll"
    VERBATIM)
  list(APPEND _td_outputs ${_td_out}/Kyvnet_authenticode.dll)
endif()
if(KYV_GCAB)
  set(_cab ${_td_src}/cab)
  set(_cabdeps ${_cab}/setup.ini ${_cab}/sub/logo.txt ${_cab}/other.txt ${_td_src}/patch-cab-name.py)
  set(_patch python3 ${_td_src}/patch-cab-name.py)
  add_custom_command(OUTPUT ${_td_out}/good.cab ${_td_out}/noini.cab ${_td_out}/dotdot.cab
                            ${_td_out}/rooted.cab ${_td_out}/drive.cab
    COMMAND ${CMAKE_COMMAND} -E remove -f good.cab noini.cab dotdot.cab rooted.cab drive.cab
    COMMAND ${CMAKE_COMMAND} -E copy ${_cab}/other.txt abcevil.txt
    COMMAND ${CMAKE_COMMAND} -E copy ${_cab}/other.txt Xrootevil.txt
    COMMAND ${CMAKE_COMMAND} -E copy ${_cab}/other.txt XXdrvevil.txt
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${_cab} cabsrc
    COMMAND ${CMAKE_COMMAND} -E chdir cabsrc ${KYV_GCAB} -c ../good.cab setup.ini sub/logo.txt
    COMMAND ${CMAKE_COMMAND} -E chdir cabsrc ${KYV_GCAB} -c ../noini.cab other.txt
    COMMAND ${KYV_GCAB} -c dotdot.cab cabsrc/setup.ini abcevil.txt --nopath
    COMMAND ${_patch} dotdot.cab abcevil.txt ..\\evil.txt
    COMMAND ${KYV_GCAB} -c rooted.cab cabsrc/setup.ini Xrootevil.txt --nopath
    COMMAND ${_patch} rooted.cab Xrootevil.txt \\rootevil.txt
    COMMAND ${KYV_GCAB} -c drive.cab cabsrc/setup.ini XXdrvevil.txt --nopath
    COMMAND ${_patch} drive.cab XXdrvevil.txt C:drvevil.txt
    WORKING_DIRECTORY ${_td_out}
    DEPENDS ${_cabdeps}
    COMMENT "Making the test configuration cabinets with gcab"
    VERBATIM)
  list(APPEND _td_outputs ${_td_out}/good.cab ${_td_out}/noini.cab ${_td_out}/dotdot.cab
                          ${_td_out}/rooted.cab ${_td_out}/drive.cab)
endif()
add_custom_target(kyv_onlineinstaller_testdata ALL DEPENDS ${_td_outputs})
add_dependencies(kyv_onlineinstaller_testdata kyv_test_stublib kyv_test_stublib_noslot)

# A stand-in program: signed, with a file version, as an installed product's main file; run,
# as a listed game that loads d3d9.dll (or a listed program without it).
add_executable(kyv_test_gamefixture ${_td_src}/GameFixture.cpp ${_td_src}/GameFixture.rc)
target_link_options(kyv_test_gamefixture PRIVATE -municode)
set_target_properties(kyv_test_gamefixture PROPERTIES OUTPUT_NAME KyvGameFixture
  RUNTIME_OUTPUT_DIRECTORY ${_td_out})
kyv_sign_target(kyv_test_gamefixture)
add_dependencies(kyv_onlineinstaller_testdata kyv_test_gamefixture)
