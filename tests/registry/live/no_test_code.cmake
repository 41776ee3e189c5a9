# Fails when a shipped program or library carries test code: any symbol of
# the registry's fake engine (namespace fakeengine) or of the storage tests'
# stand-in for the layers above storage (MinimalUpperLayers). Reads every
# symbol table entry, local ones included, with names demangled.
#   cmake -DFILES="<file>;<file>" -P no_test_code.cmake
cmake_minimum_required(VERSION 3.25)
find_program(NM nm REQUIRED)
set(patterns "fakeengine::" "MinimalUpperLayers")
foreach(file IN LISTS FILES)
  execute_process(COMMAND ${NM} -C ${file} OUTPUT_VARIABLE symbols ERROR_VARIABLE errors
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${file}: ${errors}")
  endif()
  if(symbols STREQUAL "")
    message(FATAL_ERROR "${file} has no symbol table to check")
  endif()
  string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
  set(found)
  foreach(line IN LISTS lines)
    foreach(pattern IN LISTS patterns)
      string(FIND "${line}" "${pattern}" at)
      if(NOT at EQUAL -1)
        list(APPEND found "${line}")
      endif()
    endforeach()
  endforeach()
  if(found)
    list(JOIN found "\n  " shown)
    message(FATAL_ERROR "${file} carries test code:\n  ${shown}")
  endif()
  message(STATUS "no test code in ${file}")
endforeach()
