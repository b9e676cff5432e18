# Labels of the tests: each carries the label of the folder it tests and of its kind, so that
# `ctest -L` picks what a change touches (docs/development.md, "Tests by label").
#
# Folder: "core" for tests/app/'s top (the core of app/), the folder's name below it
# ("update" for tests/app/update/, "monitor", ...), and the facility's name for the other
# folders of tests/ ("files", "process", "tuf", ...; the update client's tests/update/ is
# "update-client", beside app/update/'s "update").
# Kind: "unit" for the unit_tests binary's tests outside tests/integration/, "integration" for
# those in it (they run the built service); "heavy" for the long end-to-end tests, given where
# they are added. ctest matches labels as regular expressions: -L '^update$'.

# quillhold_test_labels(RELATIVE_DIR OUT): the labels of the tests in tests/RELATIVE_DIR.
function(quillhold_test_labels dir out)
  if(dir STREQUAL "app")
    set(labels core unit)
  elseif(dir MATCHES "^app/([^/]+)")
    set(labels ${CMAKE_MATCH_1} unit)
  elseif(dir MATCHES "^integration(/|$)")
    set(labels integration)
  elseif(dir MATCHES "^update(/|$)")
    set(labels update-client unit)
  elseif(dir MATCHES "^([^/]+)")
    set(labels ${CMAKE_MATCH_1} unit)
  endif()
  set(${out} ${labels} PARENT_SCOPE)
endfunction()

# quillhold_label_tests(TARGET): labels the tests that gtest_discover_tests(TARGET) finds by
# the folder of the source that defines their suite. The suites are read from the target's
# sources at configuration; the labels are set when ctest reads the discovered tests (a
# script of the directory's TEST_INCLUDE_FILES, after the discovery's own).
function(quillhold_label_tests target)
  get_target_property(sources ${target} SOURCES)
  set(script "# Made by tests/labels.cmake: the labels of ${target}'s suites.\n")
  foreach(source IN LISTS sources)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    cmake_path(IS_PREFIX CMAKE_CURRENT_SOURCE_DIR "${source}" NORMALIZE inside)
    if(NOT inside OR NOT source MATCHES "\\.cpp$")
      continue()
    endif()
    cmake_path(RELATIVE_PATH source BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
      OUTPUT_VARIABLE relative)
    cmake_path(GET relative PARENT_PATH dir)
    quillhold_test_labels("${dir}" labels)
    file(STRINGS ${source} lines REGEX "^(TEST|TEST_F|TEST_P|TYPED_TEST)\\([A-Za-z0-9_]+,")
    set(suites "")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[A-Z_]+\\(([A-Za-z0-9_]+),.*" "\\1" suite "${line}")
      list(APPEND suites ${suite})
    endforeach()
    list(REMOVE_DUPLICATES suites)
    foreach(suite IN LISTS suites)
      string(APPEND script "list(APPEND quillhold_suite_${suite} ${labels})\n")
    endforeach()
  endforeach()
  string(APPEND script "
foreach(name IN LISTS ${target}_TESTS)
  # Suite.Name, Prefix/Suite.Name/Param or Suite/Type.Name: the suite is a part before the dot.
  string(REGEX REPLACE \"\\\\..*\" \"\" head \"\${name}\")
  string(REPLACE \"/\" \";\" parts \"\${head}\")
  foreach(part IN LISTS parts)
    if(DEFINED quillhold_suite_\${part})
      set(labels \${quillhold_suite_\${part}})
      list(REMOVE_DUPLICATES labels)
      set_tests_properties(\"\${name}\" PROPERTIES LABELS \"\${labels}\")
      break()
    endif()
  endforeach()
endforeach()
")
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
  file(WRITE ${file} "${script}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()
