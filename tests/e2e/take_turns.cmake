# Every test here starts a real program with its web engine, each in a network of its own: they
# take turns, so that beside the rest of the suite on a busy machine each program still starts well
# within its tests' limits.
set(e2e_lock_file ${CMAKE_CURRENT_BINARY_DIR}/e2e_take_turns.cmake)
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
         "set_tests_properties(\"${name}\" PROPERTIES RESOURCE_LOCK jorv_e2e_program)\n")
endforeach()
file(WRITE ${e2e_lock_file} "${e2e_lock_text}")
# Read after the discovered tests, so the names exist by then.
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${e2e_lock_file})
