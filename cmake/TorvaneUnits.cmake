# Helpers that keep every unit's CMakeLists.txt to a few lines.

set(TORVANE_LIB_ROOT ${CMAKE_SOURCE_DIR}/lib)

# The tests of tasks, locks and callbacks that the ThreadSanitizer build
# (-DTORVANE_TSAN=ON) runs; target `tsan_tests` builds just these, and only
# these are registered with CTest in that build.
set(TORVANE_TSAN_TESTS
  ipfix_collector_test ipfix_ringbuffer_test tracker_flow_tracker_test geoip_geoip_test
  detection_engine_test detection_fast_detect_test recorders_recorders_test recorders_rule_stats_test mitigation_engine_test mitigation_scrubbing_test
  webhook_manager_test bgp_speaker_test bgp4_session_test redis_redis_client_test redis_registry_test
  resp_client_test peer_conn_test peer_keyed_links_test peer_manager_test peer_sync_test peer_wan_links_test
  gossip_memberlist_test gossip_serf_interop_test mesh_node_test mesh_correlator_test
  http_router_test http_client_test http_server_limits_test api_key_cache_test api_server_test api_handlers_test api_cluster_test api_resources_test
  api_traffic_test api_bgp_handlers_test api_config_writers_test
  orchestrator_api_wiring_test orchestrator_attack_event_queue_test orchestrator_attack_events_test orchestrator_flow_path_test
  orchestrator_mesh_steps_test orchestrator_orchestrator_test orchestrator_peer_steps_test
  orchestrator_peer_sync_wiring_test orchestrator_recorders_wiring_test orchestrator_redis_commands_test
  orchestrator_restored_hold_test
  orchestrator_signatures_wiring_test
  storage_database_test config_store_test config_save_path_test
  update_applier_test update_coordinator_test update_downloader_test update_manager_test update_server_test
  orchestrator_update_steps_test)

# Adds every direct subdirectory of DIR that has a CMakeLists.txt.
function(torvane_add_subdirs dir)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${dir} ${dir}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${dir}/${child} AND EXISTS ${dir}/${child}/CMakeLists.txt)
      add_subdirectory(${dir}/${child})
    endif()
  endforeach()
endfunction()

# torvane_library(<target> SOURCES a.cpp b.cpp DEPS other_target PkgConfig::X)
# A static library with the shared options; DEPS are public.
function(torvane_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${target} STATIC ${ARG_SOURCES})
    target_link_libraries(${target} PUBLIC torvane_options ${ARG_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE torvane_options ${ARG_DEPS})
  endif()
  cmake_path(IS_PREFIX TORVANE_LIB_ROOT ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE in_lib)
  if(in_lib)
    set_target_properties(${target} PROPERTIES TORVANE_LIB_LAYER ON)
  endif()
endfunction()

# torvane_test(<target> SOURCES x_test.cpp DEPS unit_target [LABELS l] [NOT_TSAN])
# One GoogleTest binary registered with CTest test by test. NOT_TSAN keeps it
# out of the ThreadSanitizer build's tests.
function(torvane_test target)
  cmake_parse_arguments(ARG "NOT_TSAN" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE torvane_options ${ARG_DEPS}
    GTest::gtest GTest::gmock GTest::gtest_main)
  torvane_test_pch(${target})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if(TORVANE_TSAN)
    if(ARG_NOT_TSAN)
      set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL ON)
      return()
    endif()
    if(NOT TARGET tsan_tests)
      add_custom_target(tsan_tests)
    endif()
    add_dependencies(tsan_tests ${target})
  endif()
  gtest_discover_tests(${target}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}"
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()

# The heavy headers every test parses (GoogleTest, GoogleMock, nlohmann JSON,
# fmt, Abseil's hash map and the standard library's), compiled once per tree
# by torvane_test_pch_holder and reused by every test. A test whose flags or
# macros differ from the holder's is told so by -Winvalid-pch.
option(TORVANE_TEST_PCH "Precompile the headers the tests share" ON)
set(TORVANE_TEST_PCH_HEADERS
  <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp> <fmt/format.h>
  <absl/container/flat_hash_map.h>
  <algorithm> <atomic> <chrono> <condition_variable> <filesystem> <fstream>
  <functional> <map> <memory> <mutex> <optional> <set> <sstream> <string>
  <string_view> <thread> <vector>)

function(torvane_test_pch target)
  if(NOT TORVANE_TEST_PCH)
    return()
  endif()
  if(NOT TARGET torvane_test_pch_holder)
    set(main ${CMAKE_BINARY_DIR}/torvane_test_pch_holder.cpp)
    if(NOT EXISTS ${main})
      file(WRITE ${main} "int main() { return 0; }\n")
    endif()
    # An executable, as the tests are: the header is compiled position
    # independent the same way. Only header-only and shared dependencies,
    # so it waits for no library of the tree.
    add_executable(torvane_test_pch_holder EXCLUDE_FROM_ALL ${main})
    target_link_libraries(torvane_test_pch_holder PRIVATE torvane_options
      GTest::gtest GTest::gmock nlohmann_json::nlohmann_json fmt::fmt absl::flat_hash_map)
    target_precompile_headers(torvane_test_pch_holder PRIVATE ${TORVANE_TEST_PCH_HEADERS})
  endif()
  target_precompile_headers(${target} REUSE_FROM torvane_test_pch_holder)
endfunction()

# torvane_benchmark(<target> SOURCES x_bench.cpp DEPS unit_target)
# A Google Benchmark binary; not registered with CTest.
function(torvane_benchmark target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE torvane_options ${ARG_DEPS} benchmark::benchmark)
endfunction()

# torvane_fuzz(<target> SOURCES x_fuzz.cpp DEPS unit_target)
# A libFuzzer target (only with -DFUZZ=ON and clang); part of `fuzz_all`.
# Its name starts with "fuzz_" so scripts/test.sh finds it.
function(torvane_fuzz target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT FUZZ)
    return()
  endif()
  add_executable(${target} ${ARG_SOURCES})
  target_compile_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${target} PRIVATE torvane_options ${ARG_DEPS})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  if(NOT TARGET fuzz_all)
    add_custom_target(fuzz_all)
  endif()
  add_dependencies(fuzz_all ${target})
endfunction()

# torvane_glob_library(<target> DEPS ...): a library of every *.cpp in the
# current directory (for units that several people add files to).
function(torvane_glob_library target)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  torvane_library(${target} SOURCES ${srcs} DEPS ${ARG_DEPS})
endfunction()

# torvane_glob_tests(<prefix> DEPS ...): one test binary, <prefix>_tests, of
# every *_test.cpp in the current directory. A unit's tests share most of
# what they instantiate (GoogleTest, JSON, the fixtures), so they are
# compiled together in batches (TORVANE_TEST_UNITY) and linked once: a
# hundred sanitizer links and template instantiations repeated per file were
# most of the test tree's build. CTest still runs each test in a process of
# its own. Files listed after APART define file-local helpers under the same
# names as another file of the unit and are compiled on their own. The
# ThreadSanitizer build takes only the files named in TORVANE_TSAN_TESTS
# (<prefix>_<file stem>).
option(TORVANE_TEST_UNITY "Compile each unit's test files in batches" ON)
set(TORVANE_TEST_UNITY_BATCH 8 CACHE STRING "Test files compiled together in one batch")
function(torvane_glob_tests prefix)
  cmake_parse_arguments(ARG "" "TIMEOUT" "DEPS;LABELS;SUPPORT;APART" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  list(SORT tests)
  foreach(f ${ARG_APART})
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${f})
      message(FATAL_ERROR "torvane_glob_tests(${prefix}): APART names ${f}, which is not here")
    endif()
    set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/${f} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
  set(not_tsan)
  if(TORVANE_TSAN)
    set(kept)
    foreach(t ${tests})
      get_filename_component(stem ${t} NAME_WE)
      if(${prefix}_${stem} IN_LIST TORVANE_TSAN_TESTS)
        list(APPEND kept ${t})
      endif()
    endforeach()
    # A unit without concurrency tests keeps its target (its CMakeLists.txt
    # may set properties on it), outside every build and test list.
    if(kept)
      set(tests ${kept})
    else()
      set(not_tsan NOT_TSAN)
    endif()
  endif()
  set(timeout_arg)
  if(ARG_TIMEOUT)
    set(timeout_arg TIMEOUT ${ARG_TIMEOUT})
  endif()
  torvane_test(${prefix}_tests SOURCES ${tests} ${ARG_SUPPORT} DEPS ${ARG_DEPS} LABELS ${ARG_LABELS} ${timeout_arg}
               ${not_tsan})
  set_target_properties(${prefix}_tests PROPERTIES UNITY_BUILD ${TORVANE_TEST_UNITY}
                        UNITY_BUILD_BATCH_SIZE ${TORVANE_TEST_UNITY_BATCH})
endfunction()
