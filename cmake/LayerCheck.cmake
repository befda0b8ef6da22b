# What the layer checks (CheckModuleLayers, CheckModuleSymbols, CheckFolderLayers; cmake -P scripts) share.

# Reads MODULES ("name=dir,...", bottom first) into the list names and, per module, rank_<name> (0 at the
# bottom) and dir_<name>.
macro(kelda_layer_modules)
  string(REPLACE "," ";" MODULES "${MODULES}")
  set(names "")
  set(rank 0)
  foreach(entry IN LISTS MODULES)
    string(REPLACE "=" ";" parts "${entry}")
    list(GET parts 0 name)
    list(GET parts 1 dir)
    list(APPEND names ${name})
    set(rank_${name} ${rank})
    set(dir_${name} ${dir})
    math(EXPR rank "${rank} + 1")
  endforeach()
endmacro()

# Prints every fault of the list faults, then fails: "<check>: <count> fault(s)<tail>".
macro(kelda_layer_report check tail)
  if(faults)
    list(LENGTH faults count)
    foreach(f IN LISTS faults)
      message("${f}")
    endforeach()
    message(FATAL_ERROR "${check}: ${count} fault(s)${tail}")
  endif()
endmacro()
