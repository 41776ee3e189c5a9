# Calls up through virtual functions, read from the sources. A virtual call
# leaves no symbol in the caller's object, so the object check
# (check_layer_calls.cmake) cannot see one; this check reads the code of the
# layer and of the layers below it.
#
# Slots: no file of the layer may call a virtual function of the engine's
# interfaces (INTERFACES, "header#Class|...") that neither the layer nor a
# layer below it declares or defines: such a call can only land in a layer
# above (storage calling pDb->getNode, documents calling pDb->keyRetrieve).
# Names are compared, not signatures: an interface function that has the
# same name as one of the layer's own (getNode, getDocument, ... of the
# documents layer beside their IF_DOMNode forms) is taken as the layer's,
# and a call of the interface's form of such a name is not seen.
#
# Callbacks (with ABOVE): a class declared in the layer whose virtual
# functions (its own, or those it implements of a base) a class of a layer
# above overrides, directly or through other classes above, is a way up.
# Each must be listed in SEAM ("header#Class|..."), and the functions of the
# listed classes that a class above overrides (an overloaded name once for
# each declaration) may number at most MAX_SLOTS: the seam may shrink,
# never grow back.
#
# Doors (with ABOVE and DOORS, "header#Class|..." of classes below the
# layer): a virtual function that such a class declares and a class above
# overrides runs the work of the layers above (the whole transaction of the
# top handle behind storage's beginTrans, commitTrans and abortTrans). The
# layer below that owns it calls it; this layer enters through that layer's
# own functions (the interface's checks first), so no file of the layer may
# call one, unless the layer declares a function of the same name itself.
#
# Line numbers in the refusals count the lines of the file without its
# block comments.
#
#   cmake -DLAYER_DIR=<dir> [-DBELOW=<dir|...>] -DINTERFACES=<header#Class|...>
#         [-DABOVE=<dir|...> [-DSEAM=<header#Class|...> -DMAX_SLOTS=<n>]
#          [-DDOORS=<header#Class|...>]] -P this file

cmake_policy(VERSION 3.25)
if(NOT CMAKE_SCRIPT_MODE_FILE OR NOT LAYER_DIR OR NOT INTERFACES)
  message(FATAL_ERROR "usage: cmake -DLAYER_DIR= [-DBELOW=] -DINTERFACES= [-DABOVE= -DSEAM= -DMAX_SLOTS=] -P ${CMAKE_CURRENT_LIST_FILE}")
endif()
foreach(var BELOW INTERFACES ABOVE SEAM DOORS)
  string(REPLACE "|" ";" ${var} "${${var}}")
endforeach()

# The text of a file without comments, string and character literals, with
# brackets made blanks (list operations would take them as grouping).
function(read_code file out_var)
  file(READ ${file} text)
  string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" " " text "${text}")
  string(REGEX REPLACE "//[^\n]*" "" text "${text}")
  string(REGEX REPLACE "\"([^\"\\\\\n]|\\\\.)*\"" "\"\"" text "${text}")
  string(REGEX REPLACE "'([^'\\\\\n]|\\\\.)+'" "' '" text "${text}")
  string(REGEX REPLACE "^[ \t]*#[^\n]*" "" text "${text}")
  string(REGEX REPLACE "\n[ \t]*#[^\n]*" "\n" text "${text}")
  string(REPLACE "[" " " text "${text}")
  string(REPLACE "]" " " text "${text}")
  string(REPLACE "\\" " " text "${text}")
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

# The source files of the folders (or files) given.
function(sources_of out_var)
  set(files)
  foreach(dir IN LISTS ARGN)
    if(IS_DIRECTORY ${dir})
      file(GLOB_RECURSE found ${dir}/*.h ${dir}/*.cpp)
      list(APPEND files ${found})
    elseif(EXISTS ${dir})
      list(APPEND files ${dir})
    else()
      message(FATAL_ERROR "${dir} does not exist")
    endif()
  endforeach()
  list(SORT files)
  set(${out_var} "${files}" PARENT_SCOPE)
endfunction()

# Reads the declarations of the files: the names the files declare or
# define as functions (pure virtual ones aside) go to <prefix>_names; each
# class goes to <prefix>_classes, with <prefix>_bases_<Class>,
# <prefix>_virtuals_<Class> (virtual functions it declares itself, not
# overriding) and <prefix>_overrides_<Class>, and <prefix>_file_<Class>.
set(decl_re "^((virtual|static|inline|explicit|constexpr|friend|extern) +)*([A-Za-z_][A-Za-z0-9_:<>,]*[ *&]+)+([A-Za-z_][A-Za-z0-9_]*) *\\(")
set(not_decl_re "^(return|else|case|delete|new|throw|goto|do|if|while|for|switch|sizeof|using|typedef) ")
# The statement in "pending" at the level of a namespace or a class body
# (scope "n" or "c:<Class>"); bStatement: it ends in ";" (else it opens a
# body). Adds to the lists of scan_declarations' prefix.
macro(declared_in_scope bStatement)
  string(REGEX REPLACE "^(public|private|protected) *: *" "" stmt "${pending}")
  if(NOT stmt MATCHES "${not_decl_re}" AND stmt MATCHES "${decl_re}")
    set(name ${CMAKE_MATCH_4})
    set(pure FALSE)
    if(${bStatement} AND stmt MATCHES "= *0 *$")
      set(pure TRUE)
    endif()
    if(NOT pure)
      list(APPEND ${scan_prefix}_names ${name})
    endif()
    if(scope MATCHES "^c:(.*)")
      set(member_of ${CMAKE_MATCH_1})
      if(stmt MATCHES "\\) *(const *)?(noexcept *)?(override|final)")
        list(APPEND ${scan_prefix}_overrides_${member_of} ${name})
      elseif(stmt MATCHES "^virtual ")
        list(APPEND ${scan_prefix}_virtuals_${member_of} ${name})
      endif()
    endif()
  endif()
endmacro()

macro(scan_declarations prefix)
  set(scan_prefix ${prefix})
  set(scan_files ${ARGN})
  set(${prefix}_names)
  set(${prefix}_classes)
  foreach(file IN LISTS scan_files)
    read_code(${file} code)
    # Out-of-class definitions and qualified names.
    string(REGEX MATCHALL "::[ ]*[A-Za-z_][A-Za-z0-9_]*[ \t\n]*\\(" quals "${code}")
    foreach(q IN LISTS quals)
      string(REGEX REPLACE "^::[ ]*([A-Za-z_][A-Za-z0-9_]*).*" "\\1" q "${q}")
      list(APPEND ${prefix}_names ${q})
    endforeach()
    # One statement a line, braces and the ends of statements (as "@": a
    # list would take ";" for its separator) on lines of their own.
    string(REGEX REPLACE "[ \t\n]+" " " code "${code}")
    string(REPLACE ";" "@" code "${code}")
    string(REGEX REPLACE "([{}@])" "\n\\1\n" code "${code}")
    string(REGEX MATCHALL "[^\n]+" tokens "${code}")
    # Scopes: "c:<Class>" a class body, "n" a namespace, "o" anything else
    # (a function body, an initializer, an enum).
    set(scopes "n")
    set(pending "")
    foreach(tok IN LISTS tokens)
      string(STRIP "${tok}" tok)
      list(GET scopes -1 scope)
      if(tok STREQUAL "{")
        if(NOT scope STREQUAL "o" AND pending MATCHES "^(template *<.*> *)?(class|struct) +([A-Za-z_][A-Za-z0-9_]*)( +final)? *(:(.*))?$")
          set(scan_cls ${CMAKE_MATCH_3})
          set(bases "${CMAKE_MATCH_6}")
          string(REGEX REPLACE "(public|protected|private|virtual) " "" bases "${bases}")
          string(REGEX REPLACE "<[^>]*>" "" bases "${bases}")
          string(REGEX REPLACE "[ ]" "" bases "${bases}")
          string(REPLACE "," ";" bases "${bases}")
          list(APPEND ${prefix}_classes ${scan_cls})
          list(APPEND ${prefix}_bases_${scan_cls} ${bases})
          set(${prefix}_file_${scan_cls} ${file})
          list(APPEND scopes "c:${scan_cls}")
        elseif(NOT scope STREQUAL "o" AND pending MATCHES "^(inline )?namespace( |$)|^extern \"\"")
          list(APPEND scopes "n")
        else()
          if(NOT scope STREQUAL "o")
            # A function defined in place: its name is declared here.
            declared_in_scope(FALSE)
          endif()
          list(APPEND scopes "o")
        endif()
        set(pending "")
      elseif(tok STREQUAL "}")
        list(LENGTH scopes depth)
        if(depth GREATER 1)
          list(REMOVE_AT scopes -1)
        endif()
        set(pending "")
      elseif(tok STREQUAL "@")
        if(NOT scope STREQUAL "o")
          declared_in_scope(TRUE)
        endif()
        set(pending "")
      else()
        set(pending "${tok}")
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES ${prefix}_names)
endmacro()

# An entry "header#Class" of the list named: its header in entry_file, its
# class in entry_cls.
macro(split_entry list_name entry)
  if(NOT "${entry}" MATCHES "^(.*)#([A-Za-z_0-9]+)$")
    message(FATAL_ERROR "${list_name} entry ${entry} is not header#Class")
  endif()
  set(entry_file ${CMAKE_MATCH_1})
  set(entry_cls ${CMAKE_MATCH_2})
endmacro()

# The slots of the interfaces.
set(slots)
foreach(entry IN LISTS INTERFACES)
  split_entry(INTERFACES ${entry})
  set(iface_cls ${entry_cls})
  set(iface_file ${entry_file})
  scan_declarations(iface ${iface_file})
  if(NOT iface_virtuals_${iface_cls})
    # A check that looks at nothing passes whatever the code does.
    message(FATAL_ERROR "no virtual functions of ${iface_cls} in ${iface_file}")
  endif()
  list(APPEND slots ${iface_virtuals_${iface_cls}})
endforeach()
list(REMOVE_DUPLICATES slots)

sources_of(layer_files ${LAYER_DIR})
sources_of(below_files ${BELOW})
if(NOT layer_files)
  message(FATAL_ERROR "no sources in ${LAYER_DIR}")
endif()
scan_declarations(own ${layer_files} ${below_files})

set(bad)

# Every call in the layer's files of one of the names, refused with why.
macro(refuse_calls names why)
  list(JOIN ${names} "|" alternatives)
  set(call_re "(^|[^A-Za-z0-9_:~])(${alternatives})[ \t]*\\(")
  foreach(file IN LISTS layer_files)
    read_code(${file} code)
    if(NOT code MATCHES "${call_re}")
      continue()
    endif()
    string(REPLACE ";" " " code "${code}")
    string(REPLACE "\n" ";" lines "${code}")
    file(RELATIVE_PATH shown_file ${LAYER_DIR} ${file})
    set(n 0)
    foreach(line IN LISTS lines)
      math(EXPR n "${n} + 1")
      if(line MATCHES "${call_re}")
        list(APPEND bad "${shown_file}:${n} calls ${CMAKE_MATCH_2}, ${why}")
      endif()
    endforeach()
  endforeach()
endmacro()

# Calls of slots the layer and those below do not implement.
set(foreign)
foreach(s IN LISTS slots)
  list(FIND own_names ${s} at)
  if(at EQUAL -1)
    list(APPEND foreign ${s})
  endif()
endforeach()
if(foreign)
  refuse_calls(foreign "which only a layer above implements")
endif()

if(ABOVE)
  sources_of(above_files ${ABOVE})
  scan_declarations(up ${above_files})
endif()

# Calls of the doors of the classes below that a class above overrides.
set(doors)
if(DOORS)
  if(NOT ABOVE)
    message(FATAL_ERROR "DOORS needs ABOVE")
  endif()
  scan_declarations(mine ${layer_files})
  foreach(entry IN LISTS DOORS)
    split_entry(DOORS ${entry})
    set(door_cls ${entry_cls})
    scan_declarations(door ${entry_file})
    foreach(v IN LISTS door_virtuals_${door_cls})
      list(FIND mine_names ${v} at)
      if(NOT at EQUAL -1)
        continue()
      endif()
      foreach(u IN LISTS up_classes)
        list(FIND up_overrides_${u} ${v} at)
        if(at GREATER -1)
          list(APPEND doors ${v})
          break()
        endif()
      endforeach()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES doors)
  if(NOT doors)
    # A check that looks at nothing passes whatever the code does.
    message(FATAL_ERROR "no function of ${DOORS} is overridden above")
  endif()
  refuse_calls(doors "a door whose body a layer above overrides")
endif()

# The callbacks: classes of the layer that a class above derives from and
# overrides.
if(ABOVE AND (SEAM OR DEFINED MAX_SLOTS))
  set(listed)
  foreach(entry IN LISTS SEAM)
    split_entry(SEAM ${entry})
    list(APPEND listed ${entry_cls})
  endforeach()
  foreach(cls IN LISTS own_classes)
    # The layers below have their own check.
    list(FIND layer_files "${own_file_${cls}}" in_layer)
    # Its own virtual functions, and those it implements of a base: a class
    # above that overrides either runs in place of the layer's.
    set(candidates ${own_virtuals_${cls}} ${own_overrides_${cls}})
    if(NOT candidates OR in_layer EQUAL -1)
      continue()
    endif()
    # The classes above that derive from it, directly or through others
    # above.
    set(derived)
    set(frontier ${cls})
    while(frontier)
      set(next)
      foreach(u IN LISTS up_classes)
        foreach(f IN LISTS frontier)
          list(FIND up_bases_${u} ${f} at)
          list(FIND derived ${u} seen)
          if(at GREATER -1 AND seen EQUAL -1)
            list(APPEND derived ${u})
            list(APPEND next ${u})
          endif()
        endforeach()
      endforeach()
      set(frontier ${next})
    endwhile()
    # Its functions a class above overrides (an overloaded name counts once
    # for each of its declarations).
    set(upward)
    set(upward_count_${cls} 0)
    foreach(v IN LISTS candidates)
      foreach(u IN LISTS derived)
        list(FIND up_overrides_${u} ${v} at)
        if(at GREATER -1)
          list(APPEND upward ${v})
          math(EXPR upward_count_${cls} "${upward_count_${cls}} + 1")
          break()
        endif()
      endforeach()
    endforeach()
    list(FIND listed ${cls} at)
    if(upward AND at EQUAL -1)
      list(REMOVE_DUPLICATES upward)
      file(RELATIVE_PATH shown_file ${LAYER_DIR} ${own_file_${cls}})
      list(JOIN upward ", " shown)
      list(APPEND bad "${shown_file}: class ${cls} is a callback a layer above overrides (${shown}) and is not among the listed callback interfaces")
    endif()
  endforeach()
  set(count 0)
  foreach(cls IN LISTS listed)
    if(NOT upward_count_${cls})
      list(APPEND bad "the listed callback interface ${cls} is not one: no class above overrides a function it declares")
    else()
      math(EXPR count "${count} + ${upward_count_${cls}}")
    endif()
  endforeach()
  if(count GREATER MAX_SLOTS)
    list(APPEND bad "the layers above override ${count} functions of the callback interfaces, more than ${MAX_SLOTS}")
  endif()
  message(STATUS "${LAYER_DIR}: the layers above override ${count} functions of the listed callback interfaces (at most ${MAX_SLOTS})")
endif()

if(bad)
  list(LENGTH bad n)
  string(REPLACE ";" "\n  " shown "${bad}")
  message(FATAL_ERROR "${LAYER_DIR} calls up through ${n} virtual route(s):\n  ${shown}")
endif()
list(LENGTH foreign nf)
message(STATUS "${LAYER_DIR}: no call of the ${nf} interface functions only a layer above implements")
if(doors)
  list(JOIN doors ", " shown_doors)
  message(STATUS "${LAYER_DIR}: no call of the doors a layer above overrides (${shown_doors})")
endif()
