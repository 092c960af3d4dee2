# Precompiled headers for the service's own targets. Nearly every source file reaches
# Boost.Asio, Beast and Asio's TLS layer through utils/net.hpp, and parsing them is most
# of each file's compile time; one precompiled header shared by the library (and reused
# by the entry) parses them once per build. The test and benchmark targets keep plain
# compiles: their extra definitions would make the header unusable for them.
option(ON_PRECOMPILED_HEADERS "Precompile the Boost/Asio/Beast headers of the service" ON)
if(NOT ON_PRECOMPILED_HEADERS)
  return()
endif()

target_precompile_headers(order_notifier_core PRIVATE
  <boost/asio.hpp>
  <boost/asio/ssl.hpp>
  <boost/beast.hpp>
  <boost/json.hpp>
  <fmt/format.h>
  <chrono>
  <functional>
  <map>
  <memory>
  <mutex>
  <optional>
  <string>
  <string_view>
  <unordered_map>
  <variant>
  <vector>)
# These configure a Boost header by a definition of their own before including it.
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/routes/recovery.cpp
  PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
# The generated table includes one small header only.
set_source_files_properties(${CMAKE_BINARY_DIR}/generated/assets/assets_table.cpp
  PROPERTIES SKIP_PRECOMPILE_HEADERS ON)

# ccache caches compiles that use the header only when told that it cannot see the
# header's definitions or time macros; CMake includes it with -include, which ccache
# needs for GCC.
if(CCACHE_PROGRAM)
  set(ON_PCH_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${CCACHE_PROGRAM})
  set_target_properties(order_notifier_core PROPERTIES CXX_COMPILER_LAUNCHER "${ON_PCH_LAUNCHER}")
endif()

# The entry reuses the library's header (its one extra definition, the version, does not
# appear in it).
target_precompile_headers(order-notifier REUSE_FROM order_notifier_core)
if(CCACHE_PROGRAM)
  set_target_properties(order-notifier PROPERTIES CXX_COMPILER_LAUNCHER "${ON_PCH_LAUNCHER}")
endif()
