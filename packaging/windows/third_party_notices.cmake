# Writes THIRD-PARTY-NOTICES.txt for the Windows program folder: what
# corvessa.exe carries compiled in and the loader shipped beside it, each
# with its licence as its own sources state it (the fetched brotli sources
# and the restored WebView2 package; nothing of them is kept in the repository).
# With PANDOC_WASM (the installed npm package folder), WASI_SHIM (likewise)
# and GPL2 (the licence text), also the built-in engine's page in engine\:
# Pandoc's WebAssembly build, its JavaScript and the WASI shim bundled with it;
# with PDFJS (the pdfjs-dist package folder), the PDF reader bundled beside them.
#   cmake -DOUT=... -DBROTLI_LICENSE=... -DWEBVIEW2_LICENSE=... -DWEBVIEW2_NOTICE=...
#         [-DPANDOC_WASM=... -DWASI_SHIM=... -DGPL2=... -DPDFJS=...] -P third_party_notices.cmake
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
set(_rule "================================================================================")
set(_engine "")
if(PANDOC_WASM)
  foreach(_input PANDOC_WASM/package.json PANDOC_WASM/pandoc-version.txt PANDOC_WASM/LICENSE
                 WASI_SHIM/package.json WASI_SHIM/LICENSE-MIT WASI_SHIM/LICENSE-APACHE GPL2)
    string(REPLACE "/" ";" _parts "${_input}")
    list(GET _parts 0 _var)
    list(LENGTH _parts _count)
    set(_file "${${_var}}")
    if(_count GREATER 1)
      list(GET _parts 1 _name)
      set(_file "${_file}/${_name}")
    endif()
    if(NOT EXISTS "${_file}")
      message(FATAL_ERROR "third-party notices: ${_file} not found")
    endif()
  endforeach()
  file(READ "${PANDOC_WASM}/package.json" _package)
  string(JSON _wasm_version GET "${_package}" version)
  string(JSON _wasm_license GET "${_package}" license)
  file(STRINGS "${PANDOC_WASM}/pandoc-version.txt" _pandoc_version LIMIT_COUNT 1)
  string(STRIP "${_pandoc_version}" _pandoc_version)
  file(READ "${PANDOC_WASM}/LICENSE" _wasm_license_text)
  file(READ "${WASI_SHIM}/package.json" _package)
  string(JSON _shim_version GET "${_package}" version)
  string(JSON _shim_license GET "${_package}" license)
  file(READ "${WASI_SHIM}/LICENSE-MIT" _shim_mit)
  file(READ "${WASI_SHIM}/LICENSE-APACHE" _shim_apache)
  file(READ "${GPL2}" _gpl2)
  string(CONCAT _engine
    "${_rule}\nPandoc ${_pandoc_version} as WebAssembly (engine\\assets\\pandoc-*.wasm.br), ${_wasm_license}\n${_rule}\n\n"
    "The built-in converter is Pandoc ${_pandoc_version} (Copyright (C) 2006-2024 John MacFarlane\n"
    "and others) compiled to WebAssembly, taken unchanged from the npm package\n"
    "pandoc-wasm ${_wasm_version} and stored brotli-compressed. It is a separate program that\n"
    "Corvessa runs in its web view; it is licensed under the GNU General Public\n"
    "License, version 2 or (at your option) any later version (text below).\n\n"
    "Where its source is:\n"
    "  Pandoc ${_pandoc_version}:  https://github.com/jgm/pandoc/tree/${_pandoc_version}\n"
    "                https://hackage.haskell.org/package/pandoc-${_pandoc_version}/pandoc-${_pandoc_version}.tar.gz\n"
    "  The WebAssembly build and its JavaScript, as shipped:\n"
    "                https://registry.npmjs.org/pandoc-wasm/-/pandoc-wasm-${_wasm_version}.tgz\n"
    "                https://github.com/pandoc/pandoc-wasm\n\n"
    "The package's own licence file:\n\n${_wasm_license_text}\n"
    "${_rule}\npandoc-wasm ${_wasm_version} JavaScript (bundled into engine\\assets\\*.js), MIT licence\n${_rule}\n\n"
    "See the MIT licence in the package's licence file above.\n\n"
    "${_rule}\n@bjorn3/browser_wasi_shim ${_shim_version} (bundled into engine\\assets\\*.js), ${_shim_license}\n${_rule}\n\n"
    "Used under the MIT licence:\n\n${_shim_mit}\n"
    "Its alternative licence, Apache License 2.0:\n\n${_shim_apache}\n"
    "${_rule}\nGNU General Public License, version 2\n${_rule}\n\n${_gpl2}\n")
endif()
if(PDFJS)
  foreach(_file package.json LICENSE cmaps/LICENSE)
    if(NOT EXISTS "${PDFJS}/${_file}")
      message(FATAL_ERROR "third-party notices: ${PDFJS}/${_file} not found")
    endif()
  endforeach()
  file(READ "${PDFJS}/package.json" _package)
  string(JSON _pdfjs_version GET "${_package}" version)
  string(JSON _pdfjs_license GET "${_package}" license)
  file(READ "${PDFJS}/LICENSE" _pdfjs_license_text)
  file(READ "${PDFJS}/cmaps/LICENSE" _cmaps_license_text)
  string(APPEND _engine
    "${_rule}\npdf.js (pdfjs-dist ${_pdfjs_version}, bundled into engine\\assets\\*.js), ${_pdfjs_license}\n${_rule}\n\n"
    "Copyright 2012-2026 Mozilla Foundation and pdf.js contributors.\n\n${_pdfjs_license_text}\n"
    "${_rule}\nChinese character maps of pdfjs-dist ${_pdfjs_version} (engine\\assets\\*.bcmap), Adobe's licence\n${_rule}\n\n"
    "${_cmaps_license_text}\n")
endif()
file(WRITE "${OUT}.tmp"
  "${_head}\n"
  "${_rule}\nBrotli decoder (compiled into corvessa.exe), MIT licence\n${_rule}\n\n${_brotli}\n"
  "${_rule}\nWebView2Loader.dll (Microsoft Edge WebView2 SDK), its licence\n${_rule}\n\n${_webview2_license}\n"
  "${_rule}\nMicrosoft Edge WebView2 SDK, its notices\n${_rule}\n\n${_webview2_notice}\n"
  "${_engine}")
file(RENAME "${OUT}.tmp" "${OUT}")
