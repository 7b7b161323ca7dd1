# corvessa.exe: the Win32 window with WebView2, its resources, and the folder
# it runs from (dist/: the program and the WebView2 loader beside it).
# Included from src/main/CMakeLists.txt in a Windows build.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(_icons ${PROJECT_SOURCE_DIR}/icons)
set(_resource_dir ${CMAKE_CURRENT_BINARY_DIR}/resources)
set(_icon_images ${_icons}/icon-16.png ${_icons}/icon-32.png ${_icons}/icon-48.png
                 ${_icons}/icon-256.png)
add_custom_command(
  OUTPUT ${_resource_dir}/corvessa.ico
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_resource_dir}
  COMMAND ${Python3_EXECUTABLE} ${_icons}/make-ico.py ${_resource_dir}/corvessa.ico ${_icon_images}
  DEPENDS ${_icons}/make-ico.py ${_icon_images}
  COMMENT "Packing the icon images"
  VERBATIM)
add_custom_target(corvessa_icon DEPENDS ${_resource_dir}/corvessa.ico)
set_source_files_properties(${_icons}/corvessa.rc PROPERTIES
  OBJECT_DEPENDS "${_resource_dir}/corvessa.ico;${_icons}/corvessa.manifest")

# The window code apart from the program, so that a test measures the very
# window, close question, output opener and printer.
add_library(corvessa_window_win32 STATIC
  window/main_window_win32.cpp
  facilities/dialogs_win32.cpp
  facilities/output_opener_win32.cpp
  printer/pdf_printer_win32.cpp
  toolkit/hidden_web_view_win32.cpp
  toolkit/main_thread_win32.cpp
  toolkit/webview2_loader_win32.cpp
)
target_include_directories(corvessa_window_win32 PUBLIC ${PROJECT_SOURCE_DIR}/src
                                                 PRIVATE ${CORVESSA_WEBVIEW2_INCLUDE})
target_link_libraries(corvessa_window_win32 PUBLIC corvessa_shell_core corvessa_conversion user32 gdi32
                                                   ole32 oleaut32 shell32 shlwapi comctl32 uuid)
# The SDK header carries MSVC pragmas.
target_compile_options(corvessa_window_win32 PRIVATE -Wno-unknown-pragmas)

add_executable(corvessa WIN32
  main.cpp
  window/shell.cpp
  window/shell_win32.cpp
  window/webview_host_win32.cpp
  engine_host/builtin_engine_win32.cpp
  ${_icons}/corvessa.rc
)
add_dependencies(corvessa corvessa_icon)
target_sources(corvessa PRIVATE cli/console_win32.cpp)
# The shipped program's answers to the test hooks: none. The Windows tests
# build the program's code with testing/test_hooks.cpp instead.
target_sources(corvessa PRIVATE testing/shipped_hooks.cpp)
target_include_directories(corvessa PRIVATE ${CORVESSA_WEBVIEW2_INCLUDE} ${_icons} ${_resource_dir})
target_link_libraries(corvessa PRIVATE corvessa_shell_core corvessa_page_assets corvessa_window_win32
                                       ole32 oleaut32 shell32 shlwapi comctl32 uuid)
set_target_properties(corvessa PROPERTIES OUTPUT_NAME corvessa)
# No symbols in the shipped program.
target_link_options(corvessa PRIVATE $<$<CONFIG:Release>:-s>)
# The SDK header carries MSVC pragmas.
target_compile_options(corvessa PRIVATE -Wno-unknown-pragmas)

# dist/: what a user runs, the program and the loader it loads from beside itself.
set(CORVESSA_WINDOWS_DIST ${PROJECT_BINARY_DIR}/dist CACHE INTERNAL "")
add_custom_command(TARGET corvessa POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CORVESSA_WINDOWS_DIST}
  COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:corvessa> ${CORVESSA_WINDOWS_DIST}/
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${CORVESSA_WEBVIEW2_LOADER} ${CORVESSA_WINDOWS_DIST}/
  VERBATIM)

# Beside the program: the built-in engine's page, in engine\ where the
# program looks for it (a fresh copy, since its file names carry hashes).
if(TARGET corvessa_engine_ship)
  add_dependencies(corvessa corvessa_engine_ship)
  add_custom_command(TARGET corvessa POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${CORVESSA_WINDOWS_DIST}/engine
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${CORVESSA_ENGINE_SHIP_DIR} ${CORVESSA_WINDOWS_DIST}/engine
    VERBATIM)
endif()

# Beside the program: its own licence and the notices of what it carries.
set(_engine_notices)
if(TARGET corvessa_engine_ship)
  set(_node_modules ${PROJECT_SOURCE_DIR}/page/node_modules)
  set(_engine_notices -DPANDOC_WASM=${_node_modules}/pandoc-wasm
                      -DWASI_SHIM=${_node_modules}/@bjorn3/browser_wasi_shim
                      -DGPL2=/usr/share/common-licenses/GPL-2
                      -DPDFJS=${_node_modules}/pdfjs-dist)
endif()
add_custom_command(TARGET corvessa POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${PROJECT_SOURCE_DIR}/LICENSE ${CORVESSA_WINDOWS_DIST}/LICENSE.txt
  COMMAND ${CMAKE_COMMAND} -DOUT=${CORVESSA_WINDOWS_DIST}/THIRD-PARTY-NOTICES.txt
          -DBROTLI_LICENSE=${_brotli}/../LICENSE
          -DWEBVIEW2_LICENSE=${_webview2}/../../LICENSE.txt
          -DWEBVIEW2_NOTICE=${_webview2}/../../NOTICE.txt
          ${_engine_notices}
          -P ${PROJECT_SOURCE_DIR}/packaging/windows/third_party_notices.cmake
  VERBATIM)
