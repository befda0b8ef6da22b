# Checks that the sub-folders of each daemon include only the sub-folders below them (cmake -P, run as a test).
#
#   cmake -DROOT=<source dir> -DDAEMONS="schedd:lifecycle:dispatch,startd,master" -P this
#
# DAEMONS lists each daemon's directory (relative to ROOT) with its sub-folders bottom first. A source or
# header of a sub-folder may include the daemon's own top-level headers (the daemon object and the records
# every component shares), its own sub-folder's and those of the sub-folders listed before it; a sub-folder
# that includes one listed after it is a fault, and so is a sub-folder (tests/ excepted) missing from the
# list. All faults are listed, then the script fails.
cmake_minimum_required(VERSION 3.25)

if(NOT ROOT OR NOT DAEMONS)
  message(FATAL_ERROR "CheckFolderLayers: ROOT and DAEMONS must be set")
endif()

string(REPLACE "," ";" DAEMONS "${DAEMONS}")
set(faults "")
foreach(entry IN LISTS DAEMONS)
  string(REPLACE ":" ";" folders "${entry}")
  list(POP_FRONT folders daemon)
  set(rank 0)
  foreach(folder IN LISTS folders)
    set(rank_${daemon}_${folder} ${rank})
    math(EXPR rank "${rank} + 1")
  endforeach()

  file(GLOB present LIST_DIRECTORIES true RELATIVE "${ROOT}/${daemon}" "${ROOT}/${daemon}/*")
  foreach(folder IN LISTS present)
    if(IS_DIRECTORY "${ROOT}/${daemon}/${folder}" AND NOT folder STREQUAL "tests"
       AND NOT DEFINED rank_${daemon}_${folder})
      list(APPEND faults "${daemon}/${folder} is not in the sub-folder order of ${daemon}")
    endif()
  endforeach()

  foreach(folder IN LISTS folders)
    file(GLOB_RECURSE sources RELATIVE "${ROOT}" "${ROOT}/${daemon}/${folder}/*.h"
         "${ROOT}/${daemon}/${folder}/*.cpp")
    foreach(source IN LISTS sources)
      if(source MATCHES "/tests/")
        continue()
      endif()
      file(STRINGS "${ROOT}/${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"${daemon}/[^/\"]+/")
      foreach(line IN LISTS lines)
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"${daemon}/([^/\"]+)/.*" "\\1" target "${line}")
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" included "${line}")
        if(NOT DEFINED rank_${daemon}_${target})
          list(APPEND faults "${source}: includes ${included}, of a sub-folder not in the order of ${daemon}")
        elseif(rank_${daemon}_${target} GREATER rank_${daemon}_${folder})
          list(APPEND faults
               "${source}: ${daemon}/${folder} includes ${included} of ${daemon}/${target}, which is above it")
        endif()
      endforeach()
    endforeach()
  endforeach()
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/LayerCheck.cmake)
kelda_layer_report(CheckFolderLayers "")
message("CheckFolderLayers: every daemon sub-folder includes only the ones below it")
