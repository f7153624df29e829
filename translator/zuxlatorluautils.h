// The native Lua module "zuxlatorluautils" of the translator's scripts: text
// conversion to UTF-8, path variables and their expansion, language directory
// names and the lookup of error descriptions in description files. A failed
// function raises a Lua error whose message is its status's JSON payload.
#pragma once

#include <lua.hpp>

namespace zuxlator {

// Opening function: registers the module as a global and in package.loaded.
int luaopen_zuxlatorluautils(lua_State* L);

}  // namespace zuxlator
