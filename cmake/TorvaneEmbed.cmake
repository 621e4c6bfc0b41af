# Files compiled into the binary, so a node serves its pages offline.
#
# torvane_embed_files(<target> NAME <function> DIR <dir> [NAMESPACE <ns>]
#                     [FILES <relative paths...>])
# adds to <target> a generated source that defines
#   const http::EmbeddedFS& <ns>::<function>();
# holding every file under <dir> (paths relative to it). The source is
# regenerated when a file changes; a file added or removed is picked up at
# the next build through the glob's configure check.
#
# With FILES the tree is the listed paths under <dir>, which need not exist
# at configure time: a directory staged by the build, whose files are the
# OUTPUTs of custom commands in the same directory.
set(TORVANE_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_files.cmake)

function(torvane_embed_files target)
  cmake_parse_arguments(ARG "" "NAME;DIR;NAMESPACE" "FILES" ${ARGN})
  get_filename_component(dir ${ARG_DIR} ABSOLUTE)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}_embedded.cpp)
  set(list_args)
  if(ARG_FILES)
    set(list ${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}_embedded.list)
    list(SORT ARG_FILES)
    string(REPLACE ";" "\n" lines "${ARG_FILES}")
    file(CONFIGURE OUTPUT ${list} CONTENT "${lines}\n")
    set(files)
    foreach(rel ${ARG_FILES})
      list(APPEND files ${dir}/${rel})
    endforeach()
    set(list_args -DLIST=${list})
  else()
    file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false ${dir}/*)
    list(SORT files)
  endif()
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DDIR=${dir} -DNAME=${ARG_NAME} -DNS=${ARG_NAMESPACE} ${list_args}
            -P ${TORVANE_EMBED_SCRIPT}
    DEPENDS ${files} ${list} ${TORVANE_EMBED_SCRIPT}
    COMMENT "Embedding files of ${dir}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
  target_link_libraries(${target} PRIVATE torvane_lib_http)
endfunction()
