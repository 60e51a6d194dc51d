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
# Keep debug info small: it dominates link time for the test executables.
set(CMAKE_CXX_FLAGS_DEBUG "-O1 -g1")
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG")

# quorvane_component(<name> DIR <dir under src> DEPS <components...> LIBS <third-party...>)
# Declares the static library quorvane_<name> from every .cpp under src/<dir> (sub-directories
# that are components of their own are excluded by listing them in EXCLUDE). DEPS are lower
# components, LIBS the third-party targets beyond quorvane_deps that this component calls.
function(quorvane_component name)
  cmake_parse_arguments(ARG "" "DIR" "DEPS;EXCLUDE;LIBS" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR ${name})
  endif()
  set(base ${PROJECT_SOURCE_DIR}/src/${ARG_DIR})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${base}/*.cpp)
  foreach(ex ${ARG_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "^${base}/${ex}/")
  endforeach()
  if(srcs)
    add_library(quorvane_${name} STATIC ${srcs})
    target_include_directories(quorvane_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(quorvane_${name} PUBLIC quorvane_deps ${ARG_DEPS} ${ARG_LIBS})
  else()
    add_library(quorvane_${name} INTERFACE)
    target_include_directories(quorvane_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(quorvane_${name} INTERFACE quorvane_deps ${ARG_DEPS} ${ARG_LIBS})
  endif()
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
endfunction()
