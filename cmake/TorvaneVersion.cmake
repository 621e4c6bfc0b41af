# Build values stamped into the binary: the short source revision and the
# build time as "YYYY-MM-DD_HH:MM:SS".
find_package(Git QUIET)
set(TORVANE_GIT_REVISION "unknown")
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=7 HEAD
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE rev OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
  if(rc EQUAL 0 AND rev)
    set(TORVANE_GIT_REVISION ${rev})
  endif()
endif()
string(TIMESTAMP TORVANE_BUILD_TIME "%Y-%m-%d_%H:%M:%S" UTC)
