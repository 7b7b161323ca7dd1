# Cross build for 64-bit Windows with Debian's mingw-w64 (posix threads, so
# std::thread and std::jthread work). Executables are linked statically, so
# Wine needs no DLL beside them.
#   cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_corvessa_triplet x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_corvessa_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_corvessa_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${_corvessa_triplet}-windres)

# Headers and libraries come from the mingw-w64 sysroot only; the host's
# /usr/include must never reach the cross compiler.
set(CMAKE_FIND_ROOT_PATH /usr/${_corvessa_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libgcc, libstdc++ and winpthread linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# nlohmann-json is header-only and the same for every target; this package
# file exposes only its nlohmann/ folder (see nlohmann_json/).
set(nlohmann_json_DIR ${CMAKE_CURRENT_LIST_DIR}/nlohmann_json CACHE PATH "" FORCE)

find_program(CORVESSA_WINE NAMES wine wine64)
if(CORVESSA_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CORVESSA_WINE})
endif()
