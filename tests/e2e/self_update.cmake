# A third copy of the program for the self-update test. Its update host is a loopback HTTPS server
# that the test runs; it trusts that server's test authority through the build-time setting
# JORV_UPDATER_EXTRA_CA and verifies packages against a minisign key made here. The API base names a
# closed port: the test needs no vendor, since the update banner also shows on the sign-in view.
option(JORV_BUILD_E2E "Build loopback copies of the program and run the whole-program tests" ON)
set(JORV_E2E_SELF_UPDATE_PORT 17923 CACHE STRING "Fixed loopback port of the self-update test's update server")
if(NOT JORV_BUILD_E2E)
  return()
endif()
find_program(JORV_NPX npx)
find_program(JORV_MINISIGN minisign)
find_program(JORV_OPENSSL openssl)
if(NOT EXISTS ${CMAKE_SOURCE_DIR}/ui/node_modules/.bin/vite OR NOT JORV_NPX OR NOT JORV_MINISIGN
   OR NOT JORV_OPENSSL)
  message(STATUS "Self-update test left out: it needs the web interface's packages, minisign and openssl")
  return()
endif()

include(ExternalProject)
find_package(OpenSSL REQUIRED)
set(su_root ${CMAKE_BINARY_DIR}/e2e-self-update)
set(su_keys ${su_root}/keys)
math(EXPR su_api_port "${JORV_E2E_SELF_UPDATE_PORT} + 1")
set(su_api "http://127.0.0.1:${su_api_port}")

# Test keys, made once per build folder: the server's certificate (its own authority) and the
# release signing key. Neither is ever used outside this test.
file(MAKE_DIRECTORY ${su_keys})
if(NOT EXISTS ${su_keys}/cert.pem)
  execute_process(
    COMMAND ${JORV_OPENSSL} req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days
            3650 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout ${su_keys}/key.pem
            -out ${su_keys}/cert.pem
    RESULT_VARIABLE su_rc OUTPUT_QUIET ERROR_QUIET)
  if(NOT su_rc EQUAL 0)
    message(FATAL_ERROR "openssl could not make the self-update test's certificate")
  endif()
endif()
if(NOT EXISTS ${su_keys}/minisign.pub)
  execute_process(COMMAND ${JORV_MINISIGN} -G -W -p ${su_keys}/minisign.pub -s
                          ${su_keys}/minisign.key RESULT_VARIABLE su_rc OUTPUT_QUIET ERROR_QUIET)
  if(NOT su_rc EQUAL 0)
    message(FATAL_ERROR "minisign could not make the self-update test's key")
  endif()
endif()
execute_process(COMMAND ${JORV_OPENSSL} base64 -A -in ${su_keys}/minisign.pub
                OUTPUT_VARIABLE su_pubkey OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE su_rc)
if(NOT su_rc EQUAL 0 OR su_pubkey STREQUAL "")
  message(FATAL_ERROR "could not encode the self-update test's public key")
endif()

file(GLOB_RECURSE su_ui_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/ui/src/*
     ${CMAKE_SOURCE_DIR}/ui/public/*)
add_custom_command(
  OUTPUT ${su_root}/ui-dist/index.html
  COMMAND ${CMAKE_COMMAND} -E env VITE_API_BASE_URL=${su_api} ${JORV_NPX} vite build --logLevel
          warn --outDir ${su_root}/ui-dist --emptyOutDir
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/ui
  DEPENDS ${su_ui_sources} ${CMAKE_SOURCE_DIR}/ui/index.html ${CMAKE_SOURCE_DIR}/ui/vite.config.ts
  COMMENT "Building the web interface for the self-update test"
  VERBATIM)
add_custom_target(jorv_self_update_ui DEPENDS ${su_root}/ui-dist/index.html)

ExternalProject_Add(
  jorv_self_update_program
  SOURCE_DIR ${CMAKE_SOURCE_DIR}
  BINARY_DIR ${su_root}/build
  CMAKE_ARGS -DAPI_BASE_URL=${su_api} -DJORV_UPDATE_HOST=127.0.0.1:${JORV_E2E_SELF_UPDATE_PORT}
             -DJORV_UPDATER_PUBKEY=${su_pubkey} -DJORV_UPDATER_EXTRA_CA=${su_keys}/cert.pem
             -DJORV_UI_DIST=${su_root}/ui-dist -DJORV_BUILD_TESTS=OFF -DJORV_BUILD_BENCH=OFF
             -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE} -DJORV_SHELL_BACKEND=gtk
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target jorv-studio --parallel 4
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  DEPENDS jorv_self_update_ui)

set(su_test test_e2e_self_update_gui_test)
target_compile_definitions(
  ${su_test} PRIVATE JORV_SELF_UPDATE_STUDIO_EXE="${su_root}/build/jorv-studio"
                     JORV_SELF_UPDATE_KEYS="${su_keys}" JORV_SELF_UPDATE_PORT=${JORV_E2E_SELF_UPDATE_PORT})
target_link_libraries(${su_test} PRIVATE jorv_shell_updater OpenSSL::SSL OpenSSL::Crypto)
add_dependencies(${su_test} jorv_self_update_program)
