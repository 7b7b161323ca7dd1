# Writes a C++ source that defines corvessa::lua_scripts::<name> for each
# lua/<name>.lua, as raw string literals (lua_scripts.hpp declares them).
# Called at configure time; the scripts are configure dependencies, so an
# edited script is embedded again by the next build.
function(corvessa_embed_lua out_cpp)
  set(_dir ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/lua)
  file(GLOB _scripts ${_dir}/*.lua)
  set(_text "// Generated from src/conversion/document/lua/*.lua: edit those.\n")
  string(APPEND _text "#include \"conversion/document/lua_scripts.hpp\"\n\nnamespace corvessa::lua_scripts {\n")
  foreach(_script IN LISTS _scripts)
    get_filename_component(_name ${_script} NAME_WE)
    file(READ ${_script} _body)
    string(FIND "${_body}" ")lua\"" _clash)
    if(NOT _clash EQUAL -1)
      message(FATAL_ERROR "${_script} holds the text that ends the literal: )lua\"")
    endif()
    string(APPEND _text "\nextern const std::string_view ${_name};\nconst std::string_view ${_name} = R\"lua(${_body})lua\";\n")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_script})
  endforeach()
  string(APPEND _text "\n}  // namespace corvessa::lua_scripts\n")
  # Copied only when it changed, so that a configure run alone rebuilds nothing.
  file(WRITE ${out_cpp}.new "${_text}")
  configure_file(${out_cpp}.new ${out_cpp} COPYONLY)
endfunction()
