# The engine's layers call only downwards: no object file of a lower layer
# may use a function or object that an object of a higher layer defines,
# except the callbacks the lower layer declares for the layers above to
# register (named in ALLOW). Includes are checked at configure time
# (cmake/check_layer_includes.cmake); this check reads the compiled objects, so it
# also sees a member function declared in a lower header and defined above.
# A virtual call leaves no symbol: check_layer_slots.cmake reads those from
# the sources.
#
# Run by the tests ambrox.layering.*_calls through
#   cmake -DNM=<nm> -DOBJECTS=<obj|obj|...> -DLOW=<folder> -DHIGH=<folder|folder...>
#         [-DALLOW=<demangled symbol|...>] -P this file
# An object belongs to the folder named in its path (".../<folder>/x.cpp.o").
# Weak and COMDAT definitions (inline functions, templates, vtables) are
# left out: every object that uses one carries its own copy.

if(NOT CMAKE_SCRIPT_MODE_FILE OR NOT NM OR NOT OBJECTS OR NOT LOW OR NOT HIGH)
  message(FATAL_ERROR "usage: cmake -DNM= -DOBJECTS=a|b -DLOW= -DHIGH= [-DALLOW=] -P ${CMAKE_CURRENT_LIST_FILE}")
endif()

string(REPLACE "|" ";" objects "${OBJECTS}")
string(REPLACE "|" ";" HIGH "${HIGH}")
string(REPLACE "|" ";" ALLOW "${ALLOW}")
set(low_objs)
set(high_objs)
foreach(obj IN LISTS objects)
  set(obj_path "${obj}")
  if(obj_path MATCHES "/${LOW}/[^/]+$")
    list(APPEND low_objs ${obj})
  else()
    foreach(h IN LISTS HIGH)
      if(obj_path MATCHES "/${h}/[^/]+$")
        list(APPEND high_objs ${obj})
      endif()
    endforeach()
  endif()
endforeach()
if(NOT low_objs OR NOT high_objs)
  # A check that looks at nothing passes whatever the code does.
  message(FATAL_ERROR "no objects of ${LOW} or of ${HIGH} among the objects given")
endif()

# One symbol per line: "name type ..." in the portable format.
function(read_symbols out_var args objs)
  execute_process(COMMAND ${NM} --format=posix ${args} ${objs}
                  OUTPUT_VARIABLE text RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} failed: ${err}")
  endif()
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

read_symbols(undef_text "-u" "${low_objs}")
read_symbols(def_text "--defined-only" "${high_objs}")

string(REGEX MATCHALL "[^\n]+" def_lines "${def_text}")
set(defined)
foreach(line IN LISTS def_lines)
  if(line MATCHES "^([^ ]+) [TDBR] ")
    list(APPEND defined ${CMAKE_MATCH_1})
  endif()
endforeach()
list(REMOVE_DUPLICATES defined)

string(REGEX MATCHALL "[^\n]+" undef_lines "${undef_text}")
set(used)
foreach(line IN LISTS undef_lines)
  if(line MATCHES "^([^ ]+) [Uw] ")
    list(APPEND used ${CMAKE_MATCH_1})
  endif()
endforeach()
list(REMOVE_DUPLICATES used)

set(upward)
foreach(sym IN LISTS used)
  list(FIND defined ${sym} at)
  if(at GREATER -1)
    list(APPEND upward ${sym})
  endif()
endforeach()

# Compare demangled names so that ALLOW reads as the source does.
set(bad)
if(upward)
  string(REPLACE ";" "\n" mangled "${upward}")
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/layer_calls_${LOW}.txt "${mangled}\n")
  execute_process(COMMAND c++filt INPUT_FILE ${CMAKE_CURRENT_BINARY_DIR}/layer_calls_${LOW}.txt
                  OUTPUT_VARIABLE demangled RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "c++filt failed")
  endif()
  string(REGEX MATCHALL "[^\n]+" names "${demangled}")
  foreach(name IN LISTS names)
    list(FIND ALLOW "${name}" at)
    if(at EQUAL -1)
      list(APPEND bad "${name}")
    endif()
  endforeach()
endif()

if(bad)
  list(LENGTH bad n)
  string(REPLACE ";" "\n  " shown "${bad}")
  message(FATAL_ERROR "${LOW} calls ${n} function(s) defined in ${HIGH}:\n  ${shown}")
endif()
list(LENGTH low_objs nl)
list(LENGTH high_objs nh)
message(STATUS "${LOW}: ${nl} objects call nothing of ${HIGH} (${nh} objects) beyond the callbacks allowed")
