# The attributed lists and the routable containers (header-only, lib/), and Status.
target_sources(kzrapi PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/Status.cpp)

kelda_unit_test(kzrapi_model_list_tests SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/tests/attributed_list_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/attributed_container_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/status_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/attributed_machine_test.cpp
  LIBS kzrapi)
