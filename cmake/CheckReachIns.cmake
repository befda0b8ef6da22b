# Checks that no source of the tree reaches the process's daemon object through its static pointer outside
# the daemon's main, signal and frame code (cmake -P, run as a test).
#
#   cmake -DROOT=<source dir> -DNAMES="theMaster,theKwDaemon" -DHOOKS="master/main.cpp,master/Master.h,..."
#         [-DREMAINDER="theStartd=startd=why|..."] -P this
#
# The .h, .c and .cpp files of every top-level directory of ROOT are read, except hidden ones, build trees
# (build*) and the fixtures of the layer checks (cmake/tests). NAMES are the static pointers; a file names one when the name stands as a whole
# identifier (theMasterKey does not count), in code or in a comment. HOOKS are the files that may name
# them: each daemon's main, its daemon object's header and the source of its frame and signal hooks.
# REMAINDER lists (entries parted by |), each with its reason, a name still reached from inside one directory: those uses are
# printed as the known remainder and do not fail; the same name elsewhere does. Every fault is listed, then
# the script fails.
cmake_minimum_required(VERSION 3.25)

if(NOT ROOT OR NOT NAMES)
  message(FATAL_ERROR "CheckReachIns: ROOT and NAMES must be set")
endif()

string(REPLACE "," ";" NAMES "${NAMES}")
string(REPLACE "," ";" HOOKS "${HOOKS}")
string(REPLACE "|" ";" REMAINDER "${REMAINDER}")

file(GLOB top LIST_DIRECTORIES true RELATIVE "${ROOT}" "${ROOT}/*")
set(DIRS "")
foreach(dir IN LISTS top)
  if(IS_DIRECTORY "${ROOT}/${dir}" AND NOT dir MATCHES "^\\." AND NOT dir MATCHES "^build")
    list(APPEND DIRS "${dir}")
  endif()
endforeach()

set(remainder_names "")
foreach(entry IN LISTS REMAINDER)
  string(REPLACE "=" ";" parts "${entry}")
  list(LENGTH parts n)
  if(NOT n EQUAL 3)
    message(FATAL_ERROR "CheckReachIns: a REMAINDER entry is name=directory=reason: ${entry}")
  endif()
  list(GET parts 0 name)
  list(GET parts 1 dir)
  list(GET parts 2 why)
  list(APPEND remainder_names ${name})
  set(remainder_dir_${name} "${dir}")
  set(remainder_why_${name} "${why}")
  set(remainder_count_${name} 0)
endforeach()

set(faults "")
foreach(dir IN LISTS DIRS)
  file(GLOB_RECURSE sources RELATIVE "${ROOT}" "${ROOT}/${dir}/*.h" "${ROOT}/${dir}/*.c" "${ROOT}/${dir}/*.cpp")
  foreach(source IN LISTS sources)
    if(source MATCHES "^cmake/tests/")
      continue()
    endif()
    if(source IN_LIST HOOKS)
      continue()
    endif()
    foreach(name IN LISTS NAMES)
      file(STRINGS "${ROOT}/${source}" lines REGEX "(^|[^A-Za-z0-9_])${name}([^A-Za-z0-9_]|$)")
      list(LENGTH lines count)
      if(count EQUAL 0)
        continue()
      endif()
      if(name IN_LIST remainder_names AND source MATCHES "^${remainder_dir_${name}}/")
        math(EXPR remainder_count_${name} "${remainder_count_${name}} + ${count}")
        continue()
      endif()
      list(APPEND faults "${source}: names ${name} (${count} line(s)) outside the daemon's main, signal and frame code")
    endforeach()
  endforeach()
endforeach()

foreach(name IN LISTS remainder_names)
  message("known remainder: ${name} in ${remainder_dir_${name}}/ (${remainder_count_${name}} line(s)): "
          "${remainder_why_${name}}")
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/LayerCheck.cmake)
kelda_layer_report(CheckReachIns "")
message("CheckReachIns: no file outside the daemons' main, signal and frame code names ${NAMES}")
