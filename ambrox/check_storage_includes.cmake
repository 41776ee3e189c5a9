# Fails when a file of the storage folder includes a header of the documents
# (dom/) or query (query/) folders. Used at configure time and by the test
# ambrox.layering.storage_includes (cmake -DSTORAGE_DIR=... -P this file).
function(cv_check_storage_includes dir)
  file(GLOB_RECURSE files ${dir}/*.h ${dir}/*.cpp)
  foreach(f IN LISTS files)
    file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]*/)?(dom|query)/")
    if(lines)
      message(FATAL_ERROR "${f} includes a header of a layer above storage: ${lines}")
    endif()
  endforeach()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND STORAGE_DIR)
  cv_check_storage_includes(${STORAGE_DIR})
endif()
