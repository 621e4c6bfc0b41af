# Run as a script at every build (cmake -P), with SOURCE_DIR, TEMPLATE,
# OUTPUT, PROJECT_VERSION and GIT_EXECUTABLE (may be empty). Writes OUTPUT
# from TEMPLATE with TORVANE_GIT_REVISION (the version stamp below) and
# TORVANE_BUILD_TIME (now, UTC), unless OUTPUT already holds that stamp:
# then it is left untouched and nothing recompiles.
#
# The stamp is what `git describe --tags --long` prints (X.Y.Z-N-gHASH: N
# commits after the tag X.Y.Z), and with no tag in the history the project
# version with the commit count and the short revision in the same form
# (0.1.0-154-g41ee4ef), so every build carries a version that orders
# against the others. Without git it is the bare project version.
# The template must carry the line "// revision: @TORVANE_GIT_REVISION@".
if(NOT PROJECT_VERSION)
  set(PROJECT_VERSION "0.0.0")
endif()
set(TORVANE_GIT_REVISION "${PROJECT_VERSION}")
if(GIT_EXECUTABLE)
  execute_process(COMMAND ${GIT_EXECUTABLE} describe --tags --long --abbrev=7 --match "*[0-9].*[0-9].*[0-9]*"
    WORKING_DIRECTORY ${SOURCE_DIR}
    OUTPUT_VARIABLE described OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
  if(rc EQUAL 0 AND described)
    set(TORVANE_GIT_REVISION ${described})
  else()
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=7 HEAD
      WORKING_DIRECTORY ${SOURCE_DIR}
      OUTPUT_VARIABLE rev OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc1)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-list --count HEAD
      WORKING_DIRECTORY ${SOURCE_DIR}
      OUTPUT_VARIABLE count OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc2)
    if(rc1 EQUAL 0 AND rc2 EQUAL 0 AND rev AND count)
      set(TORVANE_GIT_REVISION "${PROJECT_VERSION}-${count}-g${rev}")
    endif()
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
