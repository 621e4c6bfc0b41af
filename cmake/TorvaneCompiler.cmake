# Warnings, floating-point rules and sanitizers shared by every target.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

add_library(torvane_options INTERFACE)
target_compile_options(torvane_options INTERFACE
  -Wall -Wextra -Wpedantic -Wno-unused-parameter -Wno-missing-field-initializers
  -ffp-contract=off)
# Debug information is written compressed: the sanitizer test trees hold a
# few hundred linked tests, several GB uncompressed.
target_compile_options(torvane_options INTERFACE $<$<CONFIG:Debug>:-gz>)
target_link_options(torvane_options INTERFACE $<$<CONFIG:Debug>:-gz>)
# Include roots: a lib/ layer (marked TORVANE_LIB_LAYER by torvane_library)
# sees only lib/, so a lib/ source that reaches into src/ fails to build;
# every other target sees lib/ and src/.
target_include_directories(torvane_options INTERFACE
  ${CMAKE_SOURCE_DIR}/lib
  $<$<NOT:$<BOOL:$<TARGET_PROPERTY:TORVANE_LIB_LAYER>>>:${CMAKE_SOURCE_DIR}/src>)

if(TORVANE_SANITIZE AND TORVANE_TSAN)
  message(FATAL_ERROR "TORVANE_SANITIZE and TORVANE_TSAN exclude each other: use two build directories")
endif()
if(TORVANE_SANITIZE)
  target_compile_options(torvane_options INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(torvane_options INTERFACE -fsanitize=address,undefined)
endif()
if(TORVANE_TSAN)
  target_compile_options(torvane_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(torvane_options INTERFACE -fsanitize=thread)
endif()
