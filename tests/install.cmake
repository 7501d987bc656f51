# Install rules, checked in a temporary prefix.
if(TARGET telmir)
  add_test(NAME install_and_uninstall COMMAND ${CMAKE_SOURCE_DIR}/tests/install/install_test.sh ${CMAKE_SOURCE_DIR})
  set_tests_properties(install_and_uninstall PROPERTIES LABELS "no-sanitizer" TIMEOUT 120 RUN_SERIAL ON)
endif()
