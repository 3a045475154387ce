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
