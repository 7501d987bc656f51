# The Windows test programs, cross-built and run under Wine by
# tests/windows/run_wine_tests.sh (the list it runs: windows_tests.txt in the
# build folder). GoogleTest comes from Debian's sources, built here by the
# cross compiler.
set(TELMIR_GTEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH "GoogleTest sources (Debian: googletest)")
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${TELMIR_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

add_library(telmir_windows_test_support INTERFACE)
target_include_directories(telmir_windows_test_support INTERFACE tests/support tests/windows)
target_link_libraries(telmir_windows_test_support INTERFACE telmir_core gtest_main version)
target_sources(telmir_windows_test_support INTERFACE $<TARGET_OBJECTS:telmir_no_core_images>)
target_compile_definitions(telmir_windows_test_support INTERFACE
  TELMIR_SOURCE_DIR="${CMAKE_SOURCE_DIR}")

# A stand-in core for the process tests: prints, sleeps, exits as told.
add_executable(windows_test_child tests/windows/test_child_windows.cpp)
target_link_libraries(windows_test_child PRIVATE telmir_core)
# Its arguments in UTF-16 (wmain), as Windows hands them over.
target_link_options(windows_test_child PRIVATE -municode)
target_sources(windows_test_child PRIVATE $<TARGET_OBJECTS:telmir_no_core_images>)

set(telmir_windows_tests "")
# The unit tests that need nothing of a platform.
foreach(name errors_test log_test wire_records_test core_config_test)
  add_executable(${name} tests/unit/${name}.cpp)
  target_link_libraries(${name} PRIVATE telmir_windows_test_support)
  list(APPEND telmir_windows_tests ${name})
endforeach()
file(GLOB windows_test_sources CONFIGURE_DEPENDS tests/windows/*_test.cpp)
foreach(src ${windows_test_sources})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  target_link_libraries(${name} PRIVATE telmir_windows_test_support)
  add_dependencies(${name} windows_test_child telmir-headless)
  list(APPEND telmir_windows_tests ${name})
endforeach()
# The HTTP transport's test puts its servers' authority into the trusted roots.
target_link_libraries(site_transport_windows_test PRIVATE crypt32)
add_custom_target(windows_tests DEPENDS ${telmir_windows_tests} windows_test_child telmir-headless)
string(REPLACE ";" "\n" telmir_windows_test_list "${telmir_windows_tests}")
file(WRITE ${CMAKE_BINARY_DIR}/windows_tests.txt "${telmir_windows_test_list}\n")

# Wine 8 lacks bcryptprimitives.dll, without which the cores (Go programs)
# do not start; the runner puts this stand-in into its private Wine prefix.
add_library(bcryptprimitives_wine SHARED tests/windows/bcryptprimitives_wine.c)
set_target_properties(bcryptprimitives_wine PROPERTIES PREFIX "" OUTPUT_NAME bcryptprimitives)
target_link_libraries(bcryptprimitives_wine PRIVATE bcrypt)
add_dependencies(windows_tests bcryptprimitives_wine)
