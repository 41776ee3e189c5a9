# The engine's layers include only downwards: storage includes nothing of the
# documents (dom/) or query (query/) folders, and documents nothing of query.
# Used at configure time and by the tests ambrox.layering.* through
#   cmake -DLAYER_DIR=<dir> -DFORBIDDEN=<folder;folder> -P this file
function(cv_check_layer_includes dir forbidden)
  list(JOIN forbidden "|" alternatives)
  file(GLOB_RECURSE files ${dir}/*.h ${dir}/*.cpp)
  foreach(f IN LISTS files)
    file(STRINGS ${f} lines
         REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]*/)?(${alternatives})/")
    if(lines)
      message(FATAL_ERROR "${f} includes a header of a layer above its own: ${lines}")
    endif()
  endforeach()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND LAYER_DIR AND FORBIDDEN)
  cv_check_layer_includes(${LAYER_DIR} "${FORBIDDEN}")
endif()
