# Sanitizer and fuzzing builds, each in a build folder of its own (scripts/run-sanitizers,
# scripts/run-fuzz).
#
#   -DON_SANITIZE=address  AddressSanitizer + UndefinedBehaviorSanitizer; every finding
#                          ends the process, so a finding fails its test.
#   -DON_SANITIZE=thread   ThreadSanitizer.
#   -DON_BUILD_FUZZ=ON     the libFuzzer targets under fuzz/ (clang only; implies address).
#
# Included before any target is defined: the flags apply to the library, the binary and
# the tests alike, never to the third-party libraries installed on the system.
set(ON_SANITIZE "" CACHE STRING "Sanitizer build: address (ASan+UBSan), thread (TSan) or empty")
set_property(CACHE ON_SANITIZE PROPERTY STRINGS "" address thread)
option(ON_BUILD_FUZZ "Build the libFuzzer targets under fuzz/ (clang)" OFF)

set(on_clang FALSE)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(on_clang TRUE)
endif()

if(ON_BUILD_FUZZ)
  if(NOT on_clang)
    message(FATAL_ERROR "ON_BUILD_FUZZ needs clang (libFuzzer): configure with -DCMAKE_CXX_COMPILER=clang++")
  endif()
  if(ON_SANITIZE STREQUAL "")
    set(ON_SANITIZE address CACHE STRING "" FORCE)
  elseif(NOT ON_SANITIZE STREQUAL "address")
    message(FATAL_ERROR "ON_BUILD_FUZZ runs under ASan+UBSan: it cannot share a build with ON_SANITIZE=${ON_SANITIZE}")
  endif()
endif()

if(on_clang)
  # libbacktrace (used by the fault reports' stack traces) ships with g++, its header in
  # g++'s own include folder: searched after clang's, so clang's intrinsics still win.
  execute_process(COMMAND gcc -print-file-name=include OUTPUT_VARIABLE on_gcc_include
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(on_gcc_include AND EXISTS ${on_gcc_include}/backtrace.h)
    add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:SHELL:-idirafter ${on_gcc_include}>")
  endif()
endif()

set(on_sanitize_flags)
if(ON_SANITIZE STREQUAL "address")
  set(on_sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  if(on_clang)
    # clang 14 cannot emit the function-type check's prologue data for the split parts of
    # a coroutine ("Cannot represent a difference across sections"); that check only
    # concerns calls through mistyped function pointers.
    list(APPEND on_sanitize_flags -fno-sanitize=function)
  endif()
  if(on_clang)
    # Coverage feedback for libFuzzer in the whole ASan build, so the fuzz targets link
    # against the same library the sanitized tests use and need no build of their own.
    list(APPEND on_sanitize_flags -fsanitize=fuzzer-no-link)
  endif()
elseif(ON_SANITIZE STREQUAL "thread")
  set(on_sanitize_flags -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT ON_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ON_SANITIZE must be address, thread or empty, not '${ON_SANITIZE}'")
endif()

if(on_sanitize_flags)
  # Quicker builds and runs than -O2 -g, with stack traces that still name every line;
  # assertions (Boost's included) stay on.
  if(on_clang)
    set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -gline-tables-only")
  else()
    set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -g1")
  endif()
  add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:${on_sanitize_flags}>")
  # -fsanitize=fuzzer-no-link is a compile-time switch only.
  list(REMOVE_ITEM on_sanitize_flags -fsanitize=fuzzer-no-link)
  add_link_options(${on_sanitize_flags})
endif()
