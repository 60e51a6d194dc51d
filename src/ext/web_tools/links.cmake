# The web tools' library speaks HTTP through libcurl (opened by the ai component) and maps
# host names with libidn2.
target_link_libraries(quorvane_ext_web_tools PUBLIC quorvane_curl_headers PkgConfig::IDN2)
