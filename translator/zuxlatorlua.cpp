// The Lua translator host: the translator object, its interpreter and the
// protected calls into the translator module.
#include "zuxlatorlua.h"

#include <lfs.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "cjsonModule.h"
#include "hostStreams.h"
#include "luaNative.h"
#include "luaStdint.h"
#include "status/throwError.h"
#include "strings/err/Allocator.h"
#include "zuxlatorluautils.h"

namespace zuxlator {
namespace {

// Fills the "file" and "component" members of each error payload reported from here.
constexpr zuerr::Unit kHostUnit{"zuxlatorlua", ZU_COMPONENT};
// These numbers go into the payload's "line" member and are fixed values, not positions in this
// file. Moving code must not change them, since the tests compare several of them literally.
constexpr int32_t kCreateStateLine = 261;
constexpr int32_t kOpenLibraryLine = 311;
constexpr int32_t kPreloadLine = 326;
constexpr int32_t kSetupEnvLine = 362;
constexpr int32_t kUnmapErrorCodeLine = 381;
constexpr int32_t kStaticDescLine = 471;
constexpr int32_t kPayloadTooLongLine = 497;
constexpr int32_t kDynamicCodeLine = 514;
constexpr int32_t kDynamicDescLine = 537;

constexpr const char* kDebugMember = "zuxlatorlua_debug";

constexpr const char* kCreateStateText = "failed to create lua state";
constexpr const char* kOpenLibraryText = "failed to load lua lib";
constexpr const char* kPreloadText = "failed to add embedded modules to preload table";
constexpr const char* kSetupEnvText = "lua setupEnv failed";
constexpr const char* kUnmapErrorCodeText = "failed to register zuvek_unmapErrorCode";
constexpr const char* kStaticDescText = "failed to get static desc";
constexpr const char* kDynamicDescText = "failed to get dynamic desc";
constexpr const char* kPayloadTooLongText = "status payload too long";
constexpr const char* kPreloadErrorFormat = "ERROR: Failed to load \"%s\": %s\n";

// One 8-byte size and three 8-byte function pointers. The value is written to the table's size
// field, so it has to change together with zuxlator_Translator.
constexpr uint64_t kTableSize = 32;

// The longest status payload a report is made of. The daemon's largest
// payloads, refused reservations, take some 550 bytes per route in the way:
// this holds about 30,000 of them. Beyond it the interpreter needs several
// times the payload's size, and lua-cjson's buffers, sized in int, come
// within reach of their limit (a report escapes the payload again).
constexpr std::size_t kMaxPayloadLength = 16u << 20;

constexpr zuerr::SourceLocation at(int32_t line) { return kHostUnit.at(line); }

// A library opened in every interpreter; the native modules among them go
// into package.loaded and the globals at once, so that no require ever
// looks for them in files.
struct Library {
  // Passed to the open function as its argument; for a native module it is also the global's name
  // and the key in package.loaded.
  const char* name;
  lua_CFunction open;
  bool isNativeModule;
};

// Order matters: the package library must be open before the native modules, because openLibrary
// stores those in package.loaded. Opening package also empties the search paths before the later
// libraries are opened.
const Library kLibraries[] = {
    {"", luaopen_base, false},
    {LUA_LOADLIBNAME, luaopen_package, false},
    {LUA_TABLIBNAME, luaopen_table, false},
    {LUA_IOLIBNAME, luaopen_io, false},
    {LUA_OSLIBNAME, luaopen_os, false},
    {LUA_STRLIBNAME, luaopen_string, false},
    {LUA_MATHLIBNAME, luaopen_math, false},
    {LUA_DBLIBNAME, luaopen_debug, false},
    {"lfs", luaopen_lfs, true},
    {"stdint", luaopen_stdint, true},
    {"cjson", openGuardedCjson, true},
    {"zuxlatorluautils", luaopen_zuxlatorluautils, true},
};

// The message a failed call left on the stack, popped. Only a string is
// read as it is: converting anything else could itself raise, unprotected.
std::string takeMessage(lua_State* L) {
  // Expects the error value on top of the stack and removes it whatever its type. The length is
  // taken from Lua, so a message with a zero byte inside is kept whole; error({}) gives an empty
  // string.
  std::string message;
  if (lua_type(L, -1) == LUA_TSTRING) {
    std::size_t length = 0;
    const char* text = lua_tolstring(L, -1, &length);
    message.assign(text, length);
  }
  lua_pop(L, 1);
  return message;
}

// -52003 with the Lua status and message; the caller adds the debug members
// inside the "zuxlatorlua_debug" object that follows.
template <class F>
void reportLuaFailure(zuerr::Status* status, int32_t line, int luaStatus,
                      const std::string& message, F&& addDebug) {
  // The debug object is added only when setError reports success, so that nothing is appended to a
  // status that did not take this error.
  if (!zuerr::setError(status, zuerr::errors::kZuorsaSoftwareFault, at(line),
                       zuerr::ErrorDetails()
                           .open("internal_error")
                           .text("api", "lua")
                           .number("code", luaStatus)
                           .text("string", message)
                           .close())) {
    return;
  }
  zuerr::ErrorDetails debug;
  debug.open(kDebugMember);
  addDebug(debug);
  zuerr::StatusJsonBuilder builder(status);
  debug.writeTo(builder);
}

// Runs under lua_cpcall, which passes its pointer as light userdata at index 1. An error in the
// open function therefore ends as a return code in createLuaXlator and not in Lua's panic
// function.
int openLibrary(lua_State* L) {
  const auto* library = static_cast<const Library*>(lua_touserdata(L, 1));
  lua_pushcfunction(L, library->open);
  lua_pushstring(L, library->name);
  lua_call(L, 1, 1);
  if (library->isNativeModule) {
    // The stack is now module, package, loaded, so the module is at -3 when it is copied into the
    // loaded table. Popping two leaves the module on top for lua_setglobal, which consumes it.
    lua_getglobal(L, LUA_LOADLIBNAME);
    lua_getfield(L, -1, "loaded");
    lua_pushvalue(L, -3);
    lua_setfield(L, -2, library->name);
    lua_pop(L, 2);
    lua_setglobal(L, library->name);
  } else if (std::strcmp(library->name, LUA_LOADLIBNAME) == 0) {
    // The package library has just read LUA_PATH and LUA_CPATH; no module
    // may come from there, or from the working directory.
    lua_pushstring(L, "");
    lua_setfield(L, -2, "cpath");
    lua_pushstring(L, "");
    lua_setfield(L, -2, "path");
  }
  return 0;
}

// lua_cpcall hands over a single pointer, so the arguments travel in a struct that lives on the
// caller's stack for the length of the call.
struct PreloadJob {
  const EmbeddedModule* modules;
  std::size_t count;
  bool failed;
};

// Compiles each module and stores the chunk under package.preload without running it; it runs when
// require first asks for that name. Entries stored before a failure stay in the table.
int preloadModules(lua_State* L) {
  auto* job = static_cast<PreloadJob*>(lua_touserdata(L, 1));
  lua_getglobal(L, LUA_LOADLIBNAME);
  lua_getfield(L, -1, "preload");
  for (std::size_t i = 0; i < job->count; ++i) {
    const EmbeddedModule& module = job->modules[i];
    if (!isLuaModuleName(module.fileName)) continue;
    // The file name doubles as the chunk name, so that compile errors and tracebacks name the
    // module.
    if (luaL_loadbuffer(L, module.text, module.length, module.fileName) != 0) {
      const char* message = lua_tostring(L, -1);
      std::fprintf(stderr, kPreloadErrorFormat, module.fileName, message ? message : "");
      job->failed = true;
      // The message that luaL_loadbuffer left is still on top of the stack, and lua_error raises
      // exactly that value for takeMessage to read.
      return lua_error(L);
    }
    // The key is pushed after the chunk, but lua_settable wants it below the value, hence the
    // lua_insert. "b.c.luac" is stored as "b.c", the name a script has to require.
    lua_pushlstring(L, module.fileName, stripModuleExtension(module.fileName));
    lua_insert(L, -2);
    lua_settable(L, -3);
  }
  lua_pop(L, 2);
  return 0;
}

// Both pointers are borrowed from the creating call and are read only while luaSetupEnv runs.
struct SetupRecord {
  const char* name;
  const char* registrationInfo;
};

// The search paths are empty at this point, so "zuxlatorlua" has to come from package.preload.
// Loading it must define the global zuxlatorlua_setupEnv, which receives the registration text; an
// error raised in either call fails the creation.
int luaSetupEnv(lua_State* L) {
  const auto* record = static_cast<const SetupRecord*>(lua_touserdata(L, 1));
  lua_getglobal(L, "require");
  lua_pushstring(L, "zuxlatorlua");
  lua_call(L, 1, 0);
  lua_getglobal(L, "zuxlatorlua_setupEnv");
  lua_pushstring(L, record->name);
  lua_pushstring(L, record->registrationInfo);
  lua_call(L, 2, 0);
  return 0;
}

// Returns its argument as an integer, so -89129 stays -89129. A value that is not a number raises
// a Lua error in the calling script.
int zuvek_unmapErrorCode(lua_State* L) {
  lua_pushinteger(L, luaL_checkinteger(L, 1));
  return 1;
}

// Setting a global can allocate and therefore raise, so this small step too is a function for
// lua_cpcall instead of direct calls on the state.
int registerUnmapErrorCode(lua_State* L) {
  lua_pushcfunction(L, zuvek_unmapErrorCode);
  lua_setglobal(L, "zuvek_unmapErrorCode");
  return 0;
}

struct StateCloser {
  void operator()(lua_State* L) const { lua_close(L); }
};

char* luaXlatorGetStaticDesc(zuxlator_Translator* self, int32_t code, uint32_t langAde,
                             zuxlator_ReallocFn realloc, void* ctx, zuerr_Status* status);
char* luaXlatorGetDynamicDesc(zuxlator_Translator* self, const char* statusJson, uint32_t langAde,
                              const char* format, zuxlator_ReallocFn realloc, void* ctx,
                              zuerr_Status* status);

// Serves both as the table's destroy entry and as the clean-up of a failed creation, where state
// may still be null. The object was built by placement new, so its destructor is called by hand
// before the memory is freed.
void destroyLuaXlator(zuxlator_Translator* self) {
  if (!self) return;
  // Valid only while the table sits at the very start of LuaXlator, since callers hold a pointer
  // to the table and not to the object.
  auto* object = reinterpret_cast<LuaXlator*>(self);
  if (object->state) lua_close(object->state);
  object->~LuaXlator();
  std::free(object);
}

void createLuaXlator(LuaXlator* object, const char* name, const char* registrationInfo,
                     zuerr::Status* status) {
  // The table and the null state are set before anything can fail, so the object can be destroyed
  // from any later return.
  object->table = zuxlator_Translator{kTableSize, destroyLuaXlator, luaXlatorGetStaticDesc,
                                      luaXlatorGetDynamicDesc};
  object->state = nullptr;
  useHostStandardStreams();
  // Owns the interpreter during set-up: each early return closes it, while object->state stays
  // null and destroyLuaXlator has nothing to close twice.
  std::unique_ptr<lua_State, StateCloser> state(luaL_newstate());
  if (!state) {
    zuerr::setError(status, zuerr::errors::kZuorsaMemoryFull, at(kCreateStateLine),
                    zuerr::ErrorDetails().open(kDebugMember).text("debug", kCreateStateText));
    return;
  }
  lua_State* L = state.get();
  if (status->code < 0) return;
  // Each library gets its own protected call, so a failure can be reported with the name of the
  // library that caused it.
  for (const Library& library : kLibraries) {
    const int rc = lua_cpcall(L, openLibrary, const_cast<Library*>(&library));
    if (rc != 0) {
      const std::string message = takeMessage(L);
      reportLuaFailure(status, kOpenLibraryLine, rc, message, [&](zuerr::ErrorDetails& b) {
        b.text("debug", kOpenLibraryText).text("lib", library.name);
      });
      return;
    }
  }
  std::string message;
  // Has to come after the libraries, which create package.preload, and before luaSetupEnv, whose
  // require reads from it.
  const int preloaded = preloadEmbeddedModules(L, kEmbeddedModules, kEmbeddedModuleCount, message);
  if (preloaded != 0) {
    reportLuaFailure(status, kPreloadLine, preloaded, message,
                     [&](zuerr::ErrorDetails& b) { b.text("debug", kPreloadText); });
    return;
  }
  SetupRecord record{name, registrationInfo};
  const int rc = lua_cpcall(L, luaSetupEnv, &record);
  if (rc != 0) {
    const std::string setupMessage = takeMessage(L);
    reportLuaFailure(status, kSetupEnvLine, rc, setupMessage, [&](zuerr::ErrorDetails& b) {
      b.text("debug", kSetupEnvText).text("name", name).text("registrationInfo", registrationInfo);
    });
    return;
  }
  // Ownership passes to the object only once every step has succeeded.
  object->state = state.release();
}

void initVekatorXlator(LuaXlator* object, const char* name, const char* registrationInfo,
                       zuerr::Status* status) {
  createLuaXlator(object, name, registrationInfo, status);
  if (status->code < 0) return;
  // The state is non-null here because the status check above has filtered out failed set-ups. The
  // function is registered after the set-up script has run, so that script cannot rely on it.
  const int rc = lua_cpcall(object->state, registerUnmapErrorCode, nullptr);
  if (rc != 0) {
    const std::string message = takeMessage(object->state);
    reportLuaFailure(status, kUnmapErrorCodeLine, rc, message,
                     [&](zuerr::ErrorDetails& b) { b.text("debug", kUnmapErrorCodeText); });
  }
}

// The caller's buffer for a result: asked for once, filled only while the
// status holds no error, and always a valid text when it exists.
char* copyResult(const char* text, std::size_t length, zuxlator_ReallocFn realloc, void* ctx,
                 zuerr::Status* status) {
  // The extra byte is for the terminating zero: a text of 4 characters asks for 5 bytes, an empty
  // one for 1.
  auto* buffer = static_cast<char*>(realloc(nullptr, length + 1, ctx, status));
  if (!buffer) {
    // An allocator that has already reported its own error keeps it; a silent null is reported
    // here as memory exhaustion.
    if (status->code >= 0) zukpl::err::Allocator::reportFailure(status);
    return nullptr;
  }
  // The status is looked at after the allocation because the allocator may have set it. An error
  // from before the call has the same effect.
  if (status->code < 0)
    buffer[0] = '\0';
  else
    std::memcpy(buffer, text, length + 1);
  return buffer;
}

// The translator module's function, with the script's message handler
// when there is one, ready for its arguments; returns the handler's index or 0.
int pushTranslatorFunction(lua_State* L, const char* function) {
  // Zero is what lua_pcall takes to mean no handler. Otherwise the index is absolute, so it stays
  // right while the function and its arguments are pushed above it. The global is looked up at
  // each call, so a script that clears it changes the next call.
  int handler = 0;
  lua_getglobal(L, "zuxlatorlua_errHandler");
  if (lua_isfunction(L, -1))
    handler = lua_gettop(L);
  else
    lua_pop(L, 1);
  lua_getglobal(L, "zuxlatorlua_xlator");
  // Indexing raises if the global is not a table. That happens before the inner lua_pcall, so
  // lua_cpcall catches it and no handler adds a traceback.
  lua_getfield(L, -1, function);
  lua_remove(L, -2);
  return handler;
}

// The result on the stack as a string: a number is converted, anything
// else is the empty text.
char* copyStringResult(lua_State* L, zuxlator_ReallocFn realloc, void* ctx, zuerr::Status* status) {
  // The pointer belongs to the Lua value, which must stay on the stack until copyResult has copied
  // it. The number 42 is converted in place to "42"; a table or nil gives null and becomes the
  // empty text.
  std::size_t length = 0;
  const char* text = lua_tolstring(L, -1, &length);
  if (!text) {
    text = "";
    length = 0;
  }
  return copyResult(text, length, realloc, ctx, status);
}

struct StaticDescCall {
  int32_t code;
  int32_t lang;
  int32_t ade;
  zuxlator_ReallocFn realloc;
  void* ctx;
  zuerr::Status* status;
  // Stays null unless the script call returns and a buffer is obtained, so every failure path
  // yields null to the caller.
  char* result;
};

int luaCallGetStaticDesc(lua_State* L) {
  auto* call = static_cast<StaticDescCall*>(lua_touserdata(L, 1));
  const int handler = pushTranslatorFunction(L, "getStaticDesc");
  lua_pushinteger(L, call->code);
  lua_pushinteger(L, call->lang);
  lua_pushinteger(L, call->ade);
  // Two protected calls are nested on purpose: lua_cpcall accepts no message handler, so this
  // inner call runs it, and lua_error then passes the finished message out to the lua_cpcall in
  // luaXlatorGetStaticDesc.
  if (lua_pcall(L, 3, 1, handler) != 0) return lua_error(L);
  call->result = copyStringResult(L, call->realloc, call->ctx, call->status);
  return 0;
}

struct DynamicDescCall {
  const char* statusJson;
  int32_t lang;
  int32_t ade;
  const char* format;
  zuxlator_ReallocFn realloc;
  void* ctx;
  zuerr::Status* status;
  char* result;
};

int luaCallGetDynamicDesc(lua_State* L) {
  auto* call = static_cast<DynamicDescCall*>(lua_touserdata(L, 1));
  const int handler = pushTranslatorFunction(L, "getDynamicDesc");
  // lua_pushstring turns a null pointer into nil, so a missing payload or format reaches the
  // module as nil and is judged there.
  lua_pushstring(L, call->statusJson);
  lua_pushinteger(L, call->lang);
  lua_pushinteger(L, call->ade);
  lua_pushstring(L, call->format);
  if (lua_pcall(L, 4, 1, handler) != 0) return lua_error(L);
  // Must be tested before the result is copied as text, because the copy would turn a status code
  // into a description. lua_isnumber also accepts numeric strings, so '7' is taken as code 7.
  if (lua_isnumber(L, -1)) {
    zuerr::setError(call->status, static_cast<int32_t>(lua_tointeger(L, -1)),
                    zuerr::errors::kDescriptionFormatUnsupported.errorConstant,
                    at(kDynamicCodeLine),
                    zuerr::ErrorDetails().open(kDebugMember).text("debug", kDynamicDescText));
    return 0;
  }
  call->result = copyStringResult(L, call->realloc, call->ctx, call->status);
  return 0;
}

// For 0xFFFF0A03 the low byte gives language 3, and the next four bits, 0xA, give 10; the higher
// bits are masked away.
int32_t languageOf(uint32_t langAde) { return static_cast<int32_t>(langAde & 0xFFu); }
int32_t adeOf(uint32_t langAde) { return static_cast<int32_t>((langAde >> 8) & 0xFu); }

char* luaXlatorGetStaticDesc(zuxlator_Translator* self, int32_t code, uint32_t langAde,
                             zuxlator_ReallocFn realloc, void* ctx, zuerr_Status* status) {
  // An error already in the status is deliberately not a reason to return here: the script still
  // runs, and copyResult then hands back an empty text.
  if (!self || !realloc || !status) return nullptr;
  lua_State* L = reinterpret_cast<LuaXlator*>(self)->state;
  StaticDescCall call{code, languageOf(langAde), adeOf(langAde), realloc, ctx, status, nullptr};
  runCatching(status, at(kStaticDescLine), [&] {
    const int rc = lua_cpcall(L, luaCallGetStaticDesc, &call);
    if (rc != 0) {
      const std::string message = takeMessage(L);
      reportLuaFailure(status, kStaticDescLine, rc, message,
                       [](zuerr::ErrorDetails& b) { b.text("debug", kStaticDescText); });
    }
  });
  return call.result;
}

char* luaXlatorGetDynamicDesc(zuxlator_Translator* self, const char* statusJson, uint32_t langAde,
                              const char* format, zuxlator_ReallocFn realloc, void* ctx,
                              zuerr_Status* status) {
  // Unlike getStaticDesc, this gives up on an earlier error before the script or the caller's
  // allocator is touched.
  if (!self || !realloc || !status || status->code < 0) return nullptr;
  if (statusJson) {
    // Reading stops one byte past the bound, which is enough to tell a payload of exactly
    // 16,777,216 bytes, still accepted, from a longer one, without scanning the rest.
    const std::size_t length = strnlen(statusJson, kMaxPayloadLength + 1);
    if (length > kMaxPayloadLength) {
      zuerr::setError(status, zuerr::errors::kZuorsaInvalidParameter, at(kPayloadTooLongLine),
                      zuerr::ErrorDetails()
                          .open(kDebugMember)
                          .text("debug", kPayloadTooLongText)
                          .unsignedNumber("limit", kMaxPayloadLength));
      return nullptr;
    }
  }
  lua_State* L = reinterpret_cast<LuaXlator*>(self)->state;
  DynamicDescCall call{
      statusJson, languageOf(langAde), adeOf(langAde), format, realloc, ctx, status, nullptr};
  runCatching(status, at(kDynamicDescLine), [&] {
    const int rc = lua_cpcall(L, luaCallGetDynamicDesc, &call);
    if (rc != 0) {
      const std::string message = takeMessage(L);
      reportLuaFailure(status, kDynamicDescLine, rc, message,
                       [](zuerr::ErrorDetails& b) { b.text("debug", kDynamicDescText); });
    }
  });
  // Null also when the script answered with a number; the status then tells whether that was an
  // error code or 0.
  return call.result;
}

}  // namespace

bool isLuaModuleName(const char* fileName) {
  const std::size_t length = std::strlen(fileName);
  auto endsWith = [&](const char* suffix) {
    const std::size_t n = std::strlen(suffix);
    // The length test keeps the pointer from moving before the start of a short name: "lua" has 3
    // characters, ".lua" has 4. Both suffixes are needed, as "a.luac" does not end in ".lua".
    return length >= n && std::strcmp(fileName + length - n, suffix) == 0;
  };
  return endsWith(".lua") || endsWith(".luac");
}

std::size_t stripModuleExtension(const char* fileName) {
  // Cuts at the last dot only, so "b.c.luac" gives 3; a name without a dot keeps its full length.
  const char* dot = std::strrchr(fileName, '.');
  return dot ? static_cast<std::size_t>(dot - fileName) : std::strlen(fileName);
}

int preloadEmbeddedModules(lua_State* L, const EmbeddedModule* modules, std::size_t count,
                           std::string& message) {
  // Failure is returned as 1 whatever the Lua status was, and createLuaXlator reports that 1 as
  // the code. On success the message is left untouched.
  PreloadJob job{modules, count, false};
  const int rc = lua_cpcall(L, preloadModules, &job);
  if (rc == 0) return 0;
  message = takeMessage(L);
  return 1;
}

zuxlator_Translator* createVekatorXlator(const char* name, const char* registrationInfo,
                                         zuerr::Status* status, ObjectAllocator allocate) {
  if (!status || status->code < 0) return nullptr;
  // The memory must come from an allocator whose blocks std::free accepts, because
  // destroyLuaXlator releases it that way.
  void* memory = allocate(sizeof(LuaXlator));
  if (!memory) {
    zukpl::err::Allocator::reportFailure(status);
    return nullptr;
  }
  auto* object = new (memory) LuaXlator{};
  runCatching(status, at(kCreateStateLine),
              [&] { initVekatorXlator(object, name, registrationInfo, status); });
  // The status alone decides the outcome, so a failure at any depth of the set-up ends here: the
  // half-built object is destroyed and the caller gets null with the report still in the status.
  if (status->code < 0) {
    destroyLuaXlator(&object->table);
    return nullptr;
  }
  return &object->table;
}

zuxlator_Translator* createVekatorXlator(const char* name, const char* registrationInfo,
                                         zuerr::Status* status) {
  return createVekatorXlator(name, registrationInfo, status, std::malloc);
}

}  // namespace zuxlator
