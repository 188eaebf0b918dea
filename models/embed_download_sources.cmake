# Writes the download sources file into a C++ source as one string (run at build time).
# Usage: cmake -DIN=<json> -DOUT=<cpp> -P embed_download_sources.cmake
file(READ "${IN}" content)
if(content MATCHES "\\)qvjson\"")
  message(FATAL_ERROR "${IN} must not contain the text )qvjson\"")
endif()
set(text "// Generated at build time from models/download_sources.json: do not edit.\n#include <string_view>\n\nnamespace qv {\nextern const std::string_view kBuiltInDownloadSources;\nconst std::string_view kBuiltInDownloadSources = R\"qvjson(${content})qvjson\";\n}  // namespace qv\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${text}")
