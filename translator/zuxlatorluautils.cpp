/*
 * Lets the translator's scripts call C++ helpers through Lua C functions that share one pattern. A
 * function first checks its arguments, then does the work inside runCatching against a status of
 * its own, and finally either raises that status through raiseStatus or pushes a result. The three
 * description lookups share pushDescription for the last step. No state is kept here between
 * calls. luaopen_zuxlatorluautils publishes the functions under the names that scripts use.
 */
#include "zuxlatorluautils.h"

#include <string>

#include "gxErrorsParser.h"
#include "luaNative.h"
#include "pathVariables.h"
#include "utils_mbs.h"

namespace zuxlator {
namespace {

constexpr zuerr::Unit kUnit{"zuxlatorluautils", ZU_COMPONENT};
constexpr int32_t kMbsToUtf8Line = 21;
constexpr int32_t kLookupVariableLine = 32;
constexpr int32_t kExpandPathFunctionLine = 43;
constexpr int32_t kConvertLangToDirLine = 53;
constexpr int32_t kFindErrorDescriptionFromErrorsDirLine = 75;
constexpr int32_t kFindErrorDescriptionFromDirLine = 85;
constexpr int32_t kFindErrorDescriptionFromFileLine = 94;

int mbsToUtf8(lua_State* L) {
  // Arguments are read before the status and the string exist, because a failed check leaves the
  // function through a Lua error, which need not run C++ destructors.
  const lua_Integer lang = luaL_checkinteger(L, 1);
  std::size_t length = 0;
  const char* text = luaL_checklstring(L, 2, &length);
  zuerr::OwnedStatus status;
  zukpl::String converted;
  // The qualified name selects the conversion from utils_mbs.h; unqualified, it would mean this
  // Lua function.
  runCatching(&status, kUnit.at(kMbsToUtf8Line),
              [&] { zuxlator::mbsToUtf8(lang, text, length, converted, &status); });
  if (status.failed()) return raiseStatus(L, status);
  // Pushed with its length, so a zero byte, which is 7-bit text too, does not cut the result.
  lua_pushlstring(L, converted.c_str(), converted.length());
  return 1;
}

int lookupVariable(lua_State* L) {
  luaL_checkstring(L, 1);
  // The variable's name is the second argument; the first must be a string as well, or the call
  // raises before the lookup.
  const char* variable = luaL_checkstring(L, 2);
  zuerr::OwnedStatus status;
  std::string value;
  runCatching(&status, kUnit.at(kLookupVariableLine),
              [&] { lookupPathVariable(variable, value, &status); });
  if (status.failed()) return raiseStatus(L, status);
  lua_pushlstring(L, value.data(), value.size());
  return 1;
}

int expandPathFunction(lua_State* L) {
  luaL_checkstring(L, 1);
  const char* path = luaL_checkstring(L, 2);
  zuerr::OwnedStatus status;
  std::string expanded;
  runCatching(&status, kUnit.at(kExpandPathFunctionLine),
              [&] { expandPath(path, expanded, &status); });
  if (status.failed()) return raiseStatus(L, status);
  lua_pushlstring(L, expanded.data(), expanded.size());
  return 1;
}

int convertLangToDir(lua_State* L) {
  const lua_Integer lang = luaL_checkinteger(L, 1);
  zuerr::OwnedStatus status;
  const char* name = "";
  runCatching(&status, kUnit.at(kConvertLangToDirLine),
              [&] { name = languageDirName(lang, &status); });
  if (status.failed()) return raiseStatus(L, status);
  lua_pushstring(L, name);
  return 1;
}

// An empty description is none.
int pushDescription(lua_State* L, zuerr::OwnedStatus& status, const zukpl::String& description) {
  // Checked first, so a failed lookup raises a Lua error, while one that succeeded without finding
  // a text returns nil to the script.
  if (status.failed()) return raiseStatus(L, status);
  if (description.empty())
    lua_pushnil(L);
  else
    lua_pushlstring(L, description.c_str(), description.length());
  return 1;
}

int findErrorDescriptionFromErrorsDir(lua_State* L) {
  const char* errorsDir = luaL_checkstring(L, 1);
  const int32_t code = checkCode(L, 2);
  const lua_Integer lang = luaL_checkinteger(L, 3);
  zuerr::OwnedStatus status;
  zukpl::String description;
  runCatching(&status, kUnit.at(kFindErrorDescriptionFromErrorsDirLine),
              [&] { findDescriptionInErrorsDir(errorsDir, code, lang, description, &status); });
  return pushDescription(L, status, description);
}

int findErrorDescriptionFromDir(lua_State* L) {
  const char* directory = luaL_checkstring(L, 1);
  const int32_t code = checkCode(L, 2);
  zuerr::OwnedStatus status;
  zukpl::String description;
  runCatching(&status, kUnit.at(kFindErrorDescriptionFromDirLine),
              [&] { findDescriptionInDir(directory, code, description, &status); });
  return pushDescription(L, status, description);
}

int findErrorDescriptionFromFile(lua_State* L) {
  const char* path = luaL_checkstring(L, 1);
  const int32_t code = checkCode(L, 2);
  zuerr::OwnedStatus status;
  zukpl::String description;
  runCatching(&status, kUnit.at(kFindErrorDescriptionFromFileLine),
              [&] { findDescriptionInFileOrDir(path, code, description, &status); });
  return pushDescription(L, status, description);
}

}  // namespace

int luaopen_zuxlatorluautils(lua_State* L) {
  const luaL_Reg functions[] = {
      {"mbsToUtf8", mbsToUtf8},
      {"lookupVariable", lookupVariable},
      {"expandPath", expandPathFunction},
      {"convertLangToDir", convertLangToDir},
      {"findErrorDescriptionFromErrorsDir", findErrorDescriptionFromErrorsDir},
      {"findErrorDescriptionFromDir", findErrorDescriptionFromDir},
      {"findErrorDescriptionFromFile", findErrorDescriptionFromFile},
      {nullptr, nullptr}};
  // luaL_register stops at the null entry, fills the global and package.loaded table of this name
  // and leaves that table on the stack, which is the one result returned.
  luaL_register(L, "zuxlatorluautils", functions);
  return 1;
}

}  // namespace zuxlator
