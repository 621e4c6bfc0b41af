# Run as a script at every build (cmake -P), with SOURCE_DIR, TEMPLATE,
# OUTPUT and GIT_EXECUTABLE (may be empty). Writes OUTPUT from TEMPLATE with
# TORVANE_GIT_REVISION (the short revision of SOURCE_DIR's HEAD, "unknown"
# without git) and TORVANE_BUILD_TIME (now, UTC), unless OUTPUT already
# holds that revision: then it is left untouched and nothing recompiles.
# The template must carry the line "// revision: @TORVANE_GIT_REVISION@".
set(TORVANE_GIT_REVISION "unknown")
if(GIT_EXECUTABLE)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=7 HEAD
    WORKING_DIRECTORY ${SOURCE_DIR}
    OUTPUT_VARIABLE rev OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
  if(rc EQUAL 0 AND rev)
    set(TORVANE_GIT_REVISION ${rev})
  endif()
endif()

if(EXISTS ${OUTPUT})
  file(STRINGS ${OUTPUT} held REGEX "^// revision: ")
  if(held STREQUAL "// revision: ${TORVANE_GIT_REVISION}")
    return()
  endif()
endif()

string(TIMESTAMP TORVANE_BUILD_TIME "%Y-%m-%d_%H:%M:%S" UTC)
configure_file(${TEMPLATE} ${OUTPUT} @ONLY)
