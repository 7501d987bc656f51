# The window client `telmir`: GTK 3 + WebKitGTK 4.1 shell around the page in
# frontend/, which is built with npm and embedded as `frontendAssets`.
#
# The same file also runs in script mode (cmake -P) at build time:
#   -DTELMIR_PAGE_BUILD=ON -DFRONTEND_DIR=.. -DDIST_DIR=.. -DSITE_URL=..  builds the page
#   -DEMBED_DIR=.. -DEMBED_OUT=..  writes an assembler table of every file under EMBED_DIR

if(CMAKE_SCRIPT_MODE_FILE)
  if(TELMIR_PAGE_BUILD)
    find_program(NPM npm REQUIRED)
    # npm ci only when the installed tree is missing or older than the lock.
    set(installed "${FRONTEND_DIR}/node_modules/.package-lock.json")
    if(NOT EXISTS "${installed}" OR "${FRONTEND_DIR}/package-lock.json" IS_NEWER_THAN "${installed}")
      execute_process(COMMAND "${NPM}" ci --no-audit --no-fund
        WORKING_DIRECTORY "${FRONTEND_DIR}" COMMAND_ERROR_IS_FATAL ANY)
    endif()
    set(ENV{TELMIR_SITE_URL_DEFAULT} "${SITE_URL}")
    execute_process(COMMAND "${NPM}" run --silent build -- "${DIST_DIR}"
      WORKING_DIRECTORY "${FRONTEND_DIR}" COMMAND_ERROR_IS_FATAL ANY)
  endif()

  if(EMBED_DIR)
    file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${EMBED_DIR}" "${EMBED_DIR}/*")
    list(SORT files)
    if(NOT files)
      message(FATAL_ERROR "nothing to embed in ${EMBED_DIR}")
    endif()
    set(blobs "")
    set(strings "")
    set(table "")
    set(i 0)
    foreach(f ${files})
      get_filename_component(ext "${f}" LAST_EXT)
      string(TOLOWER "${ext}" ext)
      set(mime "application/octet-stream")
      if(ext STREQUAL ".html")
        set(mime "text/html")
      elseif(ext STREQUAL ".js" OR ext STREQUAL ".mjs")
        set(mime "text/javascript")
      elseif(ext STREQUAL ".css")
        set(mime "text/css")
      elseif(ext STREQUAL ".json" OR ext STREQUAL ".map")
        set(mime "application/json")
      elseif(ext STREQUAL ".svg")
        set(mime "image/svg+xml")
      elseif(ext STREQUAL ".png")
        set(mime "image/png")
      elseif(ext STREQUAL ".ico")
        set(mime "image/x-icon")
      elseif(ext STREQUAL ".woff2")
        set(mime "font/woff2")
      elseif(ext STREQUAL ".txt")
        set(mime "text/plain")
      endif()
      if(f MATCHES "[\"\\\\\n]")
        message(FATAL_ERROR "cannot embed a file whose name holds quotes or backslashes: ${f}")
      endif()
      string(APPEND blobs "asset_${i}:\n  .incbin \"${EMBED_DIR}/${f}\"\nasset_${i}_end:\n  .byte 0\n")
      string(APPEND strings "path_${i}: .asciz \"${f}\"\nmime_${i}: .asciz \"${mime}\"\n")
      string(APPEND table "  .quad path_${i}, mime_${i}, asset_${i}, asset_${i}_end - asset_${i}\n")
      math(EXPR i "${i} + 1")
    endforeach()
    file(WRITE "${EMBED_OUT}"
"/* Generated from ${EMBED_DIR}; do not edit. */
  .section .rodata
  .balign 16
${blobs}${strings}
  .section .data.rel.ro, \"aw\"
  .balign 8
  .globl telmir_frontend_assets
telmir_frontend_assets:
${table}
  .section .rodata
  .balign 8
  .globl telmir_frontend_asset_count
telmir_frontend_asset_count:
  .quad ${i}
  .section .note.GNU-stack, \"\", @progbits
")
  endif()
  return()
endif()

pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
# Only to read the GL renderer's name (src/gl_renderer.h).
pkg_check_modules(EGL REQUIRED IMPORTED_TARGET egl)

set(TELMIR_SHELL_CMAKE ${CMAKE_CURRENT_LIST_FILE})

# Embeds every file under `dir` (produced by `depends`) into `out`, an
# assembler file defining the table behind frontendAssets().
function(telmir_embed_dir out dir)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DEMBED_DIR=${dir} -DEMBED_OUT=${out} -P ${TELMIR_SHELL_CMAKE}
    DEPENDS ${ARGN} ${TELMIR_SHELL_CMAKE}
    COMMENT "Embedding ${dir}"
    VERBATIM)
endfunction()

# The page: built into the build tree (so that parallel builds never share a
# dist folder), then embedded.
set(TELMIR_PAGE_DIST ${CMAKE_BINARY_DIR}/frontend/dist)
set(TELMIR_PAGE_STAMP ${CMAKE_BINARY_DIR}/frontend/page.stamp)
file(GLOB_RECURSE TELMIR_PAGE_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/frontend/src/*
  ${CMAKE_SOURCE_DIR}/frontend/index.html
  ${CMAKE_SOURCE_DIR}/frontend/build.mjs
  ${CMAKE_SOURCE_DIR}/frontend/backdrops.mjs
  ${CMAKE_SOURCE_DIR}/frontend/package.json
  ${CMAKE_SOURCE_DIR}/frontend/package-lock.json)
add_custom_command(OUTPUT ${TELMIR_PAGE_STAMP}
  COMMAND ${CMAKE_COMMAND} -DTELMIR_PAGE_BUILD=ON -DFRONTEND_DIR=${CMAKE_SOURCE_DIR}/frontend
          -DDIST_DIR=${TELMIR_PAGE_DIST} -DSITE_URL=${TELMIR_SITE_URL} -P ${TELMIR_SHELL_CMAKE}
  COMMAND ${CMAKE_COMMAND} -E touch ${TELMIR_PAGE_STAMP}
  DEPENDS ${TELMIR_PAGE_SOURCES} ${TELMIR_SHELL_CMAKE}
  COMMENT "Building the page (npm)"
  VERBATIM)
telmir_embed_dir(${CMAKE_BINARY_DIR}/frontend/frontend_assets.S ${TELMIR_PAGE_DIST} ${TELMIR_PAGE_STAMP})

add_library(telmir_shell STATIC src/shell_linux.cpp src/gl_renderer_linux.cpp)
target_link_libraries(telmir_shell PUBLIC telmir_core PkgConfig::WEBKITGTK OpenSSL::Crypto PRIVATE PkgConfig::EGL)

add_executable(telmir src/main.cpp ${CMAKE_BINARY_DIR}/frontend/frontend_assets.S)
target_link_libraries(telmir PRIVATE telmir_shell telmir_core_images)
if(TELMIR_BUILD_TESTS)
  # The same window without carried cores, so that tests run the stand-in.
  add_executable(telmir-nocores src/main.cpp ${CMAKE_BINARY_DIR}/frontend/frontend_assets.S)
  target_link_libraries(telmir-nocores PRIVATE telmir_shell telmir_no_core_images)
endif()
