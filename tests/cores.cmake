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

# Tunnel mode across two network namespaces needs a host whose resolver and
# delay-test host (settings of the build) are addresses the test serves: the
# same sources configured once more, only that program built.
if(TARGET telmir-devsite AND TARGET telmir-headless AND TELMIR_XRAY_IMAGE_FILE AND TELMIR_SINGBOX_IMAGE_FILE)
  include(ExternalProject)
  set(netns_dir ${CMAKE_BINARY_DIR}/netns-host)
  ExternalProject_Add(netns_headless
    SOURCE_DIR ${CMAKE_SOURCE_DIR}
    BINARY_DIR ${netns_dir}
    CMAKE_GENERATOR ${CMAKE_GENERATOR}
    CMAKE_ARGS -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE} -DTELMIR_WERROR=${TELMIR_WERROR}
               -DTELMIR_BUILD_WINDOW=OFF -DTELMIR_BUILD_TESTS=OFF
               -DTELMIR_DOH_SERVER=10.201.1.1 -DTELMIR_CONNECTIVITY_HOST=10.201.1.1
               -DTELMIR_XRAY_IMAGE=${TELMIR_XRAY_IMAGE_FILE} -DTELMIR_SINGBOX_IMAGE=${TELMIR_SINGBOX_IMAGE_FILE}
    BUILD_COMMAND ${CMAKE_COMMAND} --build ${netns_dir} --target telmir-headless
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    BUILD_BYPRODUCTS ${netns_dir}/telmir-headless)
  add_test(NAME real_cores_tunnel
    COMMAND ${CMAKE_SOURCE_DIR}/tests/cores/tun_netns.sh ${CMAKE_BINARY_DIR}
            ${netns_dir}/telmir-headless ${TELMIR_XRAY_IMAGE_FILE})
  set_tests_properties(real_cores_tunnel PROPERTIES LABELS "real-cores" TIMEOUT 300
    FAIL_REGULAR_EXPRESSION "SKIPPED")
endif()

# Tunnel mode for a user who is not root: the same host, installed in a
# root-owned prefix and run as a user made by the test, with a stand-in for
# the authorisation prompt.
if(TARGET netns_headless)
  add_executable(pkexec-standin tests/support/pkexec_standin.c)
  add_test(NAME real_cores_tunnel_user
    COMMAND ${CMAKE_SOURCE_DIR}/tests/cores/tun_user.sh ${CMAKE_BINARY_DIR}
            ${netns_dir}/telmir-headless ${TELMIR_XRAY_IMAGE_FILE} ${TELMIR_SINGBOX_IMAGE_FILE}
            $<TARGET_FILE:pkexec-standin>)
  set_tests_properties(real_cores_tunnel_user PROPERTIES LABELS "real-cores" TIMEOUT 300
    FAIL_REGULAR_EXPRESSION "SKIPPED")
endif()
