#include "cjsonModule.h"

#include <cstring>

#include "cjsonAllocator.h"

// lua-cjson's header declares its opening function without C linkage.
extern "C" int luaopen_cjson(lua_State* L);

namespace zuxlator {
namespace {

// The text of Lua's own memory errors, which the interpreter holds already:
// raising it allocates nothing.
constexpr const char* kNotEnoughMemory = "not enough memory";

constexpr int kConfigurationUpvalue = 1;
constexpr int kOriginalUpvalue = 2;
constexpr int kKeepBufferUpvalue = 3;

enum class Kind {
  kKeeping,    // may allocate what outlives the call (the module's buffer)
  kTransient,  // decode and encode: whatever they allocate is theirs alone
  kFactory,    // new: its module table is guarded as well
};

// A configuration (the one full userdata lua-cjson makes) whose buffer could
// not be had holds no buffer pointer: the compiled code sets it only from
// what malloc returns. Its finaliser must never run.
void disarmHalfMadeConfigurations(lua_State* L, int base) {
  for (int i = base + 1; i <= lua_gettop(L); ++i) {
    if (lua_type(L, i) != LUA_TUSERDATA) continue;
    lua_pushnil(L);
    lua_setmetatable(L, i);
  }
}

// Runs function as lua-cjson's code; false when it ran out of memory.
bool runCjson(lua_State* L, lua_CFunction function, bool transient, int& results) {
  const int base = lua_gettop(L);
  CjsonCall call(transient);
  try {
    results = function(L);
  } catch (const CjsonOutOfMemory&) {
    disarmHalfMadeConfigurations(L, base);
    return false;
  }
  call.complete();
  return true;
}

int raiseNotEnoughMemory(lua_State* L) {
  lua_settop(L, 0);
  lua_pushstring(L, kNotEnoughMemory);
  return lua_error(L);
}

// lua-cjson sizes a buffer before it grows it: one that could not grow says
// it is larger than it is. The module's kept encoding buffer is dropped after
// any failure, through cjson.encode_keep_buffer(false), which frees it and
// allocates nothing; encode then works in buffers of its own calls.
void dropKeptBuffer(lua_State* L) {
  auto keepBuffer =
      reinterpret_cast<lua_CFunction>(lua_touserdata(L, lua_upvalueindex(kKeepBufferUpvalue)));
  if (!keepBuffer) return;
  lua_settop(L, 0);
  lua_pushboolean(L, 0);
  keepBuffer(L);
}

void guardModule(lua_State* L, int module);

template <Kind kind>
int guardedFunction(lua_State* L) {
  auto original =
      reinterpret_cast<lua_CFunction>(lua_touserdata(L, lua_upvalueindex(kOriginalUpvalue)));
  int results = 0;
  if (!runCjson(L, original, kind == Kind::kTransient, results)) {
    dropKeptBuffer(L);
    return raiseNotEnoughMemory(L);
  }
  if (kind == Kind::kFactory && results > 0) guardModule(L, lua_gettop(L) - results + 1);
  return results;
}

lua_CFunction guardFor(const char* name) {
  if (std::strcmp(name, "decode") == 0 || std::strcmp(name, "encode") == 0)
    return guardedFunction<Kind::kTransient>;
  if (std::strcmp(name, "new") == 0) return guardedFunction<Kind::kFactory>;
  return guardedFunction<Kind::kKeeping>;
}

// Replaces each C function of the table at module (its fields are only
// reassigned, which a traversal allows).
void guardModule(lua_State* L, int module) {
  if (!lua_istable(L, module)) return;
  lua_getfield(L, module, "encode_keep_buffer");
  void* keepBuffer = reinterpret_cast<void*>(lua_tocfunction(L, -1));
  lua_pop(L, 1);
  lua_pushnil(L);
  while (lua_next(L, module) != 0) {
    lua_CFunction original = lua_tocfunction(L, -1);
    if (original && lua_type(L, -2) == LUA_TSTRING) {
      lua_CFunction guard = guardFor(lua_tostring(L, -2));
      if (!lua_getupvalue(L, -1, kConfigurationUpvalue)) lua_pushnil(L);
      lua_pushlightuserdata(L, reinterpret_cast<void*>(original));
      lua_pushlightuserdata(L, keepBuffer);
      lua_pushcclosure(L, guard, 3);
      lua_pushvalue(L, -3);
      lua_insert(L, -2);
      lua_rawset(L, module);
    }
    lua_pop(L, 1);
  }
}

}  // namespace

int openGuardedCjson(lua_State* L) {
  int results = 0;
  if (!runCjson(L, luaopen_cjson, false, results)) return raiseNotEnoughMemory(L);
  guardModule(L, lua_gettop(L));
  return 1;
}

}  // namespace zuxlator
