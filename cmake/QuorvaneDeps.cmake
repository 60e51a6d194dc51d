# Third-party libraries, found once and gathered into the interface target quorvane_deps.
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS url)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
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
