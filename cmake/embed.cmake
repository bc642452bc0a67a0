# The console (web/), its vendor files from npm, and the templates are compiled into the
# program with the assembler's .incbin, so the binary needs nothing beside it at run time.

set(ZV_NPM_DIR ${CMAKE_BINARY_DIR}/npm)
set(ZV_VENDOR_DIR ${CMAKE_BINARY_DIR}/vendor)
set(ZV_VENDOR_FILES ${ZV_VENDOR_DIR}/xterm.js ${ZV_VENDOR_DIR}/xterm.css ${ZV_VENDOR_DIR}/addon-fit.js)
add_custom_command(
  OUTPUT ${ZV_VENDOR_FILES}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ZV_NPM_DIR} ${ZV_VENDOR_DIR}
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/package.json ${CMAKE_SOURCE_DIR}/package-lock.json ${ZV_NPM_DIR}/
  COMMAND npm ci --prefix ${ZV_NPM_DIR} --no-audit --no-fund --silent
  COMMAND ${CMAKE_COMMAND} -E copy ${ZV_NPM_DIR}/node_modules/@xterm/xterm/lib/xterm.js ${ZV_VENDOR_DIR}/xterm.js
  COMMAND ${CMAKE_COMMAND} -E copy ${ZV_NPM_DIR}/node_modules/@xterm/xterm/css/xterm.css ${ZV_VENDOR_DIR}/xterm.css
  COMMAND ${CMAKE_COMMAND} -E copy ${ZV_NPM_DIR}/node_modules/@xterm/addon-fit/lib/addon-fit.js ${ZV_VENDOR_DIR}/addon-fit.js
  DEPENDS ${CMAKE_SOURCE_DIR}/package.json ${CMAKE_SOURCE_DIR}/package-lock.json
  COMMENT "Fetching the console's vendor files from npm"
  VERBATIM)

file(GLOB_RECURSE ZV_WEB_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/web/*)
list(FILTER ZV_WEB_FILES EXCLUDE REGEX "/web/vendor/")
file(GLOB ZV_TEMPLATE_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/templates/*)

# The page served loads one joined script (cmake/bundle-console.cmake).
set(ZV_BUNDLE_DIR ${CMAKE_BINARY_DIR}/console)
set(ZV_BUNDLE_FILES ${ZV_BUNDLE_DIR}/index.html ${ZV_BUNDLE_DIR}/console.js)
add_custom_command(
  OUTPUT ${ZV_BUNDLE_FILES}
  COMMAND ${CMAKE_COMMAND} -DWEB_DIR=${CMAKE_SOURCE_DIR}/web -DOUT_DIR=${ZV_BUNDLE_DIR}
          -P ${CMAKE_SOURCE_DIR}/cmake/bundle-console.cmake
  DEPENDS ${CMAKE_SOURCE_DIR}/cmake/bundle-console.cmake ${ZV_WEB_FILES}
  VERBATIM)

set(ZV_EMBED_LIST "")
foreach(f ${ZV_WEB_FILES} ${ZV_TEMPLATE_FILES})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${f})
  if(NOT rel STREQUAL "web/index.html")
    list(APPEND ZV_EMBED_LIST "${rel}=${f}")
  endif()
endforeach()
foreach(f ${ZV_BUNDLE_FILES})
  get_filename_component(n ${f} NAME)
  list(APPEND ZV_EMBED_LIST "web/${n}=${f}")
endforeach()
foreach(f ${ZV_VENDOR_FILES})
  get_filename_component(n ${f} NAME)
  list(APPEND ZV_EMBED_LIST "web/vendor/${n}=${f}")
endforeach()

set(ZV_EMBED_CPP ${CMAKE_BINARY_DIR}/embedded.cpp)
string(REPLACE ";" "|" ZV_EMBED_ARG "${ZV_EMBED_LIST}")
file(WRITE ${CMAKE_BINARY_DIR}/embed-list.txt "${ZV_EMBED_ARG}")
add_custom_command(
  OUTPUT ${ZV_EMBED_CPP}
  COMMAND ${CMAKE_COMMAND} -DLIST_FILE=${CMAKE_BINARY_DIR}/embed-list.txt -DOUT=${ZV_EMBED_CPP}
          -DGZ_DIR=${CMAKE_BINARY_DIR}/embed-gz -P ${CMAKE_SOURCE_DIR}/cmake/gen-embed.cmake
  # The hashes and gzip forms are made from the files' contents, so any change regenerates.
  DEPENDS ${CMAKE_SOURCE_DIR}/cmake/gen-embed.cmake ${CMAKE_BINARY_DIR}/embed-list.txt
          ${ZV_WEB_FILES} ${ZV_VENDOR_FILES} ${ZV_BUNDLE_FILES}
  VERBATIM)
add_library(zv_embed STATIC ${ZV_EMBED_CPP} ${CMAKE_SOURCE_DIR}/src/core/embedded.h ${ZV_VENDOR_FILES}
            ${ZV_BUNDLE_FILES})
target_include_directories(zv_embed PUBLIC ${CMAKE_SOURCE_DIR}/src)
# .incbin is read by the assembler, so recompile whenever an embedded file changes.
set_source_files_properties(${ZV_EMBED_CPP} PROPERTIES OBJECT_DEPENDS "${ZV_WEB_FILES};${ZV_TEMPLATE_FILES};${ZV_VENDOR_FILES};${ZV_BUNDLE_FILES}")
