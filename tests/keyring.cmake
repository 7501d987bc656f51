# The session store against a real Secret Service: a private D-Bus session
# with an unlocked gnome-keyring (no display needed).
if(TARGET keyring_test)
  add_test(NAME keyring.real_secret_service
    COMMAND ${CMAKE_SOURCE_DIR}/tests/run_with_keyring.sh $<TARGET_FILE:keyring_test>)
  set_tests_properties(keyring.real_secret_service PROPERTIES
    # Skipping would mean the wrapper did not set the test up.
    FAIL_REGULAR_EXPRESSION "\\[  SKIPPED \\]"
    TIMEOUT 120)
endif()
