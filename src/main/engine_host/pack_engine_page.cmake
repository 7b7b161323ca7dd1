# Makes the engine page as it ships: a copy of the built engine page with
# every WebAssembly module replaced by "<name>.br". Compressed modules are
# kept in CACHE under the module's SHA-256 and the settings, so a module is
# compressed once, not on every build.
#   cmake -DIN=<engine-dist> -DOUT=<engine> -DCACHE=<folder> -DCOMPRESSOR=<embed_assets> -P pack_engine_page.cmake
#
# Measured on pandoc-wasm 1.1.0's 58.6 MB module (2 cores): quality 11 with
# the standard 16 MiB window gives 10.8 MB in about 3 CPU minutes, once per
# module; quality 9 gives 12.9 MB, gzip -9 16.0 MB. A 64 MiB window saves
# 9 KB but makes the decoder keep a 64 MiB ring buffer at engine start.
cmake_minimum_required(VERSION 3.25)
set(QUALITY 11)
set(WINDOW_BITS 24)

foreach(_input IN ITEMS IN OUT CACHE COMPRESSOR)
  if(NOT ${_input})
    message(FATAL_ERROR "pack_engine_page: ${_input} is not set")
  endif()
endforeach()
if(NOT EXISTS "${IN}/engine.html")
  message(FATAL_ERROR "pack_engine_page: no engine page in ${IN}")
endif()

set(_partial "${OUT}.partial")
file(REMOVE_RECURSE "${_partial}")
file(COPY "${IN}/" DESTINATION "${_partial}")
file(MAKE_DIRECTORY "${CACHE}")
file(GLOB_RECURSE _modules "${_partial}/*.wasm")
set(_kept)
foreach(_module IN LISTS _modules)
  file(SHA256 "${_module}" _hash)
  set(_cached "${CACHE}/${_hash}-q${QUALITY}w${WINDOW_BITS}.br")
  list(APPEND _kept "${_cached}")
  if(NOT EXISTS "${_cached}")
    cmake_path(GET _module FILENAME _name)
    message(STATUS "Compressing ${_name} (brotli quality ${QUALITY}, window 2^${WINDOW_BITS}): takes a few minutes, once")
    execute_process(
      COMMAND "${COMPRESSOR}" --brotli ${QUALITY} ${WINDOW_BITS} "${_module}" "${_cached}.tmp"
      RESULT_VARIABLE _result)
    if(NOT _result EQUAL 0)
      file(REMOVE "${_cached}.tmp")
      message(FATAL_ERROR "pack_engine_page: compressing ${_module} failed (${_result})")
    endif()
    file(RENAME "${_cached}.tmp" "${_cached}")
  endif()
  file(COPY_FILE "${_cached}" "${_module}.br")
  file(REMOVE "${_module}")
endforeach()

# Modules of earlier lockfiles are of no further use.
file(GLOB _cached_all "${CACHE}/*.br")
foreach(_old IN LISTS _cached_all)
  if(NOT _old IN_LIST _kept)
    file(REMOVE "${_old}")
  endif()
endforeach()

file(REMOVE_RECURSE "${OUT}")
file(RENAME "${_partial}" "${OUT}")
