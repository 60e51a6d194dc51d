# The web tools' library speaks HTTP through libcurl and maps host names with libidn2.
target_link_libraries(quorvane_ext_web_tools PUBLIC CURL::libcurl PkgConfig::IDN2)
