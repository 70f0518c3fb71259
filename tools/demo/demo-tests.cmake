# Scripted runs of KyvInst.exe " /S" against the demo server, one test per scenario of
# tools/demo/scenarios/ (included from tests/CMakeLists.txt). They share the report servers'
# port, so they run one at a time.
file(GLOB _demo_scenarios CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/demo/scenarios/*.json)
foreach(_s IN LISTS _demo_scenarios)
  get_filename_component(_name ${_s} NAME_WE)
  add_test(NAME demo_${_name}
           COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/demo/fault_test.py ${CMAKE_BINARY_DIR} ${_name})
  set_tests_properties(demo_${_name} PROPERTIES RESOURCE_LOCK kyv_demo_reports TIMEOUT 1500 LABELS demo
                        SKIP_RETURN_CODE 77)
endforeach()

# The wizard on a display, clicked through by kyvdemodriver.exe: exit code, page order and
# screens with content.
add_test(NAME demo_visible COMMAND bash ${CMAKE_SOURCE_DIR}/tools/demo/run-visible-demo.sh ${CMAKE_BINARY_DIR})
set_tests_properties(demo_visible PROPERTIES RESOURCE_LOCK "kyv_demo_reports;kyv_display" TIMEOUT 900 LABELS demo)
