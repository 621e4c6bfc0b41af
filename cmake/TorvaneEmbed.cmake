# Files compiled into the binary, so a node serves its pages offline.
#
# torvane_embed_files(<target> NAME <function> DIR <dir> [NAMESPACE <ns>])
# adds to <target> a generated source that defines
#   const http::EmbeddedFS& <ns>::<function>();
# holding every file under <dir> (paths relative to it). The source is
# regenerated when a file changes; a file added or removed is picked up at
# the next build through the glob's configure check.
set(TORVANE_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_files.cmake)

function(torvane_embed_files target)
  cmake_parse_arguments(ARG "" "NAME;DIR;NAMESPACE" "" ${ARGN})
  get_filename_component(dir ${ARG_DIR} ABSOLUTE)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false ${dir}/*)
  list(SORT files)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}_embedded.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DDIR=${dir} -DNAME=${ARG_NAME} -DNS=${ARG_NAMESPACE}
            -P ${TORVANE_EMBED_SCRIPT}
    DEPENDS ${files} ${TORVANE_EMBED_SCRIPT}
    COMMENT "Embedding files of ${dir}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
  target_link_libraries(${target} PRIVATE torvane_lib_http)
endfunction()
