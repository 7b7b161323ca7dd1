# What the Windows program needs beyond Debian's mingw-w64, fetched at
# configure time into the build folder by scripts/fetch-windows-sdk.sh:
# the WebView2 SDK (NuGet) and the brotli sources (Debian source package).
# Sets CORVESSA_WINDOWS_SDK_FOUND; when true, also
#   CORVESSA_WEBVIEW2_INCLUDE   the SDK headers plus a folder for EventToken.h
#   CORVESSA_WEBVIEW2_LOADER    the loader DLL shipped beside corvessa.exe
#   target corvessa_brotlidec   the brotli decoder built for Windows
set(CORVESSA_WINDOWS_SDK_DIR ${CMAKE_BINARY_DIR}/windows-sdk CACHE PATH
    "Where the WebView2 SDK and the brotli sources are fetched to")
set(CORVESSA_WINDOWS_SDK_FOUND FALSE)

execute_process(
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/fetch-windows-sdk.sh ${CORVESSA_WINDOWS_SDK_DIR}
  RESULT_VARIABLE _fetch_status
  OUTPUT_QUIET
  ERROR_VARIABLE _fetch_error
  ERROR_STRIP_TRAILING_WHITESPACE)
if(NOT _fetch_status EQUAL 0)
  message(WARNING "${_fetch_error}: corvessa.exe is not built (the conversion service and its tests are)")
  return()
endif()

set(_webview2 ${CORVESSA_WINDOWS_SDK_DIR}/webview2/microsoft.web.webview2/1.0.2903.40/build/native)
# WebView2.h includes "EventToken.h"; mingw-w64 ships it as eventtoken.h,
# which a case-sensitive file system does not find.
set(_forward ${CMAKE_BINARY_DIR}/webview2-forward)
file(CONFIGURE OUTPUT ${_forward}/EventToken.h CONTENT "#include <eventtoken.h>\n")
set(CORVESSA_WEBVIEW2_INCLUDE ${_webview2}/include ${_forward})
set(CORVESSA_WEBVIEW2_LOADER ${_webview2}/x64/WebView2Loader.dll)

enable_language(C)
set(_brotli ${CORVESSA_WINDOWS_SDK_DIR}/brotli/c)
add_library(corvessa_brotlidec STATIC
  ${_brotli}/common/constants.c
  ${_brotli}/common/context.c
  ${_brotli}/common/dictionary.c
  ${_brotli}/common/platform.c
  ${_brotli}/common/transform.c
  ${_brotli}/dec/bit_reader.c
  ${_brotli}/dec/decode.c
  ${_brotli}/dec/huffman.c
  ${_brotli}/dec/state.c
)
target_include_directories(corvessa_brotlidec PUBLIC ${_brotli}/include)
# Third-party code: its own warnings are not ours to mend.
target_compile_options(corvessa_brotlidec PRIVATE -w)

set(CORVESSA_WINDOWS_SDK_FOUND TRUE)
