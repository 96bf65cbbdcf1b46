# Fails when a file includes against the layers of docs/architecture.md:
# its tables "| Files in | may include |" and "| File | also includes |"
# (the exceptions) are the rules, read here from the document itself.
#
#   cmake -DROOT=<source tree> -P tests/check_includes.cmake
#   cmake -DROOT=<scratch folder> -DSELF_TEST=ON -P tests/check_includes.cmake
#
# Every #include "..." and #include <...> of the C and C++ files under
# include/, src/, tools/, python/, bench/, fuzz/ and tests/ that names a
# file of the tree (looked for beside the file, then in src/, include/,
# tools/ and src/wasm/, the include folders of the targets) is checked. A file may
# include the files of its own folder and what the rules name for it: the
# row of the longest folder that holds it, and a row naming the file itself.
# An entry ending in / is a folder and everything under it, any other a
# file. SELF_TEST builds a small tree with two wrong includes in ROOT and
# fails unless the check finds both.
cmake_minimum_required(VERSION 3.25)

if(SELF_TEST)
  file(REMOVE_RECURSE "${ROOT}")
  file(MAKE_DIRECTORY "${ROOT}/docs")
  file(WRITE "${ROOT}/docs/architecture.md" "# Layers\n\n| Files in | may include |\n|---|---|\n"
    "| `tools/` | `src/engine.h` |\n| `src/engine.h` | `src/` |\n| `src/run/` | `src/io/` |\n"
    "| `src/io/` | — |\n\n| File | also includes |\n|---|---|\n| `src/io/allowed.cpp` | `src/run/run.h` |\n")
  file(WRITE "${ROOT}/src/engine.h" "#include \"run/run.h\"\n")
  file(WRITE "${ROOT}/src/run/run.h" "#include \"io/format.h\"\n#include <vector>\n")
  file(WRITE "${ROOT}/src/io/format.h" "#include \"io/text.h\"\n")
  file(WRITE "${ROOT}/src/io/text.h" "\n")
  file(WRITE "${ROOT}/src/io/allowed.cpp" "#include \"run/run.h\"\n")
  file(WRITE "${ROOT}/src/io/upward.cpp" "#include \"run/run.h\"\n")
  file(WRITE "${ROOT}/tools/main.cpp" "#include \"engine.h\"\n#  include   <io/format.h>\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${ROOT} -P ${CMAKE_CURRENT_LIST_FILE}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  message("${out}")
  if(rc EQUAL 0 OR NOT out MATCHES "src/io/upward.cpp:1 includes src/run/run.h"
     OR NOT out MATCHES "tools/main.cpp:2 includes src/io/format.h" OR out MATCHES "allowed.cpp|engine.h:")
    message(FATAL_ERROR "the check did not find exactly the two wrong includes")
  endif()
  message("the check finds the two wrong includes and passes the others")
  return()
endif()

# The lines of FILE as a list: the characters that a CMake list treats
# specially (; [ ] \) turned into others first.
function(read_lines file out)
  file(READ "${file}" text)
  string(REPLACE "\\" "/" text "${text}")
  string(REPLACE ";" "," text "${text}")
  string(REPLACE "[" "(" text "${text}")
  string(REPLACE "]" ")" text "${text}")
  string(REPLACE "\n" ";" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(doc "${ROOT}/docs/architecture.md")
read_lines("${doc}" lines)

# rules: for each left entry E, a variable allow_<E> with its entries.
set(folders "")
set(table "")
foreach(line IN LISTS lines)
  if(line MATCHES "^\\| *Files in *\\| *may include *\\|" OR line MATCHES "^\\| *File *\\| *also includes *\\|")
    set(table ON)
    continue()
  endif()
  if(NOT table)
    continue()
  endif()
  if(NOT line MATCHES "^\\|")
    set(table "")
    continue()
  endif()
  if(line MATCHES "^\\|[-| ]*$")
    continue()
  endif()
  if(NOT line MATCHES "^\\|([^|]*)\\|([^|]*)\\|")
    message(FATAL_ERROR "${doc}: a row of the include rules is not | files | includes |: ${line}")
  endif()
  set(left "${CMAKE_MATCH_1}")
  set(right "${CMAKE_MATCH_2}")
  string(REGEX MATCHALL "`[^`]+`" left "${left}")
  string(REGEX MATCHALL "`[^`]+`" right "${right}")
  string(REPLACE "`" "" left "${left}")
  string(REPLACE "`" "" right "${right}")
  foreach(entry IN LISTS left)
    list(APPEND allow_${entry} ${right})
    if(entry MATCHES "/$")
      list(APPEND folders "${entry}")
    endif()
  endforeach()
endforeach()
if(NOT folders)
  message(FATAL_ERROR "${doc} holds no table | Files in | may include |")
endif()

# The longest folder of the rules that holds PATH, or "".
function(owner path out)
  set(best "")
  foreach(folder IN LISTS folders)
    string(LENGTH "${folder}" n)
    string(LENGTH "${best}" b)
    string(SUBSTRING "${path}" 0 ${n} head)
    if(head STREQUAL folder AND n GREATER b)
      set(best "${folder}")
    endif()
  endforeach()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()

# The files of the tree: git's list (new files too, not the ignored ones
# that a build leaves, such as pip's python/build/) where ROOT is a
# checkout, else every file but those of build/ folders.
set(roots include src tools python bench fuzz tests)
find_program(GIT git)
set(git_rc 1)
if(GIT AND EXISTS "${ROOT}/.git")
  execute_process(COMMAND ${GIT} -C "${ROOT}" ls-files --cached --others --exclude-standard -- ${roots}
    OUTPUT_VARIABLE sources RESULT_VARIABLE git_rc ERROR_QUIET)
  string(REPLACE "\n" ";" sources "${sources}")
endif()
if(NOT git_rc EQUAL 0)
  list(TRANSFORM roots APPEND "/*" OUTPUT_VARIABLE globs)
  list(TRANSFORM globs PREPEND "${ROOT}/")
  file(GLOB_RECURSE sources RELATIVE "${ROOT}" LIST_DIRECTORIES false ${globs})
  list(FILTER sources EXCLUDE REGEX "(^|/)(build|node_modules)/")
endif()
list(FILTER sources INCLUDE REGEX "\\.(h|hpp|c|cc|cpp)$")
list(FILTER sources EXCLUDE REGEX "^$")
list(SORT sources)

set(wrong 0)
set(checked 0)
foreach(source IN LISTS sources)
  if(NOT EXISTS "${ROOT}/${source}")
    continue()  # deleted, not yet committed
  endif()
  owner("${source}" folder)
  get_filename_component(dir "${source}" DIRECTORY)
  if(folder STREQUAL "" AND NOT DEFINED allow_${source})
    message("${source}: no rule in ${doc} covers its folder")
    math(EXPR wrong "${wrong} + 1")
    continue()
  endif()
  set(own "${folder}")
  if(own STREQUAL "")
    set(own "${dir}/")
  endif()
  set(allowed "${own}" ${allow_${folder}} ${allow_${source}})

  read_lines("${ROOT}/${source}" source_lines)
  set(at 0)
  foreach(directive IN LISTS source_lines)
    math(EXPR at "${at} + 1")
    if(NOT directive MATCHES "^[ \t]*#[ \t]*include[ \t]*[<\"]")
      continue()
    endif()
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]+)[>\"].*$" "\\1" name "${directive}")
    set(target "")
    foreach(base IN ITEMS "${dir}" src include tools src/wasm)
      if(EXISTS "${ROOT}/${base}/${name}" AND NOT IS_DIRECTORY "${ROOT}/${base}/${name}")
        file(REAL_PATH "${ROOT}/${base}/${name}" found)
        file(REAL_PATH "${ROOT}" real_root)
        file(RELATIVE_PATH target "${real_root}" "${found}")
        break()
      endif()
    endforeach()
    if(target STREQUAL "" OR target MATCHES "^\\.\\.")
      continue()  # a system or library header
    endif()
    math(EXPR checked "${checked} + 1")
    set(ok OFF)
    foreach(entry IN LISTS allowed)
      string(LENGTH "${entry}" n)
      string(SUBSTRING "${target}" 0 ${n} head)
      if((entry MATCHES "/$" AND head STREQUAL entry) OR target STREQUAL entry)
        set(ok ON)
        break()
      endif()
    endforeach()
    if(NOT ok)
      string(REPLACE ";" ", " may "${allowed}")
      message("${source}:${at} includes ${target}, against the layers of docs/architecture.md "
        "(${source} may include: ${may})")
      math(EXPR wrong "${wrong} + 1")
    endif()
  endforeach()
endforeach()

list(LENGTH sources files)
if(wrong GREATER 0)
  message(FATAL_ERROR "${wrong} faults against the include rules of docs/architecture.md")
endif()
message("${checked} includes of ${files} files follow the layers of docs/architecture.md")
