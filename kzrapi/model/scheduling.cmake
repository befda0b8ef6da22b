# Scheduler registrations and the resource-manager events delivered to them, with the machine sets the
# events carry; the routing of a job with part of its steps (the job queries' answers).
target_sources(kzrapi PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/JobView.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MachineRouter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/RmEvent.cpp
  ${CMAKE_CURRENT_LIST_DIR}/RmRegistrationParms.cpp
  ${CMAKE_CURRENT_LIST_DIR}/RmStartJobStepParms.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SchedulerRegistration.cpp)

kelda_unit_test(kzrapi_model_scheduling_tests SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/tests/rm_event_test.cpp
  LIBS kzrapi)
