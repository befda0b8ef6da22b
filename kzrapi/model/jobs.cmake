# The job model: jobs, steps, their nodes, tasks and variables, credentials, usage records and resource
# requirements.
target_sources(kzrapi PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/JobRoute.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Usage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/KzNetworkUsage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Credential.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ClusterInfo.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ReturnData.cpp
  ${CMAKE_CURRENT_LIST_DIR}/KzResourceReq.cpp
  ${CMAKE_CURRENT_LIST_DIR}/StepVars.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TaskVars.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TaskInstance.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Task.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Node.cpp
  ${CMAKE_CURRENT_LIST_DIR}/JobStep.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Step.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Job.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Reservation.cpp)

kelda_unit_test(kzrapi_model_job_tests SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/tests/job_roundtrip_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/job_objects_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/step_lock_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/step_objects_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/step_placement_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/reservation_test.cpp
  LIBS kzrapi)
