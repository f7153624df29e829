/*
 * Turns C++ exceptions into statuses, raises statuses as Lua errors and checks status codes taken
 * from Lua arguments.
 */
#include "luaNative.h"

#include <cstdint>
#include <string>

#include "status/catchLadder.h"

namespace zuxlator {

void statusFromCurrentException(zuerr::Status* status,
                                const zuerr::SourceLocation& where) noexcept {
  zuerr::applyCatchLadderToAll(status, where, where, zuerr::ErrorDetails());
}

int raiseStatus(lua_State* L, zuerr::OwnedStatus& status) {
  lua_pushstring(L, status.json ? status.json : "{}");
  // lua_pushstring has copied the payload, so it can be released here; lua_error never returns,
  // which leaves no later chance.
  status.release();
  return lua_error(L);
}

int32_t checkCode(lua_State* L, int index) {
  const lua_Integer value = luaL_checkinteger(L, index);
  luaL_argcheck(L, value >= INT32_MIN && value <= INT32_MAX, index, "status code out of range");
  return static_cast<int32_t>(value);
}

}  // namespace zuxlator
