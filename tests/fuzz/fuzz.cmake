# Fuzz harnesses (libFuzzer, with ASan and UBSan): the "fuzz" preset, clang.
#   scripts/fuzz [SECONDS]   builds them and runs each on its corpus
foreach(harness wire_records session_file request_line)
  add_executable(${harness}_fuzz tests/fuzz/${harness}_fuzz.cpp)
  target_link_libraries(${harness}_fuzz PRIVATE telmir_core telmir_no_core_images)
  target_link_options(${harness}_fuzz PRIVATE -fsanitize=fuzzer)
endforeach()
