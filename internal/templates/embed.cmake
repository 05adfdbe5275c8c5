# Writes a C++ source that holds every file under ASSETS_DIR as bytes, so the
# templates travel inside the program. Run as: cmake -DASSETS_DIR=<dir>
# -DOUTPUT=<file.cpp> -P embed.cmake
file(GLOB_RECURSE files RELATIVE "${ASSETS_DIR}" "${ASSETS_DIR}/*")
list(SORT files)
set(arrays "")
set(table "")
set(index 0)
foreach(rel IN LISTS files)
  file(READ "${ASSETS_DIR}/${rel}" hex HEX)
  file(SIZE "${ASSETS_DIR}/${rel}" size)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "const unsigned char file${index}[] = {${bytes}0};\n")
  string(APPEND table "      {\"assets/${rel}\", std::string_view(reinterpret_cast<const char*>(file${index}), ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp"
"// Generated from internal/templates/assets by embed.cmake; do not edit.
#include \"templates/templates.h\"

namespace zun::templates {
namespace {
${arrays}}  // namespace

const std::vector<EmbeddedFile>& embeddedFiles() {
  static const std::vector<EmbeddedFile> files = {
${table}  };
  return files;
}

}  // namespace zun::templates
")
# Only a changed text touches the output, so unchanged assets rebuild nothing.
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OUTPUT}.tmp" "${OUTPUT}")
file(REMOVE "${OUTPUT}.tmp")
