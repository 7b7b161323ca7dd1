// The Lua scripts the converter runs, kept as files in lua/ beside this
// header and embedded when the program is built (lua_scripts.cpp is
// generated from them).
#pragma once

#include <string_view>

namespace corvessa::lua_scripts {

extern const std::string_view reading_filter;     // lua/reading_filter.lua
extern const std::string_view plain_text_reader;  // lua/plain_text_reader.lua
extern const std::string_view abstract;           // lua/abstract.lua
extern const std::string_view list_pictures;      // lua/list_pictures.lua
extern const std::string_view header_include;     // lua/header_include.lua
extern const std::string_view plain_text_filter;  // lua/plain_text_filter.lua
extern const std::string_view handed_pictures;    // lua/handed_pictures.lua

}  // namespace corvessa::lua_scripts
