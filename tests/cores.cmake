# Tests with the real cores, in a private network namespace of their own.
if(TARGET telmir-devsite AND TARGET telmir-headless)
  add_executable(real_cores_test tests/cores/real_cores_test.cpp)
  target_link_libraries(real_cores_test PRIVATE telmir_test_support GTest::gtest_main)
  target_compile_definitions(real_cores_test PRIVATE
    TELMIR_REAL_XRAY="${TELMIR_XRAY_IMAGE_FILE}" TELMIR_REAL_SINGBOX="${TELMIR_SINGBOX_IMAGE_FILE}")
  add_dependencies(real_cores_test telmir-headless)
  add_test(NAME real_cores
    COMMAND ${CMAKE_SOURCE_DIR}/tests/run_in_netns.sh $<TARGET_FILE:real_cores_test>)
  set_tests_properties(real_cores PROPERTIES LABELS "real-cores" TIMEOUT 300
    FAIL_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
endif()
