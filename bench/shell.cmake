# Benchmarks of the window program's parts, built with the shell.

# The built-in engine beside the installed Pandoc; bench.sh runs it with the
# installed converters hidden.
if(TARGET corvessa_engine_page)
  include(${PROJECT_SOURCE_DIR}/cmake/program_code.cmake)
  add_executable(builtin_engine_bench builtin_engine.cpp)
  corvessa_add_program_code(builtin_engine_bench)
  target_include_directories(builtin_engine_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/common)
endif()
