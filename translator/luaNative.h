// What every native function of the translator's Lua modules shares.
//
// Lua errors are C++ exceptions here (the interpreter is Lua's C++ build), so
// a raise unwinds the frames it crosses and runs their destructors. C++
// exceptions must never cross a Lua frame in the other direction: native
// code runs its C++ work through runCatching, which turns any exception into
// the function's own status, and calls no Lua function from inside it.
#pragma once

#include <lua.hpp>

#include <exception>

#include "status/ownedStatus.h"
#include "status/status.h"

namespace zuxlator {

// Converts the exception being handled through the catch ladder; anything
// the ladder lets through becomes -52003.
void statusFromCurrentException(zuerr::Status* status, const zuerr::SourceLocation& where) noexcept;

template <class F>
void runCatching(zuerr::Status* status, const zuerr::SourceLocation& where, F&& body) noexcept {
  try {
    body();
  } catch (...) {
    statusFromCurrentException(status, where);
  }
}

// Raises the status's payload as the Lua error message ("{}" without one).
int raiseStatus(lua_State* L, zuerr::OwnedStatus& status);

// luaL_checkinteger for a status code: an integer outside int32 is an
// argument error.
int32_t checkCode(lua_State* L, int index);

}  // namespace zuxlator
