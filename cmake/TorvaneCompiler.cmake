# Warnings, floating-point rules and sanitizers shared by every target.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # The tests' precompiled header is cacheable only with these sloppiness
  # settings (its time macros and macro list are not part of the key).
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

add_library(torvane_options INTERFACE)
target_compile_options(torvane_options INTERFACE
  -Wall -Wextra -Wpedantic -Wno-unused-parameter -Wno-missing-field-initializers
  -ffp-contract=off)
# Debug builds carry line tables only: enough for the file and line of every
# frame a sanitizer report or a failed assertion prints, at a fraction of the
# compile, link and disk cost of full debug information (the test trees link
# a hundred executables or more). Configure with -DTORVANE_FULL_DEBUG_INFO=ON
# to see variables in a debugger.
option(TORVANE_FULL_DEBUG_INFO "Full debug information in Debug builds (line tables only otherwise)" OFF)
if(NOT TORVANE_FULL_DEBUG_INFO)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(torvane_options INTERFACE $<$<CONFIG:Debug>:-gline-tables-only>)
  else()
    target_compile_options(torvane_options INTERFACE $<$<CONFIG:Debug>:-g1>)
  endif()
endif()
# Large-file offsets everywhere, as hiredis asks of its users: one set of
# macros for every target, so the tests' precompiled header fits them all.
target_compile_definitions(torvane_options INTERFACE _FILE_OFFSET_BITS=64)

# lld (Debian's lld package) links the sanitizer trees several times faster
# than the default linker; without it the default one is used.
option(TORVANE_LLD "Link with lld when it is installed" ON)
if(TORVANE_LLD)
  find_program(TORVANE_LLD_PROGRAM ld.lld)
  if(TORVANE_LLD_PROGRAM)
    include(CheckLinkerFlag)
    check_linker_flag(CXX -fuse-ld=lld TORVANE_HAVE_LLD)
    if(TORVANE_HAVE_LLD)
      add_link_options(-fuse-ld=lld)
    endif()
  endif()
endif()

# The sanitizer test trees and the fuzz tree treat every warning as an
# error, so none comes back.
if(TORVANE_SANITIZE OR TORVANE_TSAN OR FUZZ)
  set(torvane_werror_default ON)
else()
  set(torvane_werror_default OFF)
endif()
option(TORVANE_WERROR "Treat compiler warnings as errors" ${torvane_werror_default})
if(TORVANE_WERROR)
  target_compile_options(torvane_options INTERFACE -Werror)
endif()
# clang checks the lock annotations (lib/base/mutex.h): a member marked
# ABSL_GUARDED_BY read without its lock, or a ...Locked method called without
# the lock it requires, does not build.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_compile_options(torvane_options INTERFACE -Wthread-safety)
endif()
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
  # Not position independent: UndefinedBehaviorSanitizer leaves check
  # descriptors holding addresses in each executable (23 MB in clang's node
  # binary, 130 MB in GCC's), and in a position-independent one the loader
  # relocates (and so reads and copies) all of them at every start, for each
  # of the thousand test processes and node starts. At a fixed address they
  # stay untouched on disk until a check fires.
  target_compile_options(torvane_options INTERFACE -fno-pie)
  target_link_options(torvane_options INTERFACE -no-pie)
  # clang's undefined set also checks calls through function pointers, which
  # GCC has no check for; clang 14 fails to compile asio's coroutines with
  # it ("Cannot represent a difference across sections"), so both compilers
  # check the same set.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(torvane_options INTERFACE -fno-sanitize=function)
  endif()
endif()
if(TORVANE_TSAN)
  target_compile_options(torvane_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  # ThreadSanitizer does not model standalone fences, and GCC says so at each
  # one it meets (asio's handler fences, the collector's flush handshake).
  # The note holds for the whole tree, not for a line of it: it is not
  # repeated per file, so that warnings stay errors here too.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(torvane_options INTERFACE -Wno-tsan)
  endif()
  target_link_options(torvane_options INTERFACE -fsanitize=thread)
endif()
