# Third-party libraries, found once and gathered into the interface target quorvane_deps.
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS url)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)

# A library the program opens at run time (src/support/shared_library.hpp) instead of linking
# it: only its headers are used at build time, and it is opened by the name the loader gives
# it (its soname, taken from the file the development link points at, `fallback` when that
# name does not show it). Makes `<target>` for the headers and sets `<soname_var>`.
function(quorvane_run_time_library target soname_var file stem fallback)
  get_filename_component(real "${file}" REALPATH)
  get_filename_component(name "${real}" NAME)
  set(soname "${fallback}")
  if(name MATCHES "^(${stem}\\.so\\.[0-9]+)")
    set(soname "${CMAKE_MATCH_1}")
  endif()
  set(${soname_var} "${soname}" PARENT_SCOPE)
  add_library(${target} INTERFACE)
  target_include_directories(${target} INTERFACE ${ARGN})
  target_link_libraries(${target} INTERFACE ${CMAKE_DL_LIBS})
endfunction()

# libcurl (src/ai/curl_library.cpp), opened beside the start of a mode that makes requests.
list(GET CURL_LIBRARIES 0 quorvane_curl_file)
quorvane_run_time_library(quorvane_curl_headers QUORVANE_CURL_SONAME "${quorvane_curl_file}" "libcurl[^.]*"
                          "libcurl.so.4" ${CURL_INCLUDE_DIRS})
# libcrypto (src/support/crypto.cpp), opened the first time a digest or an encoding is asked
# for: linked in, the loader would map and relocate it before `main`.
quorvane_run_time_library(quorvane_crypto_headers QUORVANE_CRYPTO_SONAME "${OPENSSL_CRYPTO_LIBRARY}" "libcrypto"
                          "libcrypto.so.3" ${OPENSSL_INCLUDE_DIR})
find_package(nlohmann_json REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(CLI11 CONFIG REQUIRED)
find_package(fmt REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)
pkg_check_modules(TIFF REQUIRED IMPORTED_TARGET libtiff-4)
if(QUORVANE_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(QUORVANE_BENCH)
  find_package(benchmark REQUIRED)
endif()

# What every component may use: threads, Boost's header-only libraries (Asio, Beast, UUID),
# fmt and nlohmann-json. Anything else a component names in its LIBS (see quorvane_component),
# so that a library links only what it uses.
add_library(quorvane_deps INTERFACE)
target_link_libraries(quorvane_deps INTERFACE Threads::Threads Boost::headers nlohmann_json::nlohmann_json fmt::fmt)
