# The machine family of the object model: machines, adapters, clusters and multicluster members.
target_sources(kzrapi PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/KzMachine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/KzAdapter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/KzCluster.cpp
  ${CMAKE_CURRENT_LIST_DIR}/KzMCluster.cpp
  ${CMAKE_CURRENT_LIST_DIR}/KzClusterAttribute.cpp
  ${CMAKE_CURRENT_LIST_DIR}/KzRunpolicy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/KzSwitchTable.cpp
  ${CMAKE_CURRENT_LIST_DIR}/KzMachineGroup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/KzRegion.cpp)

kelda_unit_test(kzrapi_model_machine_tests SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/tests/machine_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/machine_list_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/cluster_test.cpp
  LIBS kzrapi)
