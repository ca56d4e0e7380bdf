# cmake -DDIR=<folder> -DOUT=<file.cpp> -P embed_files.cmake
#
# Writes a C++ source holding every file under DIR as bytes, with its path
# ("/" + its place under DIR) and content type, for qk::shell::UiFiles().
# Without DIR/index.html it writes a one-page placeholder, so the program
# builds without the interface's tool chain.
cmake_minimum_required(VERSION 3.25)

function(content_type file out)
  get_filename_component(ext "${file}" LAST_EXT)
  string(TOLOWER "${ext}" ext)
  set(types
    ".html=text/html\; charset=utf-8" ".js=text/javascript\; charset=utf-8" ".mjs=text/javascript\; charset=utf-8"
    ".css=text/css\; charset=utf-8" ".json=application/json" ".map=application/json" ".svg=image/svg+xml"
    ".png=image/png" ".ico=image/x-icon" ".webp=image/webp" ".jpg=image/jpeg" ".woff2=font/woff2" ".woff=font/woff"
    ".txt=text/plain\; charset=utf-8" ".webmanifest=application/manifest+json")
  set(type "application/octet-stream")
  foreach(t IN LISTS types)
    string(FIND "${t}" "=" eq)
    string(SUBSTRING "${t}" 0 ${eq} e)
    if(e STREQUAL ext)
      math(EXPR start "${eq} + 1")
      string(SUBSTRING "${t}" ${start} -1 type)
      break()
    endif()
  endforeach()
  set(${out} "${type}" PARENT_SCOPE)
endfunction()

set(files)
if(EXISTS "${DIR}/index.html")
  file(GLOB_RECURSE files RELATIVE "${DIR}" "${DIR}/*")
  list(SORT files)
endif()

set(body "// Generated from the built interface; do not edit.\n#include \"shell/assets.h\"\n\nnamespace qk::shell {\nnamespace {\n\n")
set(table "")
set(n 0)
if(files)
  foreach(f IN LISTS files)
    file(READ "${DIR}/${f}" hex HEX)
    string(LENGTH "${hex}" hexlen)
    math(EXPR size "${hexlen} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    content_type("${f}" type)
    string(APPEND body "const unsigned char kFile${n}[] = {\n${bytes}0};\n\n")
    string(APPEND table "    {\"/${f}\", \"${type}\", {kFile${n}, ${size}}},\n")
    math(EXPR n "${n} + 1")
  endforeach()
  set(built "true")
else()
  set(page "<!doctype html><meta charset=utf-8><title>Quaylark</title><p>Quaylark is running, but its interface was not built into this program. Build the front end (frontend/dist) and build the program again.</p>\n")
  string(LENGTH "${page}" size)
  string(REPLACE "\"" "\\\"" escaped "${page}")
  string(REPLACE "\n" "\\n" escaped "${escaped}")
  string(APPEND body "constexpr char kPlaceholder[] = \"${escaped}\";\n\n")
  string(APPEND table "    {\"/index.html\", \"text/html; charset=utf-8\", {reinterpret_cast<const unsigned char*>(kPlaceholder), ${size}}},\n")
  set(built "false")
endif()

string(APPEND body "const EmbeddedFile kFiles[] = {\n${table}};\n\n}  // namespace\n\n")
string(APPEND body "std::span<const EmbeddedFile> UiFiles() { return kFiles; }\nbool UiBuilt() { return ${built}; }\n\n}  // namespace qk::shell\n")

# Rewritten only when it changes, so an unchanged interface compiles nothing.
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL body)
  file(WRITE "${OUT}" "${body}")
endif()
