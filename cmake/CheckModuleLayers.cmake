# Checks that each module of the framework includes only modules below it (cmake -P, run as a test).
#
#   cmake -DROOT=<source dir> -DMODULES="base=kzrapi/base,thread=kzrapi/thread,...,lib=lib,..." -P this
#
# MODULES lists the modules bottom first, each as name=directory (relative to ROOT). Every directory
# directly under ROOT/kzrapi must be one of them. A source or header of a module (its tests/ excepted) may
# include its own module's headers, those of the modules listed before it, system headers and the
# database library (kzrdbapi/, which builds on nothing of ours); any other project header is a fault.
# All faults are listed, then the script fails.
cmake_minimum_required(VERSION 3.25)

if(NOT ROOT OR NOT MODULES)
  message(FATAL_ERROR "CheckModuleLayers: ROOT and MODULES must be set")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/LayerCheck.cmake)
kelda_layer_modules()
foreach(name IN LISTS names)
  # The include prefix that names the module: "kzrapi/base/" or "kzrapi/lib/".
  set(prefix_${name} "${dir_${name}}/")
endforeach()

set(faults "")

file(GLOB present LIST_DIRECTORIES true RELATIVE "${ROOT}/kzrapi" "${ROOT}/kzrapi/*")
foreach(d IN LISTS present)
  if(IS_DIRECTORY "${ROOT}/kzrapi/${d}")
    set(known FALSE)
    foreach(name IN LISTS names)
      if(dir_${name} STREQUAL "kzrapi/${d}")
        set(known TRUE)
      endif()
    endforeach()
    if(NOT known)
      list(APPEND faults "kzrapi/${d} is not in the module map (KZRAPI_MODULES in kzrapi/CMakeLists.txt)")
    endif()
  endif()
endforeach()

foreach(name IN LISTS names)
  file(GLOB_RECURSE sources RELATIVE "${ROOT}" "${ROOT}/${dir_${name}}/*.h" "${ROOT}/${dir_${name}}/*.cpp")
  foreach(source IN LISTS sources)
    if(source MATCHES "/tests/")
      continue()
    endif()
    file(STRINGS "${ROOT}/${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" included "${line}")
      if(included MATCHES "^kzrdbapi/")
        continue()
      endif()
      set(target "")
      foreach(other IN LISTS names)
        string(FIND "${included}" "${prefix_${other}}" at)
        if(at EQUAL 0)
          set(target ${other})
        endif()
      endforeach()
      if(target STREQUAL "")
        if(NOT included MATCHES "/")
          continue()  # a header beside the source
        endif()
        list(APPEND faults "${source}: includes ${included}, which is outside the framework's modules")
      elseif(rank_${target} GREATER rank_${name})
        list(APPEND faults "${source}: module ${name} includes ${included} of module ${target}, which is above it")
      endif()
    endforeach()
  endforeach()
endforeach()

kelda_layer_report(CheckModuleLayers "; the module order is ${names}")
list(JOIN names " < " order)
message("CheckModuleLayers: every module includes only the ones below it: ${order}")
