# Runs at every build, and touches OUTPUT only when its text changes.

set(revision "")
set(modified false)
if(RECORD_REVISION AND EXISTS ${SOURCE}/.git)
  execute_process(COMMAND git rev-parse --verify --quiet HEAD WORKING_DIRECTORY ${SOURCE}
                  OUTPUT_VARIABLE revision OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND git --no-optional-locks status --porcelain WORKING_DIRECTORY ${SOURCE}
                  OUTPUT_VARIABLE changes ERROR_QUIET)
  if(NOT "${changes}" STREQUAL "")
    set(modified true)
  endif()
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/stamp.cpp.in ${OUTPUT} @ONLY)
