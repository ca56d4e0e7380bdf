# qk_fuzz_target(NAME SOURCES ... DEPS ...)
#
# A libFuzzer executable fuzz_NAME, built only in the `fuzz` preset (clang with
# QK_FUZZ=ON); elsewhere the call does nothing. Its seed corpus is the folder
# fuzz/NAME beside the calling CMakeLists.txt: small valid and nearly valid
# inputs, one per file. scripts/fuzz.sh runs every target listed in
# fuzz_targets.txt (name, executable, seed folder) in the build folder.
option(QK_FUZZ "Build the libFuzzer targets (clang only)" OFF)

if(QK_FUZZ)
  # libstdc++ 12 offers std::expected only when __cpp_concepts says C++20
  # concepts are complete. Clang 16 implements what <expected> uses
  # (conditionally trivial special members) but announces the value only from
  # clang 19 on.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
    add_compile_options(-D__cpp_concepts=202002L -Wno-macro-redefined)
  endif()
  add_custom_target(qk_fuzz)
  set_property(GLOBAL PROPERTY QK_FUZZ_TARGETS "")
endif()

function(qk_fuzz_target name)
  if(NOT QK_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;DEPS" ${ARGN})
  set(exe fuzz_${name})
  add_executable(${exe} ${F_SOURCES})
  target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${exe} PRIVATE ${F_DEPS})
  # The libraries carry fuzzer-no-link; only the targets get libFuzzer's main.
  target_link_options(${exe} PRIVATE -fsanitize=fuzzer)
  add_dependencies(qk_fuzz ${exe})
  set_property(GLOBAL APPEND PROPERTY QK_FUZZ_TARGETS
    "${name} $<TARGET_FILE:${exe}> ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${name}")
endfunction()

# Called once, after every module: writes the list that scripts/fuzz.sh reads.
function(qk_fuzz_write_list)
  if(NOT QK_FUZZ)
    return()
  endif()
  get_property(targets GLOBAL PROPERTY QK_FUZZ_TARGETS)
  list(JOIN targets "\n" text)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz_targets.txt CONTENT "${text}\n")
endfunction()
