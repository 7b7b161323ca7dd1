# Gives `target` the window program's own code without its entry point: its
# sources but main.cpp (compiled once, for every such target) with the test
# hooks in place of the shipped ones, its libraries and definitions, and the
# engine page it reads. For tests and benchmarks
# that drive the program's parts in-process.
function(corvessa_add_program_code target)
  if(NOT TARGET corvessa_program_code)
    get_target_property(_sources corvessa SOURCES)
    get_target_property(_dir corvessa SOURCE_DIR)
    set(_code)
    foreach(_source IN LISTS _sources)
      if(NOT IS_ABSOLUTE ${_source})
        set(_source ${_dir}/${_source})
      endif()
      if(NOT _source MATCHES "/main\\.cpp$" AND NOT _source MATCHES "/testing/shipped_")
        list(APPEND _code ${_source})
      endif()
    endforeach()
    list(APPEND _code ${PROJECT_SOURCE_DIR}/src/main/testing/test_hooks.cpp
                      ${PROJECT_SOURCE_DIR}/src/main/testing/test_probe_gtk.cpp)
    # The program's toolkit target is imported in its own folder only.
    if(NOT TARGET PkgConfig::WEBKITGTK)
      find_package(PkgConfig REQUIRED)
      pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET GLOBAL gtk+-3.0 webkit2gtk-4.1)
    endif()
    add_library(corvessa_program_code OBJECT ${_code})
    target_include_directories(corvessa_program_code PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(corvessa_program_code PUBLIC $<TARGET_PROPERTY:corvessa,LINK_LIBRARIES>)
    target_compile_definitions(corvessa_program_code PUBLIC $<TARGET_PROPERTY:corvessa,COMPILE_DEFINITIONS>)
    if(TARGET corvessa_engine_page)
      add_dependencies(corvessa_program_code corvessa_engine_page)
    endif()
  endif()
  target_link_libraries(${target} PRIVATE corvessa_program_code)
endfunction()
