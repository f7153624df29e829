// The Lua-hosted translator "vekator_zusarn": one Lua 5.1 interpreter per
// translator object, with the standard libraries, lfs, stdint, cjson and
// zuxlatorluautils opened and the embedded modules preloaded; the module
// named by the registration text answers getStaticDesc and getDynamicDesc.
//
// Every Lua call runs protected, so no Lua error reaches the caller: it
// becomes -52003 with the Lua message (and the traceback that the script's
// message handler appends) under "internal_error". A translator object is
// used by one thread at a time; different objects are independent.
#pragma once

#include <lua.hpp>

#include <cstddef>
#include <string>

#include "embeddedModules.h"
#include "status/status.h"
#include "zuxlator.h"

namespace zuxlator {

// The function table followed by the interpreter (null until created).
struct LuaXlator {
  zuxlator_Translator table;
  lua_State* state;
};

// Where a translator object's memory comes from; std::free releases it.
using ObjectAllocator = void* (*)(std::size_t size);

// The factory of "vekator_zusarn".
zuxlator_Translator* createVekatorXlator(const char* name, const char* registrationInfo,
                                         zuerr::Status* status);
zuxlator_Translator* createVekatorXlator(const char* name, const char* registrationInfo,
                                         zuerr::Status* status, ObjectAllocator allocate);

// Compiles each module whose file name ends in ".lua" or ".luac" into
// package.preload under the name without its extension. The first that does
// not compile is written to standard error and ends it with 1 (its message
// in message); 0 when all compiled.
int preloadEmbeddedModules(lua_State* L, const EmbeddedModule* modules, std::size_t count,
                           std::string& message);

bool isLuaModuleName(const char* fileName);
// The length of the name cut at its last ".".
std::size_t stripModuleExtension(const char* fileName);

// The interpreter of a translator that createVekatorXlator made.
inline lua_State* luaStateOf(zuxlator_Translator* translator) {
  return reinterpret_cast<LuaXlator*>(translator)->state;
}

}  // namespace zuxlator
