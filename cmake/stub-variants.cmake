# Board build only: stubs that differ from this build's only in their cache line, for the board
# tests, which boot each line size of LOADER_TEST_CACHE_LINES from one board build. Each lies in
# a folder of its own, cache-line-N/, with what tools/mkimage --target-dir links with:
# settings.env, loader.ld and libstub.a. They are the stub's own sources with LOADER_CACHE_LINE
# overridden (build_settings.h lets a definition on the command line win).
function(loader_stub_variants)
  get_target_property(sources stub SOURCES)
  set(own_line ${LOADER_CACHE_LINE})
  # A folder left from a configure with another line of its own would shadow nothing but
  # mislead: this build's own stub is the one at its top.
  file(REMOVE_RECURSE ${CMAKE_BINARY_DIR}/cache-line-${own_line})
  foreach(line ${LOADER_TEST_CACHE_LINES})
    if(line EQUAL own_line)
      continue()  # this build's own stub
    endif()
    set(dir ${CMAKE_BINARY_DIR}/cache-line-${line})
    set(variant stub_cache_line_${line})
    add_library(${variant} STATIC ${sources})
    set_target_properties(${variant} PROPERTIES OUTPUT_NAME stub ARCHIVE_OUTPUT_DIRECTORY ${dir})
    target_include_directories(${variant} PRIVATE ${CMAKE_SOURCE_DIR} ${LOADER_GENERATED_DIR})
    target_compile_definitions(${variant} PRIVATE LOADER_ON_BOARD=1 LOADER_CACHE_LINE=${line}u)
    loader_board_flags(${variant})
    configure_file(${CMAKE_SOURCE_DIR}/start/loader.ld.in ${dir}/loader.ld @ONLY)
    set(LOADER_CACHE_LINE ${line})  # for the settings.env just below
    loader_write_settings_env(${dir}/settings.env)
  endforeach()
endfunction()
