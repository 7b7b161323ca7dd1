# Writes THIRD-PARTY-NOTICES.txt for the Windows program folder: what
# corvessa.exe carries compiled in and the loader shipped beside it, each
# with its licence as its own sources state it (the fetched brotli sources
# and the restored WebView2 package; nothing of them is kept in the repository).
#   cmake -DOUT=... -DBROTLI_LICENSE=... -DWEBVIEW2_LICENSE=... -DWEBVIEW2_NOTICE=... -P third_party_notices.cmake
foreach(_input BROTLI_LICENSE WEBVIEW2_LICENSE WEBVIEW2_NOTICE)
  if(NOT EXISTS "${${_input}}")
    message(FATAL_ERROR "third-party notices: ${_input} not found at '${${_input}}'")
  endif()
endforeach()
file(READ "${CMAKE_CURRENT_LIST_DIR}/third-party-notices-head.txt" _head)
file(READ "${BROTLI_LICENSE}" _brotli)
file(READ "${WEBVIEW2_LICENSE}" _webview2_license)
file(READ "${WEBVIEW2_NOTICE}" _webview2_notice)
set(_rule "================================================================================")
file(WRITE "${OUT}.tmp"
  "${_head}\n"
  "${_rule}\nBrotli decoder (compiled into corvessa.exe), MIT licence\n${_rule}\n\n${_brotli}\n"
  "${_rule}\nWebView2Loader.dll (Microsoft Edge WebView2 SDK), its licence\n${_rule}\n\n${_webview2_license}\n"
  "${_rule}\nMicrosoft Edge WebView2 SDK, its notices\n${_rule}\n\n${_webview2_notice}\n")
file(RENAME "${OUT}.tmp" "${OUT}")
