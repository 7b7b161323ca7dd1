# Cutting the printed PDF's fonts down to the glyphs it uses: qpdf reads and
# rewrites the file, HarfBuzz's subsetter rewrites each font.
find_package(PkgConfig REQUIRED)
if(NOT TARGET PkgConfig::FONT_SUBSET)
  pkg_check_modules(FONT_SUBSET REQUIRED IMPORTED_TARGET libqpdf harfbuzz-subset)
endif()

function(corvessa_add_font_subset target)
  target_sources(${target} PRIVATE ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/pdf_font_subset.cpp
                                   ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/pdf_glyph_use.cpp)
  target_link_libraries(${target} PUBLIC PkgConfig::FONT_SUBSET)
  # qpdf's own smart pointers as std::shared_ptr, without its transition warning.
  target_compile_definitions(${target} PUBLIC POINTERHOLDER_TRANSITION=4)
endfunction()
