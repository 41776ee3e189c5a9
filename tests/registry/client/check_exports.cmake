# Compares a shared library's defined dynamic symbols with its export list
# (the names between "global:" and "local:" of the version script). Any extra
# symbol (an internal one leaking out) or a missing export fails. The symbols
# of the script's version nodes (listed as "A CVREG_1") are not exports.
cmake_minimum_required(VERSION 3.25)
find_program(NM nm REQUIRED)
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
                OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
file(READ ${MAP} map)
string(REGEX MATCHALL "([A-Za-z_][A-Za-z0-9_]*)[ \t\n]*{" nodes "${map}")
list(TRANSFORM nodes REPLACE "[ \t\n]*{$" "")

string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
set(actual)
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]* *A +([A-Za-z_][A-Za-z0-9_]*)$" AND CMAKE_MATCH_1 IN_LIST nodes)
    continue()
  endif()
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] +" "" name "${line}")
  string(REGEX REPLACE "@.*$" "" name "${name}")
  list(APPEND actual ${name})
endforeach()
list(SORT actual)

string(REGEX REPLACE ".*global:(.*)local:.*" "\\1" globals "${map}")
string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" expected "${globals}")
list(SORT expected)

if(NOT actual STREQUAL expected)
  message(FATAL_ERROR "exports of ${LIBRARY} differ from ${MAP}\n  exported: ${actual}\n  listed:   ${expected}")
endif()
message(STATUS "exports match: ${actual}")
