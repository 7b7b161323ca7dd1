# Runs the page build into OUT_DIR; needs page/node_modules (scripts/page-deps.sh).
if(NOT EXISTS ${PAGE_DIR}/node_modules)
  message(FATAL_ERROR "page/node_modules is missing: run scripts/page-deps.sh (npm ci in page/) first.")
endif()
execute_process(
  COMMAND ${NPM} run build -- --outDir ${OUT_DIR} --emptyOutDir
  WORKING_DIRECTORY ${PAGE_DIR}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the page build failed (npm run build in page/)")
endif()
