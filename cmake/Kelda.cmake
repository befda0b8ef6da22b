# kelda_unit_test(NAME SOURCES src... [LIBS lib...])
# One GoogleTest executable; every test case becomes a CTest test labelled "unit".
# LOCK names a resource the tests take whole (no other test holding it runs beside them).
function(kelda_unit_test name)
  cmake_parse_arguments(KT "" "LOCK" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${KT_SOURCES})
  target_link_libraries(${name} PRIVATE ${KT_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(KT_LOCK)
    gtest_discover_tests(${name} PROPERTIES LABELS unit RESOURCE_LOCK ${KT_LOCK} DISCOVERY_TIMEOUT 60)
  else()
    gtest_discover_tests(${name} PROPERTIES LABELS unit DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
