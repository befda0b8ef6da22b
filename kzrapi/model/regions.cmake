# Regions and adapter heartbeats: the region record, aggregate and switch adapters, the heartbeat map and the body of
# the heartbeat status report.
target_sources(kzrapi PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/KzRegion.cpp
  ${CMAKE_CURRENT_LIST_DIR}/KzAggregateAdapter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/KzSwitchAdapter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/KzSwitchAdapterState.cpp
  ${CMAKE_CURRENT_LIST_DIR}/KzAdapterHeartbeat.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HeartbeatStatusBody.cpp)

kelda_unit_test(kzrapi_model_region_tests SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/tests/region_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/switch_adapter_test.cpp
  LIBS kzrapi)
