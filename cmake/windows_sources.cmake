# The Windows side of the backend (CMakeLists.txt includes this list).
set(TELMIR_WINDOWS_SOURCES
  src/child_process_windows.cpp src/console_windows.cpp src/core_files_windows.cpp
  src/data_protection_windows.cpp src/instance_windows.cpp src/ip_text_windows.cpp
  src/local_port_windows.cpp src/platform_paths_windows.cpp src/private_files_windows.cpp
  src/site_transport_windows.cpp src/system_proxy_windows.cpp src/tunnel_rights_windows.cpp
  src/wide_text_windows.cpp)
set(TELMIR_WINDOWS_LIBRARIES winhttp crypt32 ws2_32 advapi32)
