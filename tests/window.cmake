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

  # What the page is told of the window being in front; activation,
  # iconifying and workspaces need a window manager.
  add_executable(window_front_test tests/window/front_test.cpp ${CMAKE_BINARY_DIR}/window-test-page.S)
  target_link_libraries(window_front_test PRIVATE telmir_shell telmir_test_support GTest::gtest_main)

  add_test(NAME window_front
    COMMAND ${CMAKE_SOURCE_DIR}/tests/window/with_display.sh --wm $<TARGET_FILE:window_front_test>)
  set_tests_properties(window_front PROPERTIES LABELS "no-sanitizer;window" TIMEOUT 300)

  add_executable(x_close tests/window/x_close.c)
  target_link_libraries(x_close PRIVATE X11)

  if(TARGET telmir-devsite)
    add_test(NAME window_e2e
      COMMAND ${CMAKE_SOURCE_DIR}/tests/window/with_display.sh ${CMAKE_SOURCE_DIR}/tests/run_with_keyring.sh
              ${CMAKE_SOURCE_DIR}/tests/window/e2e.sh ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR}/artifacts)
    set_tests_properties(window_e2e PROPERTIES LABELS "no-sanitizer;window" TIMEOUT 300
      REQUIRED_FILES "${CMAKE_BINARY_DIR}/telmir-nocores;${CMAKE_BINARY_DIR}/x_close")
  endif()

  add_test(NAME window_second_start
    COMMAND ${CMAKE_SOURCE_DIR}/tests/window/with_display.sh ${CMAKE_SOURCE_DIR}/tests/window/second_start.sh
            ${CMAKE_BINARY_DIR})
  set_tests_properties(window_second_start PROPERTIES LABELS "no-sanitizer;window" TIMEOUT 120)

  # Without a display the client says why on standard error and exits 0.
  add_test(NAME window_no_display COMMAND ${CMAKE_SOURCE_DIR}/tests/window/no_display.sh $<TARGET_FILE:telmir>)
  set_tests_properties(window_no_display PROPERTIES LABELS "no-sanitizer;window")
endif()
