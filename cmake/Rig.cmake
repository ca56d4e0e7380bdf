# qk_rig_test(NAME COMMAND cmd... [RIG_ARGS ...] [LABELS ...] [TIMEOUT s])
#
# A CTest entry that runs cmd inside the network rig (tests/rig/rig.sh run):
# a laptop and a phone namespace with phone simulators announcing themselves.
# The entry is skipped (exit 77) where namespaces cannot be made.
set(QK_RIG_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/../tests/rig/rig.sh)
function(qk_rig_test name)
  cmake_parse_arguments(R "" "TIMEOUT" "COMMAND;RIG_ARGS;LABELS" ${ARGN})
  if(NOT R_TIMEOUT)
    set(R_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${QK_RIG_SCRIPT} run --quiet ${R_RIG_ARGS} -- ${R_COMMAND})
  set_tests_properties(${name} PROPERTIES
    LABELS "${R_LABELS}"
    SKIP_RETURN_CODE 77
    TIMEOUT ${R_TIMEOUT}
    ENVIRONMENT "QK_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
