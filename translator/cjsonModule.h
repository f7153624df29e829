// lua-cjson opened so that running out of memory inside it is a Lua error.
// Every function of the module table (and of each table that cjson.new
// makes) becomes a closure that runs the original inside a CjsonCall and
// turns CjsonOutOfMemory into the Lua error "not enough memory". The
// closures keep the originals' first upvalue, the module's configuration,
// where the originals look for it.
#pragma once

#include <lua.hpp>

namespace zuxlator {

// luaopen_cjson with its functions guarded; the module table is the result.
int openGuardedCjson(lua_State* L);

}  // namespace zuxlator
