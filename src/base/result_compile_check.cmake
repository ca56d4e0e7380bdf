# Builds every case of result_compile_check.cpp: OK must compile, each misuse
# must fail, and fail for its own reason rather than for a broken snippet.
set(names OK DROPPED DROPPED_VOID TRY_NAMED)
set(reasons "" "nodiscard" "nodiscard" "would move out of a named Result")
foreach(name reason IN ZIP_LISTS names reasons)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target result_check_${name}
                  RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(name STREQUAL "OK")
    if(NOT code EQUAL 0)
      message(FATAL_ERROR "the correct use of Result does not compile:\n${out}")
    endif()
  elseif(code EQUAL 0)
    message(FATAL_ERROR "case ${name} compiled, but the compiler must refuse it")
  elseif(NOT out MATCHES "${reason}")
    message(FATAL_ERROR "case ${name} failed, but not with \"${reason}\":\n${out}")
  else()
    message(STATUS "case ${name}: refused as expected")
  endif()
endforeach()
