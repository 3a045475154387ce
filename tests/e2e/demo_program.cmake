# The demo copy for the demo script's test, built by `scripts/demo --build-only` itself against a
# fake vendor on a fixed loopback port; the test then starts the demo twice from it.
set(JORV_DEMO_TEST_PORT 17933 CACHE STRING "Fixed loopback port of the demo script test's vendor")
if(NOT JORV_BUILD_E2E OR NOT EXISTS ${CMAKE_SOURCE_DIR}/ui/node_modules/.bin/vite)
  return()
endif()
set(demo_dir ${CMAKE_BINARY_DIR}/demo-program)
add_custom_target(
  jorv_demo_program
  COMMAND ${CMAKE_COMMAND} -E env DEMO_BUILD_DIR=${demo_dir} DEMO_PORT=${JORV_DEMO_TEST_PORT}
          JOBS=3 bash ${CMAKE_SOURCE_DIR}/scripts/demo --build-only
  COMMENT "Building the demo copy through scripts/demo"
  VERBATIM)
# Its page is built by Vite too, which refuses to run beside another build of the same project.
if(TARGET jorv_e2e_ui)
  add_dependencies(jorv_demo_program jorv_e2e_ui)
else()
  add_dependencies(jorv_demo_program jorv_config_embedded)
endif()
set(demo_test test_e2e_demo_script_gui_test)
target_compile_definitions(${demo_test} PRIVATE JORV_DEMO_BUILD_DIR="${demo_dir}"
                                                JORV_DEMO_PORT=${JORV_DEMO_TEST_PORT})
add_dependencies(${demo_test} jorv_demo_program)
