# nlohmann-json for a cross build: the host's headers (Debian's
# nlohmann-json3-dev), exposed through a folder that holds only nlohmann/, so
# that /usr/include itself never lands on the cross compiler's include path.
if(TARGET nlohmann_json::nlohmann_json)
  return()
endif()
find_path(_corvessa_nlohmann_root nlohmann/json.hpp
  PATHS /usr/include /usr/local/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT _corvessa_nlohmann_root)
  set(nlohmann_json_FOUND FALSE)
  set(nlohmann_json_NOT_FOUND_MESSAGE "nlohmann/json.hpp not found (install nlohmann-json3-dev)")
  return()
endif()
set(_corvessa_nlohmann_include ${CMAKE_BINARY_DIR}/nlohmann_json-include)
if(NOT EXISTS ${_corvessa_nlohmann_include}/nlohmann/json.hpp)
  file(MAKE_DIRECTORY ${_corvessa_nlohmann_include})
  file(CREATE_LINK ${_corvessa_nlohmann_root}/nlohmann ${_corvessa_nlohmann_include}/nlohmann SYMBOLIC)
endif()
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${_corvessa_nlohmann_include})
set(nlohmann_json_FOUND TRUE)
