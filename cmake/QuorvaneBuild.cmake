# Compiler settings, ccache, sanitizers, and the helpers that declare one component library,
# one test executable or one benchmark.

find_program(QUORVANE_CCACHE ccache)
if(QUORVANE_CCACHE)
  # Clones in other folders share the cache: paths below the checkout are hashed relative to
  # it, and the working directory (the build folder) is left out of the hash. Nothing passed
  # on the command line may name an absolute path of the checkout or the build folder.
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env
      "CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}" "CCACHE_NOHASHDIR=1"
      "CCACHE_SLOPPINESS=time_macros,include_file_mtime,include_file_ctime"
      ${QUORVANE_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_CXX_COMPILER_LAUNCHER})
endif()

add_compile_options(-Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
add_compile_definitions(BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_HAS_CO_AWAIT)

if(QUORVANE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # The sanitized executables are linked at a fixed address. Position-independent, the largest
  # test program carries over three million relative relocations, and each test process spent
  # about 0.85 s starting up against 0.45 s at a fixed address.
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
endif()

# Fuzzing build: every library gets libFuzzer's coverage hooks, the harnesses link libFuzzer
# (fuzz/CMakeLists.txt). clang 16 implements the conditionally trivial members that
# libstdc++ 12's <expected> needs but does not announce them yet; the definition below
# makes that header available.
if(QUORVANE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
    message(FATAL_ERROR "QUORVANE_FUZZ needs clang 16 or later: CC=clang-16 CXX=clang++-16")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L> -Wno-macro-redefined
                      -Wno-builtin-macro-redefined)
endif()

# lld links the large test executables several times faster than the default BFD linker
# (the server tests: 47 CPU seconds with BFD, 16 with lld). It is used whenever the compiler
# can drive it; QUORVANE_LLD=OFF keeps the default linker.
option(QUORVANE_LLD "Link with lld when it is installed" ON)
if(QUORVANE_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=lld" QUORVANE_HAVE_LLD)
  if(QUORVANE_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE RelWithDebInfo)
endif()
# Keep debug info small: it dominates link time for the test executables. -Og in place of -O1
# takes about 37% less compile CPU time under the sanitizers (seven units measured: 478 -> 301
# CPU seconds; the HTTP server 75 -> 52, the handler actor 64 -> 37, a batch of the session
# tests 92 -> 51). -O0 saves less over the seven (336), and -g0 is 30% faster on one and
# slower on two.
set(QUORVANE_DEBUG_FLAGS "-Og -g1" CACHE STRING "Optimisation and debug flags of the Debug (test) build")
set(CMAKE_CXX_FLAGS_DEBUG "${QUORVANE_DEBUG_FLAGS}")
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG")

# Batches: the sources of one library or test executable are compiled a few at a time, as one
# unit per batch, so that the headers they share are parsed once per batch and the templates
# they share are instantiated once. Each batch is a source generated in the build folder that
# includes its members by their path relative to src/ (or tests/), so that its text, and with
# it the compiler cache's key, is the same for every clone. A batch takes members in path order
# until their summed size would pass QUORVANE_BATCH_BYTES or their number QUORVANE_BATCH_SIZE;
# a source larger than the budget, or one with compile properties of its own, stays alone.
# QUORVANE_BATCH=OFF compiles file by file.
#
# Members of one batch share one unit: file-local names (anonymous namespaces, `static`) must
# be distinct across a batch. scripts/check-batches.py lists the names that two members of a
# batch declare at the same scope, including those that would compile as overloads.
#
# The sizes are measured. Under the test flags sixteen sources of src/session take 53 CPU
# seconds as one batch and 101 as four batches of four; twelve session tests take 101 as one
# batch and 161 as three (under -O1 four sources of src/extensions took 45 as one batch and 76
# one by one). Batches of up to 32 take the whole of src/session in 107 s where two batches of
# 16 took 184, and src/server in 150 where three units took 183. Without sanitizers all 22 sources of src/extensions take 28 s as one unit and
# 304 one by one, and the release build takes 47% of its file-by-file CPU time with batches
# of 8, 34% with batches of up to 32 (a whole component, where no batch takes much longer than
# the slowest single source did).
# The sources listed in QUORVANE_BATCH_ALONE are the slowest single units (scripts/build-times.sh)
# under -O1 and -O2: in a batch of 32 they would make it the slowest step by far. Under the
# test flags (-Og) they join the batches, where they share the parsing of
# their headers.
option(QUORVANE_BATCH "Compile the sources of each library and test executable in batches" ON)
set(QUORVANE_BATCH_SIZE "" CACHE STRING "Most sources in one batch (empty: 32)")
set(QUORVANE_BATCH_BYTES "" CACHE STRING "Most summed source bytes in one batch (empty: 250000)")
set(quorvane_batch_size ${QUORVANE_BATCH_SIZE})
set(quorvane_batch_bytes ${QUORVANE_BATCH_BYTES})
if(NOT quorvane_batch_size)
  set(quorvane_batch_size 32)
endif()
if(NOT quorvane_batch_bytes)
  set(quorvane_batch_bytes 250000)
endif()
set(QUORVANE_BATCH_ALONE
  src/bundled_extensions/bundled_source.cpp
  src/cli/modes.cpp
  src/core/event_line.cpp
  src/ext/mcp/stdio.cpp
  src/ext/mode/extension.cpp
  src/ext/web_tools/search.cpp
  src/extensions/host_session.cpp
  src/extensions/snapshot.cpp
  src/http/serve.cpp
  src/ai/request_driver.cpp
  src/acp/agent.cpp
  src/server/bootstrap.cpp
  src/server/handler/actor.cpp
  src/server/handler/recap.cpp
  src/server/handler/router.cpp
  src/server/handler/slash_execute.cpp
  src/storage/file_session_repository.cpp
  src/storage/file_session_repository_async.cpp
  src/tools/process/shell_tool.cpp
  tests/acp/acp_test.cpp
  tests/bundled_extensions/bundled_source_test.cpp
  tests/cli/builtin_extensions_e2e_test.cpp
  tests/cli/exec_e2e_test.cpp
  tests/cli/model_limits_e2e_test.cpp
  tests/cli/permissions_e2e_test.cpp
  tests/cli/transport_test.cpp
  tests/core/server_message_test.cpp
  tests/ext/channels_test.cpp
  tests/ext/mode_test.cpp
  tests/ext/todo_test.cpp
  tests/extensions/host_session_test.cpp
  tests/http/conversation/stream_test.cpp
  tests/http/http_config_routes_test.cpp
  tests/http/http_lifecycle_routes_test.cpp
  tests/server/bootstrap_test.cpp
  tests/server/handler_actor_test.cpp
  tests/server/handler_dispatch_test.cpp
  tests/server/handler_slash_test.cpp
  tests/server/turn_repair_window_test.cpp
  tests/server/turn_scheduler_test.cpp
  tests/session/pipeline_turn_test.cpp
  tests/session/served_turn_test.cpp
  tests/session/turn_runner_test.cpp
  tests/support/async_test.cpp
  tests/tools/files_tools_test.cpp
  tests/tools/process_shell_test.cpp
  tests/tools/process_terminal_test.cpp)

# Sources that the compiler reads from a clean start: each compiled as itself, or first in a
# batch that includes nothing before it. Whatever such a source includes first is compiled
# exactly as it would be alone, so the header check (tests/CMakeLists.txt) needs no unit of
# its own for that header. Sources with compile definitions or options of their own are left
# out: their first include does not see the flags the header check uses.
define_property(GLOBAL PROPERTY QUORVANE_CLEAN_START_SOURCES
  BRIEF_DOCS "Sources compiled from a clean start (their first include compiles as if alone)"
  FULL_DOCS "Collected by quorvane_batch for the header check.")
function(quorvane_note_clean_start source)
  get_source_file_property(defs ${source} COMPILE_DEFINITIONS)
  get_source_file_property(opts ${source} COMPILE_OPTIONS)
  if(NOT defs AND NOT opts)
    set_property(GLOBAL APPEND PROPERTY QUORVANE_CLEAN_START_SOURCES ${source})
  endif()
endfunction()

# quorvane_remove_stale(<dir> <kept sources...>): removes the generated sources in <dir> that
# this configuration no longer writes; left from an earlier one, they would only confuse
# scripts/build-times.sh.
function(quorvane_remove_stale dir)
  file(GLOB stale ${dir}/*.cpp)
  if(stale AND ARGN)
    list(REMOVE_ITEM stale ${ARGN})
  endif()
  if(stale)
    file(REMOVE ${stale})
  endif()
endfunction()

# quorvane_write_batch(<batch> <target> <first header> <members...>)
# Writes one batch: <first header> (one of ours, or empty) from a clean start, then for a batch
# of tests GoogleTest's headers, then the members. A test that brings one of our own `testing`
# namespaces into the global one (`using namespace quorvane::session;`) makes the name
# `testing` ambiguous in GoogleTest's headers when a later member is the first to include them.
function(quorvane_write_batch batch target first_header)
  set(text "// Generated by CMake: one unit of ${target}.\n")
  if(first_header)
    string(APPEND text "#include \"${first_header}\"\n")
  endif()
  get_property(test_batches GLOBAL PROPERTY QUORVANE_TEST_BATCHES)
  if(batch IN_LIST test_batches)
    string(APPEND text "#include <gmock/gmock.h>\n#include <gtest/gtest.h>\n")
  endif()
  foreach(member ${ARGN})
    string(APPEND text "#include \"${member}\"\n")
  endforeach()
  file(CONFIGURE OUTPUT ${batch} CONTENT "${text}")
endfunction()

# quorvane_batch(<out var> <target> <root> <sources...>)
# Sets <out var> to the sources to compile for <target>: the generated batches and the sources
# that stay alone. <root> is the include root the batches name their members from.
function(quorvane_batch out target root)
  set(sources ${ARGN})
  if(NOT QUORVANE_BATCH)
    foreach(source ${sources})
      quorvane_note_clean_start(${source})
    endforeach()
    set(${out} ${sources} PARENT_SCOPE)
    return()
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/batch/${target})
  set(result)
  set(members)
  set(bytes 0)
  set(wanted)
  # Writes the batch of the members gathered so far (a single member is compiled as itself).
  macro(quorvane_batch_flush)
    list(LENGTH members count)
    if(count EQUAL 1)
      list(APPEND result ${root}/${members})
      quorvane_note_clean_start(${root}/${members})
    elseif(count GREATER 1)
      list(GET members 0 first)
      string(REGEX REPLACE "\\.cpp$" "" first "${first}")
      string(REPLACE "/" "." first "${first}")
      math(EXPR more "${count} - 1")
      set(batch ${dir}/${first}+${more}.cpp)
      if(root STREQUAL "${PROJECT_SOURCE_DIR}/tests")
        # Written by the header check (tests/CMakeLists.txt), which chooses the header of ours
        # that each batch of tests begins with.
        set_property(GLOBAL APPEND PROPERTY QUORVANE_TEST_BATCHES ${batch})
        set_property(GLOBAL PROPERTY QUORVANE_BATCH_TARGET_${batch} ${target})
        set_property(GLOBAL PROPERTY QUORVANE_BATCH_MEMBERS_${batch} ${members})
      else()
        list(GET members 0 first_member)
        quorvane_note_clean_start(${root}/${first_member})
        quorvane_write_batch(${batch} ${target} "" ${members})
      endif()
      # g++ warns of a type in one member that uses a file-local type of that member, as it
      # would in a header; in a batch that is what the member was written to be.
      set_source_files_properties(${batch} PROPERTIES
        COMPILE_OPTIONS "$<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>")
      list(APPEND result ${batch})
      list(APPEND wanted ${batch})
    endif()
    set(members)
    set(bytes 0)
  endmacro()
  foreach(source ${sources})
    file(RELATIVE_PATH rel ${root} ${source})
    file(SIZE ${source} size)
    get_source_file_property(defs ${source} COMPILE_DEFINITIONS)
    get_source_file_property(opts ${source} COMPILE_OPTIONS)
    # A source of the tests whose path also names a file under src/ would be shadowed by it.
    set(shadowed FALSE)
    if(NOT root STREQUAL "${PROJECT_SOURCE_DIR}/src" AND EXISTS ${PROJECT_SOURCE_DIR}/src/${rel})
      set(shadowed TRUE)
    endif()
    file(RELATIVE_PATH from_top ${PROJECT_SOURCE_DIR} ${source})
    if(defs OR opts OR shadowed OR rel MATCHES "^\\.\\." OR size GREATER quorvane_batch_bytes
       OR (from_top IN_LIST QUORVANE_BATCH_ALONE AND NOT QUORVANE_SANITIZE))
      list(APPEND result ${source})
      quorvane_note_clean_start(${source})
      continue()
    endif()
    math(EXPR after "${bytes} + ${size}")
    list(LENGTH members count)
    if(after GREATER quorvane_batch_bytes OR count GREATER_EQUAL quorvane_batch_size)
      quorvane_batch_flush()
    endif()
    list(APPEND members ${rel})
    math(EXPR bytes "${bytes} + ${size}")
  endforeach()
  quorvane_batch_flush()
  quorvane_remove_stale(${dir} ${wanted})
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# quorvane_component(<name> DIR <dir under src> DEPS <components...> LIBS <third-party...>)
# Declares the static library quorvane_<name> from every .cpp under src/<dir> (sub-directories
# that are components of their own are excluded by listing them in EXCLUDE). DEPS are lower
# components, LIBS the third-party targets beyond quorvane_deps that this component calls.
function(quorvane_component name)
  cmake_parse_arguments(ARG "FRONT_END" "DIR" "DEPS;EXCLUDE;LIBS" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR ${name})
  endif()
  quorvane_layer(${name} ${ARG_DIR} ${ARG_DEPS})
  if(ARG_FRONT_END)
    set_property(GLOBAL APPEND PROPERTY QUORVANE_FRONT_ENDS ${name})
  endif()
  set(base ${PROJECT_SOURCE_DIR}/src/${ARG_DIR})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${base}/*.cpp)
  foreach(ex ${ARG_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "^${base}/${ex}/")
  endforeach()
  if(srcs)
    quorvane_batch(srcs quorvane_${name} ${PROJECT_SOURCE_DIR}/src ${srcs})
    add_library(quorvane_${name} STATIC ${srcs})
    target_include_directories(quorvane_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(quorvane_${name} PUBLIC quorvane_deps ${ARG_DEPS} ${ARG_LIBS})
  else()
    add_library(quorvane_${name} INTERFACE)
    target_include_directories(quorvane_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(quorvane_${name} INTERFACE quorvane_deps ${ARG_DEPS} ${ARG_LIBS})
  endif()
endfunction()

# quorvane_layer(<name> <dir under src> <libraries...>)
# Records a component for the include check: its directory and the components among its
# libraries (the `quorvane_` ones), which are the only ones its sources may include.
function(quorvane_layer name dir)
  set(deps)
  foreach(lib ${ARGN})
    if(lib MATCHES "^quorvane_(.+)$")
      list(APPEND deps ${CMAKE_MATCH_1})
    endif()
  endforeach()
  list(JOIN deps "," deps)
  set_property(GLOBAL APPEND PROPERTY QUORVANE_LAYERS "${name}|${dir}|${deps}")
endfunction()

# quorvane_check_includes(<targets...>)
# Writes the recorded components to the build folder and checks every include under src/
# against them (cmake/check_includes.cmake) before the given targets build, so that an
# include the layering does not allow fails the build.
function(quorvane_check_includes)
  get_property(layers GLOBAL PROPERTY QUORVANE_LAYERS)
  get_property(front_ends GLOBAL PROPERTY QUORVANE_FRONT_ENDS)
  set(text "# Generated from src/CMakeLists.txt: the components, lowest first.\n")
  string(APPEND text "set(quorvane_layers\n")
  foreach(entry ${layers})
    string(APPEND text "  \"${entry}\"\n")
  endforeach()
  string(APPEND text ")\nset(quorvane_front_ends ${front_ends})\n")
  set(file ${CMAKE_BINARY_DIR}/include_layers.cmake)
  file(CONFIGURE OUTPUT ${file} CONTENT "${text}" @ONLY)
  set(src ${PROJECT_SOURCE_DIR}/src)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${src}/*.cpp ${src}/*.hpp)
  set(stamp ${CMAKE_BINARY_DIR}/include_check.stamp)
  set(script ${PROJECT_SOURCE_DIR}/cmake/check_includes.cmake)
  set(allow ${PROJECT_SOURCE_DIR}/cmake/front_end_include_exceptions.cmake)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DSRC_ROOT=${src} -DLAYERS=${file} -DALLOW=${allow} -DSTAMP=${stamp} -P ${script}
    DEPENDS ${sources} ${file} ${script} ${allow}
    COMMENT "Checking the includes of src/ against the layering")
  add_custom_target(quorvane_include_check ALL DEPENDS ${stamp})
  foreach(target ${ARGN})
    add_dependencies(${target} quorvane_include_check)
  endforeach()
endfunction()

# quorvane_tests(<name> DIR <dir under tests> DEPS <libs...> EXCLUDE <sub-dirs...>)
# One GoogleTest executable per test directory; every TEST is its own CTest case.
# Sub-directories that are test executables of their own are listed in EXCLUDE.
function(quorvane_tests name)
  cmake_parse_arguments(ARG "" "DIR" "DEPS;EXCLUDE" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR ${name})
  endif()
  set(base ${PROJECT_SOURCE_DIR}/tests/${ARG_DIR})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${base}/*.cpp)
  foreach(ex ${ARG_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "^${base}/${ex}/")
  endforeach()
  if(NOT srcs)
    return()
  endif()
  set(exe quorvane_${name}_tests)
  quorvane_batch(srcs ${exe} ${PROJECT_SOURCE_DIR}/tests ${srcs})
  add_executable(${exe} ${srcs})
  target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${exe} PRIVATE ${ARG_DEPS} quorvane_testing GTest::gmock GTest::gtest_main)
  # Listing the tests of a large sanitized executable takes seconds on a loaded machine; the
  # default limit of 5 s made the whole executable's tests fail to run there.
  gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1;UBSAN_OPTIONS=print_stacktrace=1")
endfunction()

# quorvane_bench(<name> SOURCES <files...> DEPS <libs...>)
function(quorvane_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(exe quorvane_bench_${name})
  add_executable(${exe} ${ARG_SOURCES})
  target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${exe} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  # Benchmarks measure the release build and are not run by the tests. Under the sanitizers
  # they are only built, so their own code is compiled uninstrumented (about a quarter less
  # compile time) and linked with the sanitizer runtime that the libraries need.
  if(QUORVANE_SANITIZE)
    target_compile_options(${exe} PRIVATE -fno-sanitize=all)
  endif()
endfunction()
