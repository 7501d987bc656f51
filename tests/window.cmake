# Tests of the window client. They need a display (a private Xvfb, started
# by tests/window/with_display.sh) and the window build, so the sanitizer
# presets (which build without the window) skip them by label.
if(TARGET telmir_shell)
  set(TELMIR_TEST_PAGE_DIR ${CMAKE_SOURCE_DIR}/tests/window/page)
  file(GLOB TELMIR_TEST_PAGE_FILES CONFIGURE_DEPENDS ${TELMIR_TEST_PAGE_DIR}/*)
  telmir_embed_dir(${CMAKE_BINARY_DIR}/window-test-page.S ${TELMIR_TEST_PAGE_DIR} ${TELMIR_TEST_PAGE_FILES})

  add_executable(window_bridge_test tests/window/bridge_test.cpp ${CMAKE_BINARY_DIR}/window-test-page.S)
  target_link_libraries(window_bridge_test PRIVATE telmir_shell telmir_test_support GTest::gtest_main)

  add_test(NAME window_bridge
    COMMAND ${CMAKE_SOURCE_DIR}/tests/window/with_display.sh $<TARGET_FILE:window_bridge_test>)
  set_tests_properties(window_bridge PROPERTIES LABELS "no-sanitizer;window" TIMEOUT 300)
endif()
