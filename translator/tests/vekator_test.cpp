// The translator module "vekator" through the library's entry: the "json1"
// report of a payload and the static fallback chain of a code.
#include <cstdlib>
#include <string>

#include "support/tempTree.h"
#include "translatorHarness.h"
#include "zuxlatorlua.h"

namespace {

using nlohmann::json;
using zuxlator_test::block;
using zuxlator_test::descriptionFile;
using zuxlator_test::kDefaultSettings;
using zuxlator_test::registration;
using zuxlator_test::runLua;
using zuxlator_test::TestStatus;
using zuxlator_test::Translator;

// The value may be a string, a number or an array, while value_type stays "string"; elements that
// need another value_type are written out in full in the tests. A brace list of pairs that each
// begin with a string becomes a JSON object, not an array.
json usage(const char* name, const json& value) {
  return {{"type", "usage"}, {"usage", name}, {"value", value}, {"value_type", "string"}};
}

// Callers build orderedData with json::array, since a brace list around a single json value can be
// taken as that value itself and not as a list of one.
std::string payloadWith(const json& orderedData) {
  json payload = {
      {"error_constant", "zusarn::errors::kErrorInvalidTerm"},
      {"file", "CommandRunner"},
      {"line", 7},
      {"component", "zusarn"},
      {"translator", "vekator_zusarn"},
      {"translator_info", {{"is_debug", "0"}, {"version", 1}, {"ordered_data", orderedData}}}};
  return payload.dump();
}

// A report's entries with cjson's empty object read as an empty list.
json entries(const json& report, const char* member) {
  // Throws when the report has no such member, so a missing list is never mistaken for an empty
  // one.
  const json& list = report.at(member);
  // An empty Lua table carries no sign of being a list and comes out as {}. An object with members
  // is returned as it is, so that a comparison with a list still fails.
  return list.is_object() && list.empty() ? json::array() : list;
}

// GoogleTest makes a new fixture, and with it a new translator, for each test. Tests assert get()
// first, because dynamicDesc calls through the pointer without checking it.
class VekatorDynamicTest : public ::testing::Test {
 protected:
  // Without a buffer this returns a null json, on which entries() then throws; the EXPECT records
  // the status text before that.
  json report(const std::string& payload, uint32_t lang = 0) {
    TestStatus status;
    const zuxlator_test::Result result = translator.dynamicDesc(payload, lang, &status);
    EXPECT_EQ(status.code, 0) << status.text();
    return result.returned ? json::parse(result.text) : json();
  }
  Translator translator{registration(kDefaultSettings)};
};

TEST_F(VekatorDynamicTest, UsageEntriesAndDebugEntries) {
  ASSERT_NE(translator.get(), nullptr) << translator.createStatus.text();
  const json result = report(payloadWith(json::array({usage("kUsageTypeSourceTerminal", "PFI0")})));
  EXPECT_EQ(entries(result, "dynamic"),
            json::parse(R"([{"type":"usage","key":"Source Terminal","value":"PFI0"}])"));
  // The debug list has a fixed order: component, file and line, then whatever the report did not
  // use.
  const json debug = entries(result, "debug");
  // An ASSERT, because the lines below index up to debug[3].
  ASSERT_EQ(debug.size(), 4u);
  EXPECT_EQ(debug[0], json::parse(R"({"type":"usage","key":"Component","value":"zusarn"})"));
  EXPECT_EQ(debug[1], json::parse(R"({"type":"usage","key":"File","value":"CommandRunner"})"));
  EXPECT_EQ(debug[2], json::parse(R"({"type":"usage","key":"Line","value":"7"})"));
  EXPECT_EQ(debug[3]["key"], "rest_of_input_json");
  // The value is itself JSON text. Parsing it makes the comparison independent of member order,
  // and shows that component, file, line and translator_info have been taken out of the rest.
  EXPECT_EQ(json::parse(debug[3]["value"].get<std::string>()),
            json::parse(R"({"error_constant":"zusarn::errors::kErrorInvalidTerm",
                            "translator":"vekator_zusarn"})"));
}

TEST_F(VekatorDynamicTest, EveryKindOfElement) {
  ASSERT_NE(translator.get(), nullptr) << translator.createStatus.text();
  // Ten elements go in and nine entries come out: the one of an unknown kind is dropped without
  // failing the report.
  const json orderedData = json::array({
      usage("kUsageTypeNotInTheTable", "shown as named"),
      {{"type", "header"}, {"usage", "kUsageTypeRequiredResourcesInUseBy"}},
      {{"type", "elaboration"}, {"usage", "kUsageTypeTaskName"}},
      {{"type", "empty"}},
      {{"type", "unknown kind"}, {"usage", "kUsageTypeTaskName"}},
      usage("kUsageTypeTerminalString", json::array({"PFI0", 5})),
      usage("kUsageTypeAttributeId", 16),
      usage("kUsageTypeConflictingAttr", json::array({255, 1})),
      {{"type", "usage"},
       {"usage", "kUsageTypeTaskName"},
       {"value", 3},
       {"value_type", {{"type", "enum"}, {"id", 16}}}},
      {{"type", "usage"},
       {"usage", "kUsageTypeTaskName"},
       {"value", 3},
       {"value_type", {{"type", "range"}}}},
  });
  // Without a driver table, attribute ids appear as eight hex digits, so 16 gives 0x00000010 and
  // 255 gives 0x000000FF. The enum value 3 stays "3" for the same reason, and the element with
  // value_type "range" keeps its key but loses its value. Numbers inside a list become text one by
  // one.
  const json expected = json::parse(R"([
    {"type":"usage","key":"kUsageTypeNotInTheTable","value":"shown as named"},
    {"type":"header","value":"Required Resources in Use by"},
    {"type":"elaboration","value":"Task Name"},
    {"type":"empty"},
    {"type":"usage","key":"Terminal","value":["PFI0","5"]},
    {"type":"usage","key":"kUsageTypeAttributeId","value":"0x00000010"},
    {"type":"usage","key":"kUsageTypeConflictingAttr","value":["0x000000FF","0x00000001"]},
    {"type":"usage","key":"Task Name","value":"3"},
    {"type":"usage","key":"Task Name"}])");
  EXPECT_EQ(entries(report(payloadWith(orderedData)), "dynamic"), expected);
}

TEST_F(VekatorDynamicTest, PayloadsWithoutAnnotations) {
  ASSERT_NE(translator.get(), nullptr) << translator.createStatus.text();
  // With no translator_info there is nothing to annotate, which is still a success: the dynamic
  // list is empty and the whole payload lands in the one debug entry.
  const json result = report("{\"error_constant\":\"x\"}");
  EXPECT_EQ(entries(result, "dynamic"), json::array());
  const json debug = entries(result, "debug");
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0]["value"], "{\"error_constant\":\"x\"}");

  // Three texts that are not JSON, and one that parses but has a number where translator_info
  // should be an object. All end in the same code and without a buffer.
  for (const char* broken : {"", "{", "[1,]", "{\"translator_info\":5}"}) {
    SCOPED_TRACE(broken);
    TestStatus status;
    EXPECT_FALSE(translator.dynamicDesc(broken, 0, &status).returned);
    EXPECT_EQ(status.code, -52003);
  }
}

// Texts in the other languages are stored in their code pages, which the
// conversion to UTF-8 refuses beyond 7 bits: a report in those languages
// works only while every term it needs is ASCII.
TEST_F(VekatorDynamicTest, OtherLanguages) {
  ASSERT_NE(translator.get(), nullptr) << translator.createStatus.text();
  const std::string sourceTerminal =
      payloadWith(json::array({usage("kUsageTypeSourceTerminal", "PFI0")}));
  const std::string sourceDevice =
      payloadWith(json::array({usage("kUsageTypeSourceDevice", "Dev1")}));
  struct Case {
    uint32_t lang;
    // A reference, so the payload strings must be named variables that outlive the table; a
    // temporary would dangle.
    const std::string& payload;
    const char* key;  // null: the call fails
  };
  // The outcome depends on the term as well as the language: 1 and 2 pass with the source terminal
  // and fail with the source device. Languages 6 and 255 have no terms of their own and answer in
  // English.
  const Case cases[] = {
      {1, sourceTerminal, "Terminal source"},
      {2, sourceTerminal, "Quellenanschluss"},
      {1, sourceDevice, nullptr},
      {2, sourceDevice, nullptr},
      {3, sourceTerminal, nullptr},
      {4, sourceTerminal, nullptr},
      {5, sourceTerminal, nullptr},
      {6, sourceDevice, "Source Device"},
      {255, sourceTerminal, "Source Terminal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lang);
    TestStatus status;
    const zuxlator_test::Result result = translator.dynamicDesc(c.payload, c.lang, &status);
    if (c.key) {
      ASSERT_EQ(status.code, 0) << status.text();
      EXPECT_EQ(entries(json::parse(result.text), "dynamic")[0]["key"], c.key);
    } else {
      EXPECT_FALSE(result.returned);
      ASSERT_EQ(status.code, -52003);
      // The status payload nests the script's error as a string, which itself begins with the JSON
      // text of the conversion's error.
      const std::string message = status.payload()["internal_error"]["string"];
      // With position 0, rfind matches at the start or not at all, so this is a prefix test. The
      // prefix stops right after 33, so any line number that begins with those digits passes;
      // moving the failing line in mbsToUtf8 can require a new number here.
      EXPECT_EQ(message.rfind(R"({"error_constant":"err","file":"mbsToUtf8","line":33)", 0), 0u)
          << message;
    }
  }
}

TEST_F(VekatorDynamicTest, TermTablesKeepTheirCodePageBytes) {
  ASSERT_NE(translator.get(), nullptr) << translator.createStatus.text();
  // The chunks run in the translator's own interpreter, where require finds the term modules; a
  // bare LuaState is not set up for that.
  lua_State* L = zuxlator::luaStateOf(translator.get());
  struct Case {
    const char* module;
    const char* key;
    const char* bytes;  // the first bytes, as Lua's string.byte lists them
  };
  const Case cases[] = {
      // Shift-JIS: the second byte of the first character is a backslash.
      {"jpn", "kUsageTypeSourceTerminal", "131 92 129 91"},
      {"fra", "kUsageTypeSourceDevice", "80 233 114 105"},
      {"deu", "kUsageTypeRequiredResourcesAlsoInUseBy", "66 101 110 246"},
      {"kor", "kUsageTypeTerminalString", "197 205 185 204"},
      {"chs", "kUsageTypeTaskName", "200 206 206 241"},
      {"eng", "kUsageTypeTaskName", "84 97 115 107"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module);
    // Requiring a module sets a global named usageTypes_ plus the suffix, which the chunk then
    // reads. The bytes are returned as decimal numbers in ASCII, so the comparison does not depend
    // on any encoding.
    const std::string chunk = std::string("require('commonTerms_") + c.module +
                              "'); local s = usageTypes_" + c.module + ".getString('" + c.key +
                              "'); return table.concat({s:byte(1, 4)}, ' ')";
    // The ok flag needs no check of its own: when the chunk fails, text holds the error message,
    // which differs from the expected bytes.
    EXPECT_EQ(runLua(L, chunk).text, c.bytes);
  }
  // Uses the global that the "eng" case has loaded. An unknown key gives nil and raises nothing,
  // and runLua turns that into the text "nil".
  EXPECT_EQ(runLua(L, "return usageTypes_eng.getString('kAuxUnknown')").text, "nil");
}

TEST(VekatorAttributeTest, DriverTablesFromTheSearchPath) {
  zusarn_test::TempTree tree;
  // The table is asked with the id as eight hex digits without a prefix, so 16 arrives as
  // "00000010". Enum names are keyed by the decimal text of the value, here "3".
  tree.write("lua/zusarn_attributes_eng.lua", R"(
local t = {}
function t.getAttribute(id)
  if id == "00000010" then return { shortName = "Polarity", enums = { ["3"] = "Inverted" } } end
end
return t
)");
  Translator translator(registration(kDefaultSettings, tree.path("lua")));
  ASSERT_NE(translator.get(), nullptr) << translator.createStatus.text();
  // Attribute 16 is in the table and 17 is not, so 17 falls back to its hex form. Of the values 3
  // and 4 only 3 has a name, which shows that each list item is looked up separately.
  const json orderedData = json::array({
      usage("kUsageTypeAttributeId", 16),
      usage("kUsageTypeAttributeId", 17),
      {{"type", "usage"},
       {"usage", "kUsageTypeTaskName"},
       {"value", json::array({3, 4})},
       {"value_type", {{"type", "enum"}, {"id", 16}}}},
  });
  TestStatus status;
  // German has no table of its own: English's is used.
  const zuxlator_test::Result result = translator.dynamicDesc(payloadWith(orderedData), 2, &status);
  ASSERT_EQ(status.code, 0) << status.text();
  // The key "Task-Name" is the German term while "Polarity" comes from the English table: terms
  // and attribute tables choose their language independently.
  EXPECT_EQ(entries(json::parse(result.text), "dynamic"), json::parse(R"([
    {"type":"usage","key":"kUsageTypeAttributeId","value":"Polarity"},
    {"type":"usage","key":"kUsageTypeAttributeId","value":"0x00000011"},
    {"type":"usage","key":"Task-Name","value":["Inverted","4"]}])"))
      << result.text;
}

TEST(VekatorAttributeTest, AnAttributeTableThatRaisesFailsTheReport) {
  zusarn_test::TempTree tree;
  // The module loads without trouble and raises only when called. A missing table leads to the hex
  // form, but one that raises fails the whole report.
  tree.write("lua/zusarn_attributes_eng.lua",
             "return { getAttribute = function(id) error('attribute table broke') end }\n");
  Translator translator(registration(kDefaultSettings, tree.path("lua")));
  ASSERT_NE(translator.get(), nullptr) << translator.createStatus.text();
  TestStatus status;
  EXPECT_FALSE(
      translator
          .dynamicDesc(payloadWith(json::array({usage("kUsageTypeAttributeId", 1)})), 0, &status)
          .returned);
  ASSERT_EQ(status.code, -52003);
  const std::string message = status.payload()["internal_error"]["string"];
  // The traceback must follow the message directly, so the error has to be caught while the Lua
  // stack is still in place.
  EXPECT_NE(message.find("attribute table broke\nstack traceback:"), std::string::npos) << message;
  EXPECT_NE(message.find("zusarn_attributes_eng.lua"), std::string::npos) << message;
}

// The static description of a code, searched in this order: an error table
// on the search path, the driver's directory in the language then in
// English, the errors directory in the language, then in English.
class VekatorStaticTest : public ::testing::Test {
 protected:
  // The paths go into the JSON text unescaped, so they must not hold quotes or backslashes.
  // driverRoot is passed on unexpanded and may contain variables.
  std::string settings(const std::string& driverRoot) const {
    return "\"driverName\":\"zusarn\",\"zuSharedErrorsDir\":\"" + tree.path("errors") +
           "\",\"KDErrorsDir\":\"" + driverRoot + "\"";
  }
  std::string describe(int32_t code, uint32_t lang, const std::string& path = "") {
    return describeWith(settings(tree.path("kderrors")), code, lang, path);
  }
  // Each call makes its own translator, so files written between two calls are seen. A failure
  // comes back as its code in angle brackets, for example "<-52003>", which lets tables list texts
  // and failures side by side.
  std::string describeWith(const std::string& settingsText, int32_t code, uint32_t lang,
                           const std::string& path = "") {
    Translator translator(registration(settingsText, path));
    EXPECT_NE(translator.get(), nullptr) << translator.createStatus.text();
    // An ASSERT cannot be used in a function that returns a value, so the null case leaves by hand
    // before staticDesc would use the pointer.
    if (!translator.get()) return "<no translator>";
    TestStatus status;
    const zuxlator_test::Result result = translator.staticDesc(code, lang, &status);
    if (status.code != 0) return "<" + std::to_string(status.code) + ">";
    return result.text;
  }
  zusarn_test::TempTree tree;
};

TEST_F(VekatorStaticTest, FallbackChain) {
  // Codes are placed so that a later step also has an answer: 2 is in the French and the English
  // errors, 3 in the English driver file and the English errors. A wrong search order therefore
  // shows as a wrong text and not just as a missing one.
  tree.write("errors/English/e.txt",
             descriptionFile(block("1", "errors English") + block("2", "errors English 2") +
                             block("3", "errors English 3")));
  tree.write("errors/French/f.txt", descriptionFile(block("2", "errors French")));
  tree.write("kderrors/zusarn/English/k.txt", descriptionFile(block("3", "driver English")));
  tree.write("kderrors/zusarn/French/k.txt", descriptionFile(block("4", "driver French")));
  // Only an English table exists, yet the case for code 5 asks in language 1, so the table step
  // falls back to English as well.
  tree.write(
      "lua/errors_eng.lua",
      "return { getString = function(code) if code == 5 then return 'table English' end end }\n");
  tree.mkdir("errors/German");

  struct Case {
    int32_t code;
    uint32_t lang;
    const char* expected;
  };
  // For code 3 in language 1, the table returns nil, the French driver file has only code 4, and
  // the English driver file answers before the errors directory is reached. Code 9 is found
  // nowhere, which gives a fixed text with status 0 and not an error.
  const Case cases[] = {
      {5, 1, "table English"},
      {4, 1, "driver French"},
      {3, 1, "driver English"},
      {2, 1, "errors French"},
      {1, 1, "errors English"},
      {1, 0, "errors English"},
      {9, 1, "Error description not found"},
      // German has a language directory without the code.
      {2, 2, "errors English 2"},
      // No language past 5 converts the final text.
      {1, 6, "<-52003>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " in " + std::to_string(c.lang));
    EXPECT_EQ(describe(c.code, c.lang, tree.path("lua")), c.expected);
  }
}

// A driver root whose expansion fails is a driver directory without the
// code: the search goes on in the errors directory.
TEST_F(VekatorStaticTest, ADriverRootThatCannotExpandIsSkipped) {
  tree.write("errors/English/e.txt", descriptionFile(block("1", "errors English")));
  struct Case {
    const char* tempDir;  // null: TMPDIR unset
    const char* driverRoot;
  };
  const Case cases[] = {
      // Every expansion brings the variable back.
      {"$_tempDir/", "$_tempDir/kderrors"},
      {nullptr, "$_tempDir"},
      {nullptr, "/driver/errors/$_zuSharedDir"},
  };
  const char* saved = std::getenv("TMPDIR");
  // Copied at once, because the setenv and unsetenv calls below may invalidate the pointer that
  // getenv returned.
  const std::string savedTempDir = saved ? saved : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.driverRoot);
    // TMPDIR is set before describeWith makes the translator, so both creation and lookup see this
    // case's value.
    if (c.tempDir)
      ::setenv("TMPDIR", c.tempDir, 1);
    else
      ::unsetenv("TMPDIR");
    EXPECT_EQ(describeWith(settings(c.driverRoot), 1, 0), "errors English");
    // Language 1 tries the driver root in French and in English, so the expansion may fail more
    // than once in a single search.
    EXPECT_EQ(describeWith(settings(c.driverRoot), 1, 1), "errors English");
  }
  // The environment is shared by the whole process, so later tests need the old value back. The
  // pointer tells an unset variable from an empty one, which the copied string cannot.
  if (saved)
    ::setenv("TMPDIR", savedTempDir.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
}

TEST_F(VekatorStaticTest, DescriptionsThatCannotBeReadAreSkipped) {
  // The block for code 1 never closes, so the file counts as not having the code and the search
  // runs on to its end.
  tree.write("errors/English/broken.txt", descriptionFile("<zuerror code=\"1\">\nunterminated\n"));
  EXPECT_EQ(describe(1, 0), "Error description not found");
  // Here the block is well formed and the code is found, but the byte 0xFC cannot be converted to
  // UTF-8. That ends the call with an error and does not resume the search.
  tree.write("errors/English/broken.txt", descriptionFile(block("1", "Fehlerbeschreibung \xfc")));
  EXPECT_EQ(describe(1, 0), "<-52003>");
}

}  // namespace
