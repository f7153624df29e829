// The Lua module "stdint": unsigned and signed 64-bit integers for Lua 5.1,
// whose numbers are doubles. stdint.u64([x]) and stdint.i64([x]) make a
// value from a number or a decimal text (i64 also takes 0x and 0 prefixes);
// values add, subtract, multiply (wrapping), divide, compare and print, and
// v:hexstring() prints the bit pattern. Division by zero and the one signed
// division that overflows raise Lua errors.
#pragma once

#include <lua.hpp>

namespace zuxlator {

// Opening function: registers the metatables "u64" and "i64" (unless the
// registry has them) and the module table as a global and in package.loaded.
int luaopen_stdint(lua_State* L);

}  // namespace zuxlator
