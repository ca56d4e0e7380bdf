# qk_module(NAME SOURCES ... DEPS ... [TEST_SOURCES ...] [TEST_DEPS ...])
#
# One static library per module (qk_NAME), with its unit tests in one
# executable whose CTest entries carry the label NAME.
function(qk_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;TEST_SOURCES;TEST_DEPS" ${ARGN})
  set(lib qk_${name})
  add_library(${lib} STATIC ${M_SOURCES})
  target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${lib} PUBLIC ${M_DEPS})
  if(M_TEST_SOURCES)
    set(exe ${name}_test)
    add_executable(${exe} ${M_TEST_SOURCES})
    target_link_libraries(${exe} PRIVATE ${lib} ${M_TEST_DEPS} GTest::gtest GTest::gmock qk_gtest_main)
    # Test suites named Hostile* play a phone that lies or attacks; they also
    # carry the label "hostile".
    gtest_discover_tests(${exe}
      TEST_FILTER "-Hostile*"
      PROPERTIES LABELS ${name}
                 ENVIRONMENT "QK_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
      DISCOVERY_TIMEOUT 60)
    gtest_discover_tests(${exe}
      TEST_FILTER "Hostile*"
      TEST_LIST ${exe}_HOSTILE
      PROPERTIES LABELS ${name}
                 ENVIRONMENT "QK_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
      DISCOVERY_TIMEOUT 60)
    # A list cannot pass through the discovery's properties: add the second
    # label once the discovered tests are known.
    # The Windows build's tests all carry "windows" as well.
    set(labels ${CMAKE_CURRENT_BINARY_DIR}/${exe}_hostile_labels.cmake)
    set(platform_label "")
    if(WIN32)
      set(platform_label ";windows")
    endif()
    file(WRITE ${labels} "foreach(t IN LISTS ${exe}_HOSTILE)\n"
                         "  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${name};hostile${platform_label}\")\n"
                         "endforeach()\n")
    if(WIN32)
      file(APPEND ${labels} "foreach(t IN LISTS ${exe}_TESTS)\n"
                            "  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${name};windows\")\n"
                            "endforeach()\n")
    endif()
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels})
  endif()
endfunction()
