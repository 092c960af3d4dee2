# The console's pages, style sheet and browser libraries, compiled into the binary.
#
# Included by the top-level CMakeLists.txt, this file fetches the browser libraries with
# `npm ci` (exact versions pinned by package.json and package-lock.json at the repository
# root) into the build folder, makes a gzip copy of every static file, and assembles all
# files into order_notifier_core with .incbin, together with a table that names them.
# Run with `cmake -DON_ASSET_STEP=... -P assets.cmake`, it performs one build step.

# ---- Build steps (script mode) ----------------------------------------------------------
if(CMAKE_SCRIPT_MODE_FILE)
  if(ON_ASSET_STEP STREQUAL "fetch")
    # Fresh copies of the manifest and lock next to node_modules, then a clean install.
    file(COPY ${ON_SOURCE_DIR}/package.json ${ON_SOURCE_DIR}/package-lock.json DESTINATION ${ON_NPM_DIR})
    execute_process(
      COMMAND ${ON_NPM} ci --ignore-scripts --no-audit --no-fund --loglevel=error
      WORKING_DIRECTORY ${ON_NPM_DIR}
      RESULT_VARIABLE rc
      OUTPUT_VARIABLE out
      ERROR_VARIABLE out)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR
        "\nCould not fetch the console's browser libraries (vue, axios, element-ui) from the "
        "npm registry: `npm ci` in ${ON_NPM_DIR} failed (${rc}).\n"
        "The build needs the npm registry (or a filled npm cache) to embed them.\n"
        "npm said:\n${out}")
    endif()
    foreach(f IN LISTS ON_NPM_FILES)
      if(NOT EXISTS ${ON_NPM_DIR}/node_modules/${f})
        message(FATAL_ERROR "npm ci finished but node_modules/${f} is missing; check package-lock.json")
      endif()
      # npm keeps the publisher's timestamps; touching keeps this step from re-running.
      file(TOUCH_NOCREATE ${ON_NPM_DIR}/node_modules/${f})
    endforeach()
    file(TOUCH ${ON_NPM_DIR}/npm-ci.stamp)
  elseif(ON_ASSET_STEP STREQUAL "gzip")
    execute_process(COMMAND ${ON_GZIP} -9 -n -c ${ON_IN} OUTPUT_FILE ${ON_OUT}.tmp RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "gzip of ${ON_IN} failed (${rc})")
    endif()
    file(RENAME ${ON_OUT}.tmp ${ON_OUT})
  else()
    message(FATAL_ERROR "unknown asset step '${ON_ASSET_STEP}'")
  endif()
  return()
endif()

# ---- Configure ------------------------------------------------------------------------
find_program(ON_NPM npm)
if(NOT ON_NPM)
  message(FATAL_ERROR
    "npm was not found. The console's browser libraries are fetched from the npm registry "
    "at build time: install nodejs and npm (scripts/install-deps does).")
endif()
find_program(ON_GZIP gzip REQUIRED)

set(ON_NPM_DIR ${CMAKE_BINARY_DIR}/npm)
set(ON_ASSET_GEN_DIR ${CMAKE_BINARY_DIR}/generated/assets)
file(MAKE_DIRECTORY ${ON_NPM_DIR} ${ON_ASSET_GEN_DIR})

# node_modules file -> name inside the embedded set (the address it is served at follows).
set(ON_NPM_MAP
  "vue/dist/vue.min.js=static/js/vue-vexa.js"
  "axios/dist/axios.min.js=static/js/axios.min.js"
  "element-ui/lib/index.js=static/js/element-ui@2.15.14/index.js"
  "element-ui/lib/theme-chalk/index.css=static/css/theme-chalk/indexVexa.css"
  "element-ui/lib/theme-chalk/fonts/element-icons.ttf=static/css/theme-chalk/fonts/element-icons.ttf"
  "element-ui/lib/theme-chalk/fonts/element-icons.woff=static/css/theme-chalk/fonts/element-icons.woff")

set(npm_files)
set(npm_outputs)
foreach(pair IN LISTS ON_NPM_MAP)
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 src)
  list(APPEND npm_files ${src})
  list(APPEND npm_outputs ${ON_NPM_DIR}/node_modules/${src})
endforeach()

add_custom_command(
  OUTPUT ${ON_NPM_DIR}/npm-ci.stamp ${npm_outputs}
  COMMAND ${CMAKE_COMMAND} -DON_ASSET_STEP=fetch -DON_SOURCE_DIR=${CMAKE_SOURCE_DIR}
          -DON_NPM_DIR=${ON_NPM_DIR} -DON_NPM=${ON_NPM} "-DON_NPM_FILES=${npm_files}"
          -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS ${CMAKE_SOURCE_DIR}/package.json ${CMAKE_SOURCE_DIR}/package-lock.json ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Fetching the console's browser libraries (npm ci)"
  VERBATIM)

# Every embedded file: "absolute source path=name in the set".
set(entries)
foreach(pair IN LISTS ON_NPM_MAP)
  string(REPLACE "=" ";" parts "${pair}")
  list(GET parts 0 src)
  list(GET parts 1 name)
  list(APPEND entries "${ON_NPM_DIR}/node_modules/${src}=${name}")
endforeach()
file(GLOB template_files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/web/templates/*)
foreach(f IN LISTS template_files)
  if(NOT IS_DIRECTORY ${f})
    get_filename_component(n ${f} NAME)
    list(APPEND entries "${f}=templates/${n}")
  endif()
endforeach()
file(GLOB_RECURSE static_files CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR}/web/static ${CMAKE_SOURCE_DIR}/web/static/*)
foreach(rel IN LISTS static_files)
  list(APPEND entries "${CMAKE_SOURCE_DIR}/web/static/${rel}=static/${rel}")
endforeach()

# Assembly with one .incbin per file (and per gzip copy), and the C++ table naming them.
set(asm ".section .rodata.on_assets,\"a\",@progbits\n")
set(decls "")
set(rows "")
set(deps)
set(index 0)
foreach(entry IN LISTS entries)
  string(REPLACE "=" ";" parts "${entry}")
  list(GET parts 0 path)
  list(GET parts 1 name)
  list(APPEND deps ${path})
  set(sym on_asset_${index})
  string(APPEND asm ".balign 16\n.globl ${sym}\n${sym}:\n.incbin \"${path}\"\n.globl ${sym}_end\n${sym}_end:\n")
  string(APPEND decls "extern \"C\" const char ${sym}[], ${sym}_end[];\n")
  set(gz "{}")
  if(name MATCHES "^static/")
    set(gz_path ${ON_ASSET_GEN_DIR}/${sym}.gz)
    add_custom_command(
      OUTPUT ${gz_path}
      COMMAND ${CMAKE_COMMAND} -DON_ASSET_STEP=gzip -DON_GZIP=${ON_GZIP} -DON_IN=${path} -DON_OUT=${gz_path}
              -P ${CMAKE_CURRENT_LIST_FILE}
      DEPENDS ${path}
      COMMENT "Compressing ${name}"
      VERBATIM)
    list(APPEND deps ${gz_path})
    string(APPEND asm ".balign 16\n.globl ${sym}_gz\n${sym}_gz:\n.incbin \"${gz_path}\"\n.globl ${sym}_gz_end\n${sym}_gz_end:\n")
    string(APPEND decls "extern \"C\" const char ${sym}_gz[], ${sym}_gz_end[];\n")
    set(gz "Span(${sym}_gz, ${sym}_gz_end)")
  endif()
  string(APPEND rows "    {\"${name}\", Span(${sym}, ${sym}_end), ${gz}},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND asm ".section .note.GNU-stack,\"\",@progbits\n")

# Rewritten only when the text changes, so a re-configure rebuilds nothing by itself.
function(on_write_if_changed path text)
  file(WRITE ${path}.tmp "${text}")
  file(COPY_FILE ${path}.tmp ${path} ONLY_IF_DIFFERENT)
  file(REMOVE ${path}.tmp)
endfunction()

on_write_if_changed(${ON_ASSET_GEN_DIR}/assets_data.S "${asm}")
on_write_if_changed(${ON_ASSET_GEN_DIR}/assets_table.cpp
"// Generated by cmake/assets.cmake: the table of files compiled into the binary.
#include <cstdint>

#include \"routes/embedded.hpp\"

${decls}
namespace routes {
namespace {
std::string_view Span(const char* begin, const char* end) {
  return {begin, static_cast<size_t>(reinterpret_cast<uintptr_t>(end) - reinterpret_cast<uintptr_t>(begin))};
}
}  // namespace

std::span<const EmbeddedFile> EmbeddedFiles() {
  static const EmbeddedFile kFiles[] = {
${rows}  };
  return kFiles;
}

}  // namespace routes
")

set_source_files_properties(${ON_ASSET_GEN_DIR}/assets_data.S PROPERTIES OBJECT_DEPENDS "${deps}")
# A library of their own, linked by whoever links the service's library: the service's
# sources then compile while npm still downloads.
add_library(order_notifier_assets STATIC ${ON_ASSET_GEN_DIR}/assets_data.S ${ON_ASSET_GEN_DIR}/assets_table.cpp)
target_include_directories(order_notifier_assets PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(order_notifier_core INTERFACE order_notifier_assets)

# The console's fault reports print stack traces through GCC's static libbacktrace.
# (The library ships with g++ and is found on its own search path.)
target_link_libraries(order_notifier_core PUBLIC backtrace)
