# The printed PDF's fonts cut down to the glyphs it draws: real WebKitGTK on
# Xvfb, read back with poppler's tools.
add_executable(pdf_font_subset_tests ${CMAKE_CURRENT_LIST_DIR}/pdf_font_subset_test.cpp)
target_link_libraries(pdf_font_subset_tests PRIVATE corvessa_pdf_printer GTest::gtest_main)
target_compile_definitions(pdf_font_subset_tests PRIVATE
  CORVESSA_TEST_FIXTURES="${CMAKE_CURRENT_LIST_DIR}/fixtures")
add_test(NAME shell.pdf_font_subset
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/pdf_printer_env.sh --display $<TARGET_FILE:pdf_font_subset_tests>)
set_tests_properties(shell.pdf_font_subset PROPERTIES TIMEOUT 600)
