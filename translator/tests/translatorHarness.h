// Helpers shared by the translator's tests.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "status/status.h"

namespace zuxlator_test {

// A status that frees its payload when the test ends.
struct TestStatus : zuerr::Status {
  TestStatus() { zuerr_initStatus(this); }
  TestStatus(int32_t initialCode, const char* text) {
    zuerr_initStatus(this);
    code = initialCode;
    if (text) zuerr_setJson(this, text);
  }
  TestStatus(const TestStatus&) = delete;
  TestStatus& operator=(const TestStatus&) = delete;
  ~TestStatus() { clear(); }
  void clear() {
    if (reallocate) reallocate(this, 0);
    code = 0;
  }
  std::string text() const { return json ? json : ""; }
  nlohmann::json payload() const { return json ? nlohmann::json::parse(json) : nlohmann::json(); }
};

// An error-description file holding the given blocks and lines.
inline std::string descriptionFile(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<zudocument>\n" + body + "</zudocument>\n";
}

inline std::string block(const std::string& code, const std::string& text) {
  return "<zuerror code=\"" + code + "\">\n" + text + "\n</zuerror>\n";
}

}  // namespace zuxlator_test

#include <lua.hpp>

namespace zuxlator_test {

// A bare interpreter with the standard libraries and the given module.
class LuaState {
 public:
  explicit LuaState(lua_CFunction open = nullptr, const char* name = nullptr)
      : L_(luaL_newstate()) {
    luaL_openlibs(L_);
    if (open) {
      lua_pushcfunction(L_, open);
      lua_pushstring(L_, name);
      lua_call(L_, 1, 0);
    }
  }
  ~LuaState() { lua_close(L_); }
  LuaState(const LuaState&) = delete;
  LuaState& operator=(const LuaState&) = delete;
  lua_State* get() const { return L_; }

 private:
  lua_State* L_;
};

struct LuaResult {
  bool ok;
  std::string text;  // tostring of the first result, or the error message
};

// Runs chunk in protected mode.
inline LuaResult runLua(lua_State* L, const std::string& chunk) {
  const int top = lua_gettop(L);
  if (luaL_loadbuffer(L, chunk.data(), chunk.size(), "=test") != 0 || lua_pcall(L, 0, 1, 0) != 0) {
    const char* message = lua_tostring(L, -1);
    LuaResult result{false, message ? message : "<non-string error>"};
    lua_settop(L, top);
    return result;
  }
  lua_getglobal(L, "tostring");
  lua_insert(L, -2);
  lua_call(L, 1, 1);
  LuaResult result{true, lua_tostring(L, -1)};
  lua_settop(L, top);
  return result;
}

}  // namespace zuxlator_test

#include <cstdlib>
#include <cstring>

#include "zuxlator.h"

namespace zuxlator_test {

// The registration text the translator manager passes, with the settings
// given (a JSON object's members) and, when not empty, a module search path.
inline std::string registration(const std::string& settings, const std::string& path = "") {
  std::string text =
      "{\"zuxlatorlua_xlator\":\"vekator\",\"zuxlatorlua_settings\":{" + settings + "}";
  if (!path.empty()) text += ",\"zuxlatorlua_path\":" + nlohmann::json(path).dump();
  return text + "}";
}

inline const std::string kDefaultSettings =
    "\"driverName\":\"zusarn\",\"zuSharedErrorsDir\":\"$_zuShared32Dir/errors\","
    "\"KDErrorsDir\":\"$_zuShared32Dir/kderrors\"";

// The caller's side of a result buffer: malloc'd, counted, freed by the test.
struct Buffers {
  static void* allocate(void* old, size_t size, void* ctx, zuerr_Status*) {
    auto* self = static_cast<Buffers*>(ctx);
    ++self->calls;
    self->lastSize = size;
    EXPECT_EQ(old, nullptr);
    return std::malloc(size);
  }
  int calls = 0;
  size_t lastSize = 0;
};

struct Result {
  bool returned;     // a buffer came back
  std::string text;  // its text
};

// One translator made through the library's entry.
class Translator {
 public:
  explicit Translator(const std::string& registrationText, const char* name = "vekator_zusarn") {
    translator_ = zuxlator_exported_create(name, registrationText.c_str(), &createStatus);
  }
  ~Translator() {
    if (translator_) translator_->destroy(translator_);
  }
  Translator(const Translator&) = delete;
  Translator& operator=(const Translator&) = delete;

  zuxlator_Translator* get() const { return translator_; }

  Result staticDesc(int32_t code, uint32_t langAde, zuerr::Status* status) {
    return take(translator_->getStaticDesc(translator_, code, langAde, Buffers::allocate, &buffers,
                                           status));
  }
  Result dynamicDesc(const std::string& payload, uint32_t langAde, zuerr::Status* status,
                     const char* format = "json1") {
    return take(translator_->getDynamicDesc(translator_, payload.c_str(), langAde, format,
                                            Buffers::allocate, &buffers, status));
  }

  TestStatus createStatus;
  Buffers buffers;

 private:
  static Result take(char* buffer) {
    Result result{buffer != nullptr, buffer ? buffer : ""};
    std::free(buffer);
    return result;
  }
  zuxlator_Translator* translator_ = nullptr;
};

}  // namespace zuxlator_test
