# A second copy of the program for the whole-program test, built against the loopback fake vendor:
# API_BASE_URL and the page's VITE_API_BASE_URL name http://127.0.0.1:<JORV_E2E_API_PORT>, and the
# update host names a closed port beside it, so that every check for updates fails at once.
option(JORV_BUILD_E2E "Build a loopback copy of the program and run the whole-program test" ON)
set(JORV_E2E_API_PORT 17913 CACHE STRING "Fixed loopback port of the fake vendor in that test")
if(NOT JORV_BUILD_E2E)
  return()
endif()
find_program(JORV_NPX npx)
if(NOT EXISTS ${CMAKE_SOURCE_DIR}/ui/node_modules/.bin/vite OR NOT JORV_NPX)
  message(STATUS "Whole-program test left out: the web interface's packages are not installed")
  return()
endif()

include(ExternalProject)
math(EXPR e2e_update_port "${JORV_E2E_API_PORT} + 1")
set(e2e_base "http://127.0.0.1:${JORV_E2E_API_PORT}")
set(e2e_root ${CMAKE_BINARY_DIR}/e2e-program)
file(GLOB_RECURSE e2e_ui_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/ui/src/*
     ${CMAKE_SOURCE_DIR}/ui/public/*)
add_custom_command(
  OUTPUT ${e2e_root}/ui-dist/index.html
  COMMAND ${CMAKE_COMMAND} -E env VITE_API_BASE_URL=${e2e_base} ${JORV_NPX} vite build --logLevel
          warn --outDir ${e2e_root}/ui-dist --emptyOutDir
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/ui
  DEPENDS ${e2e_ui_sources} ${CMAKE_SOURCE_DIR}/ui/index.html ${CMAKE_SOURCE_DIR}/ui/vite.config.ts
  COMMENT "Building the web interface against the loopback fake vendor"
  VERBATIM)
add_custom_target(jorv_e2e_ui DEPENDS ${e2e_root}/ui-dist/index.html)

ExternalProject_Add(
  jorv_e2e_program
  SOURCE_DIR ${CMAKE_SOURCE_DIR}
  BINARY_DIR ${e2e_root}/build
  CMAKE_ARGS -DAPI_BASE_URL=${e2e_base} -DJORV_UPDATE_HOST=127.0.0.1:${e2e_update_port}
             -DJORV_UI_DIST=${e2e_root}/ui-dist -DJORV_BUILD_TESTS=OFF -DJORV_BUILD_BENCH=OFF
             -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE} -DJORV_SHELL_BACKEND=gtk
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target jorv-studio --parallel 4
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  DEPENDS jorv_e2e_ui)

# The test executable itself comes from the folder's test list; without these it skips.
set(e2e_test test_e2e_whole_program_gui_test)
target_compile_definitions(
  ${e2e_test} PRIVATE JORV_E2E_STUDIO_EXE="${e2e_root}/build/jorv-studio"
                      JORV_E2E_API_PORT=${JORV_E2E_API_PORT})
add_dependencies(${e2e_test} jorv_e2e_program)

# Every test here starts a real program, whose bridge binds the one fixed port: they take turns.
set(e2e_lock_file ${CMAKE_CURRENT_BINARY_DIR}/bridge_port_lock.cmake)
file(GLOB e2e_sources ${CMAKE_CURRENT_SOURCE_DIR}/*_gui_test.cpp)
set(e2e_names "")
foreach(source IN LISTS e2e_sources)
  file(STRINGS ${source} cases REGEX "^TEST_F\\([A-Za-z0-9_]+, *[A-Za-z0-9_]+\\)")
  foreach(case IN LISTS cases)
    string(REGEX REPLACE "^TEST_F\\(([A-Za-z0-9_]+), *([A-Za-z0-9_]+)\\).*" "\\1.\\2" name "${case}")
    list(APPEND e2e_names "${name}")
  endforeach()
endforeach()
set(e2e_lock_text "")
foreach(name IN LISTS e2e_names)
  string(APPEND e2e_lock_text
         "set_tests_properties(\"${name}\" PROPERTIES RESOURCE_LOCK jorv_bridge_port)\n")
endforeach()
file(WRITE ${e2e_lock_file} "${e2e_lock_text}")
# Read after the discovered tests, so the names exist by then.
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${e2e_lock_file})
