# Lists the dynamic exports of a forward library (nm -D --defined-only) and
# fails unless they are exactly EXPECTED: the engine binds that one routine
# by name, and nothing else may be bound or interpose on the other library.
#   cmake -DNM=<nm> -DLIBRARY=<file> -DEXPECTED=<symbol> -P dynamic_exports.cmake
execute_process(
  COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE problem
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} could not list ${LIBRARY}: ${problem}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${listing}")
set(exports "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^.*[ \t]" "" symbol "${line}")
  list(APPEND exports "${symbol}")
endforeach()
message(STATUS "${LIBRARY} exports: ${exports}")
if(NOT exports STREQUAL EXPECTED)
  message(FATAL_ERROR "${LIBRARY} exports [${exports}], expected only [${EXPECTED}]")
endif()
