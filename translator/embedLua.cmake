# Writes the C++ source of the embedded Lua module texts.
#   cmake -DOUTPUT=file.cpp -DMODULES=list-file -DDKJSON=path -P embedLua.cmake
# The list file holds one "name|path" line per module, in preload order. "json.lua" is dkjson's text wrapped as the
# local dkjson, followed by the text at its path.

function(hex_bytes text_hex out)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${text_hex}")
  set(${out} "${bytes}" PARENT_SCOPE)
endfunction()

set(arrays "")
set(table "")
set(index 0)
file(STRINGS "${MODULES}" modules)
foreach(module IN LISTS modules)
  string(REPLACE "|" ";" parts "${module}")
  list(GET parts 0 name)
  list(GET parts 1 path)
  file(READ "${path}" text_hex HEX)
  if(name STREQUAL "json.lua")
    file(READ "${DKJSON}" dkjson_hex HEX)
    string(HEX "local dkjson = (function(...)\n" prefix_hex)
    string(HEX "\nend)()\n" suffix_hex)
    set(text_hex "${prefix_hex}${dkjson_hex}${suffix_hex}${text_hex}")
  endif()
  string(LENGTH "${text_hex}" hex_length)
  math(EXPR length "${hex_length} / 2")
  hex_bytes("${text_hex}" bytes)
  string(APPEND arrays "const char kText${index}[] = {${bytes}'\\0'};\n")
  string(APPEND table "    {\"${name}\", kText${index}, ${length}},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(content "// Generated at build time by embedLua.cmake; do not edit.
#include \"embeddedModules.h\"

namespace zuxlator {
namespace {

${arrays}
}  // namespace

const EmbeddedModule kEmbeddedModules[] = {
${table}};

const std::size_t kEmbeddedModuleCount = sizeof kEmbeddedModules / sizeof kEmbeddedModules[0];

}  // namespace zuxlator
")
file(WRITE "${OUTPUT}.tmp" "${content}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
