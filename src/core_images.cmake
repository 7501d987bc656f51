# The core executables carried inside the client.
#
# TELMIR_XRAY_IMAGE / TELMIR_SINGBOX_IMAGE name the files; empty means the
# pinned builds of scripts/cores when they are there, "none" carries nothing.
# Two object libraries come out: telmir_core_images with the cores, for the
# programs that ship, and telmir_no_core_images, for tests that run the
# stand-in core found beside or on PATH (a carried image is always used first).

set(TELMIR_CORES_TARGET "linux/amd64")
set(TELMIR_CORE_EXT "")
set(TELMIR_CORE_IMAGES_ASM src/core_images.S)
if(WIN32)
  set(TELMIR_CORES_TARGET "windows/amd64")
  set(TELMIR_CORE_EXT ".exe")
  # COFF sections instead of ELF ones.
  set(TELMIR_CORE_IMAGES_ASM src/core_images_windows.S)
endif()
execute_process(COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/cores --dir ${TELMIR_CORES_TARGET}
  OUTPUT_VARIABLE TELMIR_CORES_DIR OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE cores_rc)
if(NOT cores_rc EQUAL 0)
  set(TELMIR_CORES_DIR "")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/scripts/cores.conf)

function(telmir_resolve_image out setting file)
  if(setting STREQUAL "none")
    set(${out} "" PARENT_SCOPE)
  elseif(setting)
    set(${out} "${setting}" PARENT_SCOPE)
  elseif(TELMIR_CORES_DIR AND EXISTS "${TELMIR_CORES_DIR}/${file}${TELMIR_CORE_EXT}")
    set(${out} "${TELMIR_CORES_DIR}/${file}${TELMIR_CORE_EXT}" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()
telmir_resolve_image(TELMIR_XRAY_IMAGE_FILE "${TELMIR_XRAY_IMAGE}" xray)
telmir_resolve_image(TELMIR_SINGBOX_IMAGE_FILE "${TELMIR_SINGBOX_IMAGE}" sing-box)
foreach(core XRAY SINGBOX)
  if(TELMIR_${core}_IMAGE_FILE)
    message(STATUS "Carried ${core} core: ${TELMIR_${core}_IMAGE_FILE}")
  else()
    message(STATUS "Carried ${core} core: none (run scripts/cores)")
  endif()
endforeach()

add_library(telmir_core_images OBJECT src/core_images.cpp ${TELMIR_CORE_IMAGES_ASM})
target_include_directories(telmir_core_images PRIVATE src)
# The assembler reads the images at build time.
set_property(SOURCE ${TELMIR_CORE_IMAGES_ASM} APPEND PROPERTY OBJECT_DEPENDS
  ${TELMIR_XRAY_IMAGE_FILE} ${TELMIR_SINGBOX_IMAGE_FILE})
if(TELMIR_XRAY_IMAGE_FILE)
  target_compile_definitions(telmir_core_images PRIVATE
    "TELMIR_XRAY_IMAGE_FILE=\"${TELMIR_XRAY_IMAGE_FILE}\"")
endif()
if(TELMIR_SINGBOX_IMAGE_FILE)
  target_compile_definitions(telmir_core_images PRIVATE
    "TELMIR_SINGBOX_IMAGE_FILE=\"${TELMIR_SINGBOX_IMAGE_FILE}\"")
endif()

add_library(telmir_no_core_images OBJECT src/core_images.cpp ${TELMIR_CORE_IMAGES_ASM})
target_include_directories(telmir_no_core_images PRIVATE src)
