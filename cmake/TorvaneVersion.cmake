# Build values stamped into the binary: the version stamp (see
# TorvaneVersionStamp.cmake) and the build time as "YYYY-MM-DD_HH:MM:SS". They are taken at build time, not at
# configure time: torvane_version_stamp(<target> <template> <header>) adds a
# step that runs before every build of <target> and rewrites <header> from
# <template> only when the revision differs from the one it holds, so a
# build of an unchanged tree recompiles nothing.
find_package(Git QUIET)

function(torvane_version_stamp target template header)
  add_custom_target(${target}_version_stamp
    COMMAND ${CMAKE_COMMAND}
      -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
      -DTEMPLATE=${template}
      -DOUTPUT=${header}
      -DGIT_EXECUTABLE=${GIT_EXECUTABLE}
      -DPROJECT_VERSION=${PROJECT_VERSION}
      -P ${PROJECT_SOURCE_DIR}/cmake/TorvaneVersionStamp.cmake
    BYPRODUCTS ${header}
    VERBATIM)
  add_dependencies(${target} ${target}_version_stamp)
endfunction()
