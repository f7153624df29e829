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

#include "status/status.h"

namespace zuxlator {

// A status of a native call's own, declared empty and freed with its scope.
struct LocalStatus : zuerr::Status {
  LocalStatus() noexcept { zuerr_initStatus(this); }
  LocalStatus(const LocalStatus&) = delete;
  LocalStatus& operator=(const LocalStatus&) = delete;
  ~LocalStatus() { release(); }
  void release() noexcept {
    if (reallocate) reallocate(this, 0);
  }
  bool failed() const { return code < 0; }
};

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
int raiseStatus(lua_State* L, LocalStatus& status);

// luaL_checkinteger for a status code: an integer outside int32 is an
// argument error.
int32_t checkCode(lua_State* L, int index);

}  // namespace zuxlator
