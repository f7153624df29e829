#include "zuxlatorluautils.h"

#include <string>

#include "gxErrorsParser.h"
#include "luaNative.h"
#include "pathVariables.h"
#include "utils_mbs.h"

namespace zuxlator {
namespace {

#define HERE ZUERR_SOURCE_LOCATION("zuxlatorluautils")

int mbsToUtf8(lua_State* L) {
  const lua_Integer lang = luaL_checkinteger(L, 1);
  std::size_t length = 0;
  const char* text = luaL_checklstring(L, 2, &length);
  LocalStatus status;
  zukpl::String converted;
  runCatching(&status, HERE, [&] { zuxlator::mbsToUtf8(lang, text, length, converted, &status); });
  if (status.failed()) return raiseStatus(L, status);
  lua_pushlstring(L, converted.c_str(), converted.length());
  return 1;
}

int lookupVariable(lua_State* L) {
  luaL_checkstring(L, 1);
  const char* variable = luaL_checkstring(L, 2);
  LocalStatus status;
  std::string value;
  runCatching(&status, HERE, [&] { lookupPathVariable(variable, value, &status); });
  if (status.failed()) return raiseStatus(L, status);
  lua_pushlstring(L, value.data(), value.size());
  return 1;
}

int expandPathFunction(lua_State* L) {
  luaL_checkstring(L, 1);
  const char* path = luaL_checkstring(L, 2);
  LocalStatus status;
  std::string expanded;
  runCatching(&status, HERE, [&] { expandPath(path, expanded, &status); });
  if (status.failed()) return raiseStatus(L, status);
  lua_pushlstring(L, expanded.data(), expanded.size());
  return 1;
}

int convertLangToDir(lua_State* L) {
  const lua_Integer lang = luaL_checkinteger(L, 1);
  LocalStatus status;
  const char* name = "";
  runCatching(&status, HERE, [&] { name = languageDirName(lang, &status); });
  if (status.failed()) return raiseStatus(L, status);
  lua_pushstring(L, name);
  return 1;
}

// An empty description is none.
int pushDescription(lua_State* L, LocalStatus& status, const zukpl::String& description) {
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
  LocalStatus status;
  zukpl::String description;
  runCatching(&status, HERE,
              [&] { findDescriptionInErrorsDir(errorsDir, code, lang, description, &status); });
  return pushDescription(L, status, description);
}

int findErrorDescriptionFromDir(lua_State* L) {
  const char* directory = luaL_checkstring(L, 1);
  const int32_t code = checkCode(L, 2);
  LocalStatus status;
  zukpl::String description;
  runCatching(&status, HERE, [&] { findDescriptionInDir(directory, code, description, &status); });
  return pushDescription(L, status, description);
}

int findErrorDescriptionFromFile(lua_State* L) {
  const char* path = luaL_checkstring(L, 1);
  const int32_t code = checkCode(L, 2);
  LocalStatus status;
  zukpl::String description;
  runCatching(&status, HERE, [&] { findDescriptionInFileOrDir(path, code, description, &status); });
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
  luaL_register(L, "zuxlatorluautils", functions);
  return 1;
}

}  // namespace zuxlator
