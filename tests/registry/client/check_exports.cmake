# Compares a shared library's defined dynamic symbols with its export list
# (the names between "global:" and "local:" of the version script). Any extra
# symbol (an internal one leaking out) or a missing export fails.
find_program(NM nm REQUIRED)
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
                OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
set(actual)
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] +" "" name "${line}")
  string(REGEX REPLACE "@.*$" "" name "${name}")
  list(APPEND actual ${name})
endforeach()
list(SORT actual)

file(READ ${MAP} map)
string(REGEX REPLACE ".*global:(.*)local:.*" "\\1" globals "${map}")
string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" expected "${globals}")
list(SORT expected)

if(NOT actual STREQUAL expected)
  message(FATAL_ERROR "exports of ${LIBRARY} differ from ${MAP}\n  exported: ${actual}\n  listed:   ${expected}")
endif()
message(STATUS "exports match: ${actual}")
