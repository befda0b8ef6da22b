# Checks the framework's module layers at link level (cmake -P, run as a test, after the build).
#
#   cmake -DNM=<nm> -DOBJECTS=<file listing the objects> -DMODULES="base=kzrapi/base,..." -DLISTED=<README.md>
#         -P this
#
# MODULES lists the modules bottom first, as for CheckModuleLayers.cmake; an object belongs to the module
# whose directory holds its source (the object kzrapi.dir/base/x.cpp.o to kzrapi/base). OBJECTS names one
# object per line. Two kinds of fault are found in the symbols nm shows:
#  - an object of a module refers to a symbol that only a module above it defines;
#  - a module defines a member of a class whose other members a module below it defines (the class is
#    declared below, so its header names a member the lower module cannot provide).
# Either is allowed only for the members listed in LISTED: the rows of its tables whose first cell names
# them in backticks (`Class::member`, or `member` after a `Class::` of the same cell), the reason beside.
# All faults are listed, then the script fails.
cmake_minimum_required(VERSION 3.25)

if(NOT NM OR NOT OBJECTS OR NOT MODULES OR NOT LISTED)
  message(FATAL_ERROR "CheckModuleSymbols: NM, OBJECTS, MODULES and LISTED must be set")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/LayerCheck.cmake)
kelda_layer_modules()
foreach(name IN LISTS names)
  # The object directory under the target's: kzrapi/base -> base.
  get_filename_component(leaf "${dir_${name}}" NAME)
  set(module_of_${leaf} ${name})
  set(objects_${name} "")
endforeach()

# The listed members.
set(listed "")
file(STRINGS "${LISTED}" rows REGEX "^\\|[ \t]*`")
foreach(row IN LISTS rows)
  string(REGEX REPLACE "^\\|([^|]*)\\|.*" "\\1" cell "${row}")
  string(REGEX MATCHALL "`[^`]+`" tokens "${cell}")
  set(class "")
  foreach(token IN LISTS tokens)
    string(REPLACE "`" "" token "${token}")
    if(token MATCHES "^(.*)::[^:]+$")
      set(class "${CMAKE_MATCH_1}")
      list(APPEND listed "${token}")
    elseif(NOT class STREQUAL "")
      list(APPEND listed "${class}::${token}")
    else()
      list(APPEND listed "${token}")
    endif()
  endforeach()
endforeach()

file(STRINGS "${OBJECTS}" objects)
foreach(object IN LISTS objects)
  string(REPLACE "/./" "/" object "${object}")
  set(leaf "")
  if(object MATCHES "\\.dir/([^/]+)/[^/]+$")
    set(leaf "${CMAKE_MATCH_1}")
  endif()
  if(DEFINED module_of_${leaf})
    list(APPEND objects_${module_of_${leaf}} "${object}")
  else()
    message(FATAL_ERROR "CheckModuleSymbols: ${object} is in no module of the map")
  endif()
endforeach()

# The name a listing or a report gives a symbol: its signature without the parameters.
function(short_name signature out)
  string(REGEX REPLACE "\\(.*" "" short "${signature}")
  set(${out} "${short}" PARENT_SCOPE)
endfunction()

set(classes "")
foreach(name IN LISTS names)
  set(undefined_${name} "")
  set(members_${name} "")
  if(objects_${name} STREQUAL "")
    continue()
  endif()
  execute_process(COMMAND "${NM}" -C ${objects_${name}} OUTPUT_VARIABLE out RESULT_VARIABLE rc
                  ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "CheckModuleSymbols: ${NM} failed on module ${name}: ${err}")
  endif()
  # Brackets and semicolons would split CMake lists; no name this check compares holds them.
  string(REPLACE ";" "" out "${out}")
  string(REPLACE "[" "(" out "${out}")
  string(REPLACE "]" ")" out "${out}")
  string(REPLACE "\n" ";" lines "${out}")
  foreach(line IN LISTS lines)
    if(line MATCHES "^[0-9a-f]+ [TDBR] (.+)$")
      # A strong definition (weak ones are inline functions and templates, defined wherever used).
      set(signature "${CMAKE_MATCH_1}")
      string(MD5 key "${signature}")
      set(defined_${key} ${name})
      if(signature MATCHES "^([A-Za-z_][A-Za-z0-9_:]*)::(~?[A-Za-z_][A-Za-z0-9_]*)(\\(|$)")
        list(APPEND members_${name} "${CMAKE_MATCH_1}::${CMAKE_MATCH_2}")
        string(REPLACE "::" "__" class "${CMAKE_MATCH_1}")
        if(NOT DEFINED home_${class} OR rank_${name} LESS rank_${home_${class}})
          set(home_${class} ${name})
        endif()
      endif()
    elseif(line MATCHES "^ +U (.+)$")
      list(APPEND undefined_${name} "${CMAKE_MATCH_1}")
    endif()
  endforeach()
endforeach()

set(faults "")
foreach(name IN LISTS names)
  list(REMOVE_DUPLICATES undefined_${name})
  foreach(signature IN LISTS undefined_${name})
    string(MD5 key "${signature}")
    if(DEFINED defined_${key} AND rank_${defined_${key}} GREATER rank_${name})
      short_name("${signature}" short)
      if(NOT short IN_LIST listed)
        list(APPEND faults "module ${name} uses ${signature}, which module ${defined_${key}} above it defines")
      endif()
    endif()
  endforeach()
  list(REMOVE_DUPLICATES members_${name})
  foreach(member IN LISTS members_${name})
    string(REGEX REPLACE "::[^:]+$" "" class "${member}")
    string(REPLACE "::" "__" key "${class}")
    if(rank_${home_${key}} LESS rank_${name} AND NOT member IN_LIST listed)
      list(APPEND faults
           "module ${name} defines ${member}, a member of ${class}, which module ${home_${key}} below it holds")
    endif()
  endforeach()
endforeach()

kelda_layer_report(CheckModuleSymbols "; list a member that must stay in ${LISTED}")
list(LENGTH listed count)
message("CheckModuleSymbols: no module takes a symbol from one above it (${count} listed members)")
