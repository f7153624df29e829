/*
 * Drives the translator through its exported create function, through the function table that call
 * hands back, and directly inside the interpreter behind the table. Tests that need a working
 * translator build one from a registration text, stop at once if creation failed, then compare the
 * returned text and the JSON payload left in the status. Some run the vekator module, others a
 * small scripted module written to a temporary directory, so that a test can choose the Lua result
 * or error it wants. The codes, error constants and line numbers expected here are pinned values:
 * changing one in the host breaks these tests.
 */
#include "zuxlatorlua.h"

#include <cstdlib>
#include <string>

#include "exported.h"
#include "support/tempTree.h"
#include "translatorHarness.h"

namespace {

using zuxlator_test::kDefaultSettings;
using zuxlator_test::registration;
using zuxlator_test::runLua;
using zuxlator_test::TestStatus;
using zuxlator_test::Translator;

// The same text is passed in at creation and expected back unchanged under "registrationInfo" when
// no translator is found, so the tests share one copy.
const std::string kRegistration = registration(kDefaultSettings);

// A translator module whose answers the tests choose: getStaticDesc by
// code, getDynamicDesc by running the payload as Lua.
const char* const kScriptedModule = R"(
local m = {}
function m.getStaticDesc(code, lang, ade)
  if code == 1 then error("boom") end
  if code == 2 then zuxlatorlua_errHandler = nil; return "cleared" end
  if code == 5 then error({}) end
  if code == 3 then return 42 end
  if code == 4 then return {} end
  return lang .. ":" .. ade
end
function m.getDynamicDesc(statusJson, lang, ade, format)
  return assert(loadstring(statusJson))()
end
return m
)";

// Puts the scripted module on disk and builds a registration text that selects it by name and by
// directory. GoogleTest constructs a new fixture for each test, so a test that alters the
// interpreter, as code 2 does by clearing the handler, cannot affect the next one.
class ScriptedTranslatorTest : public ::testing::Test {
 protected:
  ScriptedTranslatorTest() {
    // The file has to exist before a test creates its Translator, because the module is loaded
    // during creation and not at the first description.
    tree.write("modules/scripted.lua", kScriptedModule);
    text = "{\"zuxlatorlua_xlator\":\"scripted\",\"zuxlatorlua_path\":\"" + tree.path("modules") +
           "\"}";
  }
  zusarn_test::TempTree tree;
  std::string text;
};

// The size of 32 is the 8-byte size field plus three 8-byte function pointers, which is the layout
// shared with the manager.
TEST(ExportedEntryTest, CreatesTheRegisteredTranslator) {
  Translator translator(kRegistration);
  ASSERT_NE(translator.get(), nullptr) << translator.createStatus.text();
  EXPECT_EQ(translator.createStatus.code, 0);
  EXPECT_EQ(translator.get()->size, 32u);
  EXPECT_NE(translator.get()->destroy, nullptr);
  EXPECT_NE(translator.get()->getStaticDesc, nullptr);
  EXPECT_NE(translator.get()->getDynamicDesc, nullptr);
}

// An unknown name and null arguments give the same code, -52005. The payload of an unknown name
// also repeats the name and the registration text, so that a failed lookup can be traced from the
// status alone.
TEST(ExportedEntryTest, RefusesWhatItCannotCreate) {
  Translator unknown(kRegistration, "other_xlator");
  EXPECT_EQ(unknown.get(), nullptr);
  EXPECT_EQ(unknown.createStatus.code, -52005);
  const nlohmann::json payload = unknown.createStatus.payload();
  EXPECT_EQ(payload["error_constant"], "zuorsaerr_invalidParameter");
  EXPECT_EQ(payload["file"], "exported");
  EXPECT_EQ(payload["line"], 45);
  EXPECT_EQ(payload["component"], "zusarnapi");
  EXPECT_EQ(payload["zuxlator_debug"]["zuxlator_exported"], "could not find xlator");
  EXPECT_EQ(payload["zuxlator_debug"]["name"], "other_xlator");
  EXPECT_EQ(payload["zuxlator_debug"]["registrationInfo"], kRegistration);

  // Null arguments are refused, never read.
  struct Case {
    const char* name;
    const char* registrationInfo;
  };
  // Each argument is null once on its own and then both together, so that a check on one cannot
  // hide a missing check on the other.
  for (const Case& c : {Case{nullptr, kRegistration.c_str()}, Case{"vekator_zusarn", nullptr},
                        Case{nullptr, nullptr}}) {
    TestStatus status;
    EXPECT_EQ(zuxlator_exported_create(c.name, c.registrationInfo, &status), nullptr);
    EXPECT_EQ(status.code, -52005);
    EXPECT_EQ(status.payload()["error_constant"], "zuorsaerr_invalidParameter");
  }
  // Without a status there is nowhere to report to, so the only sign of refusal is the null
  // result.
  EXPECT_EQ(zuxlator_exported_create("vekator_zusarn", kRegistration.c_str(), nullptr), nullptr);

  // An error already in the status wins: nothing is created although name and registration are
  // valid, and the first error's code and payload stay exactly as they were.
  TestStatus failed(-52000, "{\"first\":1}");
  EXPECT_EQ(zuxlator_exported_create("vekator_zusarn", kRegistration.c_str(), &failed), nullptr);
  EXPECT_EQ(failed.code, -52000);
  EXPECT_EQ(failed.text(), "{\"first\":1}");
}

// Only the address of this object matters. Getting it back proves that the lookup called
// sentinelFactory and returned its result untouched; its function pointers are null and must not
// be called.
zuxlator_Translator g_sentinel;
zuxlator_Translator* sentinelFactory(const char*, const char*, zuerr_Status*) {
  return &g_sentinel;
}

// Registration lasts as long as the ExportedTranslator object. Inside the block both names
// resolve, so adding a second entry does not hide the first; after the block the second name is
// unknown again.
TEST(ExportedEntryTest, EntriesLeaveTheListWithTheirOwner) {
  {
    zuxlator::ExportedTranslator second("test_xlator", sentinelFactory);
    TestStatus status;
    EXPECT_EQ(zuxlator_exported_create("test_xlator", "{}", &status), &g_sentinel);
    Translator still(kRegistration);
    EXPECT_NE(still.get(), nullptr);
  }
  TestStatus status;
  EXPECT_EQ(zuxlator_exported_create("test_xlator", "{}", &status), nullptr);
  EXPECT_EQ(status.code, -52005);
  // The list is circular around its head. With one entry left, head.next is "vekator_zusarn" and
  // the next of that is the head again, which shows that the removed entry was unlinked cleanly
  // from both sides.
  const zuxlator_ExportedEntry& head = zuxlator::exportedListHead();
  EXPECT_EQ(head.next->next, &head);
  EXPECT_STREQ(head.next->name, "vekator_zusarn");
}

TEST(LuaHostTest, BadRegistrationTextsFailTheSetUp) {
  // The texts fail for different reasons: no JSON at all, text after a complete object, empty
  // input, no translator named, a module that does not exist, and an array cut short. All of them
  // surface as one Lua run-time error from the set-up step, so the payload differs only in its
  // message and in the echoed text.
  const char* const texts[] = {"not json",
                               "{\"zuxlatorlua_xlator\":\"vekator\"} trailing",
                               "",
                               "{\"zuxlatorlua_settings\":{}}",
                               "{\"zuxlatorlua_xlator\":\"missing\"}",
                               "[1,2"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    Translator translator(text);
    EXPECT_EQ(translator.get(), nullptr);
    ASSERT_EQ(translator.createStatus.code, -52003);
    const nlohmann::json payload = translator.createStatus.payload();
    EXPECT_EQ(payload["error_constant"], "zuorsaerr_softwareFaultORSAInternalUseOnly");
    EXPECT_EQ(payload["file"], "zuxlatorlua");
    EXPECT_EQ(payload["line"], 362);
    EXPECT_EQ(payload["internal_error"]["api"], "lua");
    EXPECT_EQ(payload["internal_error"]["code"], LUA_ERRRUN);
    // The message wording comes from Lua code and is not pinned; it only has to be there.
    EXPECT_FALSE(payload["internal_error"]["string"].get<std::string>().empty());
    EXPECT_EQ(payload["zuxlatorlua_debug"]["debug"], "lua setupEnv failed");
    EXPECT_EQ(payload["zuxlatorlua_debug"]["name"], "vekator_zusarn");
    EXPECT_EQ(payload["zuxlatorlua_debug"]["registrationInfo"], text);
  }
}

// Stands in for std::malloc through the allocator parameter of createVekatorXlator, so that
// exhaustion can be tested without using up memory.
void* noMemory(std::size_t) { return nullptr; }

TEST(LuaHostTest, AFailedAllocationOfTheTranslatorIsReported) {
  TestStatus status;
  EXPECT_EQ(
      zuxlator::createVekatorXlator("vekator_zusarn", kRegistration.c_str(), &status, noMemory),
      nullptr);
  EXPECT_EQ(status.code, -52000);
  EXPECT_EQ(status.payload()["error_constant"], "zuorsaerr_memoryFull");
}

TEST(LuaHostTest, InterpreterHasItsLibrariesAndNoFileModules) {
  // The decoy files would set evil_loaded if they ever ran. One of them is called cjson.lua, to
  // show that require finds the built-in module and not a file of the same name.
  zusarn_test::TempTree tree;
  tree.write("evil.lua", "evil_loaded = true\nreturn {}\n");
  tree.write("cjson.lua", "evil_loaded = true\nreturn {}\n");
  tree.write("evil.so", "not a library");
  ::setenv("LUA_PATH", (tree.root() + "/?.lua").c_str(), 1);
  ::setenv("LUA_CPATH", (tree.root() + "/?.so").c_str(), 1);
  // Lua's default search path includes the working directory, so the decoys are offered that way
  // as well as through the two environment variables.
  ASSERT_EQ(::chdir(tree.root().c_str()), 0);
  // The variables matter only during this line, since the package library reads them when it is
  // opened. They are unset straight afterwards to keep them from other tests.
  Translator translator(kRegistration);
  ::unsetenv("LUA_PATH");
  ::unsetenv("LUA_CPATH");
  ASSERT_NE(translator.get(), nullptr) << translator.createStatus.text();
  lua_State* L = zuxlator::luaStateOf(translator.get());
  struct Case {
    const char* expression;
    const char* value;
  };
  // Expressions of the form "a == b and type(f)" give "function" only if the package.loaded entry
  // and the global are the same table; otherwise they give "false". Comparing the text of the
  // result therefore checks both facts at once.
  const Case cases[] = {
      {"package.cpath", ""},
      {"package.path", ""},
      {"package.loaded.cjson == cjson and type(cjson.decode)", "function"},
      {"package.loaded.lfs == lfs and type(lfs.dir)", "function"},
      {"package.loaded.stdint == stdint and type(stdint.u64)", "function"},
      {"package.loaded.zuxlatorluautils == zuxlatorluautils and type(zuxlatorluautils.expandPath)",
       "function"},
      {"require('cjson') == cjson", "true"},
      // cjson's functions, guarded, still find their configuration.
      {"cjson.decode('[2]')[1] .. cjson.encode({a = 1})", "2{\"a\":1}"},
      {"cjson.new().encode({1}) .. type(cjson.new().decode('{}'))", "[1]table"},
      {"cjson.encode_keep_buffer() and cjson.encode_max_depth(5)", "5"},
      {"pcall(require, 'evil')", "false"},
      {"evil_loaded", "nil"},
      {"type(io) .. type(os) .. type(debug) .. type(math) .. type(table) .. type(string)",
       "tabletabletabletabletabletable"},
      {"zuvek_unmapErrorCode(-89129)", "-89129"},
      {"zuxlatorlua_name", "vekator_zusarn"},
      {"zuxlatorlua_settings.driverName", "zusarn"},
      {"type(zuxlatorlua_xlator.getDynamicDesc)", "function"},
      {"type(package.preload.util) .. type(package.preload.json)", "functionfunction"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    const auto result = runLua(L, std::string("return ") + c.expression);
    EXPECT_TRUE(result.ok) << result.text;
    EXPECT_EQ(result.text, c.value);
  }
  // Leaves the temporary directory before the tree goes out of scope, so the process is not left
  // standing in a directory that may be gone.
  ASSERT_EQ(::chdir("/"), 0);
}

// The expected path shows each rewriting rule: the variable is expanded, backslashes become
// slashes, a trailing slash is dropped, the empty entry between two semicolons vanishes, and
// "/?.lua" is added to each directory. So "C:\lua\mods\" turns into "C:/lua/mods/?.lua", while a
// relative entry stays relative.
TEST(LuaHostTest, SearchPathFromTheRegistration) {
  Translator translator(
      registration(kDefaultSettings, "$_commonAppDataDir/a;C:\\lua\\mods\\;;rel/dir/"));
  ASSERT_NE(translator.get(), nullptr) << translator.createStatus.text();
  EXPECT_EQ(runLua(zuxlator::luaStateOf(translator.get()), "return package.path").text,
            "/var/local/quorvel/a/?.lua;C:/lua/mods/?.lua;rel/dir/?.lua");

  // A variable that is not accepted in a search path fails the whole creation instead of being
  // skipped, and the reason reaches the caller inside the status payload.
  Translator invalid(registration(kDefaultSettings, "$_tempDir"));
  EXPECT_EQ(invalid.createStatus.code, -52003);
  EXPECT_NE(invalid.createStatus.text().find("plugin dll path invalid"), std::string::npos);
}

TEST(LuaHostTest, PreloadTakesLuaModulesAndStopsAtTheFirstThatDoesNotCompile) {
  EXPECT_TRUE(zuxlator::isLuaModuleName("a.lua"));
  EXPECT_TRUE(zuxlator::isLuaModuleName("b.c.luac"));
  EXPECT_FALSE(zuxlator::isLuaModuleName("a.txt"));
  EXPECT_FALSE(zuxlator::isLuaModuleName("lua"));
  // The last dot of "b.c.luac" is at index 3, so the module name that remains is "b.c", inner dot
  // included.
  EXPECT_EQ(zuxlator::stripModuleExtension("b.c.luac"), 3u);

  const char good[] = "return 1";
  const char bad[] = "return (";
  // "notes.txt" holds text that does not compile, so reaching "bad.lua" proves that it was skipped
  // by name and never compiled. "after.lua" is valid and must still be absent, because loading
  // ends at the first failure. The lengths leave out the terminating zero: "return 1" is 8 bytes.
  const zuxlator::EmbeddedModule modules[] = {{"good.lua", good, sizeof good - 1},
                                              {"notes.txt", bad, sizeof bad - 1},
                                              {"bad.lua", bad, sizeof bad - 1},
                                              {"after.lua", good, sizeof good - 1}};
  zuxlator_test::LuaState lua;
  std::string message;
  testing::internal::CaptureStderr();
  EXPECT_EQ(zuxlator::preloadEmbeddedModules(lua.get(), modules, 4, message), 1);
  const std::string written = testing::internal::GetCapturedStderr();
  EXPECT_EQ(written.rfind("ERROR: Failed to load \"bad.lua\": ", 0), 0u) << written;
  EXPECT_NE(message.find("bad.lua"), std::string::npos);
  // The stack has to be level after failure as well as success, or repeated calls on one state
  // would let values pile up.
  EXPECT_EQ(lua_gettop(lua.get()), 0);
  EXPECT_EQ(runLua(lua.get(), "return type(package.preload.good)").text, "function");
  EXPECT_EQ(runLua(lua.get(), "return package.preload.notes").text, "nil");
  EXPECT_EQ(runLua(lua.get(), "return package.preload.after").text, "nil");

  // A count of 1 ends the list before the broken entries, so the same table now loads without
  // error.
  EXPECT_EQ(zuxlator::preloadEmbeddedModules(lua.get(), modules, 1, message), 0);
  EXPECT_EQ(lua_gettop(lua.get()), 0);
}

TEST_F(ScriptedTranslatorTest, ResultsAndLanguageBits) {
  Translator translator(text);
  ASSERT_NE(translator.get(), nullptr) << translator.createStatus.text();
  TestStatus status;
  // Bits 0-7 are the language, 8-11 the hint; the rest is ignored.
  EXPECT_EQ(translator.staticDesc(9, 0xFFFF0A03u, &status).text, "3:10");
  // The buffer is asked for with room for the terminating zero: "3:10" is 4 characters, so 5
  // bytes.
  EXPECT_EQ(translator.buffers.lastSize, 5u);
  EXPECT_EQ(translator.staticDesc(3, 0, &status).text, "42");
  // A table cannot be turned into text, yet the call still succeeds: the caller gets a buffer
  // holding an empty text, which differs from no buffer at all.
  const zuxlator_test::Result table = translator.staticDesc(4, 0, &status);
  EXPECT_TRUE(table.returned);
  EXPECT_EQ(table.text, "");
  EXPECT_EQ(translator.dynamicDesc("return 'report'", 0, &status).text, "report");
  EXPECT_EQ(status.code, 0);

  // A number is a status code for the caller; 0 changes nothing.
  EXPECT_FALSE(translator.dynamicDesc("return 0", 0, &status).returned);
  EXPECT_EQ(status.code, 0);
  // The quotes matter: Lua treats a string that reads as a number like a number, so '7' becomes
  // status code 7 and no text is returned.
  EXPECT_FALSE(translator.dynamicDesc("return '7'", 0, &status).returned);
  EXPECT_EQ(status.code, 7);
  EXPECT_EQ(status.payload()["error_constant"], "(int32_t)lua_tointeger(L, -1)");
  EXPECT_EQ(status.payload()["line"], 514);
  EXPECT_EQ(status.payload()["zuxlatorlua_debug"]["debug"], "failed to get dynamic desc");
}

TEST_F(ScriptedTranslatorTest, LuaErrorsBecomeSoftwareFaultsWithTheTraceback) {
  Translator translator(text);
  ASSERT_NE(translator.get(), nullptr) << translator.createStatus.text();
  TestStatus status;
  // Code 1 makes the module raise. The traceback in the message shows that the handler ran at the
  // point of the error, before the stack was unwound.
  EXPECT_FALSE(translator.staticDesc(1, 0, &status).returned);
  ASSERT_EQ(status.code, -52003);
  nlohmann::json payload = status.payload();
  EXPECT_EQ(payload["line"], 471);
  EXPECT_EQ(payload["zuxlatorlua_debug"]["debug"], "failed to get static desc");
  std::string message = payload["internal_error"]["string"];
  EXPECT_NE(message.find("boom\nstack traceback:"), std::string::npos) << message;
  EXPECT_NE(message.find("scripted.lua"), std::string::npos) << message;

  // The status has to be emptied first, because getDynamicDesc does nothing while an error is
  // held.
  status.clear();
  EXPECT_FALSE(translator.dynamicDesc("error('dynamic boom')", 0, &status).returned);
  payload = status.payload();
  EXPECT_EQ(payload["line"], 537);
  EXPECT_EQ(payload["zuxlatorlua_debug"]["debug"], "failed to get dynamic desc");
  message = payload["internal_error"]["string"];
  EXPECT_NE(message.find("dynamic boom\nstack traceback:"), std::string::npos) << message;

  // Without the message handler a non-string error has no text.
  status.clear();
  // Code 2 removes the handler from inside a call that itself succeeds; code 5 then raises a
  // table, which reaches the host unconverted and is reported with an empty message.
  EXPECT_EQ(translator.staticDesc(2, 0, &status).text, "cleared");
  EXPECT_FALSE(translator.staticDesc(5, 0, &status).returned);
  EXPECT_EQ(status.code, -52003);
  EXPECT_EQ(status.payload()["internal_error"]["string"], "");
}

TEST_F(ScriptedTranslatorTest, CallerBuffersAndEarlierErrors) {
  Translator translator(text);
  ASSERT_NE(translator.get(), nullptr) << translator.createStatus.text();

  // getStaticDesc runs whatever the status holds, but fills no text then:
  // the buffer it hands back is an empty text.
  TestStatus failed(-89129, "{\"first\":1}");
  auto* buffer = translator.get()->getStaticDesc(
      translator.get(), 9, 0, zuxlator_test::Buffers::allocate, &translator.buffers, &failed);
  ASSERT_NE(buffer, nullptr);
  EXPECT_STREQ(buffer, "");
  std::free(buffer);
  EXPECT_EQ(translator.buffers.calls, 1);
  EXPECT_EQ(failed.text(), "{\"first\":1}");

  // getDynamicDesc does nothing.
  EXPECT_FALSE(translator.dynamicDesc("return 'x'", 0, &failed).returned);
  EXPECT_EQ(translator.buffers.calls, 1);

  // A caller's allocator that fails is memory exhaustion, not an empty result.
  auto refuse = [](void*, size_t, void*, zuerr_Status*) -> void* { return nullptr; };
  for (bool dynamic : {false, true}) {
    SCOPED_TRACE(dynamic);
    TestStatus status;
    char* result =
        dynamic ? translator.get()->getDynamicDesc(translator.get(), "return 'x'", 0, "json1",
                                                   refuse, nullptr, &status)
                : translator.get()->getStaticDesc(translator.get(), 9, 0, refuse, nullptr, &status);
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(status.code, -52000);
    EXPECT_EQ(status.payload()["error_constant"], "zuorsaerr_memoryFull");
  }

  // An allocator that reports its own failure with a buffer: still no text.
  auto reportAndGive = [](void*, size_t size, void*, zuerr_Status* status) -> void* {
    zuerr_setCode(status, -52000);
    return std::memset(std::malloc(size), 'x', size);
  };
  TestStatus status;
  buffer = translator.get()->getStaticDesc(translator.get(), 9, 0, reportAndGive, nullptr, &status);
  ASSERT_NE(buffer, nullptr);
  EXPECT_STREQ(buffer, "");
  std::free(buffer);
}

// A payload past 16 MiB never reaches the interpreter.
TEST(LuaHostTest, PayloadsPastTheBoundAreRefused) {
  Translator translator(kRegistration);
  ASSERT_NE(translator.get(), nullptr) << translator.createStatus.text();
  const std::string head = "{\"error_constant\":\"";
  const std::string tail = "\"}";
  const std::size_t bound = 16u << 20;
  // The payload is exactly at the bound: 19 bytes of head, 2 of tail and 16,777,195 of filler make
  // 16,777,216, which is still accepted.
  std::string payload = head + std::string(bound - head.size() - tail.size(), 'x') + tail;
  {
    TestStatus status;
    EXPECT_TRUE(translator.dynamicDesc(payload, 0, &status).returned);
    EXPECT_EQ(status.code, 0) << status.text().substr(0, 500);
  }
  // One more byte, placed inside the string so that the JSON stays valid, makes the length the
  // only possible ground for refusal.
  payload.insert(head.size(), "x");
  TestStatus status;
  EXPECT_FALSE(translator.dynamicDesc(payload, 0, &status).returned);
  EXPECT_EQ(status.code, -52005);
  EXPECT_EQ(status.payload(),
            nlohmann::json::parse(R"({"error_constant":"zuorsaerr_invalidParameter",
      "file":"zuxlatorlua","line":497,"component":"zusarnapi",
      "zuxlatorlua_debug":{"debug":"status payload too long","limit":16777216}})"));
}

TEST(VekatorFormatTest, OnlyJson1IsSupported) {
  Translator translator(kRegistration);
  ASSERT_NE(translator.get(), nullptr) << translator.createStatus.text();
  // The null format is a real case: it reaches the module as nil and is answered with the same
  // code as an unknown or empty name.
  for (const char* format : {"json2", "", static_cast<const char*>(nullptr)}) {
    TestStatus status;
    EXPECT_FALSE(translator.dynamicDesc("{}", 0, &status, format).returned);
    EXPECT_EQ(status.code, -52029);
    EXPECT_EQ(status.payload()["error_constant"], "(int32_t)lua_tointeger(L, -1)");
  }
}

}  // namespace
