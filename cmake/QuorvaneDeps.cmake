# Third-party libraries, found once and gathered into the interface target quorvane_deps.
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS url)
find_package(CURL REQUIRED)
# libcurl is opened at run time (src/ai/curl_library.cpp), by the name the loader gives it
# (its soname, from the file the development link points at), so only its headers are used
# at build time.
list(GET CURL_LIBRARIES 0 quorvane_curl_file)
get_filename_component(quorvane_curl_file "${quorvane_curl_file}" REALPATH)
get_filename_component(quorvane_curl_file "${quorvane_curl_file}" NAME)
set(QUORVANE_CURL_SONAME "libcurl.so.4")
if(quorvane_curl_file MATCHES "^(libcurl[^.]*\\.so\\.[0-9]+)")
  set(QUORVANE_CURL_SONAME "${CMAKE_MATCH_1}")
endif()
add_library(quorvane_curl_headers INTERFACE)
target_include_directories(quorvane_curl_headers INTERFACE ${CURL_INCLUDE_DIRS})
target_link_libraries(quorvane_curl_headers INTERFACE ${CMAKE_DL_LIBS})
find_package(OpenSSL REQUIRED)
# libcrypto is opened at run time too (src/support/crypto.cpp), the first time a digest or an
# encoding is asked for: linked in, the loader would map and relocate it before `main`.
get_filename_component(quorvane_crypto_file "${OPENSSL_CRYPTO_LIBRARY}" REALPATH)
get_filename_component(quorvane_crypto_file "${quorvane_crypto_file}" NAME)
set(QUORVANE_CRYPTO_SONAME "libcrypto.so.3")
if(quorvane_crypto_file MATCHES "^(libcrypto\\.so\\.[0-9]+)")
  set(QUORVANE_CRYPTO_SONAME "${CMAKE_MATCH_1}")
endif()
add_library(quorvane_crypto_headers INTERFACE)
target_include_directories(quorvane_crypto_headers INTERFACE ${OPENSSL_INCLUDE_DIR})
target_link_libraries(quorvane_crypto_headers INTERFACE ${CMAKE_DL_LIBS})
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
