# One more copy of the program for the whole-program and self-update tests, built against loopback
# peers: API_BASE_URL and the page's VITE_API_BASE_URL name the fake vendor on
# http://127.0.0.1:<JORV_E2E_API_PORT>; the update host is a loopback HTTPS server on
# <JORV_E2E_UPDATE_PORT> that only the self-update test runs (so every other test's update checks
# fail at once), trusted through the build-time setting JORV_UPDATER_EXTRA_CA, with releases
# verified against a minisign key made here.
option(JORV_BUILD_E2E "Build a loopback copy of the program and run the whole-program tests" ON)
set(JORV_E2E_API_PORT 17913 CACHE STRING "Fixed loopback port of the fake vendor")
set(JORV_E2E_UPDATE_PORT 17923 CACHE STRING "Fixed loopback port of the self-update test's server")
if(NOT JORV_BUILD_E2E)
  return()
endif()
find_program(JORV_NPX npx)
find_program(JORV_MINISIGN minisign)
find_program(JORV_OPENSSL openssl)
if(NOT EXISTS ${CMAKE_SOURCE_DIR}/ui/node_modules/.bin/vite OR NOT JORV_NPX OR NOT JORV_MINISIGN
   OR NOT JORV_OPENSSL)
  message(STATUS "Whole-program tests left out: they need the web interface's packages, minisign "
                 "and openssl")
  return()
endif()

include(ExternalProject)
find_package(OpenSSL REQUIRED)
set(e2e_root ${CMAKE_BINARY_DIR}/e2e-program)
set(e2e_keys ${e2e_root}/keys)
set(e2e_base "http://127.0.0.1:${JORV_E2E_API_PORT}")

# Test keys, made once per build folder: the update server's certificate (its own authority) and
# the release signing key. Neither is ever used outside these tests.
file(MAKE_DIRECTORY ${e2e_keys})
if(NOT EXISTS ${e2e_keys}/cert.pem)
  execute_process(
    COMMAND ${JORV_OPENSSL} req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days
            3650 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout ${e2e_keys}/key.pem
            -out ${e2e_keys}/cert.pem
    RESULT_VARIABLE e2e_rc OUTPUT_QUIET ERROR_QUIET)
  if(NOT e2e_rc EQUAL 0)
    message(FATAL_ERROR "openssl could not make the update server's test certificate")
  endif()
endif()
if(NOT EXISTS ${e2e_keys}/minisign.pub)
  execute_process(COMMAND ${JORV_MINISIGN} -G -W -p ${e2e_keys}/minisign.pub -s
                          ${e2e_keys}/minisign.key RESULT_VARIABLE e2e_rc OUTPUT_QUIET ERROR_QUIET)
  if(NOT e2e_rc EQUAL 0)
    message(FATAL_ERROR "minisign could not make the test release key")
  endif()
endif()
execute_process(COMMAND ${JORV_OPENSSL} base64 -A -in ${e2e_keys}/minisign.pub
                OUTPUT_VARIABLE e2e_pubkey OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE e2e_rc)
if(NOT e2e_rc EQUAL 0 OR e2e_pubkey STREQUAL "")
  message(FATAL_ERROR "could not encode the test release key")
endif()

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
# Vite refuses a second build of one project while another runs, whatever their output folders:
# the program's own page is built first.
add_dependencies(jorv_e2e_ui jorv_config_embedded)

ExternalProject_Add(
  jorv_e2e_program
  SOURCE_DIR ${CMAKE_SOURCE_DIR}
  BINARY_DIR ${e2e_root}/build
  CMAKE_ARGS -DAPI_BASE_URL=${e2e_base} -DJORV_UPDATE_HOST=127.0.0.1:${JORV_E2E_UPDATE_PORT}
             -DJORV_UPDATER_PUBKEY=${e2e_pubkey} -DJORV_UPDATER_EXTRA_CA=${e2e_keys}/cert.pem
             -DJORV_UI_DIST=${e2e_root}/ui-dist -DJORV_BUILD_TESTS=OFF -DJORV_BUILD_BENCH=OFF
             -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE} -DJORV_SHELL_BACKEND=gtk
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target jorv-studio --parallel 4
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  DEPENDS jorv_e2e_ui)
set(e2e_exe "${e2e_root}/build/jorv-studio")

# The test executables come from the folder's test list; without these definitions they skip.
set(e2e_test test_e2e_whole_program_gui_test)
target_compile_definitions(${e2e_test} PRIVATE JORV_E2E_STUDIO_EXE="${e2e_exe}"
                                               JORV_E2E_API_PORT=${JORV_E2E_API_PORT})
add_dependencies(${e2e_test} jorv_e2e_program)

set(su_test test_e2e_self_update_gui_test)
target_compile_definitions(
  ${su_test} PRIVATE JORV_SELF_UPDATE_STUDIO_EXE="${e2e_exe}" JORV_SELF_UPDATE_KEYS="${e2e_keys}"
                     JORV_SELF_UPDATE_PORT=${JORV_E2E_UPDATE_PORT})
target_link_libraries(${su_test} PRIVATE jorv_shell_updater OpenSSL::SSL OpenSSL::Crypto)
add_dependencies(${su_test} jorv_e2e_program)
