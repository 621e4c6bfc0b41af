# Every external dependency is a Debian 12 package; scripts/setup.sh installs
# them all. A missing one stops the configure step with the package to install.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

macro(torvane_require_pkg var module package)
  pkg_check_modules(${var} IMPORTED_TARGET ${module})
  if(NOT ${var}_FOUND)
    message(FATAL_ERROR "Missing dependency ${module}: install the Debian package '${package}' (scripts/setup.sh installs everything)")
  endif()
endmacro()

macro(torvane_require_header var header package)
  find_path(${var} ${header})
  if(NOT ${var})
    message(FATAL_ERROR "Missing header ${header}: install the Debian package '${package}' (scripts/setup.sh installs everything)")
  endif()
endmacro()

macro(torvane_require_package name package)
  find_package(${name} CONFIG QUIET)
  if(NOT ${name}_FOUND)
    find_package(${name} QUIET)
  endif()
  if(NOT ${name}_FOUND)
    message(FATAL_ERROR "Missing dependency ${name}: install the Debian package '${package}' (scripts/setup.sh installs everything)")
  endif()
endmacro()

torvane_require_package(nlohmann_json nlohmann-json3-dev)
torvane_require_package(yaml-cpp libyaml-cpp-dev)
torvane_require_package(fmt libfmt-dev)
torvane_require_package(absl libabsl-dev)
torvane_require_package(SQLiteCpp libsqlitecpp-dev)
torvane_require_package(OpenSSL libssl-dev)
torvane_require_package(CURL libcurl4-openssl-dev)
torvane_require_pkg(SQLITE3 sqlite3 libsqlite3-dev)
torvane_require_pkg(HIREDIS hiredis libhiredis-dev)
torvane_require_pkg(MAXMINDDB libmaxminddb libmaxminddb-dev)
torvane_require_pkg(MICROHTTPD libmicrohttpd libmicrohttpd-dev)
# cpp-httplib serves only the tests' own stand-in peers (tests/support) and
# the benchmarks' clients.
if(TORVANE_TESTS OR TORVANE_BENCH)
  torvane_require_pkg(HTTPLIB cpp-httplib libcpp-httplib-dev)
endif()
torvane_require_pkg(LIBCRYPT libxcrypt libcrypt-dev)
torvane_require_header(ASIO_INCLUDE_DIR asio.hpp libasio-dev)

add_library(torvane_asio INTERFACE)
target_include_directories(torvane_asio INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(torvane_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
# asio looks for clang's coroutines in <experimental/coroutine>, which
# libstdc++ does not have; clang 14 with libstdc++ 12 has the standard ones.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_compile_definitions(torvane_asio INTERFACE ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1)
endif()
target_link_libraries(torvane_asio INTERFACE Threads::Threads)

# The benchmarks reuse the tests' fixtures (tests/support links GoogleTest).
if(TORVANE_TESTS OR TORVANE_BENCH)
  torvane_require_package(GTest libgtest-dev)
endif()
if(TORVANE_BENCH)
  find_package(benchmark CONFIG QUIET)
  if(NOT benchmark_FOUND)
    message(FATAL_ERROR "Missing dependency benchmark: install the Debian package 'libbenchmark-dev' (or configure with -DTORVANE_BENCH=OFF)")
  endif()
endif()
